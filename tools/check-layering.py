#!/usr/bin/env python3
"""Checks that every engine area includes only the areas it may use.

The areas, their folders and what each may use come from the vantorel_area(...) calls of
engine/CMakeLists.txt: an area may include its own headers and those of the areas in its DEPS,
followed transitively (TEST_DEPS as well for its *_test.cpp files). Nothing else is configured
here, so areas that are added, renamed or moved need no change to this script.

An include "x/y.h" resolves against engine/ (as the tree writes them: "common/error.h"); a file
belongs to the area whose folder is the longest prefix of its path (a folder an area excludes from
its glob but no other area lists, such as one compiled apart, stays the excluding area's). core/
may use itself and the areas its CMakeLists names in VANTOREL_CORE_AREAS (not transitively: the
bridge talks to the hub, not through it); only test code may include tests/, and nothing in
engine/ may include core/.

The app library (lib/) is held to the folder order lib/CMakeLists.txt names in VANTOREL_APP_LAYERS,
bottom first: a folder may include itself and the folders before it. Test code (*_test.cpp,
testdata/ folders and lib/testing/) may include any folder of the app.

Usage: check-layering.py [ROOT]   (ROOT: the repository, default: this script's parent's parent)
Exit status 1 with one line per back-reference: file:line: the include, and what the area may use.
Known back-references may be listed in tools/layering-allow.txt as "file:include  # reason".
"""

import os
import re
import sys

