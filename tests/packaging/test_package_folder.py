"""packaging/windows/package.py check on small application folders: what it refuses (a folder
without Qt's licence text, without a plugin such as the TLS backend, with a Linux binary) is
named; a complete folder passes. The plugins here are stand-ins: what they import is checked
on real builds (scripts/test-windows.sh), so the stand-ins import nothing."""

import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "packaging", "windows"))
import package  # noqa: E402

LICENCE = os.path.join("licenses", "Qt", "LGPL-3.0-only.txt")
PLUGINS = {os.path.join("platforms", "qwindows.dll"): b"MZ",
           os.path.join("styles", "qwindowsvistastyle.dll"): b"MZ",
           os.path.join("imageformats", "qico.dll"): b"MZ",
           os.path.join("tls", "qschannelbackend.dll"): b"MZ"}
WITHOUT_TLS = {path: data for path, data in PLUGINS.items() if not path.startswith("tls")}


class PackageFolder(unittest.TestCase):
    CASES = [
        # (name, files and their bytes, what the refusal names or None)
        ("complete", {"Configuration": b"{}", LICENCE: b"LGPL", **PLUGINS}, None),
        ("no Qt licence", {"Configuration": b"{}", os.path.join("licenses", "ffmpeg", "COPYING"):
                           b"LGPL", **PLUGINS}, "licenses/Qt/LGPL-3.0-only.txt is missing"),
        ("a Linux binary", {"Configuration": b"{}", LICENCE: b"LGPL", **PLUGINS,
                            os.path.join("ffmpeg-win", "ffmpeg"): b"\x7fELF\x02\x01"},
         "ffmpeg-win/ffmpeg is a Linux binary"),
        # Without it every https request would fail, and nothing would say why.
        ("no TLS backend", {"Configuration": b"{}", LICENCE: b"LGPL", **WITHOUT_TLS},
         "tls/qschannelbackend.dll is missing"),
        ("no platform plugin", {"Configuration": b"{}", LICENCE: b"LGPL",
                                os.path.join("tls", "qschannelbackend.dll"): b"MZ"},
         "platforms/qwindows.dll is missing"),
    ]

    @mock.patch.object(package, "imports", return_value=[])
    def test_check(self, _imports):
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
