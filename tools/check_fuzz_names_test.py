#!/usr/bin/env python3
"""The fuzz-target name check on small sources, and on the repository's fuzz targets."""

import importlib.util
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-fuzz-names.py")
spec = importlib.util.spec_from_file_location("check_fuzz_names", CHECK)
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# (source, what it must report)
CASES = [
    # What the linker would merge: types, enumerations, inline and template code in a named
    # namespace or at global scope.
    ("namespace a {\nstruct Conn : Base {\n  int Read() { return 0; }\n};\n}", ["type Conn"]),
    ("class Sink final {\n};", ["type Sink"]),
    ("namespace a::b {\nenum class Mode : int { Off };\n}", ["type Mode"]),
    ("inline int twice(int x) { return 2 * x; }", ["inline twice"]),
    ("template <typename T>\nT first(const T* p) { return *p; }", ["inline first"]),
    # File-local, inside a function, or a link error anyway: nothing to say.
    ("namespace {\nstruct Conn {\n  int Read() { return 0; }\n};\nnamespace inner {\nclass X {};\n}\n}", []),
    ('extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {\n  struct Local { int x; };\n'
     "  return 0;\n}", []),
    ("static bool inside(int a) { return a > 0; }\nint plain(int a) { return a; }", []),
    ('// struct Commented {};\nconst char* k = "struct Quoted {";\nusing X = struct Y;', []),
]


class CheckFuzzNames(unittest.TestCase):
    def test_cases(self):
        for src, want in CASES:
            with self.subTest(src=src):
                self.assertEqual([what for _, what in check.shared_definitions(src)], want)

    def test_line_of_the_definition(self):
        src = "#include <x>\n\nnamespace a {\n\nstruct\nConn {};\n}\n"
        self.assertEqual(check.shared_definitions(src), [(5, "type Conn")])

    def test_repository(self):
        r = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
