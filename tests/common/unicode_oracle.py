#!/usr/bin/env python3
"""Reference results for the Unicode rules test.

Reads a JSON object from the file named by argv[1]: "lower" (texts to lower-case) and
"integers" (texts to read with int()). Writes one JSON object to standard output:
the Unicode version of this Python, every code point that str.isspace() accepts, every
code point (surrogates left out) whose str.lower() differs from itself with that lower
case, every decimal digit with its value, the ranges of code points that this Python's
Unicode data does not assign, the lower case of each given text, and for each given
integer text its value as a decimal string or null when int() refuses it.
"""
import json
import sys
import unicodedata


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        given = json.load(f)
    space, lower, digits, unassigned = [], [], [], []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        ch = chr(cp)
        if ch.isspace():
            space.append(cp)
        low = ch.lower()
        if low != ch:
            lower.append([cp, low])
        value = unicodedata.decimal(ch, -1)
        if value >= 0:
            digits.append([cp, value])
        if unicodedata.category(ch) == "Cn":
            if unassigned and unassigned[-1][1] == cp - 1:
                unassigned[-1][1] = cp
            else:
                unassigned.append([cp, cp])

    def integer(text):
        try:
            return str(int(text))
        except ValueError:
            return None

    json.dump({
        "version": unicodedata.unidata_version,
        "space": space,
        "lower": lower,
        "digits": digits,
        "unassigned": unassigned,
        "lowered": [t.lower() for t in given["lower"]],
        "integers": [integer(t) for t in given["integers"]],
    }, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
