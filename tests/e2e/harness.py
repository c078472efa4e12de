"""Runs the built Kelvane program as a person does: in a real X server, from its own
application folder, with a temporary home, a local telemetry server, and a stand-in xdg-open
that records what the desktop is asked to open."""

import contextlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from Xlib import X, display as xdisplay, protocol
from Xlib.protocol import request
from Xlib.support import unix_connect

PROGRAM = os.environ["KELVANE_E2E_PROGRAM"]
SERVER = os.environ["KELVANE_E2E_SERVER"]
PORT = int(os.environ["KELVANE_E2E_PORT"])
SOURCE_DIR = os.environ.get("KELVANE_SOURCE_DIR", "")

# Centres of the form's controls, relative to the window.
FIND_FILE = (537, 46)
CONVERT = (408, 155)
SHOW_FILES = (532, 155)
HELP = (565, 15)

SAMPLE_CONFIGURATION = {
    "AppName": "Kelvane FLAC to MP3",
    "AppVersion": "1.0.0",
    "AppID": 101,
    "BrandID": 7,
    "BrandName": "Kelvane",
    "AppHomepage": "www.kelvane.example/flac-to-mp3",
    "SourceFormatExtension": "FLAC",
    "OutputFormatExtension": "mp3",
    "FFMPEGArguments": "-y -map 0:a -map 0:v? -c:v copy -id3v2_version 3 -codec:a libmp3lame "
                       "-b:a 192k",
}


# A track's tags as a music library writes them, in text that is not ASCII.
TAGS = {"title": "Ärger – Air", "artist": "Zoë & the Ünits", "album": "東京 + Nächte",
        "tracknumber": "7"}
# The ID3 frames that carry them.
ID3_FRAMES = {"title": "TIT2", "artist": "TPE1", "album": "TALB", "tracknumber": "TRCK"}


def tag_flac(path, tags=TAGS):
    """Gives a FLAC file the tags and a front cover (a small JPEG, whose size the file does not
    state, as many taggers write it); returns the cover's bytes."""
    from mutagen.flac import FLAC, Picture
    cover = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                            "color=c=0x2f74c8:s=64x48", "-frames:v", "1", "-f", "mjpeg", "-"],
                           check=True, capture_output=True).stdout
    flac = FLAC(path)
    for key, value in tags.items():
        flac[key] = value
    picture = Picture()
    picture.type = 3  # front cover
    picture.mime = "image/jpeg"
    picture.data = cover
    flac.add_picture(picture)
    flac.save()
    return cover


def id3_of(path):
    """The ID3 tag of an MP3 file: its version and {frame: text}, pictures as {"APIC": [(type,
    mime, bytes)]}."""
    from mutagen.id3 import ID3, ID3NoHeaderError
    try:
        tag = ID3(path)
    except ID3NoHeaderError:
        return None, {}
    frames = {key: str(frame) for key, frame in tag.items() if not key.startswith("APIC")}
    pictures = [(frame.type, frame.mime, frame.data) for frame in tag.getall("APIC")]
    if pictures:
        frames["APIC"] = pictures
    return tag.version, frames


def read_text(path):
    with open(path) as file:
        return file.read().strip()


def text_once_written(path):
    """The file's text, or "" while it does not exist yet (a process that writes it may not have
    started when the event that announced it arrives)."""
    try:
        return read_text(path)
    except FileNotFoundError:
        return ""


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def wait_with_progress(predicate, progress, stall=60.0, interval=0.05, what="condition"):
    """Waits until predicate() gives a true value for as long as progress() keeps changing, and
    fails once it has given the same value for `stall` seconds. For waits on work whose length
    no fixed total fits, such as a program writing and reading tens of megabytes, which takes
    many times longer under sanitizers or on a busy machine than in a release build."""
    last = progress()
    changed = time.monotonic()
    while True:
        value = predicate()
        if value:
            return value
        now = progress()
        if now != last:
            last, changed = now, time.monotonic()
        elif time.monotonic() - changed > stall:
            raise AssertionError("timed out waiting for %s: no progress for %g s (last %r)"
                                 % (what, stall, last))
        time.sleep(interval)


