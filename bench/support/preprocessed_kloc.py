#!/usr/bin/env python3
"""Prints the preprocessed size of a source file in thousands of lines: the weight of the headers
it includes. Usage: preprocessed_kloc.py BUILD FILE. The file is preprocessed with the real compile
command from BUILD's compile_commands.json: its own entry, or in a unity build the entry of the
batch that includes it."""
import json
import os
import shlex
import subprocess
import sys


def command_for(build, src):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    wanted = f'"{src}"'
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if path == src:
            return e
        if "/Unity/unity_" in path:
            try:
                with open(path) as batch:
                    if any(line.startswith("#include") and wanted in line for line in batch):
                        return e
            except OSError:
                pass
    sys.exit(f"{src}: no compile command in {build}/compile_commands.json")


def main():
    build, src = sys.argv[1], os.path.realpath(sys.argv[2])
    e = command_for(build, src)
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    cmd, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True  # the output and the unit itself; the file goes in its place
        elif a not in ("-MD", "-MMD"):
            cmd.append(a)
    out = subprocess.run(cmd + ["-E", src], cwd=e["directory"], stdout=subprocess.PIPE, check=True).stdout
    lines = out.count(b"\n")
    print(f"{lines / 1000:.1f}")


if __name__ == "__main__":
    main()
