#!/usr/bin/python3
"""Builds the embedded asset tables (pd_assets.h) from manifest.txt and the client build folder.

Each row becomes a byte array: the file as it is, or gzip-compressed (level 9, no name, no time,
so builds are reproducible) with the plain bytes kept beside it for clients that do not accept
gzip. Rows whose client file is absent are left out and listed on stderr. Shells must not hold
inline scripts: they are sent with a script policy that forbids them.

A client row whose last path segment holds a "*" stands for every file of that client folder
that matches it (in name order; request path: the row's folder and the file name), less the
files another row of the same table names: the drawing library's hashed modules are only
known once the client is built.

usage: gen_assets.py MANIFEST CLIENT_DIR SERVER_DIR OUT_CPP DEPFILE
"""
import fnmatch
import gzip
import os
import re
import sys

TABLES = ("public", "main", "admin", "login")
INLINE_SCRIPT = re.compile(rb"<script(?![^>]*\bsrc\s*=)[^>]*>", re.IGNORECASE)


def djb2(text):
    h = 5381
    for b in text.encode():
        h = (h * 33 + b) & 0xFFFFFFFF
    return h


def c_bytes(data):
    out = []
    for i in range(0, len(data), 24):
        out.append(",".join(str(b) for b in data[i:i + 24]))
    return ",\n".join(out) if out else "0"


def c_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def expand(parsed, client_dir, manifest, deps):
    """The rows with each pattern row replaced by the files it stands for."""
    named = {(f[0], f[1]) for _, f in parsed if "*" not in f[1]}
    out = []
    for n, fields in parsed:
        table, path, source = fields[0], fields[1], fields[6]
        if "*" not in path and "*" not in source:
            out.append((n, fields))
            continue
        pdir, _, pat = path.rpartition("/")
        kind, _, rel = source.partition(":")
        sdir, _, spat = rel.rpartition("/")
        if kind != "client" or pat != spat or "*" in pdir or "*" in sdir or ".." in sdir.split("/"):
            sys.exit("%s:%d: a pattern must end both the path and the client source" % (manifest, n))
        folder = os.path.join(client_dir, sdir)
        # Files added or removed later must rebuild the tables: depend on the folder, or the
        # nearest one that exists.
        d = folder
        while d and not os.path.isdir(d):
            d = os.path.dirname(d)
        if d and d not in deps:
            deps.append(d)
        files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        for e in files:
            if not os.path.isfile(os.path.join(folder, e)) or not fnmatch.fnmatchcase(e, pat):
                continue
            if (table, pdir + "/" + e) in named:
                continue
            named.add((table, pdir + "/" + e))
            out.append((n, [table, pdir + "/" + e] + fields[2:6] + ["client:%s/%s" % (sdir, e)]))
    return out


def main():
    manifest, client_dir, server_dir, out_cpp, depfile = sys.argv[1:6]
    rows = {t: [] for t in TABLES}
    missing = []
    deps = [manifest]
    blobs = {}  # (path on disk, gzip) -> array name
    body = []
    parsed = []
    with open(manifest, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("|")
            if len(fields) != 7:
                sys.exit("%s:%d: expected 7 fields" % (manifest, n))
            parsed.append((n, fields))
    for n, fields in expand(parsed, client_dir, manifest, deps):
        table, path, ctype, stored, cache, shell, source = fields
        if table not in TABLES or stored not in ("plain", "gzip") or cache not in ("short", "immutable", "none") \
                or shell not in ("shell", "-") or not path.startswith("/"):
            sys.exit("%s:%d: bad row" % (manifest, n))
        kind, _, rel = source.partition(":")
        if kind not in ("client", "server") or not rel or ".." in rel.split("/"):
            sys.exit("%s:%d: bad source" % (manifest, n))
        disk = os.path.join(client_dir if kind == "client" else server_dir, rel)
        if not os.path.isfile(disk):
            if kind == "server":
                sys.exit("%s:%d: missing %s" % (manifest, n, disk))
            missing.append(path)
            # A file added later must rebuild the tables: depend on its nearest folder.
            d = os.path.dirname(disk)
            while d and not os.path.isdir(d):
                d = os.path.dirname(d)
            if d and d not in deps:
                deps.append(d)
            continue
        deps.append(disk)
        with open(disk, "rb") as df:
            plain = df.read()
        if shell == "shell" and INLINE_SCRIPT.search(plain):
            sys.exit("%s: inline script in a page shell (the script policy forbids it)" % disk)
        gz = stored == "gzip"
        key = (disk, gz)
        if key not in blobs:
            name = "k_blob_%d" % len(blobs)
            blobs[key] = name
            body.append("static const unsigned char %s_plain[] = {\n%s};\n" % (name, c_bytes(plain)))
            if gz:
                packed = gzip.compress(plain, compresslevel=9, mtime=0)
                body.append("static const unsigned char %s_gz[] = {\n%s};\n" % (name, c_bytes(packed)))
            body.append("static const size_t %s_len = %d;\n" % (name, len(plain)))
            if gz:
                body.append("static const size_t %s_gz_len = %d;\n" % (name, len(packed)))
        name = blobs[key]
        flags = []
        if gz:
            flags.append("PD_ASSET_GZIP")
        if cache == "immutable":
            flags.append("PD_ASSET_IMMUTABLE")
        if cache == "short":
            flags.append("PD_ASSET_SHORT")
        if shell == "shell":
            flags.append("PD_ASSET_SHELL")
        rows[table].append("  {%s, %s, %s, %s, %s, %s, %su, %s},\n" % (
            c_text(path), c_text(ctype),
            name + ("_gz" if gz else "_plain"), name + ("_gz_len" if gz else "_len"),
            name + "_plain", name + "_len", djb2(path), " | ".join(flags) or "0"))
    text = ["// Generated by gen_assets.py from manifest.txt and the client build folder; do not edit.\n",
            "#include \"core/assets/pd_assets.h\"\n\n"]
    text += body
    for t in TABLES:
        text.append("\nstatic const pd_asset k_%s[] = {\n%s  {nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0},\n};\n"
                    % (t, "".join(rows[t])))
        text.append("const pd_asset_table pd_assets_%s = {k_%s, %d};\n" % (t, t, len(rows[t])))
    out = "".join(text)
    old = None
    if os.path.exists(out_cpp):
        with open(out_cpp, encoding="utf-8") as f:
            old = f.read()
    if old != out:
        with open(out_cpp + ".tmp", "w", encoding="utf-8") as f:
            f.write(out)
        os.replace(out_cpp + ".tmp", out_cpp)
    with open(depfile, "w", encoding="utf-8") as f:
        f.write("%s: %s\n" % (out_cpp.replace(" ", "\\ "), " ".join(d.replace(" ", "\\ ") for d in deps)))
    if missing:
        sys.stderr.write("gen_assets: no client file for %d rows: %s\n" % (len(missing), " ".join(missing)))


if __name__ == "__main__":
    main()