def open_display(name):
    """Connects to the X server of display `name` where libxcb, and so xdotool and the program,
    connect: its abstract socket first, the file in /tmp/.X11-unix only where there is none.
    python-xlib alone tries the file first, and where /tmp/.X11-unix is shared with machines or
    containers outside this one, a server there can take the file of a display number that is
    ours here; the harness then spoke to another server than the program."""
    plain = unix_connect._get_unix_socket

    def abstract_first(address):
        if not address.startswith("\0"):
            try:
                return plain("\0" + address)
            except OSError:
                pass
        return plain(address)

    unix_connect._get_unix_socket = abstract_first
    try:
        return xdisplay.Display(name)
    finally:
        unix_connect._get_unix_socket = plain


def end_helper(process, what, said=None, grace=10.0):
    """Ends a helper of the tests' own (X server, D-Bus session): SIGTERM, then SIGKILL once
    `grace` seconds have passed. A helper slow to end is no fault of the program under test, so
    it is reported, with what the helper said (`said`, a file), and the case stands."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
        return
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(10)
    message = "harness: %s did not end within %g s of SIGTERM, so it was killed" % (what, grace)
    if said is not None:
        said.seek(0)
        message += "; it had said:\n" + said.read().decode(errors="replace")
    print(message, file=sys.stderr)


class XServer:
    """An Xvfb of its own, on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        # Kept for when the server does not start or will not end.
        self.said = tempfile.TemporaryFile(prefix="kelvane-xvfb-")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self.said)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            end_helper(self.process, "Xvfb")
            self.said.seek(0)
            said = self.said.read().decode(errors="replace").strip()
            self.said.close()
            raise RuntimeError("Xvfb did not start" + (": " + said if said else ""))
        self.name = ":" + number
        self.connection = open_display(self.name)
        self.check_same_server()

    def check_same_server(self):
        """Fails at once, and says why, unless xdotool (and so the program) and the harness's
        own connection reach the same server."""
        screen = self.connection.screen()
        marker = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
        name = "kelvane-harness-%d-%d" % (os.getpid(), marker.id)
        marker.set_wm_name(name)
        self.connection.sync()
        try:
            found = self.xdotool("search", "--name", "^%s$" % name, check=False).split()
            if str(marker.id) not in found:
                raise RuntimeError("display %s: xdotool and python-xlib reach different X servers"
                                   % self.name)
        finally:
            marker.destroy()
            self.connection.sync()

    def stop(self):
        self.connection.close()
        end_helper(self.process, "Xvfb " + self.name, self.said)
        self.said.close()

    def xdotool(self, *arguments, check=True):
        result = subprocess.run(["xdotool", *map(str, arguments)], capture_output=True,
                                text=True, env=dict(os.environ, DISPLAY=self.name))
        if check and result.returncode != 0:
            raise AssertionError("xdotool %s failed: %s" % (arguments, result.stderr))
        return result.stdout.strip()

    def visible_windows(self, title):
        output = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title, check=False)
        return [int(line) for line in output.split()]

    def program_windows(self):
        """The program's visible top-level windows, whatever their titles."""
        output = self.xdotool("search", "--onlyvisible", "--classname", "^kelvane$", check=False)
        return [int(line) for line in output.split()]

    def wait_for_window(self, title, timeout=20.0):
        return wait_until(lambda: (self.visible_windows(title) or [None])[0], timeout,
                          what="window " + repr(title))

    def placement(self, window):
        """The window's place on the screen and its size: x, y, width, height."""
        handle = self.connection.create_resource_object("window", window)
        geometry = handle.get_geometry()
        origin = handle.translate_coords(self.connection.screen().root, 0, 0)
        return -origin.x, -origin.y, geometry.width, geometry.height

    def wait_until_centred(self, window, timeout=20.0):
        """The program centres its window just after showing it; xdotool reads a window's place
        before it moves the pointer there, so a click sent in between lands where the window
        was."""
        def centred():
            x, y, width, height = self.placement(window)
            screen = self.connection.screen()
            return (x, y) == (screen.width_in_pixels // 2 - width // 2,
                              screen.height_in_pixels // 2 - height // 2)
        wait_until(centred, timeout, what="the window to be centred")

    def wait_until_gone(self, title, timeout=20.0):
        wait_until(lambda: not self.visible_windows(title), timeout,
                   what="window %r to disappear" % title)

    def click(self, window, point):
        # While a popup (a completer's list, a menu) holds the pointer, the X server gives every
        # click to it; Qt lets go of it a moment after the popup's dialog has gone.
        wait_until(self.pointer_free, what="the pointer to be released by the popup that holds it")
        self.xdotool("mousemove", "--window", window, point[0], point[1], "click", "1")

    def pointer_free(self):
        """Whether no program holds the pointer: X answers a grab of our own with AlreadyGrabbed
        while another one holds it; ours is let go at once."""
        root = self.connection.screen().root
        status = root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                                   X.CurrentTime)
        if status != X.GrabSuccess:
            return False
        self.connection.ungrab_pointer(X.CurrentTime)
        self.connection.sync()
        return True

    # Keys go through XTEST to the focused window: Qt takes them as a person's key presses.
    def type_into(self, window, text):
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("type", "--delay", "5", text)

    def key(self, window, name):
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", name)

    def close(self, window):
        """Asks the window to close as a window manager does."""
        target = self.connection.create_resource_object("window", window)
        protocols = self.connection.intern_atom("WM_PROTOCOLS")
        delete = self.connection.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=target, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        target.send_event(event, event_mask=X.NoEventMask)
        self.connection.flush()

    def clipboard_text(self):
        """The text that the owner of the CLIPBOARD selection gives, or None when nobody owns
        it. The owner answers through the X server, so it must be at its event loop."""
        connection = open_display(self.name)
        try:
            clipboard = connection.intern_atom("CLIPBOARD")
            if connection.get_selection_owner(clipboard) == X.NONE:
                return None
            screen = connection.screen()
            requestor = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
            slot = connection.intern_atom("KELVANE_CLIPBOARD")
            requestor.convert_selection(clipboard, connection.intern_atom("UTF8_STRING"), slot,
                                        X.CurrentTime)
            connection.flush()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                while connection.pending_events():
                    event = connection.next_event()
                    if event.type != X.SelectionNotify:
                        continue
                    if event.property == X.NONE:
                        return None
                    answer = requestor.get_full_property(slot, X.AnyPropertyType)
                    if answer is None:
                        return None
                    value = answer.value
                    return (value if isinstance(value, bytes) else bytes(value)).decode("utf-8")
                time.sleep(0.05)
            raise AssertionError("the owner of the clipboard did not answer")
        finally:
            connection.close()

    def clear_clipboard(self):
        """Leaves the CLIPBOARD selection without an owner, so that what comes next is new."""
        connection = open_display(self.name)
        try:
            request.SetSelectionOwner(display=connection.display, window=X.NONE,
                                      selection=connection.intern_atom("CLIPBOARD"),
                                      time=X.CurrentTime)
            connection.sync()
        finally:
            connection.close()

    def screenshot(self, window, path):
        subprocess.run(["import", "-window", str(window), path], check=True,
                       env=dict(os.environ, DISPLAY=self.name))


