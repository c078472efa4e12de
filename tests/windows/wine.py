"""Runs the Windows program as a person on Windows does, under Wine in a real X server: a Wine
prefix of its own (made fresh for each test module, for a user with a non-ASCII name, with the
desktop folder linked to a temporary home), the application folder as the portable zip lays
it out, and the same local telemetry server and window driver as the Linux end-to-end tests.

Environment: KELVANE_WINDOWS_APP (the unpacked application folder), KELVANE_E2E_SERVER and
KELVANE_E2E_PORT (the telemetry server and the port the program's build sends to)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
os.environ.setdefault("KELVANE_E2E_PROGRAM",
                      os.path.join(os.environ["KELVANE_WINDOWS_APP"], "kelvane.exe"))
import harness  # noqa: E402

APP = os.environ["KELVANE_WINDOWS_APP"]
USER = "Jürgen"
BRAND_KEY = "Software\\Kelvane\\OrganizationDefaults"
APP_KEY = "Software\\Kelvane\\" + harness.SAMPLE_CONFIGURATION["AppName"]
# Wine's name for each Windows version it can pretend to be.
WINDOWS_VERSIONS = {"7": "win7", "8.1": "win81", "10": "win10"}


class WinePrefix:
    """A fresh Wine prefix for USER; its Desktop is HOME/Desktop."""

    def __init__(self, windows=None):
        self.root = tempfile.mkdtemp(prefix="kelvane-wine-")
        self.home = os.path.join(self.root, "home")
        self.desktop = os.path.join(self.home, "Desktop")
        # Wine links the user's Desktop to HOME/Desktop only if it exists when the prefix is made.
        os.makedirs(self.desktop)
        self.path = os.path.join(self.root, "prefix")
        self.environment = {
            "WINEPREFIX": self.path, "WINEDEBUG": "-all", "WINEARCH": "win64",
            "USER": USER, "LOGNAME": USER, "HOME": self.home,
            # No menu entries or file associations in the real desktop.
            "WINEDLLOVERRIDES": "winemenubuilder.exe=d",
        }
        self.run("wineboot", "--init")
        self.wait()
        if windows:
            self.set_windows_version(windows)

    def env(self, **extra):
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith(("XDG_", "QT_", "WINE"))}
        environment.update(self.environment)
        environment.update(extra)
        return environment

    def run(self, *command, check=True, timeout=None, **extra):
        # The output goes to a file, not a pipe: the Wine server and services that a command
        # starts inherit it and outlive the command, and reading a pipe to its end would wait
        # for them too.
        with tempfile.TemporaryFile() as output:
            result = subprocess.run(list(command), env=self.env(**extra), check=check,
                                    stdout=output, stderr=subprocess.STDOUT, timeout=timeout)
            output.seek(0)
            result.stdout = output.read()
        return result

    def wait(self, timeout=120):
        """Waits until every Wine process of the prefix has ended (Wine's own services end a
        few seconds after the last program). Now and then, under load, Wine 8's services stay
        after the last program has ended (seen for 13 minutes after an uninstaller): past the
        timeout they are ended, and a line says so."""
        try:
            self.run("wineserver", "-w", check=False, timeout=timeout)
        except subprocess.TimeoutExpired:
            print("wine.py: the prefix's processes had not ended after %d s; ending them"
                  % timeout, file=sys.stderr, flush=True)
            self.run("wineserver", "-k", check=False)
            self.run("wineserver", "-w", check=False, timeout=timeout)

    def kill(self):
        """Ends every process of the prefix, a file explorer that the program opened included;
        the Wine server writes the registry to disk as it goes."""
        self.run("wineserver", "-k", check=False)
        self.wait()

    def set_windows_version(self, name):
        self.run("wine", "reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d",
                 WINDOWS_VERSIONS[name], "/f")
        self.wait()

    def set_log_pixels(self, value):
        """The display's DPI as Windows users set it through Scale (96 is 100 %); Wine reads it
        when its server starts, so the prefix's programs are ended first."""
        self.run("wine", "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
                 "/t", "REG_DWORD", "/d", str(value), "/f")
        self.kill()

    def delete_key(self, key):
        self.run("wine", "reg", "delete", "HKCU\\" + key, "/f", check=False)

    def windows_path(self, unix_path):
        """The drive-letter path Wine gives a Unix path (Z: is the Unix root)."""
        return "Z:" + unix_path.replace("/", "\\")

    def user_profile(self):
        return os.path.join(self.path, "drive_c", "users", USER)

    def registry(self):
        """HKEY_CURRENT_USER as Wine keeps it on disk: {key: {value name: value}} (a key's
        default value under ""), strings decoded from Wine's escapes, so that non-ASCII text
        can be compared exactly. Only when nothing of the user's runs any more: it ends the
        prefix's processes."""
        self.kill()
        keys, current = {}, None
        with open(os.path.join(self.path, "user.reg"), encoding="utf-8",
                  errors="surrogateescape") as file:
            for line in file:
                line = line.rstrip("\n")
                header = re.match(r"^\[(.*)\] \d+$", line)
                if header:
                    current = keys.setdefault(unescape(header.group(1)), {})
                    continue
                # A key's default value is "@" in the file, "" here.
                value = re.match(r'^(?:"((?:[^"\\]|\\.)*)"|@)="((?:[^"\\]|\\.)*)"$', line)
                if value and current is not None:
                    current[unescape(value.group(1) or "")] = unescape(value.group(2))
        return keys

    def remove(self):
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)


