#!/usr/bin/env python3
"""Independent reader of "SFILESYSTEM" packs, used by the tests to check what the C++ writer produced.

usage: pack_reader.py PACK ENCRYPTED MULTIPLIER ADDEND INITIAL_KEY
Walks the live tree from the root, checks the chain rules and prints one line per entry:
  D <path>/
  F <path> <stored size> <unpacked size> <content as hex>
Exits with 1 and a message on the first broken rule.
"""
import struct
import sys
import zlib

ENTRY = 276


def fail(message):
    print("error: " + message)
    sys.exit(1)


def entry_at(data, offset):
    if offset < 12 or offset + ENTRY > len(data):
        fail("entry offset %d outside the file" % offset)
    kind, = struct.unpack_from("<i", data, offset)
    raw_name = data[offset + 4:offset + 260]
    if b"\0" not in raw_name:
        fail("name without terminator at %d" % offset)
    name = raw_name.split(b"\0", 1)[0]
    if raw_name[len(name):] != b"\0" * (256 - len(name)):
        fail("bytes after the name terminator are not zero at %d" % offset)
    stored, unpacked, first, nxt = struct.unpack_from("<iiii", data, offset + 260)
    return kind, name.decode("latin-1"), stored, unpacked, first, nxt


def decipher(stream, multiplier, addend, initial_key):
    out = bytearray(stream)
    for at in range(0, len(out) - len(out) % 4, 4):
        key = initial_key
        for i in range(4):
            c = out[at + i]
            out[at + i] = c ^ ((key >> 8) & 0xFF)
            key = ((c + key) * multiplier + addend) & 0xFFFFFFFF
    return bytes(out)


def walk(data, chain, parent_chain, path, keys, lines):
    offsets = []
    at = chain
    while at != 0:
        if at in offsets:
            fail("chain loop at %d" % at)
        offsets.append(at)
        at = entry_at(data, at)[5]
    first = entry_at(data, offsets[0])
    if first[1] != "." or first[0] != 0 or first[4] != chain:
        fail("chain at %d does not start with its own '.'" % chain)
    rest = offsets[1:]
    if parent_chain is not None:
        second = entry_at(data, offsets[1]) if len(offsets) > 1 else None
        if second is None or second[1] != ".." or second[4] != parent_chain:
            fail("chain at %d has no '..' to %d" % (chain, parent_chain))
        rest = offsets[2:]
    for offset in rest:
        kind, name, stored, unpacked, first_entry, _ = entry_at(data, offset)
        if kind == 0:
            if first_entry != offset + ENTRY:
                fail("directory %s does not point at the entry behind it" % name)
            lines.append("D %s%s/" % (path, name))
            walk(data, first_entry, chain, path + name + "/", keys, lines)
        elif kind == 1:
            stream = data[offset + ENTRY:offset + ENTRY + stored]
            if len(stream) != stored:
                fail("stored bytes of %s beyond the end" % name)
            if keys is not None:
                stream = decipher(stream, *keys)
            content = zlib.decompress(stream)
            if len(content) != unpacked:
                fail("%s: %d bytes, recorded %d" % (name, len(content), unpacked))
            lines.append("F %s%s %d %d %s" % (path, name, stored, unpacked, content.hex()))
        else:
            fail("unknown entry type %d" % kind)


def main():
    pack, encrypted, multiplier, addend, initial_key = sys.argv[1:6]
    data = open(pack, "rb").read()
    if data[:12] != b"SFILESYSTEM\0":
        fail("bad signature")
    keys = (int(multiplier, 0), int(addend, 0), int(initial_key, 0)) if encrypted == "1" else None
    lines = []
    walk(data, 12, None, "/", keys, lines)
    print("\n".join(lines))


main()
