#!/usr/bin/env python3
"""The move tool's name rewrite: names in code and comments move, literals stay as written."""

import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("move_sources", os.path.join(HERE, "move-sources.py"))
move_sources = importlib.util.module_from_spec(spec)
spec.loader.exec_module(move_sources)

NAMES = [("name", "vmess::Header", "v2ray::Header"), ("name", "Header", "v2ray::Header"),
         ("namespace", "listener::server", "frame")]


class RewriteNames(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("code", "auto h = vmess::Header{};", "auto h = v2ray::Header{};"),
            ("with vantorel::", "vantorel::listener::server::Frame f;", "vantorel::frame::Frame f;"),
            ("comment", "// Header comes first", "// v2ray::Header comes first"),
            ("key label", 'Kdf("VMess Header AEAD Key");', 'Kdf("VMess Header AEAD Key");'),
            ("escaped quote", r'f("a \" Header", Header);', r'f("a \" Header", v2ray::Header);'),
            ("raw string", 'R"x(Header)x" + Header', 'R"x(Header)x" + v2ray::Header'),
            ("apostrophe in a comment", "// the peer's Header\nauto s = \"Header\";",
             "// the peer's v2ray::Header\nauto s = \"Header\";"),
            ("char literal", "c == '\"' && Header", "c == '\"' && v2ray::Header"),
            ("message", 'Fail("listener::server::Frame is gone")', 'Fail("listener::server::Frame is gone")'),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                self.assertEqual(move_sources.rewrite_names(NAMES, before), after)


if __name__ == "__main__":
    unittest.main()
