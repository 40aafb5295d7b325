#!/usr/bin/env python3
"""Writes images that cost an unbounded inspector far more than their size.

  inspector_bombs.py resources ENTRIES OUT
      a PE32 image whose resource directory has three levels of ENTRIES
      entries each (types named "B7", names, languages), every entry of a
      level leading to the one directory of the next: ENTRIES**3 resources
      in a few kilobytes;
  inspector_bombs.py cabinet FILES BLOCKS OUT
      a PE32 image with an archive ("B7" KOLVEX.7Z) and, as "BL" SETUP.EX_,
      an MSZIP cabinet of one folder of BLOCKS blocks of 32 KiB of zeros and
      FILES file entries that each span the whole folder;
  inspector_bombs.py cabinet-alone FILES BLOCKS OUT
      that cabinet alone;
  inspector_bombs.py overlap ENTRIES BYTES OUT
      the resource bomb with a data entry of BYTES bytes, so that its
      ENTRIES**3 resources claim more bytes than the image has;
  inspector_bombs.py long-name UNITS OUT
      an image with one "B7" resource whose name has UNITS characters;
  inspector_bombs.py imports COUNT OUT
      an image whose import table has COUNT descriptors that all name
      KERNEL32.dll.
"""
import struct
import sys
import zlib

BLOCK = 32768


def image(rsrc, directory_index=2):
    """A PE32 GUI image of headers and one section, .rsrc, at RVA 0x1000, that data directory
    directory_index (2, the resources; 1, the imports) names."""
    raw = rsrc + b"\0" * (-len(rsrc) % 0x200)
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 64)
    coff = struct.pack("<HHIIIHH", 0x014C, 1, 0, 0, 0, 224, 0x0122)
    size_of_image = 0x1000 + ((len(raw) + 0xFFF) & ~0xFFF)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 2, 40, 0, 0, 0, 0, 0x1000, 0, 0x400000,
                           0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, size_of_image, 0x200, 0, 2, 0x8540,
                           0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    directories = [(0, 0)] * 16
    directories[directory_index] = (0x1000, len(rsrc))
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    section = struct.pack("<8sIIIIIIHHI", b".rsrc", len(rsrc), 0x1000, len(raw), 0x200, 0, 0, 0, 0, 0x40000040)
    headers = dos + b"PE\0\0" + coff + optional + section
    return headers + b"\0" * (0x200 - len(headers)) + raw


def directory(entries):
    """A resource directory: (named, id or name offset, target offset, is a subdirectory) for each entry."""
    named = sum(1 for e in entries if e[0])
    out = struct.pack("<IIHHHH", 0, 0, 0, 0, named, len(entries) - named)
    for is_named, key, target, sub in entries:
        out += struct.pack("<II", key | (0x80000000 if is_named else 0), target | (0x80000000 if sub else 0))
    return out


def name(text):
    return struct.pack("<H", len(text)) + text.encode("utf-16-le")


def resource_bomb(count, data=b"Kolvex!\n"):
    size = 16 + 8 * count
    names_at, languages_at, entry_at = size, 2 * size, 3 * size
    string_at = entry_at + 16
    data_at = string_at + 8
    rsrc = directory([(True, string_at, names_at, True)] * count)
    rsrc += directory([(False, i + 1, languages_at, True) for i in range(count)])
    rsrc += directory([(False, 1033 + i, entry_at, False) for i in range(count)])
    rsrc += struct.pack("<IIII", 0x1000 + data_at, len(data), 0, 0)
    rsrc += name("B7") + b"\0\0"
    return image(rsrc + data)


def long_name(units):
    string_at = 3 * 24 + 16
    data_at = (string_at + 2 + 2 * units + 7) & ~7
    rsrc = directory([(True, string_at, 24, True)])
    rsrc += directory([(True, string_at + 6, 48, True)])
    rsrc += directory([(False, 1033, 72, False)])
    rsrc += struct.pack("<IIII", 0x1000 + data_at, 8, 0, 0)
    rsrc += name("B7")
    rsrc = rsrc[:string_at + 6] + name("K" * units)
    rsrc += b"\0" * (data_at - len(rsrc))
    return image(rsrc + b"Kolvex!\n")


def imports(count):
    names_at = 20 * (count + 1)
    table = struct.pack("<IIIII", 0, 0, 0, 0x1000 + names_at, 0) * count + b"\0" * 20
    return image(table + b"KERNEL32.dll\0", 1)


def cabinet(files, blocks):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = b"CK" + compressor.compress(b"\0" * BLOCK) + compressor.flush()
    entry_name = b"setup.exe\0"
    files_at = 36 + 8
    data_at = files_at + files * (16 + len(entry_name))
    size = data_at + blocks * (8 + len(block))
    out = struct.pack("<4sIIIIIBBHHHHH", b"MSCF", 0, size, 0, files_at, 0, 3, 1, 1, files, 0, 0, 0)
    out += struct.pack("<IHH", data_at, blocks, 1)
    for _ in range(files):
        out += struct.pack("<IIHHHH", blocks * BLOCK, 0, 0, 0x5A21, 0, 0x20) + entry_name
    data = struct.pack("<IHH", 0, len(block), BLOCK) + block
    return out + data * blocks


def cabinet_bomb(files, blocks):
    archive = b"Kolvex archive\n"
    cab = cabinet(files, blocks)
    # Types B7 and BL, one name and one language each; the data after the directories.
    types_size, names_size = 16 + 2 * 8, 16 + 8
    strings_at = types_size + 4 * names_size + 2 * 16
    strings = [name("B7"), name("BL"), name("KOLVEX.7Z"), name("SETUP.EX_")]
    offsets, at = [], strings_at
    for s in strings:
        offsets.append(at)
        at += len(s)
    data_at = (at + 7) & ~7
    archive_at = data_at
    cab_at = (archive_at + len(archive) + 7) & ~7
    names_at = [types_size, types_size + names_size]
    languages_at = [types_size + 2 * names_size, types_size + 3 * names_size]
    entries_at = [types_size + 4 * names_size, types_size + 4 * names_size + 16]
    rsrc = directory([(True, offsets[0], names_at[0], True), (True, offsets[1], names_at[1], True)])
    rsrc += directory([(True, offsets[2], languages_at[0], True)])
    rsrc += directory([(True, offsets[3], languages_at[1], True)])
    rsrc += directory([(False, 1033, entries_at[0], False)])
    rsrc += directory([(False, 1033, entries_at[1], False)])
    rsrc += struct.pack("<IIII", 0x1000 + archive_at, len(archive), 0, 0)
    rsrc += struct.pack("<IIII", 0x1000 + cab_at, len(cab), 0, 0)
    rsrc += b"".join(strings)
    rsrc += b"\0" * (archive_at - len(rsrc)) + archive
    rsrc += b"\0" * (cab_at - len(rsrc)) + cab
    return image(rsrc)


def main(argv):
    if len(argv) == 4 and argv[1] == "resources":
        content = resource_bomb(int(argv[2]))
    elif len(argv) == 5 and argv[1] == "cabinet":
        content = cabinet_bomb(int(argv[2]), int(argv[3]))
    elif len(argv) == 5 and argv[1] == "cabinet-alone":
        content = cabinet(int(argv[2]), int(argv[3]))
    elif len(argv) == 5 and argv[1] == "overlap":
        content = resource_bomb(int(argv[2]), b"K" * int(argv[3]))
    elif len(argv) == 4 and argv[1] == "long-name":
        content = long_name(int(argv[2]))
    elif len(argv) == 4 and argv[1] == "imports":
        content = imports(int(argv[2]))
    else:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[-1], "wb") as out:
        out.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
