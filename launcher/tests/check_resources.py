#!/usr/bin/env python3
"""Checks the shipped launcher program: a 32-bit x86 GUI program whose manifest asks for administrator rights
and DPI awareness, with icon group 128 (one 128x128 32-bit image), the version block 1.0.0.1 and dialogs 102
and 134, the edition templates 104 and 109, all in Korean (language 0x0412); and that it imports at start only
libraries that Windows keeps in its known-library list, which come from the system folder, never from the program's
folder (the install folder that patches deliver into).  Usage: check_resources.py Morvath.exe"""
import struct
import sys

from pe_image import DIR_RESOURCE, Image

RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 5, 14, 16, 24
# Windows' known libraries (HKLM\System\CurrentControlSet\Control\Session Manager\KnownDLLs), the ones a
# launcher may want. comctl32 is not one: it is found like any other library unless a common-controls
# manifest dependency takes it from the system's side-by-side store.
KNOWN_DLLS = {"advapi32.dll", "comdlg32.dll", "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll", "normaliz.dll",
              "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
              "user32.dll", "ws2_32.dll"}
KOREAN = 0x0412
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def resources(image):
    """(type, name, language) -> bytes; names given as strings are not used by the launcher and skipped."""
    found = {}
    root = image.offset(image.directory(DIR_RESOURCE)[0])
    data = image.data

    def entries(offset):
        named, numbered = struct.unpack_from("<HH", data, offset + 12)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, offset + 16 + 8 * i)
            yield (None if ident & 0x80000000 else ident), target

    for rtype, t in entries(root):
        for name, n in entries(root + (t & 0x7FFFFFFF)):
            for lang, leaf in entries(root + (n & 0x7FFFFFFF)):
                rva, size = struct.unpack_from("<II", data, root + leaf)
                found[(rtype, name, lang)] = image.read(rva, size)
    return found


def utf16_at(blob, offset):
    end = offset
    while blob[end:end + 2] != b"\0\0":
        end += 2
    return blob[offset:end].decode("utf-16-le"), end + 2


def sz_or_ord(blob, offset):
    if blob[offset:offset + 2] == b"\xff\xff":
        return struct.unpack_from("<H", blob, offset + 2)[0], offset + 4
    return utf16_at(blob, offset)


def check_dialog(blob):
    version, signature = struct.unpack_from("<HH", blob, 0)
    if not check((version, signature) == (1, 0xFFFF), "dialog 102 is not an extended template"):
        return
    _, _, style, count, x, y, cx, cy = struct.unpack_from("<IIIHhhhh", blob, 4)
    check((cx, cy) == (230, 83), "dialog 102 is %dx%d, not 230x83" % (cx, cy))
    check(style & 0x00C00000 == 0x00C00000 and not style & 0x00080000, "dialog 102: caption without system menu")
    offset = 26
    _, offset = sz_or_ord(blob, offset)  # menu
    _, offset = sz_or_ord(blob, offset)  # class
    caption, offset = utf16_at(blob, offset)
    check(caption == "Quillmark Update", "dialog 102 caption %r" % caption)
    size, weight, italic, charset = struct.unpack_from("<HHBB", blob, offset)
    face, offset = utf16_at(blob, offset + 6)
    check((size, charset, face) == (8, 0x81, "돋움"), "dialog 102 font %r" % ((size, charset, face),))
    ids = []
    for _ in range(count):
        offset = (offset + 3) & ~3
        control_id = struct.unpack_from("<i", blob, offset + 20)[0]
        offset += 24
        control_class, offset = sz_or_ord(blob, offset)
        text, offset = sz_or_ord(blob, offset)
        extra = struct.unpack_from("<H", blob, offset)[0]
        offset += 2 + extra
        if isinstance(control_class, str):  # predefined classes may be given by name
            control_class = {"button": 0x80, "static": 0x82}.get(control_class.lower(), control_class.lower())
        ids.append((control_id, control_class, text))
    wanted = {(1000, 0x80, "CANCEL"), (1002, 0x82, "Status"), (1001, "msctls_progress32", "Progress1"), (-1, 0x82, "")}
    check(set(ids) == wanted, "dialog 102 controls %r" % ids)


