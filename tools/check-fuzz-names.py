#!/usr/bin/env python3
"""Checks that a fuzz target's file keeps its own types and inline code file-local.

The targets on the same libraries share one executable (fuzz/CMakeLists.txt). There a class of one
name defined in two target files, or an inline or template function, is merged by the linker
without a word, and one target runs the other's code. A plain function or variable of one name is
a link error, so it needs no check. In fuzz/*.cpp every class, struct, union or enumeration definition and every
inline or template definition at namespace scope must lie in an anonymous namespace.

Usage: check-fuzz-names.py [FILE...]   (default: fuzz/*.cpp of this repository)
Exit status 1 with one line per definition outside an anonymous namespace.
"""

import glob
import os
import re
import sys

TYPE = re.compile(r"(?:^|\s)(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)(?:\s+final)?\s*(?::[^{]*)?$")
INLINE = re.compile(r"^(?:template\s*<.*>\s*)?(?:\w+\s+)*?(?:inline|constexpr)\b|^template\s*<")
FUNC = re.compile(r"([\w:~]+)\s*\((?:[^()]|\([^()]*\))*\)[^{]*$")


def strip(src):
    src = re.sub(r"//[^\n]*", "", src)
    src = re.sub(r"/\*.*?\*/", "", src, flags=re.S)
    src = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', src, flags=re.S)
    src = re.sub(r'"(\\.|[^"\\\n])*"', '""', src)
    src = re.sub(r"'(\\.|[^'\\\n])*'", "''", src)
    return re.sub(r"^\s*#[^\n]*", "", src, flags=re.M)


def shared_definitions(src):
    """(line, what) for each definition at namespace scope outside an anonymous namespace."""
    src = strip(src)
    out = []
    stack = []  # per open brace: "anon", "ns" (named or extern "C") or "other"
    stmt, line, start = "", 1, 1
    for ch in src:
        if ch == "\n":
            line += 1
        if ch == "{":
            s = " ".join(stmt.split())
            if re.search(r"(^|\s)namespace$", s):
                stack.append("anon")
            elif re.search(r"(^|\s)namespace\s+[\w:]+$", s) or re.search(r'extern\s*""$', s):
                stack.append("ns")
            else:
                if all(k == "ns" for k in stack):
                    m = TYPE.search(s)
                    if m:
                        out.append((start, f"type {m.group(1)}"))
                    elif INLINE.search(s) and FUNC.search(s):
                        out.append((start, f"inline {FUNC.search(s).group(1)}"))
                stack.append("other")
            stmt = ""
        elif ch == "}":
            if stack:
                stack.pop()
            stmt = ""
        elif ch == ";":
            stmt = ""
        else:
            if not stmt.strip() and not ch.isspace():
                start = line
            stmt += ch
    return out


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = argv[1:] or sorted(glob.glob(os.path.join(root, "fuzz", "*.cpp")))
    bad = 0
    for f in files:
        with open(f, errors="replace") as fh:
            for line, what in shared_definitions(fh.read()):
                print(f"{os.path.relpath(f, root)}:{line}: {what} is not in an anonymous namespace "
                      "(it would be merged with another target's of that name)")
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
