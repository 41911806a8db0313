#!/usr/bin/env python3
"""The folder-map check on small trees made here, and on the repository itself."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-folder-map.py")

DOC = """# Title

## Folder map

| folder | what | section |
| --- | --- | --- |
| `engine/` | areas | [Areas](#areas-engine) |
| `engine/a/` | area a | [Areas](#areas-engine) |
| `engine/a/b/` | its part | [Tasks](#tasks) |
| `core/` | the bridge | [Tasks](#tasks) |
| `lib/` | the app | [Tasks](#tasks) |

## Areas (engine/)
text
## Tasks
"""
FILES = ["engine/a/b/x.cpp", "engine/a/b/c/deep.cpp", "engine/a/testdata/v.h", "core/main.cpp", "lib/x.cpp"]


def run(root):
    r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout


class FolderMapTest(unittest.TestCase):
    def make(self, doc=DOC, extra=()):
        root = tempfile.mkdtemp(prefix="vantorel-map-")
        self.addCleanup(shutil.rmtree, root, True)
        for rel in list(FILES) + list(extra):
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "architecture.md"), "w") as f:
            f.write(doc)
        subprocess.run(["git", "init", "-q"], cwd=root, check=True)
        subprocess.run(["git", "add", "-A"], cwd=root, check=True)
        return root

    def test_mapped_tree_passes(self):
        # Folders below two levels and testdata/ need no row.
        self.assertEqual(run(self.make()), (0, "folder map: every folder mapped\n"))

    def test_faults_are_named(self):
        cases = [
            ("a folder without a row", DOC, ["lib/ui/y.cpp"],
             "docs/architecture.md: the folder map has no row for lib/ui/"),
            ("a row of a folder that is gone", DOC.replace("| `lib/` | the app | [Tasks](#tasks) |",
                                                          "| `lib/` | the app | [Tasks](#tasks) |\n| `lib/gone/` | x | [Tasks](#tasks) |"),
             [], "docs/architecture.md:12: lib/gone/ is mapped but does not exist"),
            ("a link no heading makes", DOC.replace("(#tasks) |\n| `lib/`", "(#task) |\n| `lib/`"), [],
             "docs/architecture.md:10: core/ links #task, which no heading makes"),
            ("the map not first", DOC.replace("# Title\n\n", "# Title\n\n## Intro\n\n"), [],
             "docs/architecture.md: the folder map is not the first section"),
        ]
        for name, doc, extra, want in cases:
            with self.subTest(name):
                rc, out = run(self.make(doc, extra))
                self.assertEqual(rc, 1)
                self.assertIn(want, out.splitlines())

    def test_repository_passes(self):
        rc, out = run(os.path.dirname(HERE))
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
