"""packaging/windows/package.py check on small application folders: what it refuses (a folder
without Qt's licence text, a Linux binary) is named; a complete folder passes."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "packaging", "windows"))
import package  # noqa: E402

LICENCE = os.path.join("licenses", "Qt", "LGPL-3.0-only.txt")


class PackageFolder(unittest.TestCase):
    CASES = [
        # (name, files and their bytes, what the refusal names or None)
        ("complete", {"Configuration": b"{}", LICENCE: b"LGPL"}, None),
        ("no Qt licence", {"Configuration": b"{}", os.path.join("licenses", "ffmpeg", "COPYING"):
                           b"LGPL"}, "licenses/Qt/LGPL-3.0-only.txt is missing"),
        ("a Linux binary", {"Configuration": b"{}", LICENCE: b"LGPL",
                            os.path.join("ffmpeg-win", "ffmpeg"): b"\x7fELF\x02\x01"},
         "ffmpeg-win/ffmpeg is a Linux binary"),
    ]

    def test_check(self):
        for name, files, refusal in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                for path, content in files.items():
                    os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
                    with open(os.path.join(folder, path), "wb") as file:
                        file.write(content)
                if refusal is None:
                    package.check(folder)
                else:
                    with self.assertRaises(package.Refused) as raised:
                        package.check(folder)
                    self.assertIn(refusal, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
