#!/usr/bin/env python3
"""The include graph of src/ between its wings.

Every file of src/ (tests apart) belongs to a wing by its folder: utils (utils/: stateless
helpers), media (wrc/, rct/), room (room/), rec (rec/), wb (wb/), top (the composition points:
start-up, the route tree, the configuration reader and its media section adapter, the
executable's entry points) and core (the rest). Prints the units (file pairs by name) in
include cycles, the arrows between wings with their counts and the wing cycles. A header named
*_int.h is private to its wing. With --check it exits 1 when the wings form a cycle, media
includes anything but itself and utils, or a wing includes another wing's private header;
ctest runs it so. Used by nothing at run time.
"""
import os
import re
import sys

TOP = {"pd.cpp", "pd_main.cpp", "pd_worker.cpp", "pdh_routes.cpp", "pdh_routes.h", "pd_config.cpp",
       "pd_config.h", "pd_media_conf.cpp", "pd_media_conf.h"}
FOLDERS = {"utils": "utils", "core": "core", "top": "top", "media": "media", "room": "room", "rec": "rec", "wb": "wb"}
# Private headers shared across a wing line on purpose: the stop state of start-up (top) and
# the process record (core).
SHARED_PRIVATE = set()
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def wing_of(rel):
    parts = rel.split("/")
    if len(parts) == 1 and parts[0] in TOP:
        return "top"
    return FOLDERS.get(parts[0], "core") if len(parts) > 1 else "core"


def files_of(src):
    out = []
    for root, dirs, names in os.walk(src):
        dirs[:] = [d for d in dirs if d != "tests"]
        for n in names:
            if n.endswith((".cpp", ".h")):
                out.append(os.path.relpath(os.path.join(root, n), src))
    return sorted(out)


def resolve(src, rel, inc, by_name):
    for cand in (os.path.normpath(os.path.join(os.path.dirname(rel), inc)), os.path.normpath(inc)):
        if os.path.isfile(os.path.join(src, cand)):
            return cand
    hits = by_name.get(os.path.basename(inc), [])
    return hits[0] if len(hits) == 1 else None


def edges_of(src, files):
    by_name = {}
    for f in files:
        by_name.setdefault(os.path.basename(f), []).append(f)
    edges = []
    for f in files:
        with open(os.path.join(src, f), encoding="utf-8", errors="replace") as fh:
            for inc in INCLUDE.findall(fh.read()):
                to = resolve(src, f, inc, by_name)
                if to and to != f:
                    edges.append((f, to))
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
    """A file pair by name within one wing (pd.h and the top's pd.cpp are two units)."""
    return f"{os.path.splitext(rel)[0]}[{wing_of(rel)}]"


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    check = "--check" in sys.argv
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    files = files_of(src)
    edges = edges_of(src, files)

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
    bad = [(a, b) for (wa, wb), lst in arrows.items() if wa == "media" and wb != "utils" for a, b in lst]
    for a, b in bad:
        print(f"  media reaches up: {a} -> {b}")
    private = [(a, b) for (wa, wb), lst in arrows.items() for a, b in lst
               if b.endswith("_int.h") and (a, b) not in SHARED_PRIVATE]
    for a, b in private:
        print(f"  private header of another wing: {a} -> {b}")
    if check and (wing_cycles or bad or private):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
