#!/usr/bin/env python3
"""Comments that cite an error number no family has.

The families are the X-macro lists `*_ERROR_LIST(X)` of the server and its libraries
(`X(code, NAME, "text")`). A number in a comment counts as a cited code when its thousand
(code / 1000) is a family's and its rest is under 100, as every code's is (86400 seconds are
no code); it must then be one of the codes, so that a renumbered or removed code leaves no
stale comment behind. Prints each such comment; with --check exits 1
when there is one. ctest runs it so. Used by nothing at run time.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# Where the families are declared, and where comments are read.
FAMILY_DIRS = ("src", "zolva/src", "ravlo/src", "extra/kelu/src")
COMMENT_DIRS = ("src", "bench", "zolva", "ravlo", "extra/kelu")
LIST = re.compile(r"#\s*define\s+\w+_ERROR_LIST\(X\)((?:[^\n]*\\\n)*[^\n]*)")
ENTRY = re.compile(r"\bX\(\s*(\d+)\s*,\s*([A-Z][A-Z0-9_]*)")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
NUMBER = re.compile(r"(?<![\w.])(\d{5,6})(?![\w.])")


def sources(dirs):
    for d in dirs:
        for root, subdirs, names in os.walk(os.path.join(ROOT, d)):
            subdirs[:] = [s for s in subdirs if s not in ("build", "third_party", "node_modules")]
            for n in sorted(names):
                if n.endswith((".cpp", ".h", ".c", ".hpp")):
                    yield os.path.join(root, n)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as fh:
        return fh.read()


def families():
    codes = {}
    for path in sources(FAMILY_DIRS):
        for body in LIST.findall(read(path)):
            for code, name in ENTRY.findall(body):
                codes[int(code)] = name
    return codes


def stale_cites(codes):
    bases = {c // 1000 for c in codes}
    out = []
    for path in sources(COMMENT_DIRS):
        text = read(path)
        for m in COMMENT.finditer(text):
            for n in NUMBER.findall(m.group(0)):
                v = int(n)
                if v // 1000 in bases and v % 1000 < 100 and v not in codes:
                    line = text.count("\n", 0, m.start()) + 1
                    out.append(f"{os.path.relpath(path, ROOT)}:{line}: {v} is no family's code")
    return out


def main():
    codes = families()
    bad = stale_cites(codes)
    print(f"error codes {len(codes)}; comments citing a code no family has: {len(bad)}")
    for b in bad:
        print("  " + b)
    return 1 if "--check" in sys.argv and (bad or not codes) else 0


if __name__ == "__main__":
    sys.exit(main())
