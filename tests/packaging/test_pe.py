"""packaging/windows/pe.py on files that MinGW's linker really writes: two links of the same DLL
(exports and a version resource) a few seconds apart differ only in their time stamps, and are
the same bytes once both are normalized; the normalized file carries the given time in every
stamp objdump shows, and a checksum computed as the linker computes it; what is not a PE image
is refused and left unchanged. Needs mingw-w64 (x86_64-w64-mingw32-gcc-posix, windres, objdump).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "packaging", "windows"))
import pe  # noqa: E402

MINGW = "x86_64-w64-mingw32"
EPOCH = 1765584000  # 2025-12-13 00:00:00 UTC

SOURCE = """
__declspec(dllexport) int kelvane_answer(void) { return 42; }
"""
RESOURCE = """
1 VERSIONINFO
FILEVERSION 1,0,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "ProductName", "stamp test"
    END
  END
END
"""


def objdump_stamps(path):
    output = subprocess.run([MINGW + "-objdump", "-p", path], check=True, capture_output=True,
                            text=True, env=dict(os.environ, TZ="UTC")).stdout
    header = re.search(r"^Time/Date\s+(.+)$", output, re.MULTILINE).group(1).strip()
    export = re.search(r"^Time/Date stamp\s+([0-9a-f]+)$", output, re.MULTILINE).group(1)
    return header, int(export, 16)


class Stamps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        with open(os.path.join(cls.work, "answer.c"), "w") as file:
            file.write(SOURCE)
        with open(os.path.join(cls.work, "answer.rc"), "w") as file:
            file.write(RESOURCE)
        subprocess.run([MINGW + "-windres", "answer.rc", "-O", "coff", "-o", "answer.res"],
                       cwd=cls.work, check=True)
        cls.links = []
        for index in range(2):
            if index:
                time.sleep(2.1)  # the linker's stamp has whole seconds
            # The same output name: MinGW's automatic image base is derived from it.
            folder = os.path.join(cls.work, "link%d" % index)
            os.mkdir(folder)
            # SOURCE_DATE_EPOCH would make the linker itself write a fixed time.
            environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
            subprocess.run([MINGW + "-gcc-posix", "-shared", "-O2", "-o", "answer.dll",
                            "../answer.c", "../answer.res"], cwd=folder, check=True,
                           env=environment)
            cls.links.append(os.path.join(folder, "answer.dll"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def read(self, path):
        with open(path, "rb") as file:
            return file.read()

    def test_two_links_are_the_same_once_normalized(self):
        first, second = self.read(self.links[0]), self.read(self.links[1])
        self.assertNotEqual(first, second, "the links should differ in their time stamps")
        copies = []
        for index, path in enumerate(self.links):
            copy = os.path.join(self.work, "normalized%d.dll" % index)
            shutil.copyfile(path, copy)
            self.assertTrue(pe.normalize(copy, EPOCH))
            copies.append(copy)
        self.assertEqual(self.read(copies[0]), self.read(copies[1]))
        # A second pass finds nothing to change.
        self.assertFalse(pe.normalize(copies[0], EPOCH))

        header, export = objdump_stamps(copies[0])
        self.assertEqual(header.split(), ["Sat", "Dec", "13", "00:00:00", "2025"])
        self.assertEqual(export, EPOCH)
        image = pe.Image(self.read(copies[0]))
        self.assertEqual(sorted({image.u32(o) for o in image.time_stamps()}), [EPOCH])
        # The export and the resource directories were among them.
        self.assertGreaterEqual(len(image.time_stamps()), 3)

    def test_checksum_is_the_linkers(self):
        stored, computed = pe.stored_checksum(self.links[0])
        self.assertNotEqual(stored, 0, "the linker wrote no checksum to compare with")
        self.assertEqual(computed, stored)
        copy = os.path.join(self.work, "checksum.dll")
        shutil.copyfile(self.links[0], copy)
        pe.normalize(copy, EPOCH)
        stored, computed = pe.stored_checksum(copy)
        self.assertEqual(stored, computed)

    def test_refuses_what_is_not_an_image(self):
        dll = self.read(self.links[0])
        pe_offset = int.from_bytes(dll[0x3C:0x40], "little")
        cases = {
            "text": b"not a program at all",
            "empty": b"",
            "MZ without PE": b"MZ" + b"\0" * 200,
            "truncated after the header": dll[:pe_offset + 30],
            "PE offset past the end": dll[:0x3C] + (len(dll) + 10).to_bytes(4, "little")
            + dll[0x40:],
        }
        for name, data in cases.items():
            with self.subTest(case=name):
                path = os.path.join(self.work, "bad.bin")
                with open(path, "wb") as file:
                    file.write(data)
                with self.assertRaises(pe.NotPE):
                    pe.normalize(path, EPOCH)
                self.assertEqual(self.read(path), data)


if __name__ == "__main__":
    unittest.main()
