#!/usr/bin/env python3
"""Checks that every call the launcher makes into a library reaches it. Read as the loader reads the program:
each instruction that calls, jumps or loads through a slot of the import section must use a slot that an import
descriptor names (the loader fills it at start) or a slot that holds, in the file, the address of a load stub in
the program's code (a library loaded by delay: the stub loads the library and fills the slot at the first call).
Each load stub is followed to its delay-load descriptor, and every function that descriptor names must be one its
library exports (the names the toolchain's import library for that library gives). In a relocatable program each
such slot also needs a base relocation, or a moved program would jump to the unmoved stub.
Usage: check_import_slots.py OBJDUMP PROGRAM IMPORT_LIBRARY_FOLDER"""
import bisect
import functools
import os
import re
import struct
import subprocess
import sys

from pe_image import DIR_IMPORT, REL_DIR64, REL_HIGHLOW, Image

LINE = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
RIP_TARGET = re.compile(r"\(%rip\).*#\s*([0-9a-f]+)")
ABSOLUTE = re.compile(r"^\*?(0x[0-9a-f]+)$")
IMMEDIATE = re.compile(r"^\$(0x[0-9a-f]+)$")
DIRECT = re.compile(r"^([0-9a-f]+)( <.*>)?$")


def disassemble(objdump, program):
    """{VA: instruction text} and the VAs in order, for every executable section."""
    listing = subprocess.run([objdump, "-d", "-w", "--no-show-raw-insn", program], check=True,
                             capture_output=True, text=True).stdout
    code = {}
    for line in listing.splitlines():
        match = LINE.match(line)
        if match:
            code[int(match.group(1), 16)] = match.group(2).strip()
    return code, sorted(code)


def operands(text):
    """The mnemonic and the operands of an AT&T instruction (the comment cut off)."""
    parts = text.split("#", 1)[0].split(None, 1)
    if not parts:
        return "", []
    mnemonic = parts[0]
    while mnemonic in ("rep", "repz", "repnz", "lock", "notrack", "bnd", "data16", "addr32") and len(parts) > 1:
        parts = parts[1].split(None, 1)
        mnemonic = parts[0]
    if len(parts) == 1:
        return mnemonic, []
    result, depth, current = [], 0, ""
    for ch in parts[1]:
        if ch == "," and depth == 0:
            result.append(current.strip())
            current = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        current += ch
    result.append(current.strip())
    return mnemonic, result


def memory_targets(image, text):
    """VAs that an instruction reads or writes at a fixed address (not the ones it only takes, like lea)."""
    mnemonic, args = operands(text)
    if mnemonic.startswith("lea"):
        return []
    if image.is64:
        match = RIP_TARGET.search(text)
        return [int(match.group(1), 16)] if match else []
    return [int(m.group(1), 16) for m in map(ABSOLUTE.match, args) if m]


def address_taken(image, text, register):
    """The VA an instruction puts into `register` as an address (mov $VA or lea VA(%rip)), else None."""
    mnemonic, args = operands(text)
    if len(args) != 2 or args[1] != register:
        return None
    if image.is64:
        match = RIP_TARGET.search(text)
        return int(match.group(1), 16) if mnemonic.startswith("lea") and match else None
    match = IMMEDIATE.match(args[0])
    return int(match.group(1), 16) if mnemonic.startswith("mov") and match else None


def pushed_address(image, text):
    """The VA a 32-bit instruction pushes as an immediate (push $VA), else None."""
    mnemonic, args = operands(text)
    match = IMMEDIATE.match(args[0]) if mnemonic.startswith("push") and len(args) == 1 else None
    return int(match.group(1), 16) if match else None


def direct_jump(text):
    mnemonic, args = operands(text)
    match = DIRECT.match(args[0]) if mnemonic == "jmp" and len(args) == 1 else None
    return int(match.group(1), 16) if match else None


def following(order, va, count):
    """The VAs of up to `count` instructions starting at `va`."""
    start = bisect.bisect_left(order, va)
    if start == len(order) or order[start] != va:
        return []
    return order[start:start + count]


@functools.lru_cache(maxsize=None)
def library_exports(folder, library):
    """The function names that the toolchain's import library for `library` gives, or None without one."""
    stem = library.lower()
    stem = stem[:-4] if stem.endswith(".dll") else stem
    path = os.path.join(folder, "lib%s.a" % stem)
    if not os.path.exists(path):
        return None
    names = set()
    data = open(path, "rb").read()
    offset = 8  # past "!<arch>\n"; each member: a 60-byte header, its bytes, padding to an even offset
    while offset + 60 <= len(data):
        size = int(data[offset + 48:offset + 58].decode().strip())
        member = data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size & 1)
        names.update(member_exports(member))
    return names


