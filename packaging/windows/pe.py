"""Time stamps in Windows PE files (executables and DLLs), so that a rebuild gives the same bytes.

A linker writes the time of the link into the COFF header, the export directory and the
resource directories; nothing at run time reads them. normalize() sets every one of them to a
given time (the release's SOURCE_DATE_EPOCH) and recomputes the image's checksum, which covers
the whole file. Anything else in the file is left as it is; a file that is not a PE image, or
whose tables point outside it, is refused without being changed."""

import struct


class NotPE(Exception):
    pass


CHECKSUM_OFFSET = 64          # within the optional header, for PE32 and PE32+ alike
EXPORT, RESOURCE = 0, 2       # data directory indices


class Image:
    def __init__(self, data):
        self.data = bytearray(data)
        if len(data) < 64 or data[:2] != b"MZ":
            raise NotPE("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if self.pe + 24 > len(data) or data[self.pe:self.pe + 4] != b"PE\0\0":
            raise NotPE("no PE signature")
        coff = self.pe + 4
        sections, optional_size = struct.unpack_from("<H12xH", data, coff + 2)
        self.optional = coff + 20
        magic = self.u16(self.optional)
        if magic == 0x20B:
            directories = self.optional + 112
        elif magic == 0x10B:
            directories = self.optional + 96
        else:
            raise NotPE("unknown optional header 0x%x" % magic)
        count = self.u32(directories - 4)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(min(count, 16))]
        table = self.optional + optional_size
        self.sections = []
        for i in range(sections):
            offset = table + 40 * i
            if offset + 40 > len(data):
                raise NotPE("section table outside the file")
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", data, offset + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw, raw_size))

    def u16(self, offset):
        self.check(offset, 2)
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        self.check(offset, 4)
        return struct.unpack_from("<I", self.data, offset)[0]

    def set32(self, offset, value):
        self.check(offset, 4)
        struct.pack_into("<I", self.data, offset, value)

    def check(self, offset, size):
        if offset < 0 or offset + size > len(self.data):
            raise NotPE("a table points outside the file")

    def file_offset(self, rva):
        for address, size, raw, raw_size in self.sections:
            if address <= rva < address + size and rva - address < raw_size:
                return raw + rva - address
        raise NotPE("address 0x%x is in no section" % rva)

    def directory(self, index):
        if index >= len(self.directories) or self.directories[index][0] == 0:
            return None
        return self.file_offset(self.directories[index][0])

    def time_stamps(self):
        """File offsets of every time stamp: the COFF header's, the export directory's and
        each resource directory's."""
        stamps = [self.pe + 8]
        export = self.directory(EXPORT)
        if export is not None:
            stamps.append(export + 4)
        resources = self.directory(RESOURCE)
        if resources is not None:
            seen = set()
            pending = [resources]
            while pending:
                directory = pending.pop()
                if directory in seen:
                    raise NotPE("the resource tree loops")
                seen.add(directory)
                stamps.append(directory + 4)
                named, numbered = self.u16(directory + 12), self.u16(directory + 14)
                for entry in range(named + numbered):
                    target = self.u32(directory + 16 + 8 * entry + 4)
                    if target & 0x80000000:
                        pending.append(resources + (target & 0x7FFFFFFF))
        for offset in stamps:
            self.check(offset, 4)
        return stamps

    def checksum(self):
        """The checksum Windows' CheckSumMappedFile computes: 16-bit one's-complement-style
        sum of the file with the checksum field taken as zero, plus the file's length."""
        field = self.optional + CHECKSUM_OFFSET
        data = bytes(self.data[:field]) + b"\0\0\0\0" + bytes(self.data[field + 4:])
        if len(data) % 2:
            data += b"\0"
        total = sum(struct.unpack("<%dH" % (len(data) // 2), data))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return total + len(self.data)


def normalize(path, timestamp):
    """Sets every time stamp in the PE file at path to timestamp and updates its checksum.
    Gives whether the file changed."""
    with open(path, "rb") as file:
        original = file.read()
    image = Image(original)
    for offset in image.time_stamps():
        image.set32(offset, timestamp & 0xFFFFFFFF)
    image.set32(image.optional + CHECKSUM_OFFSET, image.checksum())
    if bytes(image.data) == original:
        return False
    with open(path, "wb") as file:
        file.write(image.data)
    return True


def stored_checksum(path):
    with open(path, "rb") as file:
        image = Image(file.read())
    return image.u32(image.optional + CHECKSUM_OFFSET), image.checksum()
