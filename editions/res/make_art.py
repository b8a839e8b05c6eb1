#!/usr/bin/env python3
"""Writes placeholder art for the edition windows: 24-bit BMPs of the sizes the windows expect, each filled and
labelled with its resource number, the images of a strip tinted apart, magenta (the transparent colour) in the
corners of strip images; and an .rc file that lists them.  Usage: make_art.py OUTPUT_DIR"""
import os
import struct
import sys

MAGENTA = (255, 0, 255)

# resource number: (width, height, images in the strip, base colour)
ART = {
    1: (520, 340, 1, (40, 60, 90)),  # server selection background
    301: (352, 144, 1, (30, 45, 70)),  # server list background
    302: (60, 20, 3, (90, 140, 90)),  # list up button
    303: (60, 20, 3, (90, 90, 140)),  # list down button
    304: (60, 20, 3, (140, 120, 60)),  # list thumb
    305: (270, 28, 3, (70, 110, 160)),  # server dialog buttons
    217: (36, 12, 3, (90, 140, 90)),  # agreement scroll up
    218: (630, 290, 1, (50, 50, 70)),  # agreement background
    219: (360, 36, 3, (60, 130, 70)),  # agreement OK
    220: (360, 36, 3, (140, 60, 60)),  # agreement Cancel
    221: (36, 24, 3, (140, 120, 60)),  # agreement thumb
    222: (36, 12, 3, (90, 90, 140)),  # agreement scroll down
    224: (15, 192, 1, (80, 80, 80)),  # agreement track
    399: (400, 30, 4, (60, 100, 150)),  # a four-image strip for the control tests
}

# Publisher edition windows: backgrounds as large as the windows (a magenta corner, left out of the window's
# region), progress bars, start strips of four images, other buttons of three.
WINDOWS = {  # background: (width, height, colour), bar: (width, height)
    203: ((950, 826, (40, 70, 60)), 204, (615, 34)),
    209: ((900, 500, (60, 50, 80)), 210, (428, 24)),
    227: ((800, 630, (70, 60, 40)), 231, (453, 20)),
    234: ((850, 600, (40, 60, 90)), 243, (295, 21)),
    246: ((900, 650, (80, 40, 50)), 249, (420, 16)),
    264: ((660, 670, (50, 80, 80)), 266, (322, 27)),
}
for background, ((w, h, colour), bar, (bw, bh)) in WINDOWS.items():
    ART[background] = (w, h, 1, colour)
    ART[bar] = (bw, bh, 1, (230, 170, 40))
for start in (205, 211, 228, 236, 248, 245, 247):
    ART[start] = (360, 44, 4, (60, 140, 80))
for other in (202, 208, 235, 265):
    ART[other] = (72, 24, 3, (150, 60, 60))
for link in (212, 213, 214, 226, 229, 230, 237, 238, 240, 241, 242, 263, 267, 268, 269, 270, 271, 272, 273):
    ART[link] = (246, 30, 3, (70, 90, 150))
ART[233] = (260, 30, 10, (20, 20, 20))  # the digit strip: image i shows digit i
CORNER = 24  # side of the magenta square at each background's top-left

DIGITS = {
    "0": ["111", "101", "101", "101", "111"], "1": ["010", "110", "010", "010", "111"],
    "2": ["111", "001", "111", "100", "111"], "3": ["111", "001", "111", "001", "111"],
    "4": ["101", "101", "111", "001", "001"], "5": ["111", "100", "111", "001", "111"],
    "6": ["111", "100", "111", "101", "111"], "7": ["111", "001", "001", "001", "001"],
    "8": ["111", "101", "111", "101", "111"], "9": ["111", "101", "111", "001", "111"],
}


def tint(colour, image):
    # normal, hover (lighter), pressed (darker), disabled (grey)
    factor = [1.0, 1.5, 0.6, None][image % 4]
    if factor is None:
        return (128, 128, 128)
    return tuple(min(255, int(c * factor)) for c in colour)


def draw(width, height, images, colour, label, digit_strip=False, corner=0):
    pixels = [[colour] * width for _ in range(height)]
    step = width // images
    scale = max(1, min(step // 14, height // 8, 3))
    for i in range(images):
        fill = tint(colour, i) if images > 1 else colour
        for y in range(height):
            for x in range(i * step, (i + 1) * step):
                edge = x == i * step or x == (i + 1) * step - 1 or y == 0 or y == height - 1
                pixels[y][x] = (255, 255, 255) if edge and images == 1 else fill
        if digit_strip:
            fill_label = str(i)
        else:
            fill_label = label
        if images > 1 and not digit_strip:  # transparent corners
            for dx, dy in ((0, 0), (step - 1, 0), (0, height - 1), (step - 1, height - 1)):
                pixels[dy][i * step + dx] = MAGENTA
        # the label, in white, at the image's top-left
        x0, y0 = i * step + 2, 2
        for n, ch in enumerate(fill_label):
            for gy, row in enumerate(DIGITS[ch]):
                for gx, bit in enumerate(row):
                    if bit == "1":
                        for sy in range(scale):
                            for sx in range(scale):
                                x = x0 + (n * 4 + gx) * scale + sx
                                y = y0 + gy * scale + sy
                                if x < (i + 1) * step and y < height:
                                    pixels[y][x] = (255, 255, 255)
    for y in range(min(corner, height)):
        for x in range(min(corner, width)):
            pixels[y][x] = MAGENTA
    return pixels


def write_bmp(path, pixels):
    height, width = len(pixels), len(pixels[0])
    stride = (width * 3 + 3) & ~3
    body = bytearray()
    for row in reversed(pixels):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        body += line + b"\0" * (stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + body)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = ["// Placeholder art of the edition windows, written by make_art.py.\n"]
    for number, (width, height, images, colour) in sorted(ART.items()):
        path = os.path.join(out, "%d.bmp" % number)
        corner = CORNER if number in WINDOWS else 0
        write_bmp(path, draw(width, height, images, colour, str(number), number == 233, corner))
        lines.append('%d BITMAP "%s"\n' % (number, path.replace("\\", "/")))
    with open(os.path.join(out, "EditionArt.rc"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