class TelemetryServer:
    """The local telemetry API: every request body it receives, in arrival order."""

    def __init__(self, *options):
        self.log = tempfile.NamedTemporaryFile(prefix="kelvane-telemetry-", delete=False)
        self.errors = tempfile.NamedTemporaryFile(prefix="kelvane-telemetry-errors-",
                                                  delete=False)
        self.process = subprocess.Popen([SERVER, "--port", str(PORT), *options],
                                        stdout=self.log, stderr=self.errors)
        try:
            wait_until(self.listening, what="the telemetry server to listen")
        except BaseException:
            # Left running, it would keep the port from every later test's server.
            self.stop()
            raise

    def listening(self):
        """What the server says, not a connection to the port: a client that connects to a
        loopback port nothing listens on yet can be given that port as its own and connect
        to itself, and the port then stays taken for a minute."""
        self.check_running()
        return b"listening on" in self.said()

    def said(self):
        with open(self.errors.name, "rb") as errors:
            return errors.read()

    def check_running(self):
        """A server that ended has missed whatever came after: a test says so rather than
        finding no events."""
        if self.process.poll() is not None:
            raise RuntimeError("the telemetry server on port %d ended with %s: %s"
                               % (PORT, self.process.returncode,
                                  self.said().decode("utf-8", "replace").strip()
                                  or "(it wrote nothing)"))

    def bodies(self):
        self.check_running()
        with open(self.log.name, "rb") as log:
            return [line for line in log.read().split(b"\n") if line]

    def events(self):
        found = []
        for body in self.bodies():
            assert body.startswith(b"PostData=") and body.endswith(b"&"), body
            found.append(json.loads(body[len("PostData="):-1].decode("latin-1")))
        return found

    def methods(self):
        return [event["Method"] for event in self.events()]

    def wait_for(self, method, count=1, timeout=20.0):
        try:
            return wait_until(lambda: self.methods().count(method) >= count, timeout,
                              what="%d %s event(s)" % (count, method))
        except AssertionError as timed_out:
            # What did come says where it stopped.
            raise AssertionError("%s; received: %s" % (timed_out, self.methods())) from None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        for file in (self.log, self.errors):
            if os.path.exists(file.name):
                os.unlink(file.name)


