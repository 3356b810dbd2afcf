#!/usr/bin/env python3
"""Reference results for the INI differential test.

Reads a JSON list of cases from the file named by argv[1]; each case holds "text"
(the file's bytes in hex) and "sets" (a list of [section, key, value]). Writes one
JSON list of results to standard output, in the shape the test builds on its side.
"""
import configparser
import io
import json
import sys


def run(case):
    data = bytes.fromhex(case["text"])
    parser = configparser.ConfigParser()
    try:
        # A text wrapper over the bytes reads like a file: UTF-8, universal newlines.
        parser.read_file(io.TextIOWrapper(io.BytesIO(data), encoding="utf-8"), "case.ini")
    except (configparser.Error, UnicodeDecodeError):
        return {"read_error": True}
    result = {"read_error": False, "sections": parser.sections()}
    raw = [["DEFAULT", [[k, v] for k, v in parser._defaults.items()]]]
    raw += [[s, [[k, v] for k, v in parser._sections[s].items()]] for s in parser.sections()]
    result["raw"] = raw
    lookups = []
    try:
        lookups.append([[k, parser.get("DEFAULT", k)] for k in parser._defaults])
    except configparser.Error:
        lookups.append(None)
    for s in parser.sections():
        try:
            lookups.append([[k, parser.get(s, k)] for k in parser.options(s)])
        except configparser.Error:
            lookups.append(None)
    result["lookups"] = lookups
    outcomes = []
    for section, key, value in case["sets"]:
        try:
            parser.set(section, key, value)
            outcomes.append(True)
        except (configparser.Error, ValueError):
            outcomes.append(False)
    result["sets"] = outcomes
    out = io.StringIO()
    parser.write(out)
    result["written"] = out.getvalue()
    return result


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([run(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
