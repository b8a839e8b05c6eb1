#!/usr/bin/env python3
"""Checks that the launcher's own code does its float and double arithmetic as the 64-bit build does: in SSE2
registers, rounded to its type at every step. An x87 add, multiply, divide or the like in that code keeps its
result at the precision of the thread's control word (64 bits on the window thread), so that, for example, a
percentage truncated to an integer lands one lower. The code compiled from this tree is found through the
link map (input files given by relative paths, where the toolchain's own libraries have absolute ones); the
run time's library code is not ours to build and is left out.
Usage: check_float_code.py OBJDUMP PROGRAM LINK_MAP"""
import bisect
import os
import re
import subprocess
import sys

from pe_image import Image

X87_ARITHMETIC = re.compile(
    r"^(fi?(add|subr?|mul|divr?)[slp]?|fsqrt|fprem1?|frndint|fscale|fxtract|fsin|fcos|fsincos|fptan|fpatan|"
    r"f2xm1|fyl2x|fyl2xp1)$")
INPUT = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
LABEL = re.compile(r"^([0-9a-f]+) <(.*)>:$")
LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)")


def own_code_ranges(map_path, image):
    """[(start VA, end VA, input file)] of the code that the link took from this tree's objects (their text
    sections: the output section .text also holds their exception tables, which are data)."""
    ranges = []
    started = False
    pending = None  # an input section whose name filled its own line
    for line in open(map_path, encoding="latin-1"):
        line = line.rstrip("\n")
        if not started:
            started = line.startswith("Linker script and memory map")
            continue
        if re.match(r"^ \S+$", line):
            pending = line.strip()
            continue
        match = INPUT.match(line) if not line.startswith(" *fill*") else None
        name = match and (match.group(1) or pending)
        if name and (name == ".text" or name.startswith((".text$", ".text."))):
            start, size, source = int(match.group(2), 16), int(match.group(3), 16), match.group(4).strip()
            if size and not os.path.isabs(source) and image.is_code(start - image.image_base):
                ranges.append((start, start + size, source))
        pending = None
    return sorted(ranges)


def main(objdump, program, map_path):
    image = Image(open(program, "rb").read())
    ranges = own_code_ranges(map_path, image)
    starts = [start for start, _, _ in ranges]
    listing = subprocess.run([objdump, "-d", "-w", "--no-show-raw-insn", program], check=True,
                             capture_output=True, text=True).stdout
    failures = []
    checked = 0
    function = "?"
    for line in listing.splitlines():
        label = LABEL.match(line)
        if label:
            function = label.group(2)
            continue
        match = LINE.match(line)
        if not match:
            continue
        va = int(match.group(1), 16)
        i = bisect.bisect_right(starts, va) - 1
        if i < 0 or va >= ranges[i][1]:
            continue
        checked += 1
        if X87_ARITHMETIC.match(match.group(2)):
            failures.append("%s in %s (%s): %s" % (hex(va), function, ranges[i][2], line.split(":", 1)[1].strip()))
    for failure in failures:
        print("FAIL: x87 arithmetic at", failure)
    if not ranges:
        failures.append("no code of this tree found through %s" % map_path)
        print("FAIL:", failures[-1])
    print("%s: %d instructions of this tree's code in %d input sections: %s" %
          (program, checked, len(ranges), "ok" if not failures else "%d problems" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
