"""A reader of the program's PE image, as far as the image's cases look:
its headers, what it imports, its resources and the manifest among them.
"""
import struct
import xml.etree.ElementTree as ElementTree


def pe_image(path):
    """(image bytes, offset of the optional header, RVA -> file offset)."""
    with open(path, "rb") as f:
        image = f.read()
    header = struct.unpack_from("<I", image, 0x3C)[0]
    assert image[header:header + 4] == b"PE\0\0"
    sections, optional_size = (struct.unpack_from("<H", image, header + 6)[0],
                               struct.unpack_from("<H", image, header + 20)[0])
    optional = header + 24
    table = optional + optional_size
    section_list = [struct.unpack_from("<8sIIII", image, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for _, virtual_size, address, raw_size, raw in section_list:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        raise ValueError("RVA outside every section")
    return image, optional, offset


def data_directory(image, optional, index):
    return struct.unpack_from("<II", image, optional + 96 + 8 * index)


def pe_facts(path):
    """(machine, optional-header magic, subsystem, [imported DLL names])."""
    image, optional, offset = pe_image(path)
    machine = struct.unpack_from("<H", image, optional - 20)[0]
    magic = struct.unpack_from("<H", image, optional)[0]
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    dlls = []
    entry = offset(data_directory(image, optional, 1)[0])
    while True:
        name_rva = struct.unpack_from("<5I", image, entry)[3]
        if name_rva == 0:
            break
        start = offset(name_rva)
        dlls.append(image[start:image.index(b"\0", start)].decode())
        entry += 20
    return machine, magic, subsystem, dlls


def pe_resources(path):
    """Every resource in the image, as [(type, name, language, bytes)] with
    numeric identifiers (named ones come as None)."""
    image, optional, offset = pe_image(path)
    rva, size = data_directory(image, optional, 2)
    if size == 0:
        return []
    root = offset(rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", image, root + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, root + directory + 16 + 8 * i)
            yield (None if name & 0x80000000 else name), target

    found = []
    for kind, kinds in entries(0):
        for name, names in entries(kinds & 0x7FFFFFFF):
            for language, leaf in entries(names & 0x7FFFFFFF):
                data_rva, data_size = struct.unpack_from("<II", image, root + leaf)
                start = offset(data_rva)
                found.append((kind, name, language, image[start:start + data_size]))
    return found


RT_MANIFEST = 24


def manifest_of(path):
    """The one manifest the loader reads, parsed; fails unless there is
    exactly one."""
    manifests = [(name, data) for kind, name, _, data in pe_resources(path) if kind == RT_MANIFEST]
    assert [name for name, _ in manifests] == [1], "manifests: %r" % manifests
    return ElementTree.fromstring(manifests[0][1])