def unescape(text):
    """Wine's registry-file escapes: \\\\, \\", \\n and \\xHHHH for every other character."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            following = text[i + 1]
            if following == "x":
                digits = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
                out.append(chr(int(digits.group(0), 16)))
                i += 2 + len(digits.group(0))
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t", "0": "\0"}.get(following, following))
            i += 2
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


class WineInstallation(harness.Installation):
    """The unpacked application folder in a temporary root, run with wine in PREFIX."""

    prefix = None  # set by the test module

    def __init__(self, configuration=None, converter="ffmpeg", installed=None):
        """A copy of the zip's folder, or with installed, that folder itself as it is."""
        self.make_home("kelvane-wine-app-")
        if installed:
            self.app = installed
            self.home = self.prefix.home
            self.desktop = self.prefix.desktop
            return
        self.app = os.path.join(self.root, "app")
        shutil.copytree(APP, self.app)
        if configuration is not None:
            os.remove(os.path.join(self.app, "Configuration"))
            with open(os.path.join(self.app, "Configuration"), "w") as file:
                import json
                json.dump(configuration, file, indent=4)
        self.set_converter(converter)
        # The program's desktop is the prefix's, linked to the prefix's home.
        self.home = self.prefix.home
        self.desktop = self.prefix.desktop

    def set_converter(self, converter):
        """"ffmpeg" keeps the bundled one, None leaves none."""
        if converter is None:
            shutil.rmtree(os.path.join(self.app, "ffmpeg-win"), ignore_errors=True)
        elif converter != "ffmpeg":
            raise ValueError("Windows stand-in converters are not shell scripts")

    def command_line(self):
        return ["wine", os.path.join(self.app, "kelvane.exe")]

    def environment(self, x_server, **overrides):
        environment = dict(self.prefix.environment)
        environment.update(overrides)
        return super().environment(x_server, **environment)

    def loaded_dlls(self):
        return loaded_dlls(self.process.pid)

    def desktop_folder_shown(self):
        """File explorers showing the user's desktop folder."""
        return self.processes("C:\\users\\%s\\Desktop" % USER, "explorer.exe")

    def converters_running(self):
        """Bundled converters of this installation that still run under Wine."""
        return self.processes(self.prefix.windows_path(os.path.join(self.app, "ffmpeg-win")),
                              "ffmpeg.exe")

    def processes(self, marker, program):
        """Processes whose command line names program and marker."""
        return [pid for pid, command, _ in running_processes()
                if program in command and marker.lower() in command.lower()]

    def stop(self):
        super().stop()
        self.prefix.kill()


