"""The Windows installers under Wine, as a user without administrator rights uses them: the
default program and a deployer's installed silently side by side, each started from where its
Start-menu shortcut points and used for a conversion, then uninstalled; an upgrade from an
older version; an installation while the program runs. Each joins Explorer's "Open with" for
its source extensions and leaves the user's own program for them as it was; a selection of
files opened with it, its command started once per file as Explorer does, ends in one window
that converts them all. Afterwards nothing of theirs may be left but the settings."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import wine  # first: it makes the Linux driver importable
import harness  # noqa: E402

sys.path.insert(0, os.path.join(wine.HERE, "..", "..", "packaging", "windows"))
import installer  # noqa: E402
from test_signed_release import authenticode  # noqa: E402

SETUP = os.environ["KELVANE_WINDOWS_SETUP"]
DEPLOYER_SETUP = os.environ["KELVANE_WINDOWS_DEPLOYER_SETUP"]
DEPLOYER_CONFIGURATION = os.path.join(wine.HERE, "deployer", "Configuration")
# Set when the deployer's installer was signed by a key this authority issued: then every
# program file it installs, the uninstaller it writes included, must carry a valid signature.
SIGNING_CA = os.environ.get("KELVANE_SIGNING_CA", "")
UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
CLASSES = "Software\\Classes\\"
# The program the user chose for FLAC files before: the installers must leave it so.
USERS_FLAC_PLAYER = "UsersPlayer.flac"

prefix = None


def setUpModule():
    global prefix
    prefix = wine.WinePrefix()
    wine.WineInstallation.prefix = prefix


def tearDownModule():
    prefix.remove()


def shortcut_target(path):
    """The local path a .lnk file points at (its LinkInfo's local base path)."""
    with open(path, "rb") as file:
        data = file.read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    offset = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    if not flags & 0x2:  # HasLinkInfo
        raise AssertionError("shortcut %s has no link information" % path)
    info = offset
    header_size = struct.unpack_from("<I", data, info + 4)[0]
    if header_size >= 0x24:
        start = info + struct.unpack_from("<I", data, info + 0x1C)[0]
        end = data.index(b"\0\0", start)
        end += (end - start) % 2
        return data[start:end].decode("utf-16-le")
    start = info + struct.unpack_from("<I", data, info + 0x10)[0]
    return data[start:data.index(b"\0", start)].decode("latin-1")


def classes(registry):
    """The user's keys for the source file types and for the two programs' ProgIDs: what the
    installers write for "Open with"."""
    return {key: values for key, values in registry.items()
            if key.lower().startswith(tuple((CLASSES + name).lower() for name in (
                ".flac", ".wav", "kelvane", "tonwerk")))}


def files_under(folder, skip=()):
    found = set()
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if os.path.join(root, d) not in skip]
        for name in files:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


class Installed:
    """What one installer put in place, found where Windows keeps it for the user."""

    def __init__(self, name, app_name):
        profile = prefix.user_profile()
        self.name = name
        self.app_name = app_name
        self.folder = os.path.join(profile, "AppData", "Local", "Programs", name)
        self.shortcut = os.path.join(profile, "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", app_name + ".lnk")
        self.key = UNINSTALL_KEY + name

    def program(self):
        """The Unix path of the program the shortcut starts."""
        target = shortcut_target(self.shortcut)
        self.target = target
        if target.upper().startswith("C:\\"):
            return os.path.join(prefix.path, "drive_c", *target[3:].split("\\"))
        raise AssertionError("shortcut points outside drive C: " + target)


def install(setup, settle=True):
    """Installs silently; Wine returns once the installer has ended. With settle, the rest of
    the prefix is ended too: the silent installer brings up Wine's desktop without an X
    display, and a program started while that desktop stays cannot make a window. (Ended,
    not waited for: under load Wine 8's services can stay for minutes.) Without it, the
    prefix's other programs run on."""
    result = prefix.run("wine", setup, "/S", check=False).returncode
    if settle:
        prefix.kill()
    return result


def uninstall(installed):
    prefix.run("wine", os.path.join(installed.folder, "uninstall.exe"), "/S")
    # The uninstaller copies itself away and returns at once; it has ended when Wine has.
    prefix.wait()


