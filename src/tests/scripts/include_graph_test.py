#!/usr/bin/env python3
"""The include check fails on each kind of include a wing may not have: it runs the check on a
copy of src/ with one probe added at a time, and expects exit 1 with the probe named. The
include folders and compiler are the build's, as the check itself is given them."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "include_graph.py")

# (file to add the line to, the line, the text the fault must hold)
PROBES = [
    ("wb/wb.cpp", "#include <room/rct_room.h>", "wb may not include room"),
    ("core/pd_env.cpp", "#include <top/pd.h>", "core may not include top"),
    ("room/rct_room.cpp", "#include <media/rct/rct_int.h>", "private header of another wing"),
    ("room/rct_room.cpp", '#include "room/no_such_header.h"', "resolves to nothing"),
    ("wb/wb.cpp", "#include <no/such/header.h>", "resolves to nothing"),
    ("core/pd_env.cpp", '#include "kv/zvkv_int.h"', "private header of a library"),
    ("core/pd_env.cpp", '#include "../../ravlo/src/poller/rv_poller.h"', "relative path"),
]


def run(src, dirs, cxx):
    args = [sys.executable, CHECK, "--check", src, "--cxx", cxx]
    if dirs:
        args += ["--include-dirs", dirs.replace(os.path.join(ROOT, "src"), src)]
    return subprocess.run(args, capture_output=True, text=True)


def main():
    dirs = sys.argv[1] if len(sys.argv) > 1 else ""
    cxx = sys.argv[2] if len(sys.argv) > 2 else "c++"
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        # The copy sits beside copies of the libraries' folders, so relative paths resolve
        # as they would in the tree.
        src = os.path.join(tmp, "src")
        shutil.copytree(os.path.join(ROOT, "src"), src, ignore=shutil.ignore_patterns("tests"))
        for lib in ("zolva", "ravlo"):
            os.symlink(os.path.join(ROOT, lib), os.path.join(tmp, lib))
        base = run(src, dirs, cxx)
        if base.returncode != 0:
            print("the unchanged copy fails the check:\n" + base.stdout)
            return 1
        for rel, line, want in PROBES:
            path = os.path.join(src, rel)
            with open(path, encoding="utf-8") as fh:
                before = fh.read()
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(line + "\n" + before)
            got = run(src, dirs, cxx)
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(before)
            if got.returncode != 1 or want not in got.stdout:
                print(f"FAIL {rel}: {line}: exit {got.returncode}, wanted a fault with '{want}'")
                print(got.stdout)
                failed += 1
            else:
                print(f"ok   {rel}: {line}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