def check_version(blob):
    fixed = blob.find(struct.pack("<I", 0xFEEF04BD))
    if not check(fixed >= 0, "version block without fixed file info"):
        return
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", blob, fixed + 8)
    check((file_ms, file_ls) == (0x00010000, 1), "file version is not 1.0.0.1")
    check((product_ms, product_ls) == (0x00010000, 1), "product version is not 1.0.0.1")
    text = blob.decode("utf-16-le", errors="replace")
    check("041204B0" in text.upper(), "version strings are not Korean Unicode")
    check("FileVersion\0\0\x31\0" in text or "FileVersion\0\x31\0" in text, "FileVersion string is not \"1\"")
    check("ProductVersion\0\x31\0" in text, "ProductVersion string is not \"1\"")
    for name in ("ProductName", "CompanyName"):
        check(name not in text, "version block names %s" % name)


def main(path):
    image = Image(open(path, "rb").read())
    check(image.machine == 0x14C, "machine %#x is not i386" % image.machine)
    check(image.magic == 0x10B, "not a PE32 image")
    check(image.subsystem == 2, "subsystem %d is not the GUI" % image.subsystem)
    found = resources(image)

    manifest = [blob for (t, n, _), blob in found.items() if t == RT_MANIFEST and n == 1]
    if check(len(manifest) == 1, "no manifest resource 1"):
        text = manifest[0].decode("utf-8")
        for needle in ('level="requireAdministrator"', 'uiAccess="false"', 'name="AdminApp"', 'version="1.0.0.0"',
                       'processorArchitecture="x86"'):
            check(needle in text, "manifest lacks %s" % needle)
        check("<dpiAware" in text and ">true</dpiAware>" in text, "manifest is not DPI-aware")

    known = set(KNOWN_DLLS)
    if manifest and "Microsoft.Windows.Common-Controls" in manifest[0].decode("utf-8"):
        known.add("comctl32.dll")
    imports = [library.lower() for library, _ in image.imports()]
    check("kernel32.dll" in imports, "import table %r lacks kernel32.dll" % imports)
    for name in imports:
        check(name in known, "imports %s at start, which Windows may take from the program's folder" % name)

    for rtype, name, what in ((RT_GROUP_ICON, 128, "icon group 128"), (RT_DIALOG, 102, "dialog 102"),
                              (RT_DIALOG, 134, "dialog 134"), (RT_DIALOG, 104, "dialog 104"), (RT_DIALOG, 109, "dialog 109"),
                              (RT_VERSION, 1, "version block")):
        check((rtype, name, KOREAN) in found, "%s missing in language 0x0412" % what)
    # The options dialog 258x181, and the edition windows' templates: server selection 298x278 and agreement
    # 312x230 dialog units.
    for name, size in ((134, (258, 181)), (104, (298, 278)), (109, (312, 230))):
        blob = found.get((RT_DIALOG, name, KOREAN))
        if blob is not None:
            cx, cy = struct.unpack_from("<hh", blob, 22)
            check((cx, cy) == size, "dialog %d is %dx%d, not %dx%d" % ((name, cx, cy) + size))

    group = found.get((RT_GROUP_ICON, 128, KOREAN))
    if group is not None:
        _, kind, count = struct.unpack_from("<HHH", group, 0)
        check(kind == 1 and count == 1, "icon group 128 holds %d images" % count)
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        check((width, height, bits) == (128, 128, 32), "icon image is %dx%d, %d bits" % (width, height, bits))
        image = [blob for (t, n, _), blob in found.items() if t == RT_ICON and n == icon_id]
        if check(len(image) == 1, "icon image %d missing" % icon_id):
            header = struct.unpack_from("<IiiHH", image[0], 0)
            check(header[1:3] == (128, 256) and header[4] == 32, "icon image header %r" % (header,))

    if (RT_DIALOG, 102, KOREAN) in found:
        check_dialog(found[(RT_DIALOG, 102, KOREAN)])
    if (RT_VERSION, 1, KOREAN) in found:
        check_version(found[(RT_VERSION, 1, KOREAN)])

    for failure in failures:
        print("FAIL:", failure)
    print("%s: %s" % (path, "ok" if not failures else "%d problems" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
