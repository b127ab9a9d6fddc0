#!/usr/bin/env python3
"""The include graph of src/ between its wings.

The wings are the lines of src/wings.txt, lowest first: a wing is a folder of src/ and a
build target of that name, and each line lists the wings below it that it may include. Every
file of src/ (tests apart) belongs to the wing of its first folder. Prints the units (file
pairs by name) in include cycles, the arrows between wings with their counts and the wing
cycles. A header named *_int.h is private to its wing (or library).

Includes are resolved as the compiler resolves them: "x" from the file's own folder first,
then, for both forms, the include folders the build gives (--include-dirs, a ;-list; without
it src/ and every folder of the libraries that holds headers), then the compiler's own
(--cxx names it). So <room/rct_room.h> is an arrow like "room/rct_room.h".

With --check it exits 1 when a file lies outside every wing, an include crosses to a wing its
wing does not list (sideways and upward arrows alike), the wings form a cycle, the list itself
names a wing not above it, a wing includes another wing's or a library's private header or
reaches into a library by a relative path, or an include names a file found nowhere; ctest
runs it so. Used by nothing at run time.
"""
import os
import re
import sys

import subprocess

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
LIBS = ("zolva", "ravlo", "extra")


def wings_of(src):
    """{wing: [wings below it it may include]} in the list's order, and the list's own faults."""
    wings, faults = {}, []
    with open(os.path.join(src, "wings.txt"), encoding="utf-8") as fh:
        for line in fh:
            m = re.match(r"^([a-z]+):(.*)$", line)
            if not m:
                continue
            below = m.group(2).split()
            for b in below:
                if b not in wings:
                    faults.append(f"{m.group(1)} lists {b}, which is not a wing above it")
            wings[m.group(1)] = below
    return wings, faults


WINGS = {}


def wing_of(rel):
    first = rel.split("/")[0]
    return first if first in WINGS and "/" in rel else "(none)"


def files_of(src):
    out = []
    for root, dirs, names in os.walk(src):
        dirs[:] = [d for d in dirs if d != "tests"]
        for n in names:
            if n.endswith((".cpp", ".h")):
                out.append(os.path.relpath(os.path.join(root, n), src))
    return sorted(out)


def system_dirs(cxx):
    """The compiler's own include folders, in its search order."""
    try:
        out = subprocess.run([cxx, "-x", "c++", "-E", "-v", "-"], input="", capture_output=True,
                             text=True, timeout=60).stderr
    except (OSError, subprocess.SubprocessError):
        return []
    dirs, on = [], False
    for line in out.splitlines():
        if line.startswith("#include <...> search starts here"):
            on = True
        elif line.startswith("End of search list"):
            break
        elif on:
            dirs.append(line.strip())
    return dirs


