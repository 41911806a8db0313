#!/usr/bin/env python3
"""Moves source files to new folders and rewrites every reference to their old paths.

The moves are listed in tools/moves/*.txt, applied in the order of their file names; each line is
"OLD NEW" (a folder or a file below the step's include root; "#" starts a comment), or a C++ name
that moved with its code: "name OLD NEW" (a qualified name) or "namespace OLD NEW" (every OLD::
qualifier), rewritten in C++ files with or without the leading vantorel::. The root is
engine/ unless the file's first line says "root: lib" (the app library's includes are written
below lib/). A file goes where the longest OLD that holds it says, keeping its path below that
OLD. References are rewritten in every tracked text file: includes ("area/folder/file.h"),
paths in comments, CMake files and documents, with or without the leading root; a run of
includes that changed is sorted again.

Running it again is harmless, and it is meant to be run again: after merging a branch that added
files in an old folder or includes of old paths, it moves those files too and rewrites those
includes. Files are moved with `git mv`, so history and rename detection follow them.

Usage: move-sources.py [--dry-run] [ROOT]   (ROOT: the repository, default: this script's parent's parent)
"""

import os
import re
import subprocess
import sys

TEXT = (".h", ".hpp", ".cpp", ".cc", ".inc", ".ipp", ".txt", ".cmake", ".md", ".py", ".sh", ".qml", ".json",
        ".yaml", ".yml", ".js", ".pro", ".in")
# A path-like token: what may stand before and after a path in code, CMake and prose.
TOKEN = re.compile(r"(?<![A-Za-z0-9_./-])([A-Za-z0-9_][A-Za-z0-9_.+-]*(?:/[A-Za-z0-9_.+*-]+)+)")


def load_moves(root):
    """The steps, each (name, include root, [(old, new)]), in the order they apply."""
    folder = os.path.join(root, "tools", "moves")
    steps = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".txt"):
            continue
        moves = []
        names = []
        base = "engine"
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                if lineno == 1 and line.startswith("root:"):
                    base = line.split(":", 1)[1].strip().strip("/")
                    continue
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                parts = line.split()
                if len(parts) == 3 and parts[0] in ("name", "namespace"):
                    names.append(tuple(parts))
                    continue
                if len(parts) != 2:
                    sys.exit(f"tools/moves/{name}:{lineno}: expected OLD NEW")
                moves.append((parts[0].strip("/"), parts[1].strip("/")))
        steps.append((name, base, moves, names))
    return steps


def target(moves, rel):
    """Where `rel` (below engine/) goes under these moves, or None when no move holds it."""
    best = None
    for old, new in moves:
        if rel == old or rel.startswith(old + "/"):
            if best is None or len(old) > len(best[0]):
                best = (old, new)
    if best is None:
        return None
    return best[1] + rel[len(best[0]):]


def tracked(root):
    out = subprocess.run(["git", "ls-files", "-z"], cwd=root, check=True, capture_output=True).stdout
    return [p for p in out.decode().split("\0") if p]


def rewrite_token(base, moves, tok):
    prefix = ""
    rel = tok
    if rel.startswith(base + "/"):
        prefix, rel = base + "/", rel[len(base) + 1:]
    # A token may end in punctuation that is not part of the path ("see listener/tun.").
    tail = ""
    while rel and rel[-1] in ".":
        tail = rel[-1] + tail
        rel = rel[:-1]
    moved = target(moves, rel)
    if moved is None:
        return tok
    return prefix + moved + tail


INCLUDE = re.compile(r'^\s*#\s*include\s*"')


def sort_touched_includes(old, new):
    """`new` with each run of quoted includes that the rewrite changed in sorted order again, as
    clang-format keeps them."""
    a, b = old.split("\n"), new.split("\n")
    if len(a) != len(b):
        return new
    i = 0
    while i < len(b):
        if not INCLUDE.match(b[i]):
            i += 1
            continue
        j = i
        while j < len(b) and INCLUDE.match(b[j]):
            j += 1
        if a[i:j] != b[i:j]:
            b[i:j] = sorted(b[i:j])
        i = j
    return "\n".join(b)


# What a name rewrite leaves alone: string and character literals (a key derivation label, a
# message a peer or a test compares), found past comments so that an apostrophe in prose does not
# open one.
LITERAL = re.compile(r"""//[^\n]*|/\*.*?\*/|(R"([^(\s]{0,16})\(.*?\)\2")|("(?:[^"\\\n]|\\.)*")|('(?:[^'\\\n]|\\.){1,8}')""",
                     re.S)


def rewrite_code(names, code):
    for kind, old, new in sorted(names, key=lambda n: -len(n[1])):
        tail = "::" if kind == "namespace" else r"\b"
        code = re.sub(r"(?<![\w:])(vantorel::)?" + re.escape(old) + tail,
                      lambda m: (m.group(1) or "") + new + ("::" if kind == "namespace" else ""), code)
    return code


def rewrite_names(names, text):
    """text with each moved C++ name written at its new place (longest names first), outside literals."""
    out, pos = [], 0
    for m in LITERAL.finditer(text):
        if m.group(1) or m.group(3) or m.group(4):
            out.append(rewrite_code(names, text[pos:m.start()]))
            out.append(m.group(0))
            pos = m.end()
    out.append(rewrite_code(names, text[pos:]))
    return "".join(out)


def apply_step(root, base, moves, names, dry):
    files = tracked(root)
    engine_files = [f[len(base) + 1:] for f in files if f.startswith(base + "/")]
    renames = []
    for rel in engine_files:
        new = target(moves, rel)
        if new is not None and new != rel:
            renames.append((rel, new))
    for rel, new in renames:
        src, dst = os.path.join(base, rel), os.path.join(base, new)
        if os.path.exists(os.path.join(root, dst)):
            sys.exit(f"cannot move {src}: {dst} exists")
        print(f"move {src} -> {dst}")
        if not dry:
            os.makedirs(os.path.dirname(os.path.join(root, dst)), exist_ok=True)
            subprocess.run(["git", "mv", src, dst], cwd=root, check=True)
    if not dry:
        for rel, _ in renames:
            d = os.path.dirname(os.path.join(root, base, rel))
            while d != os.path.join(root, base) and os.path.isdir(d) and not os.listdir(d):
                os.rmdir(d)
                d = os.path.dirname(d)
    changed = 0
    for path in tracked(root) if not dry else files:
        if not path.endswith(TEXT) and os.path.basename(path) not in ("CMakeLists.txt", "run"):
            continue
        if path.startswith("tools/moves/") or path == "tools/move-sources.py":
            continue
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue
        try:
            with open(full, encoding="utf-8") as f:
                text = f.read()
        except UnicodeDecodeError:
            continue
        # An app step rewrites only the app's files and those that include them (benchmarks, fuzz
        # targets): lib/'s includes mean nothing elsewhere.
        if base != "engine" and not path.startswith((base + "/", "docs/", "bench/", "fuzz/")):
            continue
        fresh = sort_touched_includes(text, TOKEN.sub(lambda m: rewrite_token(base, moves, m.group(1)), text))
        if names and path.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")):
            fresh = rewrite_names(names, fresh)
        if fresh != text:
            changed += 1
            print(f"rewrite {path}")
            if not dry:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(fresh)
    return len(renames), changed


def main():
    args = [a for a in sys.argv[1:] if a != "--dry-run"]
    dry = len(args) != len(sys.argv) - 1
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    for name, base, moves, names in load_moves(root):
        moved, changed = apply_step(root, base, moves, names, dry)
        print(f"{name}: {moved} file(s) moved, {changed} file(s) rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main())
