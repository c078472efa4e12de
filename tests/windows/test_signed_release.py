"""A signed release as scripts/build-windows.sh leaves it in its output folder (the folder in
KELVANE_SIGNED_RELEASE, signed with a key that KELVANE_SIGNING_CA's authority issued and time
stamped by a server it also certified): every executable and DLL in the zip and the installer
carry a valid SHA-256 signature and time stamp, each signature is also there detached, and
SHA256SUMS covers every file with its right digest, and the bill of materials is valid
CycloneDX 1.5 that names every component, each program file by its digest. The uninstaller is
checked after a real installation, in test_installer."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging"))
import validate_sbom  # noqa: E402

RELEASE = os.environ.get("KELVANE_SIGNED_RELEASE", "")
CA = os.environ.get("KELVANE_SIGNING_CA", "")


def authenticode(path, ca):
    """osslsigncode's verdict on path against the authority ca: (signature ok, time stamp ok,
    digest algorithm, the whole report). Its exit status alone does not tell a failed time
    stamp, so the result lines are read."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca,
                             "-in", path], capture_output=True, text=True)
    report = result.stdout + result.stderr
    lines = report.splitlines()
    algorithm = next((line.split(":", 1)[1].strip() for line in lines
                      if line.startswith("Message digest algorithm")), "")
    return ("Signature verification: ok" in lines and result.returncode == 0,
            "Timestamp Server Signature verification: ok" in lines, algorithm, report)


def is_pe(name):
    return name.lower().endswith((".exe", ".dll"))


@unittest.skipUnless(RELEASE and CA, "needs KELVANE_SIGNED_RELEASE and KELVANE_SIGNING_CA")
class SignedRelease(unittest.TestCase):
    def setUp(self):
        self.zip = next(os.path.join(RELEASE, name) for name in sorted(os.listdir(RELEASE))
                        if name.endswith("-windows-x64.zip"))
        self.setup = self.zip[:-len(".zip")] + "-setup.exe"
        self.base = os.path.basename(self.zip)[:-len(".zip")]

    def assertSigned(self, path):
        signed, stamped, algorithm, report = authenticode(path, CA)
        self.assertTrue(signed, "%s:\n%s" % (path, report))
        self.assertTrue(stamped, "%s has no valid time stamp:\n%s" % (path, report))
        self.assertEqual(algorithm, "SHA256", path)

    def test_every_program_file_in_the_zip_is_signed(self):
        with tempfile.TemporaryDirectory() as folder:
            with zipfile.ZipFile(self.zip) as archive:
                archive.extractall(folder)
            programs = []
            for root, _, files in os.walk(folder):
                programs += [os.path.join(root, name) for name in files if is_pe(name)]
            # The program, FFmpeg, Qt and its plugins (the TLS backend among them), the MinGW
            # runtime at the least.
            names = {os.path.basename(path) for path in programs}
            for needed in ("kelvane.exe", "ffmpeg.exe", "Qt6Core.dll", "qwindows.dll",
                           "qschannelbackend.dll", "libstdc++-6.dll"):
                self.assertIn(needed, names)
            for path in programs:
                with self.subTest(path=os.path.relpath(path, folder)):
                    self.assertSigned(path)
                    detached = os.path.join(RELEASE, "signatures",
                                            os.path.relpath(path, folder) + ".sig")
                    self.assertTrue(os.path.getsize(detached) > 1000, detached)

    def test_installer_is_signed_and_its_signatures_published(self):
        self.assertSigned(self.setup)
        for name in (os.path.basename(self.setup) + ".sig",
                     os.path.join(os.path.basename(self.setup), "uninstall.exe.sig")):
            self.assertTrue(os.path.getsize(os.path.join(RELEASE, "signatures", name)) > 1000,
                            name)

    def test_checksums_cover_every_file(self):
        with open(os.path.join(RELEASE, "SHA256SUMS"), encoding="utf-8") as file:
            listed = {}
            for line in file.read().splitlines():
                digest, name = line.split("  ", 1)
                listed[name] = digest
        present = set()
        for root, _, files in os.walk(RELEASE):
            for name in files:
                present.add(os.path.relpath(os.path.join(root, name), RELEASE))
        self.assertEqual(set(listed), present - {"SHA256SUMS"})
        for name, digest in listed.items():
            with open(os.path.join(RELEASE, name), "rb") as file:
                self.assertEqual(hashlib.sha256(file.read()).hexdigest(), digest, name)

    def test_bill_of_materials(self):
        bill = self.zip[:-len(".zip")] + ".cdx.json"
        self.assertEqual(validate_sbom.errors(bill), [])
        with open(bill, encoding="utf-8") as file:
            document = json.load(file)
        components = {}

        def collect(entries):
            for entry in entries:
                components[entry["name"]] = entry
                collect(entry.get("components", []))
        collect([document["metadata"]["component"]] + document["components"])
        for name in ("Qt", "Qt6Core", "Qt6Gui", "Qt6Widgets", "Qt6Network", "qschannelbackend",
                     "FFmpeg", "LAME",
                     "libogg", "libvorbis", "zlib", "libstdc++", "libgcc", "winpthreads"):
            with self.subTest(component=name):
                self.assertIn(name, components)
                entry = components[name]
                self.assertRegex(entry["version"], r"^[0-9]")
                self.assertTrue(entry["licenses"][0]["expression"])
                sources = [p["value"] for p in entry.get("properties", [])
                           if p["name"] == "debian:source"]
                self.assertEqual(len(sources), 1, entry)
        # Every program file of the folder is a component, with the digest of the shipped file.
        files = {}
        for entry in components.values():
            names = [p["value"] for p in entry.get("properties", [])
                     if p["name"] == "kelvane:file"]
            for name, digest in zip(names, entry.get("hashes", [])):
                files[name] = digest["content"]
        with tempfile.TemporaryDirectory() as folder:
            with zipfile.ZipFile(self.zip) as archive:
                archive.extractall(folder)
            top = os.path.join(folder, self.base)
            for root, _, names in os.walk(top):
                for name in names:
                    if not is_pe(name):
                        continue
                    relative = os.path.relpath(os.path.join(root, name), top).replace(os.sep, "/")
                    with self.subTest(file=relative):
                        self.assertIn(relative, files)
                        with open(os.path.join(root, name), "rb") as file:
                            self.assertEqual(hashlib.sha256(file.read()).hexdigest(),
                                             files[relative])

    def test_a_changed_byte_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "setup.exe")
            with open(self.setup, "rb") as file:
                data = bytearray(file.read())
            data[len(data) // 3] ^= 0x01
            with open(copy, "wb") as file:
                file.write(data)
            signed, _, _, report = authenticode(copy, CA)
            self.assertFalse(signed, report)


if __name__ == "__main__":
    unittest.main()
