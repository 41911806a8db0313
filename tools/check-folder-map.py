#!/usr/bin/env python3
"""Checks that page one of docs/architecture.md maps every folder of the house.

The "## Folder map" section is a table of rows "| `folder/` | what it holds | [section](#anchor) |".
Every folder of engine/ and lib/ down to two levels below them (engine/protocol/vless, lib/ui/main;
testdata/ and schema/ folders aside) and core/ must have a row; every row must name a folder that
exists and link a section of the document that exists. Reads only the tree and the document.

Usage: check-folder-map.py [ROOT]   (ROOT: the repository, default: this script's parent's parent)
Exit status 1 with one line per missing folder, stale row or broken link.
"""

import os
import re
import subprocess
import sys

TOPS = ("engine", "lib")
SKIP = ("testdata", "schema")
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|[^|]*\|\s*\[[^\]]*\]\(#([^)]+)\)\s*\|\s*$")


def anchor(heading):
    """A heading's anchor as GitHub writes it: lower case, punctuation dropped, spaces to dashes."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def folders(root):
    out = set()
    files = subprocess.run(["git", "ls-files"], cwd=root, capture_output=True, text=True).stdout.split()
    for f in files:
        parts = f.split("/")[:-1]
        if not parts or parts[0] not in TOPS + ("core",):
            continue
        limit = 1 if parts[0] == "core" else 3
        for n in range(1, min(len(parts), limit) + 1):
            if any(p in SKIP for p in parts[:n]):
                break
            out.add("/".join(parts[:n]))
    return out


def check(root):
    path = os.path.join(root, "docs", "architecture.md")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    anchors = {anchor(l.lstrip("#")) for l in lines if l.startswith("#")}
    try:
        start = lines.index("## Folder map")
    except ValueError:
        return ["docs/architecture.md: no \"## Folder map\" section"]
    problems = []
    first = next((i for i, l in enumerate(lines) if l.startswith("## ")), None)
    if first != start:
        problems.append("docs/architecture.md: the folder map is not the first section")
    mapped = {}
    for i in range(start + 1, len(lines)):
        l = lines[i]
        if l.startswith("## "):
            break
        m = ROW.match(l)
        if m:
            mapped[m.group(1).rstrip("/")] = (i + 1, m.group(2))
    have = folders(root)
    for folder in sorted(have - set(mapped)):
        problems.append(f"docs/architecture.md: the folder map has no row for {folder}/")
    for folder, (lineno, link) in sorted(mapped.items()):
        if folder not in have:
            problems.append(f"docs/architecture.md:{lineno}: {folder}/ is mapped but does not exist")
        if link not in anchors:
            problems.append(f"docs/architecture.md:{lineno}: {folder}/ links #{link}, which no heading makes")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"folder map: {len(problems)} problem(s)")
        return 1
    print("folder map: every folder mapped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