STAND_IN_HEADER = "#!/bin/sh\n"


class Installation:
    """A temporary application folder with its Configuration and converter, a home with a
    desktop, and a stand-in xdg-open first on PATH."""

    def __init__(self, configuration=None, converter="ffmpeg"):
        self.make_home("kelvane-e2e-")
        self.app = os.path.join(self.root, "app")
        os.makedirs(self.app)
        shutil.copy(PROGRAM, os.path.join(self.app, "kelvane"))
        if isinstance(configuration, bytes):
            with open(os.path.join(self.app, "Configuration"), "wb") as file:
                file.write(configuration)
        elif configuration is not None:
            with open(os.path.join(self.app, "Configuration"), "w") as file:
                json.dump(configuration, file, indent=4)
        self.set_converter(converter)

    def make_home(self, prefix):
        """A temporary root with a home, its desktop and runtime folder, and a stand-in
        xdg-open that records what the desktop is asked to open."""
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.root, "home")
        self.desktop = os.path.join(self.home, "Desktop")
        self.bin = os.path.join(self.root, "bin")
        self.opened_log = os.path.join(self.root, "opened.txt")
        for folder in (self.desktop, self.bin, os.path.join(self.home, ".runtime")):
            os.makedirs(folder)
        os.chmod(os.path.join(self.home, ".runtime"), 0o700)
        self.write_script(os.path.join(self.bin, "xdg-open"),
                          'printf "%%s\\n" "$1" >> "%s"\n' % self.opened_log)
        self.process = None
        self.stderr = None

    def command_line(self):
        return [os.path.join(self.app, "kelvane")]

    def search_path(self):
        """Where the program's PATH looks after the stand-in xdg-open."""
        return os.environ.get("PATH", "")

    @property
    def converter_path(self):
        return os.path.join(self.app, "ffmpeg-win", "ffmpeg.exe")

    def set_converter(self, converter):
        """"ffmpeg" links the real one, None leaves none, any other text is a stand-in
        shell script body."""
        folder = os.path.dirname(self.converter_path)
        shutil.rmtree(folder, ignore_errors=True)
        if converter is None:
            return
        os.makedirs(folder)
        if converter == "ffmpeg":
            os.symlink(shutil.which("ffmpeg"), self.converter_path)
        else:
            self.write_script(self.converter_path, converter)

    @staticmethod
    def write_script(path, body):
        with open(path, "w") as script:
            script.write(STAND_IN_HEADER + body)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def make_flac(self, name, seconds=5):
        path = os.path.join(self.root, name)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=%d" % seconds, "-ac", "2", "-ar",
                        "44100", path], check=True)
        return path

    def opened(self):
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log) as log:
            return log.read().split()

    @property
    def desktop_url(self):
        """The address the program opens to show its converted files."""
        return "file://" + self.desktop + "/"

    def desktop_files(self):
        return sorted(os.listdir(self.desktop))

    def environment(self, x_server, **overrides):
        """What the program is started with: this installation's home, the X server, the
        stand-in xdg-open first on PATH, and `overrides` on top."""
        environment = {
            key: value for key, value in os.environ.items()
            if not key.startswith(("XDG_", "QT_", "DESKTOP_SESSION", "KDE_", "GNOME_"))
        }
        environment.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, ".runtime"),
            "DISPLAY": x_server.name,
            "QT_QPA_PLATFORM": "xcb",
            "PATH": self.bin + os.pathsep + self.search_path(),
        })
        environment.update(overrides)
        return environment

    def start(self, x_server, arguments=(), **overrides):
        if self.stderr:
            self.stderr.close()
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "wb")
        self.process = subprocess.Popen(self.command_line() + list(arguments), cwd=self.root,
                                        env=self.environment(x_server, **overrides),
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        return self.process

    def progress(self):
        """What shows that the running program is still at work: how much it has written to
        standard error and how much processor time it has used. Fails once it has ended."""
        status = self.process.poll()
        if status is not None:
            raise AssertionError("the program ended with status %d" % status)
        return os.path.getsize(self.stderr.name), self.processor_time()

    def processor_time(self):
        """The processor time the program's process has used so far, in clock ticks; None once
        it cannot be read."""
        try:
            with open("/proc/%d/stat" % self.process.pid) as stat_file:
                # The fields after the command name, which is in parentheses and may hold spaces.
                fields = stat_file.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return int(fields[11]) + int(fields[12])  # utime and stime

    def diagnostics(self):
        with open(os.path.join(self.root, "stderr.txt"), "rb") as log:
            return log.read().decode("latin-1")

    def wait_for_exit(self, timeout=20.0):
        return self.process.wait(timeout)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(10)
        # A test can fail after it started processes of its own and before any of them became
        # the installation's program with its log.
        if self.stderr:
            self.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


TITLE = SAMPLE_CONFIGURATION["AppName"]
DIALOG_TITLE = "Select a FLAC file to convert"
HOMEPAGE = "http://" + SAMPLE_CONFIGURATION["AppHomepage"]


class ProgramDriver(unittest.TestCase):
    """Starts the program in its own X server and drives it as a person does."""

    @classmethod
    def setUpClass(cls):
        cls.x = XServer()

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def install(self, converter="ffmpeg", configuration=SAMPLE_CONFIGURATION):
        self.installation = Installation(configuration, converter)
        self.addCleanup(self.installation.stop)
        return self.installation

    def serve(self, *options):
        self.server = TelemetryServer(*options)
        self.addCleanup(self.server.stop)
        return self.server

    @contextlib.contextmanager
    def fresh_run(self, configuration=SAMPLE_CONFIGURATION, server_options=(),
                  converter="ffmpeg"):
        """One installation and server for one case of a table, removed whatever happens."""
        self.install(converter=converter, configuration=configuration)
        self.serve(*server_options)
        try:
            yield
        finally:
            # The server goes whatever the installation's end raises: left running, it keeps
            # the port from the next case's server.
            try:
                self.installation.stop()
            finally:
                self.server.stop()

    def start(self, arguments=(), **environment):
        """Starts the program (with `arguments`, and `environment` on top of the installation's
        own) and waits until its window stands where it stays, ready for a click."""
        self.installation.start(self.x, arguments, **environment)
        self.window = self.wait_for_window(TITLE)
        self.x.wait_until_centred(self.window)
        return self.window

    def wait_for_window(self, title, timeout=20.0):
        """The program's window; when it does not come, the failure says what there was
        instead: whether the program still runs, the windows shown and what it wrote."""
        began = time.monotonic()
        try:
            window = self.x.wait_for_window(title, timeout=timeout)
        except AssertionError:
            process = self.installation.process
            status = process.poll() if process else None
            shown = self.x.xdotool("search", "--onlyvisible", "--name", ".", check=False)
            windows = [self.x.xdotool("getwindowname", window, check=False)
                       for window in shown.split()]
            raise AssertionError(
                "no window %r after %d s; the program %s; the windows shown: %s;%s it wrote:\n%s"
                % (title, timeout, "runs" if status is None else "ended with %s" % status,
                   windows or "none", self.what_else_runs(),
                   self.installation.diagnostics()[-4000:])) from None
        waited = time.monotonic() - began
        if waited > 30:
            print("harness: the window %r took %.0f s to come" % (title, waited),
                  file=sys.stderr, flush=True)
        return window

    def what_else_runs(self):
        """For a window that does not come: anything besides the program that could keep it
        away, as text for the failure."""
        return ""

    def choose_file(self, path):
        """Chooses the file in the program's dialog. The window takes the dialog's answer as it
        closes the dialog, before it handles anything that comes after."""
        self.x.click(self.window, FIND_FILE)
        try:
            dialog = self.x.wait_for_window(DIALOG_TITLE)
        except AssertionError:
            # On a heavily loaded machine (a sanitizer build beside a compiler) a click that
            # reaches a just-shown window can go unanswered; a person clicks again. A second
            # dialog cannot open: the first one, once up, blocks the window.
            self.x.click(self.window, FIND_FILE)
            dialog = self.x.wait_for_window(DIALOG_TITLE)
        self.x.type_into(dialog, path)
        # The first Return may only take the completer's suggestion of the same path. Another
        # Return goes only once the dialog has had time to close on the one before: on a busy
        # machine it closes late, and a Return that reaches the window instead presses the
        # focused Find File again, as it would for a person.
        time.sleep(0.3)
        for _ in range(3):
            try:
                self.x.key(dialog, "Return")
            except AssertionError:
                # Gone between the look and the key: it took the Return before.
                if self.x.visible_windows(DIALOG_TITLE):
                    raise
                break
            try:
                self.x.wait_until_gone(DIALOG_TITLE, timeout=3)
                break
            except AssertionError:
                pass
        self.x.wait_until_gone(DIALOG_TITLE)

    def convert(self, path):
        """Chooses the file and presses Convert."""
        self.choose_file(path)
        self.x.click(self.window, CONVERT)

    def answer_box(self, title, key="Return", timeout=20.0):
        box = self.x.wait_for_window(title, timeout)
        self.x.key(box, key)
        self.x.wait_until_gone(title)

    def box_text(self, title):
        """The text of the message box with this title, as a message box copies itself on
        Ctrl+C (its title, text and buttons between lines of dashes: Qt's box as Windows' does,
        which Wine hands on to the X clipboard)."""
        box = self.x.wait_for_window(title, timeout=120)
        self.x.clear_clipboard()
        # The box may be on screen before it takes keys (seen on a loaded machine): the copy
        # is asked for again every few seconds; copying twice gives the same text.
        deadline = time.monotonic() + 60
        copied = None
        while copied is None and time.monotonic() < deadline:
            self.x.key(box, "ctrl+c")
            try:
                copied = wait_until(self.x.clipboard_text, timeout=5,
                                    what="the text of %r copied" % title)
            except AssertionError:
                copied = None
        if copied is None:
            self.fail("the text of %r was not copied within 60 s" % title)
        parts = copied.replace("\r\n", "\n").split("---------------------------\n")
        self.assertEqual(parts[:2], ["", title + "\n"], copied)
        return parts[2][:-1]

    def opened_until_now(self, homepage=HOMEPAGE, timeout=20.0):
        """Everything the desktop has been asked to open so far, read after a click on Help.
        The program asks for each address through a process of its own, started as it asks:
        once the homepage of the click has reached the stand-in, whatever the program asked
        for before it has too, give or take a moment."""
        before = self.installation.opened().count(homepage)
        self.x.click(self.window, HELP)
        wait_until(lambda: self.installation.opened().count(homepage) > before, timeout,
                   what="the homepage opened by Help")
        time.sleep(0.5)
        return self.installation.opened()

    def close_and_wait(self, timeout=20.0):
        self.x.close(self.window)
        return self.installation.wait_for_exit(timeout)

    def assert_exit_code_reported(self, failure, source):
        """An EC9 report of the system's FFmpeg giving up on source: its exit code and its last
        words are those FFmpeg itself gives for that file (they differ between its versions),
        with the command line the program ran."""
        scratch = tempfile.mkdtemp(prefix="kelvane-ffmpeg-", dir=self.installation.root)
        arguments = SAMPLE_CONFIGURATION["FFMPEGArguments"]
        answer = subprocess.run(["ffmpeg", "-i", source, *arguments.split(" "),
                                 os.path.join(scratch, "out.mp3")],
                                capture_output=True, text=True, errors="replace")
        self.assertNotEqual(answer.returncode, 0, "FFmpeg took the file: " + source)
        output = os.path.join(self.installation.desktop,
                              os.path.splitext(os.path.basename(source))[0] + ".mp3")
        self.assertEqual(failure["ErrorCode"], "EC9")
        head = ("Exit code %d when calling FFMPEG at this path: %s\n"
                "With these parameters: -i %s %s %s\nLast error line: "
                % (answer.returncode, self.installation.converter_path, source, arguments,
                   output))
        debug_info = failure["DebugInfo"]
        self.assertTrue(debug_info.startswith(head) and debug_info.endswith("\n"), debug_info)
        last_words = debug_info[len(head):-1]
        self.assertNotIn(last_words, ("", "Conversion failed!"))
        self.assertTrue(any(line.strip().endswith(last_words)
                            for line in answer.stderr.splitlines()),
                        "%r is not among FFmpeg's words:\n%s" % (last_words, answer.stderr))

    def fake_source(self, name="track.flac"):
        path = os.path.join(self.installation.root, name)
        with open(path, "wb") as source:
            source.write(b"fLaC not really")
        return path
