#!/usr/bin/env python3
"""Clears the import directory entry of a PE image whose import table names no DLL (the GNU
linker writes an empty one even for a library without imports). Fails if any DLL is imported."""
import struct
import sys

path = sys.argv[1]
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
if data[pe:pe + 4] != b"PE\0\0":
    sys.exit(f"{path}: not a PE image")
optional = pe + 24
if struct.unpack_from("<H", data, optional)[0] != 0x20B:
    sys.exit(f"{path}: not a PE32+ image")
directory = optional + 112 + 8  # data directory 1: imports
rva, size = struct.unpack_from("<II", data, directory)
if rva == 0 and size == 0:
    sys.exit(0)
# Find the import descriptors, if the section that held them still exists, and check they are empty.
sections = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
for i in range(struct.unpack_from("<H", data, pe + 6)[0]):
    header = sections + 40 * i
    vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, header + 8)
    if vaddr <= rva < vaddr + max(vsize, rawsize):
        descriptor = data[rawptr + rva - vaddr: rawptr + rva - vaddr + 20]
        if any(descriptor):
            sys.exit(f"{path}: the library imports from another DLL")
struct.pack_into("<II", data, directory, 0, 0)
open(path, "wb").write(data)