def running_processes(with_environment=False):
    """Each running process as (pid, command line with its arguments joined by spaces,
    environment): the environment only when asked for, else empty. Processes that end, or that
    are not ours to read, while the list is made are left out."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        environment = {}
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as file:
                command = file.read().rstrip(b"\0").replace(b"\0", b" ")
            if with_environment:
                with open("/proc/%s/environ" % entry, "rb") as file:
                    environment = dict(item.decode("utf-8", "replace").split("=", 1)
                                       for item in file.read().split(b"\0") if b"=" in item)
        except OSError:
            continue
        yield int(entry), command.decode("utf-8", "replace"), environment


def loaded_dlls(pid):
    """The names of the DLLs that a Windows program's process has loaded, lower case: Wine maps
    each into the process from its file, and runs the program in the process that started it."""
    with open("/proc/%d/maps" % pid) as maps:
        return {os.path.basename(line.split(None, 5)[5].strip()).lower()
                for line in maps if len(line.split(None, 5)) == 6
                and line.rstrip().lower().endswith(".dll")}


def make_flac(folder, name, seconds):
    path = os.path.join(folder, name)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=%d" % seconds, "-ac", "2", "-ar", "44100",
                    "-y", path], check=True)
    return path


class WineDriver(harness.ProgramDriver):
    """Drives the Windows program's real window under Wine as a person does."""

    dialog_title = harness.DIALOG_TITLE

    @property
    def prefix(self):
        return WineInstallation.prefix

    def install(self, converter="ffmpeg", configuration=None):
        """The zip's folder (with another Configuration when given) for a fresh user: no
        settings or desktop files from an earlier test."""
        self.prefix.delete_key("Software\\Kelvane")
        for name in os.listdir(self.prefix.desktop):
            os.remove(os.path.join(self.prefix.desktop, name))
        self.installation = WineInstallation(configuration, converter)
        self.addCleanup(self.installation.stop)
        return self.installation

    def start(self, title=harness.TITLE, arguments=(), **environment):
        self.installation.start(self.x, arguments, **environment)
        # Wine needs a few seconds to bring a program's first window up, more in a new prefix
        # on a busy machine; the program is ready once it has sent its start-up events.
        try:
            self.window = self.wait_for_window(title)
        except AssertionError:
            # Every start of the program writes before it does anything else, and it never
            # ends with 1 of its own accord. Ended without a byte, Wine did not run it (seen
            # once on a loaded machine right after the prefix's processes were ended): that
            # start is made again, once, as a person would.
            process = self.installation.process
            if process.poll() is None or self.installation.diagnostics():
                raise
            print("wine.py: Wine ended the program with %s before it ran; starting it again"
                  % process.returncode, file=sys.stderr, flush=True)
            self.installation.start(self.x, arguments, **environment)
            self.window = self.wait_for_window(title)
        harness.wait_until(
            lambda: "[Pulse::AppOpened] Composed URL" in self.installation.diagnostics(),
            timeout=120, what="the start-up events sent")
        return self.window

    def wait_for_window(self, title, timeout=120):
        # Wine needs longer for a first window, more in a new prefix on a busy machine.
        return super().wait_for_window(title, timeout)

    def bring_up_desktop(self):
        """Windows' desktop is up before Explorer starts anything. A prefix whose programs
        were just ended has none, and programs started at the same moment each start Wine's
        desktop and wait up to 10 s for it; on a loaded machine twelve such starts once left
        the serving start's window off the screen. A small program that makes a window
        brings the desktop up first, on the test's display; the starts must follow at once,
        before the prefix ends again."""
        self.prefix.run("wine", "rundll32.exe", "user32.dll,GetDesktopWindow",
                        DISPLAY=self.x.name, check=False)

    def what_else_runs(self):
        """The prefix's Wine processes, and whether each can reach an X display: a Wine desktop
        that came up without one (from a command the test ran without DISPLAY) keeps every
        later window of the prefix off the screen."""
        found = ["%d %s (%s)" % (pid, command, "DISPLAY=" + environment["DISPLAY"]
                                   if "DISPLAY" in environment else "no DISPLAY")
                 for pid, command, environment in running_processes(with_environment=True)
                 if environment.get("WINEPREFIX") == self.prefix.path]
        return " the prefix's processes: %s;" % ("; ".join(found) or "none")

    def opened_until_now(self, homepage=harness.HOMEPAGE, timeout=60.0):
        # Wine starts the browser through a program of its own, which takes longer.
        return super().opened_until_now(homepage, timeout)

    def press_convert(self):
        """Presses Convert to start a conversion. Once Wine's file dialog has gone from the
        screen, the window can still be disabled for a moment while the dialog's loop ends, and
        a click then is lost (seen once on a loaded machine: nothing happened). The program
        reports each press it takes (a conversion started or refused); a press that shows no
        answer within 30 s is made once more, as a person would."""
        answered = len(self.installation.diagnostics())
        self.x.click(self.window, harness.CONVERT)
        try:
            harness.wait_until(
                lambda: "[Pulse::" in self.installation.diagnostics()[answered:],
                timeout=30, what="the press on Convert answered")
        except AssertionError:
            print("wine.py: no answer to a press on Convert within 30 s; pressing again",
                  file=sys.stderr, flush=True)
            self.x.click(self.window, harness.CONVERT)

    def convert(self, path):
        self.choose_file(path)
        self.press_convert()

    def choose_file(self, path):
        """Wine's own open-file dialog: its file-name field has the focus; a full drive-letter
        path and Return choose the file. Wine takes no characters from X that its keyboard
        map lacks, so a path beyond ASCII is not typed: the dialog opens on the file the
        program remembers (the test stores it first), and Return takes it."""
        self.x.click(self.window, harness.FIND_FILE)
        try:
            dialog = self.x.wait_for_window(self.dialog_title, timeout=30)
        except AssertionError:
            # As with Convert, a click can be lost on a loaded machine (seen once under Wine
            # 10: no dialog in 60 s); a person clicks again. A dialog that was only slow has
            # disabled the window by then, so the second click cannot open another.
            print("wine.py: no file dialog within 30 s of a click on Find File; clicking again",
                  file=sys.stderr, flush=True)
            self.x.click(self.window, harness.FIND_FILE)
            dialog = self.x.wait_for_window(self.dialog_title, timeout=90)
        time.sleep(0.5)
        if path.isascii():
            self.x.type_into(dialog, self.prefix.windows_path(path))
        self.x.key(dialog, "Return")
        self.x.wait_until_gone(self.dialog_title)

