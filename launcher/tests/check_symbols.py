#!/usr/bin/env python3
"""Checks the launcher program's symbol table: the pack switch g_bEncryptPack and the message cipher
g_MsgCrypt are each defined exactly once (the pack code's switch is the one InitInstance sets, and the
cipher object is built with the program's other globals).  Usage: check_symbols.py NM Morvath.exe"""
import subprocess
import sys

WANTED = ("g_bEncryptPack", "g_MsgCrypt")


def main():
    nm, program = sys.argv[1], sys.argv[2]
    listing = subprocess.run([nm, program], check=True, capture_output=True, text=True).stdout
    defined = {name: 0 for name in WANTED}
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] in ("U", "w", "t", "T"):
            continue
        name = parts[2][1:] if parts[2].startswith("_g_") else parts[2]  # i686 names carry a leading "_"
        if name in defined:
            defined[name] += 1
    failures = [f"{name}: defined {count} times, expected once" for name, count in defined.items() if count != 1]
    for failure in failures:
        print(failure)
    if not failures:
        print("g_bEncryptPack and g_MsgCrypt: one definition each")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