def member_exports(member):
    """The export names an import library member gives: a short import object names its function by a
    name type; a long one holds the hint and name in its .idata$6 section."""
    if member[:4] == b"\0\0\xff\xff":  # short import object
        kind = struct.unpack_from("<H", member, 18)[0]
        symbol, _, rest = member[20:].partition(b"\0")
        name_type = (kind >> 2) & 7
        name = symbol.decode("latin-1")
        if name_type == 0:
            return []
        if name_type in (2, 3):
            name = name.lstrip("?@_")
        if name_type == 3:
            name = name.split("@")[0]
        if name_type == 4:
            name = rest.split(b"\0")[1].decode("latin-1")
        return [name]
    if len(member) < 20:
        return []
    count, optional_size = struct.unpack_from("<H", member, 2)[0], struct.unpack_from("<H", member, 16)[0]
    found = []
    for i in range(count):
        header = 20 + optional_size + 40 * i
        if header + 40 > len(member):
            break
        name, _, _, raw_size, raw_offset = struct.unpack_from("<8sIIII", member, header)
        if name.rstrip(b"\0") == b".idata$6" and raw_size > 2:
            found.append(member[raw_offset + 2:raw_offset + raw_size].split(b"\0")[0].decode("latin-1"))
    return found


class Checker:
    def __init__(self, image, code, order, import_folder):
        self.image, self.code, self.order, self.import_folder = image, code, order, import_folder
        self.failures = []
        self.descriptors = {}  # RVA of a delay-load descriptor -> its library
        self.relocations = image.base_relocations() if image.relocatable else {}

    def fail(self, message):
        self.failures.append(message)

    def rva(self, va):
        return va - self.image.image_base

    def slot_holds_stub(self, slot):
        """True when the slot holds the address of code, with the base relocation a moved program needs."""
        image = self.image
        value = image.pointer(slot)
        if not image.is_code(value - image.image_base):
            return False
        wanted = REL_DIR64 if image.is64 else REL_HIGHLOW
        if image.relocatable and self.relocations.get(slot) != wanted:
            self.fail("slot %#x holds its load stub %#x without a base relocation" % (image.image_base + slot, value))
        return True

    def follow_stub(self, slot, used_at):
        """From a delay slot's load stub to its delay-load descriptor: the stub puts the slot's address into
        eax/rax and jumps to its library's shared part, which hands the descriptor to the delay-load helper."""
        image = self.image
        stub = image.pointer(slot)
        where = "slot %#x (used at %#x), load stub %#x" % (image.image_base + slot, used_at, stub)
        steps = following(self.order, stub, 2)
        register = "%rax" if image.is64 else "%eax"
        if len(steps) < 2 or address_taken(image, self.code[steps[0]], register) != image.image_base + slot:
            return self.fail("%s: does not name its slot" % where)
        shared = direct_jump(self.code[steps[1]])
        if shared is None:
            return self.fail("%s: does not jump to its library's part" % where)
        descriptor = None
        for va in following(self.order, shared, 24):
            text = self.code[va]
            if operands(text)[0].startswith("call"):
                break
            found = address_taken(image, text, "%rcx") if image.is64 else pushed_address(image, text)
            descriptor = found if found is not None else descriptor
        if descriptor is None:
            return self.fail("%s: no delay-load descriptor handed to the helper at %#x" % (where, shared))
        self.check_descriptor(self.rva(descriptor), slot, where)

    def check_descriptor(self, rva, slot, where):
        image = self.image
        attributes, name, module, iat, names = struct.unpack("<IIIII", image.read(rva, 20))
        if not attributes & 1:  # an old-style descriptor holds addresses, not RVAs
            name, module, iat, names = (self.rva(v) if v else 0 for v in (name, module, iat, names))
        library = image.c_string(name)
        entries = image.slots(names, iat)
        if slot not in (s for s, _ in entries):
            self.fail("%s: the slot is not among the %d slots of the descriptor of %s" % (where, len(entries), library))
        if rva in self.descriptors:
            return
        self.descriptors[rva] = library
        exports = library_exports(self.import_folder, library)
        if exports is None:
            self.fail("%s: no import library for %s in %s" % (where, library, self.import_folder))
            exports = set()
        for entry_slot, function in entries:
            if not self.slot_holds_stub(entry_slot):
                self.fail("%s!%s: its slot %#x holds %#x, not a load stub" %
                          (library, function, image.image_base + entry_slot, image.pointer(entry_slot)))
            if function not in exports:
                self.fail("%s!%s: loaded by delay, but %s exports no such function" % (library, function, library))

    def run(self):
        image = self.image
        named = {slot: (library, function) for library, slots in image.imports() for slot, function in slots}
        section = image.section_of(image.directory(DIR_IMPORT)[0])
        uses = {}
        for va in self.order:
            for target in memory_targets(image, self.code[va]):
                rva = self.rva(target)
                if section is not None and section.holds(rva):
                    uses.setdefault(rva, va)
        delayed = 0
        for slot, used_at in sorted(uses.items()):
            if slot in named:
                continue
            if not self.slot_holds_stub(slot):
                self.fail("slot %#x, used at %#x (%s), is named by no import descriptor and holds %#x in the file" %
                          (image.image_base + slot, used_at, self.code[used_at], image.pointer(slot)))
                continue
            delayed += 1
            self.follow_stub(slot, used_at)
        return len(uses) - delayed, delayed


def main(objdump, program, import_folder):
    image = Image(open(program, "rb").read())
    code, order = disassemble(objdump, program)
    checker = Checker(image, code, order, import_folder)
    loaded, delayed = checker.run()
    for failure in checker.failures:
        print("FAIL:", failure)
    libraries = ", ".join(sorted(set(checker.descriptors.values()))) or "none"
    print("%s: %d slots the loader fills, %d slots loaded by delay (%s): %s" %
          (program, loaded, delayed, libraries, "ok" if not checker.failures else "%d problems" % len(checker.failures)))
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
