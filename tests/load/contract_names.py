#!/usr/bin/env python3
"""Checks that a platform layer's contract headers declare exactly what a library binds.

    contract_names.py --nm NM --library LIB --namespace NS
                      --contract HEADER... --standin HEADER...

From the library's dynamic symbol table (NM -D --undefined-only, demangled) it takes
every name under the namespace NS that the library needs from its layer, strongly (U)
or weakly (w, v). From the headers it takes every name that a layer must define: the
functions declared without a body and the extern variables, with their namespace and
class. Then:
  - every name the contract headers declare is bound strongly by the library;
  - every name the library binds strongly is declared in a contract header;
  - every name the library binds weakly is declared in a stand-in header, not in a
    contract header.
Names are compared without parameter lists and ABI tags. Prints one line per problem
and exits 1 when there is any, 0 with a one-line summary otherwise.
"""

import argparse
import re
import subprocess
import sys


class HeaderError(Exception):
    pass


def strip_comments_and_directives(text):
    # One pass, so that a comment marker inside a literal is not taken for a comment;
    # literals may hold braces and semicolons, and their text never matters here.
    def blank(match):
        token = match.group(0)
        return token[0] * 2 if token[0] in "\"'" else " "
    text = re.sub(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])'", blank, text, flags=re.S)
    text = re.sub(r"^\s*#[^\n]*", "", text, flags=re.M)
    return re.sub(r"\[\[.*?\]\]", " ", text, flags=re.S)  # attributes


def at_depth_zero(text, char):
    """Index of the first `char` outside template brackets, or -1."""
    depth = 0
    for i, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == char and depth == 0:
            return i
    return -1


def declared_name(statement, in_class):
    """The name a layer must define for one statement ending with ';', or None."""
    s = " ".join(statement.split())
    s = re.sub(r"^((public|protected|private)\s*:\s*)+", "", s)
    if not s or re.match(r"(using|typedef|static_assert|friend|template|class|struct|union|enum)\b", s):
        return None
    paren = at_depth_zero(s, "(")
    if paren >= 0:
        if re.search(r"\)\s*(const\s*)?(noexcept\s*)?=\s*(default|delete|0)\s*$", s):
            return None
        match = re.search(r"(~?\b[A-Za-z_]\w*)\s*$", s[:paren])
        if not match or match.group(1) == "operator":
            raise HeaderError(f"cannot read the declaration '{s}'")
        return match.group(1)
    # A variable: only an extern one (or a static member) has a definition elsewhere.
    if not re.search(r"\bextern\b", s) and not (in_class and re.match(r"(inline\s+)?static\b", s)):
        return None
    if re.search(r"\b(inline|constexpr)\b", s):
        return None
    match = re.search(r"\b([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*(=.*)?$", s)
    if not match:
        raise HeaderError(f"cannot read the declaration '{s}'")
    return match.group(1)


def header_names(path):
    """The qualified names that the header declares for a layer to define."""
    with open(path, encoding="utf-8") as f:
        text = strip_comments_and_directives(f.read())
    scopes = [("namespace", "")]  # (kind, qualified name); kind: namespace, class, body
    names = set()
    statement = ""
    for c in text:
        if c not in "{};":
            statement += c
            continue
        kind, scope = scopes[-1]
        s = " ".join(statement.split())
        statement = ""
        if c == "}":
            if len(scopes) == 1:
                raise HeaderError(f"{path}: unbalanced braces")
            scopes.pop()
            continue
        if kind == "body":
            if c == "{":
                scopes.append(("body", scope))
            continue
        if c == ";":
            name = declared_name(s, kind == "class")
            if name is not None:
                names.add(f"{scope}::{name}" if scope else name)
            elif re.search(r"\b[A-Z][A-Z0-9_]*_EXPORT\b", s) and not re.match(r"(class|struct)\b", s):
                raise HeaderError(f"{path}: an exported declaration without a name it can read: '{s}'")
            continue
        # An opening brace: a namespace, a class, or something whose body holds no
        # declaration of the layer (a function defined here, an enum, an initializer).
        namespace = re.fullmatch(r"(inline\s+)?namespace\s+([\w:]+)", s)
        klass = re.fullmatch(r"(class|struct|union)\s+([\w\s]*?)(\bfinal\b)?\s*(:[^:].*)?", s)
        if namespace:
            inner = namespace.group(2)
            scopes.append(("namespace", f"{scope}::{inner}" if scope else inner))
        elif s == 'extern ""':  # extern "C"
            scopes.append(("namespace", scope))
        elif klass and klass.group(2).split():
            inner = klass.group(2).split()[-1]
            scopes.append(("class", f"{scope}::{inner}" if scope else inner))
        else:
            scopes.append(("body", scope))
    if len(scopes) != 1:
        raise HeaderError(f"{path}: unbalanced braces")
    return names


def bound_names(nm, library, namespace):
    """(strong, weak): the names under `namespace` that the library needs from outside."""
    out = subprocess.run([nm, "-D", "--undefined-only", "-C", library],
                         check=True, capture_output=True, text=True).stdout
    strong, weak = set(), set()
    for line in out.splitlines():
        match = re.match(r"\s*([UwvV])\s+(.*)$", line)
        if not match or not match.group(2).startswith(namespace + "::"):
            continue
        name = re.sub(r"@.*$", "", match.group(2))
        name = re.sub(r"\[abi:[^\]]*\]", "", name)
        paren = name.find("(")
        if paren >= 0:
            name = name[:paren]
        (strong if match.group(1) == "U" else weak).add(name.strip())
    return strong, weak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--library", required=True)
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--contract", nargs="+", required=True)
    parser.add_argument("--standin", nargs="+", required=True)
    args = parser.parse_args()

    def declared(paths):
        names = {}
        for path in paths:
            found = header_names(path)
            if not found:
                raise HeaderError(f"{path} declares nothing that a layer defines")
            for name in found:
                names.setdefault(name, path)
        return names

    try:
        contract = declared(args.contract)
        standin = declared(args.standin)
    except (HeaderError, OSError) as e:
        print(f"cannot read the headers: {e}")
        return 2
    strong, weak = bound_names(args.nm, args.library, args.namespace)
    if not strong:
        print(f"{args.library} binds nothing under {args.namespace}: wrong library or namespace?")
        return 2

    problems = []
    for name in sorted(contract):
        if name in weak:
            problems.append(f"{contract[name]} declares {name}, which the library binds only weakly"
                            " (a stand-in's own name)")
        elif name not in strong:
            problems.append(f"{contract[name]} declares {name}, which the library does not bind")
        if name in standin:
            problems.append(f"{name} is declared both in {contract[name]} and in {standin[name]}")
    for name in sorted(strong - contract.keys()):
        problems.append(f"the library binds {name}, which no contract header declares")
    for name in sorted(weak - standin.keys()):
        problems.append(f"the library binds {name} weakly, which no stand-in header declares")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"{len(contract)} names in the contract, each bound strongly; "
          f"{len(standin)} in the stand-in headers, {len(weak)} of them bound weakly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
