"""A whole album at once, through the Linux program's window as a person converts one: several
files chosen in the dialog, a folder given as a drop on the program's icon gives it, starts
with file arguments that hand their files to one window, a batch with a file that is not
audio, Cancel and a close during a batch, and one file as it always was. The Windows program
runs the same cases under Wine (tests/windows/test_wine_album.py); what differs between the
platforms is in the few methods that the Wine driver overrides."""

import copy
import os
import re
import subprocess
import time
import unittest

import harness
from harness import ProgramDriver, SAMPLE_CONFIGURATION, wait_until

# Converts no faster than the music plays: a batch of long files is still at work when the
# test cancels or closes it.
REAL_TIME = copy.deepcopy(SAMPLE_CONFIGURATION)
REAL_TIME["FFMPEGArguments"] = "-y -af arealtime -codec:a libmp3lame -b:a 192k"
CORES = os.cpu_count() or 1


class Album(ProgramDriver):
    dialog_title = harness.DIALOG_TITLE

    # What the platforms do differently.

    def make_source(self, folder, name, seconds=3):
        os.makedirs(folder, exist_ok=True)
        return self.installation.make_flac(os.path.relpath(os.path.join(folder, name),
                                                           self.installation.root), seconds)

    def start_many(self, argument_lists):
        """Starts the program once for each list of arguments, all at the same moment, as
        Explorer does for a selection; the processes."""
        environment = self.installation.environment(self.x)
        logs = [open(os.path.join(self.installation.root, "stderr-%d.txt" % number), "wb")
                for number in range(len(argument_lists))]
        starts = [subprocess.Popen(self.installation.command_line() + list(arguments),
                                   cwd=self.installation.root, env=environment,
                                   stdout=subprocess.DEVNULL, stderr=log)
                  for arguments, log in zip(argument_lists, logs)]
        for log in logs:
            log.close()
        return starts

    def serving(self, starts):
        """Makes the one start still running the installation's program."""
        serving = [start for start in starts if start.poll() is None]
        self.assertEqual(len(serving), 1)
        self.installation.process = serving[0]
        # Its log is the installation's log from now on.
        log = os.path.join(self.installation.root, "stderr.txt")
        os.symlink("stderr-%d.txt" % starts.index(serving[0]), log)
        self.installation.stderr = open(log, "ab")
        return serving[0]

    def failure_box(self, title):
        """The text of the box, read where the platform lets a test copy it; None where not
        (Qt copies a box's text on Windows only): there the unit tests check the text."""
        self.answer_box(title)
        return None

    def program_windows(self):
        return self.x.visible_windows(harness.TITLE)

    def choose_files(self, folder, names):
        """Several files of one folder in the dialog: the folder first, then the names quoted,
        as a person types them."""
        self.x.click(self.window, harness.FIND_FILE)
        dialog = self.x.wait_for_window(self.dialog_title, timeout=60)
        time.sleep(0.5)
        self.x.type_into(dialog, self.dialog_path(folder))
        self.x.key(dialog, "Return")
        time.sleep(1)
        self.x.type_into(dialog, " ".join('"%s"' % name for name in names))
        self.x.key(dialog, "Return")
        self.x.wait_until_gone(self.dialog_title, timeout=30)

    def dialog_path(self, folder):
        return folder + "/"

    def press_convert(self):
        self.x.click(self.window, harness.CONVERT)

    def program_path(self, path):
        """A path as the program is given it on its command line."""
        return path

    def desktop_opened(self):
        return self.installation.opened().count(self.installation.desktop_url)

    def output(self, source):
        return os.path.join(self.installation.desktop,
                            os.path.splitext(os.path.basename(source))[0] + ".mp3")

    # The cases.

    def album(self, count, seconds=3):
        folder = os.path.join(self.installation.root, "Album")
        return [self.make_source(folder, "%02d Track.flac" % number, seconds)
                for number in range(1, count + 1)]

    def check_converted(self, sources, server, failed=()):
        """Each source converted as a conversion of its own; each failed one begun too."""
        server.wait_for("ConversionCompleted", len(sources), timeout=300)
        for source in sources:
            wait_until(lambda: os.path.exists(self.output(source))
                       and os.path.getsize(self.output(source)) > 1000,
                       what="the output of " + source)
        started = [event for event in server.events() if event["Method"] == "ConversionStarted"]
        self.assertEqual(sorted(event["FileName"] for event in started),
                         sorted(os.path.basename(source) for source in (*sources, *failed)))
        ids = {event["ConversionID"] for event in started}
        self.assertEqual(len(ids), len(sources) + len(failed))
        completed = {event["ConversionID"] for event in server.events()
                     if event["Method"] == "ConversionCompleted"}
        self.assertEqual(len(completed), len(sources))
        self.assertTrue(completed <= ids)
        return started

    def test_several_chosen_in_the_dialog(self):
        self.install()
        server = self.serve()
        sources = self.album(3)
        self.start()
        server.wait_for("AppOpened")
        self.choose_files(os.path.dirname(sources[0]), [os.path.basename(s) for s in sources])
        self.press_convert()
        self.check_converted(sources, server)
        wait_until(lambda: self.desktop_opened() == 1, timeout=60, what="the desktop opened")
        time.sleep(1)
        self.assertEqual(self.desktop_opened(), 1)
        self.assertEqual(self.close_and_wait(60), 0)

    def test_folder_given_as_on_the_icon(self):
        self.install()
        server = self.serve()
        sources = self.album(4)
        # Not a source, and a subfolder with one: the folder gives its sources, subfolders too.
        with open(os.path.join(os.path.dirname(sources[0]), "cover.jpg"), "wb") as cover:
            cover.write(b"\xff\xd8\xff")
        sources.append(self.make_source(os.path.join(os.path.dirname(sources[0]), "Bonus"),
                                        "10 Bonus.flac"))
        self.start(arguments=[self.program_path(os.path.dirname(sources[0]))])
        server.wait_for("AppOpened")
        self.press_convert()
        self.check_converted(sources, server)
        # Begun in name order, as the program says it begins them: the events of files begun
        # together may reach the server either way round.
        begun = re.findall(r'Converting file: "([^"]*)"', self.installation.diagnostics())
        self.assertEqual(begun, [self.program_path(s).replace("\\", "/") for s in sources])
        self.assertEqual(self.close_and_wait(60), 0)

    def test_starts_with_files_give_one_window(self):
        for count in (2, 12):
            with self.subTest(starts=count), self.fresh_run():
                sources = self.album(count, seconds=2)
                starts = self.start_many([[self.program_path(source)] for source in sources])
                self.installation.process = starts[0]
                wait_until(lambda: sum(p.poll() is not None for p in starts) >= count - 1,
                           timeout=120, what="every start but one handing over and ending")
                ended = [p for p in starts if p.poll() is not None]
                self.assertEqual([p.returncode for p in ended], [0] * (count - 1))
                serving = self.serving(starts)
                self.window = self.wait_for_window(harness.TITLE, timeout=120)
                self.server.wait_for("AppOpened")
                time.sleep(1)
                self.assertEqual(len(self.program_windows()), 1)
                # The window holds every file: Convert converts them all.
                self.press_convert()
                self.check_converted(sources, self.server)
                # The starts that handed their files over sent nothing.
                methods = self.server.methods()
                for method in ("NewUser", "AppInstalled", "AppOpened"):
                    self.assertEqual(methods.count(method), 1, methods)
                self.x.close(self.window)
                self.assertEqual(serving.wait(60), 0)
                self.assertEqual(self.server.methods().count("AppClosed"), 1)

    def test_batch_with_a_file_that_is_not_audio(self):
        self.install()
        server = self.serve()
        sources = self.album(3)
        folder = os.path.dirname(sources[0])
        text = os.path.join(folder, "02 Liner notes.flac")
        with open(text, "wb") as notes:
            notes.write(b"fLaC: only text that says so\n")
        self.start(arguments=[self.program_path(s) for s in sorted(sources + [text])])
        server.wait_for("AppOpened")
        self.press_convert()
        message = self.failure_box("Conversion failed")
        if message is not None:
            self.assertTrue(message.startswith(
                "1 of 4 files could not be converted:\n\n02 Liner notes.flac: The converter "
                "reported: "), message)
            self.assertIn("Check that these files play in a media player", message)
        self.check_converted(sources, server, failed=[text])
        self.assertFalse(os.path.exists(self.output(text)))
        failures = [event for event in server.events() if event["Method"] == "AppFailed"
                    and event["ErrorCode"] != "EC1"]
        self.assertEqual([event["ErrorCode"] for event in failures], ["EC9"])
        self.assertIn("02 Liner notes.flac", failures[0]["DebugInfo"])
        self.assertEqual(server.methods().count("ConversionStarted"), 4)
        self.assertEqual(self.desktop_opened(), 1)
        self.assertEqual(self.close_and_wait(60), 0)

    def slow_batch(self):
        """A configuration and a length of file that keep a batch at work for a minute and
        more: here FFmpeg converts no faster than the music plays."""
        return REAL_TIME, 120

    def interrupted_batch(self, interrupt):
        """A batch of a short file and three long ones, interrupted once the short one is done
        and the long ones have begun."""
        configuration, seconds = self.slow_batch()
        self.install(configuration=configuration)
        server = self.serve()
        folder = os.path.join(self.installation.root, "Album")
        short = self.make_source(folder, "01 Short.flac", seconds=1)
        long = [self.make_source(folder, "%02d Long.flac" % n, seconds=seconds)
                for n in (2, 3, 4)]
        self.start(arguments=[self.program_path(folder)])
        server.wait_for("AppOpened")
        self.press_convert()
        running = min(CORES, 3)
        server.wait_for("ConversionCompleted", timeout=120)
        server.wait_for("ConversionStarted", 1 + running, timeout=120)
        for source in long[:running]:
            wait_until(lambda: os.path.exists(self.output(source)), timeout=60,
                       what="the partial output of " + source)
        screenshot = os.environ.get("KELVANE_E2E_ALBUM_SCREENSHOT")
        if screenshot:
            time.sleep(20)  # the batch's percentage under way
            self.x.screenshot(self.window, screenshot)
        interrupt()
        server.wait_for("ConversionCancelled", running, timeout=60)
        for source in long:
            wait_until(lambda: not os.path.exists(self.output(source)), timeout=30,
                       what="the partial output of %s removed" % source)
        self.assertTrue(os.path.getsize(self.output(short)) > 1000)
        events = server.events()
        started = [e["ConversionID"] for e in events if e["Method"] == "ConversionStarted"]
        cancelled = [e["ConversionID"] for e in events if e["Method"] == "ConversionCancelled"]
        completed = [e["ConversionID"] for e in events if e["Method"] == "ConversionCompleted"]
        self.assertEqual(len(started), 1 + running)
        self.assertEqual(sorted(cancelled + completed), sorted(started))
        self.assertEqual(self.desktop_opened(), 0)
        return server

    def test_cancel_mid_batch(self):
        def cancel():
            self.press_convert()
        self.interrupted_batch(cancel)
        self.assertEqual(self.close_and_wait(60), 0)

    def test_close_mid_batch(self):
        server = self.interrupted_batch(lambda: self.x.close(self.window))
        self.assertEqual(self.installation.wait_for_exit(60), 0)
        self.assertEqual(server.methods().count("AppClosed"), 1)

    def test_one_file_as_always(self):
        self.install()
        server = self.serve()
        source = self.album(1)[0]
        self.start(arguments=[self.program_path(source)])
        server.wait_for("AppOpened")
        self.press_convert()
        server.wait_for("ConversionCompleted", timeout=120)
        self.assertTrue(os.path.getsize(self.output(source)) > 1000)
        methods = [m for m in server.methods() if m.startswith("Conversion")]
        self.assertEqual(methods, ["ConversionStarted", "ConversionCompleted"])
        self.assertEqual(self.close_and_wait(60), 0)


if __name__ == "__main__":
    unittest.main()
