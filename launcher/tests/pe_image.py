"""A small reader of Windows program files (PE32 and PE32+) for the checks that read the built launcher: its
headers, sections, import table and base relocations, read as the Windows loader reads them."""
import struct

SCN_MEM_EXECUTE = 0x20000000
DLL_DYNAMIC_BASE = 0x0040
DIR_IMPORT, DIR_RESOURCE, DIR_BASERELOC = 1, 2, 5
REL_HIGHLOW, REL_DIR64 = 3, 10


class Section:
    def __init__(self, name, rva, virtual_size, raw_offset, raw_size, characteristics):
        self.name, self.rva, self.virtual_size = name, rva, virtual_size
        self.raw_offset, self.raw_size, self.characteristics = raw_offset, raw_size, characteristics

    def holds(self, rva):
        return self.rva <= rva < self.rva + max(self.virtual_size, self.raw_size)

    @property
    def executable(self):
        return bool(self.characteristics & SCN_MEM_EXECUTE)


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic not in (0x10B, 0x20B):
            raise ValueError("unknown optional header %#x" % self.magic)
        self.is64 = self.magic == 0x20B
        self.pointer_size = 8 if self.is64 else 4
        if self.is64:
            self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        else:
            self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        first = optional + (112 if self.is64 else 96)
        directory_count = struct.unpack_from("<I", data, first - 4)[0]
        self.directories = [struct.unpack_from("<II", data, first + 8 * i) for i in range(min(directory_count, 16))]
        self.sections = []
        table = optional + optional_size
        for i in range(count):
            name, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            characteristics = struct.unpack_from("<I", data, table + 40 * i + 36)[0]
            self.sections.append(Section(name.rstrip(b"\0").decode("latin-1"), vaddr, vsize, rawptr, rawsize,
                                         characteristics))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section_of(self, rva):
        return next((s for s in self.sections if s.holds(rva)), None)

    def is_code(self, rva):
        section = self.section_of(rva)
        return section is not None and section.executable

    @property
    def relocatable(self):
        return bool(self.dll_characteristics & DLL_DYNAMIC_BASE)

    def offset(self, rva):
        section = self.section_of(rva)
        if section is None:
            raise ValueError("RVA %#x outside the sections" % rva)
        if rva - section.rva >= section.raw_size:
            return None  # uninitialised data: zero in memory, not in the file
        return section.raw_offset + rva - section.rva

    def read(self, rva, size):
        offset = self.offset(rva)
        return bytes(size) if offset is None else self.data[offset:offset + size]

    def u16(self, rva):
        return struct.unpack("<H", self.read(rva, 2))[0]

    def u32(self, rva):
        return struct.unpack("<I", self.read(rva, 4))[0]

    def pointer(self, rva):
        """A pointer-sized value as the file holds it (before any base relocation)."""
        return struct.unpack("<Q" if self.is64 else "<I", self.read(rva, self.pointer_size))[0]

    def c_string(self, rva):
        offset = self.offset(rva)
        if offset is None:
            raise ValueError("string at RVA %#x is not in the file" % rva)
        return self.data[offset:self.data.index(b"\0", offset)].decode("latin-1")

    def thunk_name(self, value):
        """The function an import lookup entry names: its name, or '#ordinal'."""
        if value >> (63 if self.is64 else 31):
            return "#%d" % (value & 0xFFFF)
        return self.c_string((value & 0x7FFFFFFF) + 2)  # past the hint

    def imports(self):
        """[(library, [(slot RVA, function)])]: the import descriptors, whose slots the loader fills."""
        found = []
        rva = self.directory(DIR_IMPORT)[0]
        while rva:
            lookup, _, _, name_rva, thunks = struct.unpack("<IIIII", self.read(rva, 20))
            if (lookup, name_rva, thunks) == (0, 0, 0):
                break
            found.append((self.c_string(name_rva), self.slots(lookup or thunks, thunks)))
            rva += 20
        return found

    def slots(self, names, thunks):
        """[(slot RVA, function)] of an import table: lookup entries at `names` up to a zero one, the slots
        they stand for at `thunks`."""
        found = []
        for i in range(1 << 16):
            value = self.pointer(names + i * self.pointer_size)
            if value == 0:
                break
            found.append((thunks + i * self.pointer_size, self.thunk_name(value)))
        return found

    def base_relocations(self):
        """{RVA: type} of every base relocation the loader applies when it moves the image."""
        found = {}
        rva, size = self.directory(DIR_BASERELOC)
        end = rva + size
        while rva + 8 <= end:
            page, block = struct.unpack("<II", self.read(rva, 8))
            if block < 8:
                break
            for i in range((block - 8) // 2):
                entry = self.u16(rva + 8 + 2 * i)
                if entry >> 12:
                    found[page + (entry & 0xFFF)] = entry >> 12
            rva += block
        return found
