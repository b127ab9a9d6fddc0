#!/usr/bin/env python3
"""The include graph of src/ between its wings.

The wings are the lines of src/wings.txt, lowest first: a wing is a folder of src/ and a
build target of that name, and each line lists the wings below it that it may include. Every
file of src/ (tests apart) belongs to the wing of its first folder. Prints the units (file
pairs by name) in include cycles, the arrows between wings with their counts and the wing
cycles. A header named *_int.h is private to its wing. With --check it exits 1 when a file lies
outside every wing, an include crosses to a wing its wing does not list (sideways and upward
arrows alike), the wings form a cycle, the list itself names a wing not above it, or a wing
includes another wing's private header; ctest runs it so. Used by nothing at run time.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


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
    """A file pair by name within one wing."""
    return f"{os.path.splitext(rel)[0]}[{wing_of(rel)}]"


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    check = "--check" in sys.argv
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    WINGS.update(wings_of(src)[0])
    faults = wings_of(src)[1]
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