class Installers(wine.WineDriver):
    def installed_default(self):
        return self.removed_afterwards(
            Installed("kelvane", harness.SAMPLE_CONFIGURATION["AppName"]))

    def installed_deployer(self):
        with open(DEPLOYER_CONFIGURATION, encoding="utf-8") as file:
            app_name = json.load(file)["AppName"]
        return self.removed_afterwards(Installed("tonwerk-klange-flac-to-ogg-more", app_name))

    def removed_afterwards(self, installed):
        """A test that fails half-way leaves nothing installed for the next one, which compares
        the prefix before and after."""
        def remove():
            if os.path.exists(os.path.join(installed.folder, "uninstall.exe")):
                prefix.kill()
                uninstall(installed)
        self.addCleanup(remove)
        return installed

    def snapshot(self):
        drive = os.path.join(prefix.path, "drive_c")
        # Windows' own files, and the temporary folder, where the uninstaller runs a copy of
        # itself that Windows removes later (as it does for every NSIS uninstaller).
        skip = {os.path.join(drive, "windows"), os.path.join(prefix.user_profile(), "Temp"),
                os.path.join(prefix.user_profile(), "AppData", "Local", "Temp")}
        return files_under(drive, skip), prefix.registry()

    def check_open_with(self, installed, extensions):
        """The program is in "Open with" for each of its source extensions, opening the file
        given, and the extensions' default programs are the user's."""
        registry = prefix.registry()
        progid = installer.prog_id(installed.name)
        program = "C:\\" + os.path.relpath(os.path.join(installed.folder, "kelvane.exe"),
                                             os.path.join(prefix.path, "drive_c")).replace("/", "\\")
        self.assertEqual(registry[CLASSES + progid + "\\shell\\open\\command"][""],
                         '"%s" "%%1"' % program)
        self.assertEqual(registry[CLASSES + progid + "\\shell\\open"]["FriendlyAppName"],
                         installed.app_name)
        # Offered for a selection of more than 15 files too.
        self.assertEqual(registry[CLASSES + progid + "\\shell\\open"]["MultiSelectModel"],
                         "Player")
        for extension in extensions:
            self.assertIn(progid, registry[CLASSES + extension + "\\OpenWithProgids"])
        self.assertEqual(registry[CLASSES + ".flac"][""], USERS_FLAC_PLAYER)

    def check_installed(self, installed, version, publisher):
        self.assertTrue(os.path.isdir(installed.folder), installed.folder)
        files = files_under(installed.folder)
        for needed in ("kelvane.exe", "Configuration", os.path.join("ffmpeg-win", "ffmpeg.exe"),
                       os.path.join("platforms", "qwindows.dll"),
                       os.path.join("tls", "qschannelbackend.dll"), "Qt6Core.dll",
                       "install.manifest", "uninstall.exe"):
            self.assertIn(needed, files)
        with open(os.path.join(installed.folder, "install.manifest"), encoding="utf-8") as f:
            listed = {line.replace("\\", os.sep) for line in f.read().splitlines() if line}
        self.assertEqual(listed, files - {"install.manifest", "uninstall.exe"})
        self.assertEqual(os.path.realpath(installed.program()),
                         os.path.realpath(os.path.join(installed.folder, "kelvane.exe")))
        entry = prefix.registry()[installed.key]
        self.assertEqual(entry["DisplayName"], installed.app_name)
        self.assertEqual(entry["DisplayVersion"], version)
        self.assertEqual(entry["Publisher"], publisher)
        self.assertTrue(entry["UninstallString"].endswith("uninstall.exe\""))
        self.assertTrue(entry["DisplayIcon"].endswith("kelvane.exe,0"))

    def use(self, installed, output_name, title):
        """Starts the installed program from where its shortcut points and converts a FLAC."""
        self.installation = wine.WineInstallation(installed=os.path.dirname(installed.program()))
        self.addCleanup(self.installation.stop)
        server = self.serve()
        source = wine.make_flac(self.installation.root, "Abend.flac", seconds=4)
        self.start(title)
        self.convert(source)
        server.wait_for("ConversionCompleted", timeout=120)
        output = os.path.join(prefix.desktop, output_name)
        self.assertTrue(os.path.getsize(output) > 1000)
        self.assertEqual(self.close_and_wait(), 0)
        self.installation.stop()
        server.stop()
        return server

    def open_selection(self, installed, title, output_extension, count=4):
        """Opens a selection of FLACs with the program as Explorer does: the command registered
        for "Open with", started once per file, all at nearly the same moment. One window
        takes them all and converts each; the other starts end at once."""
        command = prefix.registry()[
            CLASSES + installer.prog_id(installed.name) + "\\shell\\open\\command"][""]
        words = [quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', command)]
        self.assertIn("%1", words)
        self.installation = wine.WineInstallation(installed=os.path.dirname(installed.program()))
        self.addCleanup(self.installation.stop)
        server = self.serve()
        names = ["Satz %d" % number for number in range(1, count + 1)]
        sources = [wine.make_flac(self.installation.root, name + ".flac", seconds=3)
                   for name in names]
        environment = self.installation.environment(self.x)
        # One log for every start: the window's diagnostics, whichever start it turns out to be.
        self.installation.stderr = open(os.path.join(self.installation.root, "stderr.txt"), "ab")
        self.bring_up_desktop()
        starts = [subprocess.Popen(
            ["wine"] + [word.replace("%1", prefix.windows_path(source)) for word in words],
            cwd=self.installation.root, env=environment, stdout=subprocess.DEVNULL,
            stderr=self.installation.stderr) for source in sources]
        for start in starts:
            self.addCleanup(start.kill)
        self.installation.process = starts[0]

        self.window = self.wait_for_window(title)
        harness.wait_until(lambda: sum(start.poll() is not None for start in starts) >= count - 1,
                           timeout=120, what="every start but one handing its file over")
        running = [start for start in starts if start.poll() is None]
        self.assertEqual(len(running), 1, "windows: %s" % self.x.visible_windows(title))
        self.installation.process = running[0]
        self.assertEqual([start.returncode for start in starts if start is not running[0]],
                         [0] * (count - 1))
        self.assertEqual(self.x.visible_windows(title), [self.window])
        harness.wait_until(
            lambda: "[Pulse::AppOpened] Composed URL" in self.installation.diagnostics(),
            timeout=120, what="the start-up events sent")

        self.press_convert()
        server.wait_for("ConversionCompleted", count=count, timeout=240)
        started = [e for e in server.events() if e["Method"] == "ConversionStarted"]
        self.assertEqual(sorted(e["FileName"] for e in started),
                         [name + ".flac" for name in names])
        for name in names:
            self.assertGreater(
                os.path.getsize(os.path.join(prefix.desktop, name + output_extension)), 1000)
        self.assertEqual(server.methods().count("AppOpened"), 1)
        self.assertNotIn("AppFailed", server.methods())
        self.assertEqual(self.x.visible_windows(title), [self.window])
        self.assertEqual(self.close_and_wait(), 0)
        self.installation.stop()
        server.stop()

    def test_side_by_side_use_and_uninstall(self):
        # The user has a program of their own for FLAC files.
        prefix.run("wine", "reg", "add", "HKCU\\" + CLASSES + ".flac", "/ve", "/d",
                   USERS_FLAC_PLAYER, "/f")
        files_before, registry_before = self.snapshot()
        default, deployer = self.installed_default(), self.installed_deployer()
        self.assertEqual(install(SETUP), 0)
        self.assertEqual(install(DEPLOYER_SETUP), 0)
        self.check_installed(default, "1.0.0", "Kelvane")
        self.check_installed(deployer, "2.4.1", "Tonwerk")
        self.check_open_with(default, [".flac"])
        self.check_open_with(deployer, [".flac", ".wav"])
        if SIGNING_CA:
            programs = [name for name in files_under(deployer.folder)
                        if name.lower().endswith((".exe", ".dll"))]
            self.assertIn("uninstall.exe", programs)
            for name in programs:
                signed, stamped, _, report = authenticode(
                    os.path.join(deployer.folder, name), SIGNING_CA)
                self.assertTrue(signed and stamped, "%s:\n%s" % (name, report))
        # The deployer's Configuration, byte for byte.
        with open(DEPLOYER_CONFIGURATION, "rb") as given, \
                open(os.path.join(deployer.folder, "Configuration"), "rb") as installed:
            self.assertEqual(given.read(), installed.read())

        self.use(default, "Abend.mp3", default.app_name)
        self.open_selection(default, default.app_name, ".mp3")
        self.use(deployer, "Abend.ogg", deployer.app_name)
        with open(os.path.join(prefix.desktop, "Abend.ogg"), "rb") as ogg:
            self.assertEqual(ogg.read(4), b"OggS")

        uninstall(default)
        self.assertFalse(os.path.exists(default.folder))
        self.assertTrue(os.path.exists(deployer.program()))
        self.check_open_with(deployer, [".flac", ".wav"])
        self.assertNotIn(installer.prog_id(default.name),
                         prefix.registry()[CLASSES + ".flac\\OpenWithProgids"])
        uninstall(deployer)

        files_after, registry_after = self.snapshot()
        # Nothing is new on drive C: (the desktop, where the user's two converted files stay,
        # is a link to the home folder outside it).
        self.assertEqual(files_after - files_before, set())
        self.assertEqual(files_before - files_after, set())
        for name in ("Abend.mp3", "Abend.ogg"):
            self.assertTrue(os.path.exists(os.path.join(prefix.desktop, name)))
        # In the registry, only the settings: the brands' stores, kept for their other programs.
        ours = {key for key in registry_after
                if any(word in key.lower() for word in ("kelvane", "tonwerk"))}
        self.assertEqual(ours, {wine.BRAND_KEY, wine.APP_KEY,
                                "Software\\Tonwerk\\OrganizationDefaults",
                                "Software\\Tonwerk\\" + deployer.app_name})
        for key in registry_after:
            self.assertFalse(key.startswith(UNINSTALL_KEY + "kelvane")
                             or key.startswith(UNINSTALL_KEY + "tonwerk"), key)
        # File types as they were: the user's program for FLAC, no key for WAV left behind.
        self.assertEqual(classes(registry_after), classes(registry_before))

    def test_upgrade_leaves_no_stale_file(self):
        default = self.installed_default()
        prefix.run("wine", "reg", "add", "HKCU\\" + CLASSES + ".flac", "/ve", "/d",
                   USERS_FLAC_PLAYER, "/f")
        _, registry_before = self.snapshot()
        # An older version that had two files the current one does not have.
        old = tempfile.mkdtemp(prefix="kelvane-old-")
        self.addCleanup(shutil.rmtree, old, True)
        folder = os.path.join(old, "app")
        shutil.copytree(wine.APP, folder)
        with open(os.path.join(folder, "imageformats", "qold.dll"), "wb") as stale:
            stale.write(b"MZ old plugin")
        os.makedirs(os.path.join(folder, "retired"))
        with open(os.path.join(folder, "retired", "notes.txt"), "w") as stale:
            stale.write("only in 0.9")
        old_setup = os.path.join(old, "kelvane-0.9.0-setup.exe")
        # Before "Open with": it registered no file type.
        installer.build(folder, {"name": "kelvane", "version": "0.9.0",
                                 "app": default.app_name, "brand": "Kelvane", "sources": ""},
                        old_setup, os.path.join(old, "work"))
        self.assertEqual(install(old_setup), 0)
        self.assertTrue(os.path.exists(os.path.join(default.folder, "imageformats", "qold.dll")))
        self.assertEqual(prefix.registry()[default.key]["DisplayVersion"], "0.9.0")

        self.assertEqual(install(SETUP), 0)
        self.check_installed(default, "1.0.0", "Kelvane")
        self.check_open_with(default, [".flac"])
        self.assertFalse(os.path.exists(os.path.join(default.folder, "imageformats", "qold.dll")))
        self.assertFalse(os.path.exists(os.path.join(default.folder, "retired")))
        self.assertEqual(files_under(default.folder) - {"install.manifest", "uninstall.exe"},
                         files_under(wine.APP))
        uninstall(default)
        self.assertFalse(os.path.exists(default.folder))
        self.assertEqual(classes(prefix.registry()), classes(registry_before))

    def test_install_while_running_is_refused(self):
        default = self.installed_default()
        self.assertEqual(install(SETUP), 0)
        self.installation = wine.WineInstallation(installed=os.path.dirname(default.program()))
        self.addCleanup(self.installation.stop)
        self.serve()
        self.start(default.app_name)
        with open(os.path.join(default.folder, "Configuration"), "rb") as file:
            configuration = file.read()
        # Silently, the question "close it?" has the answer Cancel: nothing is changed.
        self.assertNotEqual(install(SETUP, settle=False), 0)
        self.assertTrue(os.path.exists(os.path.join(default.folder, "kelvane.exe")))
        with open(os.path.join(default.folder, "Configuration"), "rb") as file:
            self.assertEqual(file.read(), configuration)
        self.assertEqual(self.close_and_wait(), 0)
        self.assertEqual(install(SETUP), 0)
        uninstall(default)
        self.assertFalse(os.path.exists(default.folder))


if __name__ == "__main__":
    unittest.main()
