#!/usr/bin/env python3
"""Checks the library file against the generated export list.

usage: check_exports.py pe <objdump> <Faldrin.dll> <exports.txt>
       check_exports.py elf <nm> <Faldrin.so> <exports.txt>
"""
import subprocess
import sys

kind, tool, library, exports_file = sys.argv[1:5]
expected = open(exports_file).read().split()
problems = []

if kind == "pe":
    dump = subprocess.run([tool, "-p", library], capture_output=True, text=True, check=True).stdout
    names = []
    in_names = False
    for line in dump.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_names = True
            continue
        if in_names:
            parts = line.strip().split("] ", 1)
            if not line.strip().startswith("[") or len(parts) != 2:
                in_names = False
                continue
            names.append(parts[1].strip())
    if names != expected:
        problems.append(f"export name table: {len(names)} names, expected the {len(expected)} sorted names")
    for label in ["Import Directory", "Resource Directory", "Thread Storage Directory", "Delay Import Directory"]:
        for line in dump.splitlines():
            if label in line and not line.split()[2:4] == ["0000000000000000", "00000000"]:
                problems.append(f"{label} is not empty: {line.strip()}")
    entry = [l for l in dump.splitlines() if l.startswith("AddressOfEntryPoint")]
    if not entry or int(entry[0].split()[1], 16) != 0:
        problems.append("entry point is not 0")
    if "DLL Name:" in dump:
        problems.append("the library imports from a DLL")
else:
    dump = subprocess.run([tool, "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    names = sorted(l.split()[-1] for l in dump.splitlines() if l.strip())
    names = [n for n in names if not n.startswith("_")]  # linker-provided markers (_init, _fini, ...)
    if names != sorted(expected):
        missing = sorted(set(expected) - set(names))[:5]
        extra = sorted(set(names) - set(expected))[:5]
        problems.append(f"exported names differ: missing {missing}, extra {extra}")

for p in problems:
    print("FAIL:", p)
print(f"{len(expected)} names checked" if not problems else "")
sys.exit(1 if problems else 0)