def default_dirs(src):
    """src/ and every folder of the libraries that holds a header."""
    top = os.path.dirname(os.path.abspath(src))
    dirs = [os.path.abspath(src)]
    for lib in LIBS:
        for root, sub, names in os.walk(os.path.join(top, lib)):
            sub[:] = sorted(d for d in sub if d not in ("tests", "node_modules"))
            if any(n.endswith((".h", ".hpp")) for n in names):
                dirs.append(root)
    # The media worker library's headers live in its build cache (scripts/mediasoup.sh).
    cache = os.environ.get("VELMO_CACHE_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "velmo")
    if os.path.isdir(cache):
        dirs += sorted(os.path.join(cache, d, "include") for d in os.listdir(cache)
                       if d.startswith("mediasoup-"))
    return dirs


def resolve(src, rel, form, inc, dirs):
    """(path found, how: "local" or "dirs") or (None, None)."""
    if form == '"':
        here = os.path.join(src, os.path.dirname(rel), inc)
        if os.path.isfile(here):
            return os.path.abspath(here), "local"
    for d in dirs:
        cand = os.path.join(d, inc)
        if os.path.isfile(cand):
            return os.path.abspath(cand), "dirs"
    return None, None


def edges_of(src, files, dirs, faults):
    """The arrows between files of src/; the includes that resolve to nothing or reach a
    library's private header go to faults."""
    src_abs = os.path.abspath(src)
    # The libraries beside src/, and those of the tree this script belongs to.
    tops = {os.path.dirname(src_abs), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))}
    libs = [os.path.join(t, lib) for t in tops for lib in LIBS]
    edges = []
    for f in files:
        with open(os.path.join(src, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for form, inc in INCLUDE.findall(text):
            shown = f"{form}{inc}{'>' if form == '<' else form}"
            to, how = resolve(src, f, form, inc, dirs)
            if to is None:
                faults.append(f"resolves to nothing: {f} -> {shown}")
                continue
            if to.startswith(src_abs + os.sep):
                to_rel = os.path.relpath(to, src_abs)
                if to_rel != f:
                    edges.append((f, to_rel))
                continue
            lib = next((d for d in libs if to.startswith(d + os.sep)), None)
            if lib and not to.startswith(os.path.join(lib, "tests") + os.sep):
                if os.path.basename(to).endswith("_int.h"):
                    faults.append(f"private header of a library: {f} -> {shown}")
                elif how == "local":
                    faults.append(f"reaches into a library by a relative path: {f} -> {shown}")
    return edges


def sccs(nodes, adj):
    """Tarjan's strongly connected components, iteratively."""
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(adj.get(root, ())))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on.add(root)
        while work:
            v, it = work[-1]
            nxt = next(it, None)
            if nxt is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    comp = []
                    while True:
                        w = stack.pop()
                        on.discard(w)
                        comp.append(w)
                        if w == v:
                            break
                    out.append(sorted(comp))
            elif nxt not in index:
                index[nxt] = low[nxt] = counter[0]
                counter[0] += 1
                stack.append(nxt)
                on.add(nxt)
                work.append((nxt, iter(adj.get(nxt, ()))))
            elif nxt in on:
                low[v] = min(low[v], index[nxt])
    return out


def unit(rel):
    """A file pair by name within one wing."""
    return f"{os.path.splitext(rel)[0]}[{wing_of(rel)}]"


def main():
    argv = sys.argv[1:]
    opts, args = {}, []
    while argv:
        a = argv.pop(0)
        if a in ("--include-dirs", "--cxx"):
            opts[a] = argv.pop(0) if argv else ""
        elif a.startswith("--"):
            opts[a] = True
        else:
            args.append(a)
    check = "--check" in opts
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    WINGS.update(wings_of(src)[0])
    faults = wings_of(src)[1]
    files = files_of(src)
    if opts.get("--include-dirs"):
        dirs = list(dict.fromkeys(d for d in opts["--include-dirs"].split(";") if d))
    else:
        dirs = default_dirs(src)
    dirs += system_dirs(opts.get("--cxx") or os.environ.get("CXX") or "c++")
    edges = edges_of(src, files, dirs, faults)

    uadj = {}
    for a, b in edges:
        if unit(a) != unit(b):
            uadj.setdefault(unit(a), set()).add(unit(b))
    units = sorted({unit(f) for f in files})
    cycles = [c for c in sccs(units, uadj) if len(c) > 1]
    cycles.sort(key=len, reverse=True)

    arrows = {}
    for a, b in edges:
        wa, wb = wing_of(a), wing_of(b)
        if wa != wb:
            arrows.setdefault((wa, wb), []).append((a, b))
    wings = sorted({wing_of(f) for f in files})
    wadj = {}
    for (wa, wb) in arrows:
        wadj.setdefault(wa, set()).add(wb)
    wing_cycles = [c for c in sccs(wings, wadj) if len(c) > 1]

    print(f"files {len(files)}, units {len(units)}, include edges {len(edges)}")
    print(f"unit cycles {len(cycles)}; largest {len(cycles[0]) if cycles else 0} units")
    for c in cycles:
        ws = sorted({u[u.index("[") + 1:-1] for u in c})
        print(f"  cycle of {len(c)} in {'+'.join(ws)}: {' '.join(c)}")
    print("arrows between wings (file includes):")
    for (wa, wb), lst in sorted(arrows.items()):
        print(f"  {wa} -> {wb}: {len(lst)}")
    print(f"wing cycles: {[' '.join(c) for c in wing_cycles] or 'none'}")
    for f in files:
        if wing_of(f) == "(none)":
            faults.append(f"in no wing: {f}")
    for (wa, wb), lst in sorted(arrows.items()):
        if wa != "(none)" and wb not in WINGS.get(wa, ()):
            faults += [f"{wa} may not include {wb}: {a} -> {b}" for a, b in lst]
    faults += [f"private header of another wing: {a} -> {b}"
               for (wa, wb), lst in arrows.items() for a, b in lst if b.endswith("_int.h")]
    for f in faults:
        print(f"  {f}")
    if check and (wing_cycles or faults):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
