#!/usr/bin/env python3
"""Writes Launcher.ico: one 128x128 32-bit image (a blue disc with a light ring) in a BMP-style icon."""
import math
import struct
import sys

SIZE = 128


def pixel(x, y):
    dx, dy = x + 0.5 - SIZE / 2, y + 0.5 - SIZE / 2
    r = math.hypot(dx, dy)
    if r > 60:
        return (0, 0, 0, 0)
    if r > 52:
        return (0xB6, 0xCC, 0xC7, 0xFF)  # ring in the bar's remainder colour (BGRA)
    shade = int(40 * (1 - r / 52))
    return (min(255, 0xEC + shade), min(255, 0xA6 + shade), min(255, 0x02 + shade), 0xFF)


def main(path):
    rows = []
    for y in reversed(range(SIZE)):  # bottom-up rows
        rows.append(b"".join(bytes(pixel(x, y)) for x in range(SIZE)))
    xor = b"".join(rows)
    mask_row = (SIZE + 31) // 32 * 4
    mask = bytearray(mask_row * SIZE)
    for row, y in enumerate(reversed(range(SIZE))):
        for x in range(SIZE):
            if pixel(x, y)[3] == 0:
                mask[row * mask_row + x // 8] |= 0x80 >> (x % 8)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + bytes(mask)
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 128, 128, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as out:
        out.write(icondir + entry + image)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "Launcher.ico")