AREA_CALL = re.compile(r"\bvantorel_area\s*\(([^)]*)\)", re.S)
APP_LAYERS = re.compile(r"\bset\s*\(\s*VANTOREL_APP_LAYERS\s+([^)]*)\)", re.S)
CORE_AREAS = re.compile(r"\bset\s*\(\s*VANTOREL_CORE_AREAS\s+([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
KEYWORDS = ("DIRS", "EXCLUDE", "DEPS", "TEST_DEPS")
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inc", ".ipp")


class Area:
    def __init__(self, name):
        self.name = name
        self.dirs, self.exclude, self.deps, self.test_deps = [], [], [], []


def strip_comments(text):
    # CMake comments run from an unquoted # to the end of the line; area calls hold no quotes.
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def parse_areas(cmake_file):
    """The areas of an engine CMakeLists, by name, in the order they are declared."""
    with open(cmake_file, encoding="utf-8") as f:
        text = strip_comments(f.read())
    areas = {}
    for m in AREA_CALL.finditer(text):
        words = m.group(1).split()
        if not words:
            continue
        area = Area(words[0])
        into = None
        for w in words[1:]:
            if w in KEYWORDS:
                into = {"DIRS": area.dirs, "EXCLUDE": area.exclude, "DEPS": area.deps,
                        "TEST_DEPS": area.test_deps}[w]
            elif into is not None:
                into.append(w.strip("/"))
        areas[area.name] = area
    return areas


def closure(areas, start, test=False):
    """The areas `start` may use: itself and its vantorel_* dependencies, transitively."""
    seen = {start}
    todo = list(areas[start].deps) + (list(areas[start].test_deps) if test else [])
    while todo:
        dep = todo.pop()
        if not dep.startswith("vantorel_"):
            continue  # an outside library
        name = dep[len("vantorel_"):]
        if name in seen or name not in areas:
            continue
        seen.add(name)
        todo.extend(areas[name].deps)
    return seen


def find_cycle(areas):
    """One dependency cycle between areas as a list of names, or None."""
    state = {}

    def visit(name, path):
        state[name] = "open"
        for dep in areas[name].deps:
            d = dep[len("vantorel_"):] if dep.startswith("vantorel_") else None
            if d not in areas:
                continue
            if state.get(d) == "open":
                return path[path.index(d):] + [d]
            if d not in state:
                found = visit(d, path + [d])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in areas:
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


class Layout:
    """Maps paths below engine/ to their areas."""

    def __init__(self, areas):
        self.prefixes = []  # (folder, area or None for an excluded folder)
        self.excluded_by = {}  # excluded folder -> the area that excludes it
        for a in areas.values():
            self.prefixes += [(d, a.name) for d in a.dirs]
            self.prefixes += [(d, None) for d in a.exclude]
            self.excluded_by.update({d: a.name for d in a.exclude})
        # Longest folder first; an area's own folder wins over another's exclusion of it.
        self.prefixes.sort(key=lambda p: (-len(p[0]), p[1] is None))

    def area_of(self, rel):
        for folder, area in self.prefixes:
            if rel == folder or rel.startswith(folder + "/"):
                if area is not None:
                    return area
                # Excluded here: an area of its own when another one lists the folder, else still
                # the excluding area's (built apart from its glob, not apart from its layer).
                for f2, a2 in self.prefixes:
                    if f2 == folder and a2 is not None:
                        return a2
                return self.excluded_by.get(folder)
        return None


def source_files(top):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for fn in sorted(filenames):
            if fn.endswith(SOURCES):
                yield os.path.join(dirpath, fn)


def load_allowed(root):
    path = os.path.join(root, "tools", "layering-allow.txt")
    allowed = set()
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    allowed.add(line)
    return allowed


def check(root):
    """The back-references below root, as printable lines, and the number of files read."""
    engine = os.path.join(root, "engine")
    areas = parse_areas(os.path.join(engine, "CMakeLists.txt"))
    problems = []
    if not areas:
        return ["engine/CMakeLists.txt: no vantorel_area(...) calls found"], 0
    cycle = find_cycle(areas)
    if cycle:
        problems.append("engine/CMakeLists.txt: the areas' DEPS form a cycle: " + " -> ".join(cycle))
    layout = Layout(areas)
    allowed = load_allowed(root)
    uses = {(name, test): closure(areas, name, test) for name in areas for test in (False, True)}
    files = 0

    def verdict(rel_file, area, may, is_test, lineno, inc, inc_dir):
        """One line when the include leaves what the file may use, else None."""
        top = inc.split("/", 1)[0]
        target = layout.area_of(inc)
        if target is None:
            # Not an area's folder: a header beside the including file, if there is one.
            local = os.path.normpath(os.path.join(inc_dir, inc))
            if local.startswith("engine/") and os.path.exists(os.path.join(root, local)):
                target = layout.area_of(local[len("engine/"):])
        if target is not None:
            if target in may:
                return None
            what = f"the area '{target}'"
        elif top == "tests":
            if is_test:
                return None
            what = "test code (tests/)"
        elif top == "core":
            if area == "core":
                return None
            what = "the bridge program (core/)"
        else:
            return None  # an outside header written with quotes
        if f"{rel_file}:{inc}" in allowed:
            return None
        return (f"{rel_file}:{lineno}: #include \"{inc}\": {what} is not among what "
                f"'{area}' may use: {', '.join(sorted(may))}")

    core_areas = set()
    core_cmake = os.path.join(root, "core", "CMakeLists.txt")
    if os.path.exists(core_cmake):
        with open(core_cmake, encoding="utf-8") as f:
            m = CORE_AREAS.search(strip_comments(f.read()))
        if m:
            core_areas = set(m.group(1).split())
        else:
            problems.append("core/CMakeLists.txt: no set(VANTOREL_CORE_AREAS ...): what core/ may include is not declared")
    for top in ("engine", "core"):
        for path in source_files(os.path.join(root, top)):
            rel_file = os.path.relpath(path, root)
            is_test = os.path.basename(path).rsplit(".", 1)[0].endswith("_test")
            if top == "engine":
                area = layout.area_of(os.path.relpath(path, engine))
                if area is None:
                    continue
                may = uses[(area, is_test)]
            else:
                area, may = "core", core_areas | {"core"}
            files += 1
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    p = verdict(rel_file, area, may, is_test, lineno, m.group(1), os.path.dirname(rel_file))
                    if p:
                        problems.append(p)
    app_problems, app_files = check_app(root)
    return problems + app_problems, files + app_files


def is_test_code(rel):
    base = os.path.basename(rel).rsplit(".", 1)[0]
    parts = rel.split("/")
    return base.endswith("_test") or "testdata" in parts or (len(parts) > 1 and parts[1] == "testing")


def check_app(root):
    """The app library's includes against its folder order: problems and the number of files read."""
    lib = os.path.join(root, "lib")
    cmake = os.path.join(lib, "CMakeLists.txt")
    if not os.path.exists(cmake):
        return [], 0
    with open(cmake, encoding="utf-8") as f:
        m = APP_LAYERS.search(strip_comments(f.read()))
    if not m:
        return ["lib/CMakeLists.txt: no set(VANTOREL_APP_LAYERS ...): the app's folder order is not declared"], 0
    order = m.group(1).split()
    rank = {name: i for i, name in enumerate(order)}
    problems, files = [], 0
    folders = sorted(d for d in os.listdir(lib) if os.path.isdir(os.path.join(lib, d)))
    for d in folders:
        if d not in rank and d != "testing":
            problems.append(f"lib/{d}: not in VANTOREL_APP_LAYERS (lib/CMakeLists.txt)")
    for path in source_files(lib):
        rel = os.path.relpath(path, root)
        folder = rel.split("/")[1] if rel.count("/") >= 2 else None
        if folder is None:
            continue
        files += 1
        test = is_test_code(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = m.group(1)
                top = inc.split("/", 1)[0]
                if "/" not in inc or top not in rank and top != "testing":
                    continue  # beside the file, generated into the build, or outside the app
                if test:
                    continue
                if top == "testing":
                    problems.append(f"{rel}:{lineno}: #include \"{inc}\": test helpers (lib/testing/) are for test code")
                    continue
                if folder not in rank:
                    continue
                if rank[top] > rank[folder]:
                    below = ", ".join(order[: rank[folder] + 1])
                    problems.append(f"{rel}:{lineno}: #include \"{inc}\": the folder '{top}' is not among what "
                                    f"'{folder}' may use: {below}")
    return problems, files


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems, files = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} back-reference(s) in {files} files")
        return 1
    print(f"layering: {files} files, no back-reference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
