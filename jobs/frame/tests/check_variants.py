#!/usr/bin/env python3
"""Checks that the two variants share no code: every function or object that the avx2 objects
define must be in the avx2 namespace or be one of its exported initialisers, and the same for the
x64_sse2 objects; otherwise the linker could let one variant's copy serve the other.

usage: check_variants.py <nm> <objects of x64_sse2...> -- <objects of avx2...>
"""
import subprocess
import sys

nm = sys.argv[1]
split = sys.argv.index("--")
def objects(args):
    # CMake hands the object lists over as ';'-separated arguments.
    return [o for a in args for o in a.split(";") if o]


groups = {"x64_sse2": objects(sys.argv[2:split]), "avx2": objects(sys.argv[split + 1:])}
problems = []
for variant, objects in groups.items():
    if not objects:
        problems.append(f"no objects for {variant}")
        continue
    # One nm for all objects of a variant (a process per object costs more than the reading); for
    # several files it writes a line "<object>:" before each object's symbols.
    out = subprocess.run([nm, "-C", "--defined-only"] + objects, capture_output=True, text=True, check=True).stdout
    headers = {o + ":" for o in objects}
    obj = objects[0]
    for line in out.splitlines():
        if line in headers:
            obj = line[:-1]
            continue
        parts = line.split(" ", 2)
        # Global definitions: upper-case kinds, weak ones (w, v), GNU-unique objects (u) and
        # indirect functions (i), which the linker merges across objects just the same.
        if len(parts) < 3 or parts[1] not in "TtWwVvuiDdRrBb" or parts[1].islower() and parts[1] not in "wvui":
            continue
        symbol = parts[2]
        allowed = (f"ks::jobs::{variant}::" in symbol or symbol.endswith("_" + variant)
                   or symbol.startswith(".") or symbol.startswith("__"))
        if not allowed:
            problems.append(f"{obj.rsplit('/', 1)[-1]}: {variant} defines {symbol} outside its namespace")
for p in sorted(set(problems)):
    print("FAIL:", p)
sys.exit(1 if problems else 0)
