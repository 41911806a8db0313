#!/usr/bin/env python3
"""The layering check on small trees made here, and on the repository itself."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-layering.py")

# Four areas as engine/CMakeLists.txt declares them: a second folder (base/more), an area
# folded inside another's folder (mid/sub), outside libraries among the DEPS, a call over lines.
CMAKE = """\
# A comment with vantorel_area(bogus DIRS upper) in it is no area.
vantorel_area(upper DIRS upper EXCLUDE upper/apart DEPS vantorel_mid)
vantorel_area(mid DIRS mid EXCLUDE mid/sub DEPS vantorel_sub fmt::fmt)
vantorel_area(sub DIRS mid/sub TEST_DEPS vantorel_mid
  DEPS vantorel_base PkgConfig::ZSTD)
vantorel_area(base DIRS base base/more DEPS Boost::headers)
"""

CLEAN = {
    "engine/upper/u.h": '#include "mid/m.h"\n#include "base/b.h"\n',
    "engine/mid/m.h": '#include "mid/sub/s.h"\n#include <vector>\n#include "fmt_like.h"\n',
    "engine/mid/sub/s.h": '#include "base/more/x.h"\n',
    "engine/mid/sub/s_test.cpp": '#include "mid/m.h"\n#include "tests/support/peers.h"\n',
    "engine/base/b.h": '#include "base/more/x.h"\n#include "b_detail.h"\n',
    "engine/base/b_detail.h": "",
    "engine/base/more/x.h": "",
    "engine/upper/apart/a.cpp": '#include "upper/u.h"\n',
    "core/main.cpp": '#include "upper/u.h"\n#include "core/hub.h"\n',
    "core/hub.h": "",
    "core/CMakeLists.txt": "set(VANTOREL_CORE_AREAS upper base)  # what core/ includes\n",
    # The app: three folders in order, a test reaching up, the test helpers.
    "lib/CMakeLists.txt": "set(VANTOREL_APP_LAYERS runtime control ui)\n",
    "lib/runtime/async.h": "",
    "lib/control/shell.h": '#include "runtime/async.h"\n#include <QString>\n#include "generated.h"\n',
    "lib/ui/host.cpp": '#include "control/shell.h"\n#include "ui/host.h"\n',
    "lib/runtime/async_test.cpp": '#include "ui/host.h"\n#include "testing/loop.h"\n',
    "lib/testing/loop.h": '#include "ui/host.h"\n',
}


def run(root):
    r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout


class LayeringTest(unittest.TestCase):
    def make(self, extra=None, cmake=CMAKE, allow=None):
        root = tempfile.mkdtemp(prefix="vantorel-layering-")
        self.addCleanup(shutil.rmtree, root, True)
        files = dict(CLEAN, **(extra or {}))
        files["engine/CMakeLists.txt"] = cmake
        if allow is not None:
            files["tools/layering-allow.txt"] = allow
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def test_clean_tree_passes(self):
        rc, out = run(self.make())
        self.assertEqual((rc, out), (0, "layering: 15 files, no back-reference\n"))

    def test_back_references_fail_with_the_offending_line(self):
        cases = [
            # (file, text, the line expected in the output)
            ("engine/base/more/y.cpp", '#include <map>\n  #  include "upper/u.h"\n',
             "engine/base/more/y.cpp:2: #include \"upper/u.h\": the area 'upper' is not among what 'base' may use: base"),
            # The folded area is not its parent, and the parent is not among its DEPS.
            ("engine/mid/sub/t.h", '#include "mid/m.h"\n',
             "engine/mid/sub/t.h:1: #include \"mid/m.h\": the area 'mid' is not among what 'sub' may use: base, sub"),
            # A header beside the including file belongs to that file's folder's area.
            ("engine/base/more/z.h", '#include "../../mid/m.h"\n',
             "engine/base/more/z.h:1: #include \"../../mid/m.h\": the area 'mid' is not among what 'base' may use: base"),
            ("engine/mid/n.cpp", '#include "tests/support/peers.h"\n',
             "engine/mid/n.cpp:1: #include \"tests/support/peers.h\": test code (tests/) is not among what 'mid' may use: base, mid, sub"),
            ("engine/upper/w.cpp", '#include "core/hub.h"\n',
             "engine/upper/w.cpp:1: #include \"core/hub.h\": the bridge program (core/) is not among what 'upper' may use: base, mid, sub, upper"),
            ("core/server.cpp", '#include "tests/support/peers.h"\n',
             "core/server.cpp:1: #include \"tests/support/peers.h\": test code (tests/) is not among what 'core' may use: base, core, upper"),
            # The bridge uses the areas it names, not what they reach.
            ("core/config.cpp", '#include "mid/m.h"\n',
             "core/config.cpp:1: #include \"mid/m.h\": the area 'mid' is not among what 'core' may use: base, core, upper"),
            # A folder an area builds apart (EXCLUDE without another area) is still that area's.
            ("engine/upper/apart/b.cpp", '#include "core/hub.h"\n',
             "engine/upper/apart/b.cpp:1: #include \"core/hub.h\": the bridge program (core/) is not among what 'upper' may use: base, mid, sub, upper"),
            ("lib/control/flows.cpp", '#include "ui/host.h"\n',
             "lib/control/flows.cpp:1: #include \"ui/host.h\": the folder 'ui' is not among what 'control' may use: runtime, control"),
            ("lib/control/helper.cpp", '#include "testing/loop.h"\n',
             "lib/control/helper.cpp:1: #include \"testing/loop.h\": test helpers (lib/testing/) are for test code"),
            ("lib/stray/x.cpp", "",
             "lib/stray: not in VANTOREL_APP_LAYERS (lib/CMakeLists.txt)"),
        ]
        for rel, text, want in cases:
            with self.subTest(rel):
                rc, out = run(self.make({rel: text}))
                self.assertEqual(rc, 1)
                self.assertEqual(out.splitlines()[0], want)

    def test_allow_list_lets_a_known_include_pass(self):
        extra = {"engine/base/bad.h": '#include "mid/m.h"\n#include "upper/u.h"\n'}
        rc, out = run(self.make(extra, allow="# known\nengine/base/bad.h:mid/m.h  # reason\n"))
        self.assertEqual(rc, 1)
        self.assertEqual(out.splitlines()[:1], ["engine/base/bad.h:2: #include \"upper/u.h\": the area 'upper' "
                                                "is not among what 'base' may use: base"])
        self.assertEqual(len(out.splitlines()), 2)

    def test_renamed_area_needs_no_change_to_the_check(self):
        # base/ becomes foundation/: the tree follows the CMakeLists, nothing else.
        cmake = CMAKE.replace("vantorel_base", "vantorel_foundation").replace(
            "vantorel_area(base DIRS base base/more", "vantorel_area(foundation DIRS base base/more")
        rc, out = run(self.make(cmake=cmake))
        self.assertEqual(rc, 0, out)
        rc, out = run(self.make({"engine/base/q.h": '#include "mid/m.h"\n'}, cmake=cmake))
        self.assertIn("what 'foundation' may use: foundation", out)

    def test_dependency_cycle_and_missing_areas_fail(self):
        cycle = CMAKE.replace("DEPS Boost::headers", "DEPS vantorel_upper")
        rc, out = run(self.make(cmake=cycle))
        self.assertEqual(rc, 1)
        self.assertIn("engine/CMakeLists.txt: the areas' DEPS form a cycle: ", out)
        rc, out = run(self.make(cmake="add_subdirectory(x)\n"))
        self.assertEqual(rc, 1)
        self.assertIn("no vantorel_area(...) calls found", out)
        rc, out = run(self.make({"core/CMakeLists.txt": "add_executable(x)\n", "lib/CMakeLists.txt": "\n"}))
        self.assertEqual(rc, 1)
        self.assertIn("core/CMakeLists.txt: no set(VANTOREL_CORE_AREAS ...)", out)
        self.assertIn("lib/CMakeLists.txt: no set(VANTOREL_APP_LAYERS ...)", out)

    def test_repository_passes(self):
        rc, out = run(os.path.dirname(HERE))
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
