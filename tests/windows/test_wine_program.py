"""End to end on Windows: the portable zip's kelvane.exe under Wine, driven through its real
window in Xvfb, by a user named Jürgen, with the bundled ffmpeg.exe. Checks what a person and
the server see: the events and their bytes, the registry, files on the desktop, exit codes."""

import os
import re
import time
import unittest

import wine  # first: it makes the Linux driver importable
from harness import (CONVERT, HOMEPAGE, ID3_FRAMES, SAMPLE_CONFIGURATION, TAGS,  # noqa: E402
                     id3_of, tag_flac, wait_until)

prefix = None
WINDOWS = os.environ.get("KELVANE_WINE_WINDOWS", "10")


def setUpModule():
    global prefix
    # Windows 10, the platform the program is made for, unless the runner names another.
    prefix = wine.WinePrefix(WINDOWS)
    wine.WineInstallation.prefix = prefix


def tearDownModule():
    prefix.remove()


class WineProgram(wine.WineDriver):
    def test_first_start_reports_windows(self):
        self.install(converter=None)
        server = self.serve()
        self.start()
        for method in ("NewUser", "AppInstalled", "AppOpened", "AppFailed"):
            server.wait_for(method, timeout=30)
        # Requests to an http URL leave the TLS backend unloaded.
        loaded = self.installation.loaded_dlls()
        self.assertIn("qwindows.dll", loaded)
        self.assertNotIn("qschannelbackend.dll", loaded)
        events = server.events()
        self.assertEqual({e["OS"] for e in events}, {"Win"})
        self.assertEqual({e["OSVersion"] for e in events},
                         {WINDOWS if WINDOWS in ("7", "8.1") else "?"})
        failure = [e for e in events if e["Method"] == "AppFailed"][0]
        app = prefix.windows_path(self.installation.app).replace("\\", "/")
        self.assertEqual(failure["DebugInfo"],
                         "Looked for FFMPEG at this path: %s/ffmpeg-win/ffmpeg.exe\n"
                         "Configuration::PathForApplicationFolder() = %s\n" % (app, app))
        wait_until(lambda: "NewUser Success!" in self.installation.diagnostics()
                   and "AppInstalled Success!" in self.installation.diagnostics(),
                   what="both confirmations handled")
        self.assertEqual(self.close_and_wait(), 0)
        self.assertEqual(server.methods()[-1], "AppClosed")

        registry = prefix.registry()
        user_id = events[0]["UserID"]
        self.assertEqual(registry[wine.BRAND_KEY]["UserID"], user_id)
        self.assertEqual(registry[wine.BRAND_KEY]["Pulse.NewUser.SavedToServer"], "true")
        self.assertEqual(registry[wine.APP_KEY]["Pulse.AppInstalled.SavedToServer"], "true")

        # A later start is no new user and no new installation.
        server.stop()
        self.serve_again = self.serve()
        self.start()
        self.serve_again.wait_for("AppOpened", timeout=30)
        self.serve_again.wait_for("AppFailed", timeout=30)
        self.assertEqual(self.close_and_wait(), 0)
        # Each event has its own request, and requests made together may reach the
        # server in any order over parallel connections.
        methods = self.serve_again.methods()
        self.assertEqual(sorted(methods[:-1]), ["AppFailed", "AppOpened"])
        self.assertEqual(methods[-1], "AppClosed")
        self.assertEqual({e["UserID"] for e in self.serve_again.events()}, {user_id})

    def test_converts_non_ascii_file_to_mp3_on_desktop(self):
        self.install()
        server = self.serve()
        folder = os.path.join(self.installation.root, "Musik für Jürgen")
        os.makedirs(folder)
        source = wine.make_flac(folder, "Zoë 東京.flac", seconds=8)
        with open(source, "rb") as original:
            source_bytes = original.read()
        # Chosen before: the program's dialog opens on it.
        chosen = prefix.windows_path(source).replace("\\", "/")
        prefix.run("wine", "reg", "add", "HKCU\\" + wine.APP_KEY, "/v", "LastSelectFolder",
                   "/d", chosen, "/f")
        self.start()
        self.convert(source)
        server.wait_for("ConversionCompleted", timeout=120)

        output = os.path.join(prefix.desktop, "Zoë 東京.mp3")
        self.assertTrue(os.path.getsize(output) > 10000)
        with open(output, "rb") as mp3:
            head = mp3.read(3)
        self.assertTrue(head == b"ID3" or head[0] == 0xFF, head)
        with open(source, "rb") as after:
            self.assertEqual(after.read(), source_bytes)
        started = [e for e in server.events() if e["Method"] == "ConversionStarted"][0]
        completed = [e for e in server.events() if e["Method"] == "ConversionCompleted"][0]
        # Characters beyond Latin-1 travel as "?", the others as they are.
        self.assertEqual(started["FileName"], "Zoë ??.flac")
        self.assertEqual(started["FilePath"],
                         prefix.windows_path(folder).replace("\\", "/"))
        self.assertEqual(started["FileSize"], str(os.path.getsize(source)))
        self.assertEqual(completed["ConvertedFileSize"], str(os.path.getsize(output)))
        self.assertNotIn("AppFailed", server.methods())
        # The desktop folder opens in the file explorer.
        wait_until(self.installation.desktop_folder_shown,
                   timeout=30, what="the desktop folder opened in the file explorer")
        self.assertEqual(self.close_and_wait(), 0)
        self.assertEqual(prefix.registry()[wine.APP_KEY]["LastSelectFolder"], chosen)

    def test_file_given_at_start_converts_with_its_tags_and_cover(self):
        # As Explorer's "Open with" starts it: kelvane.exe "Z:\...\Ärger – Air & Co + 1.flac".
        self.install()
        server = self.serve()
        folder = os.path.join(self.installation.root, "Musik für Jürgen")
        os.makedirs(folder)
        source = wine.make_flac(folder, "Ärger – Air & Co + 1.flac", seconds=6)
        cover = tag_flac(source)
        # Wine reads the command line in the locale's encoding, as Windows passes it in UTF-16.
        self.start(arguments=[prefix.windows_path(source)], LC_ALL="C.UTF-8")
        self.press_convert()
        server.wait_for("ConversionCompleted", timeout=120)

        output = os.path.join(prefix.desktop, "Ärger – Air & Co + 1.mp3")
        version, frames = id3_of(output)
        self.assertEqual(version, (2, 3, 0))
        for key, frame in ID3_FRAMES.items():
            self.assertEqual(frames[frame], TAGS[key])
        self.assertEqual(frames["APIC"], [(3, "image/jpeg", cover)])
        self.assertNotIn("AppFailed", server.methods())
        self.assertEqual(self.close_and_wait(), 0)
        # Remembered as a file chosen in the dialog is.
        self.assertEqual(prefix.registry()[wine.APP_KEY]["LastSelectFolder"],
                         prefix.windows_path(source).replace("\\", "/"))

    def test_output_takes_a_free_name_beside_the_users_files(self):
        self.install()
        server = self.serve()
        source = wine.make_flac(self.installation.root, "J.S. Bach - Air.flac", seconds=3)
        own = os.path.join(prefix.desktop, "J.mp3")
        own_bytes = b"ID3\x04\x00 my own recording, not to be touched " + bytes(range(256))
        with open(own, "wb") as file:
            file.write(own_bytes)
        self.start()
        self.convert(source)
        server.wait_for("ConversionCompleted", timeout=120)
        first = os.path.join(prefix.desktop, "J.S. Bach - Air.mp3")
        self.assertEqual(set(os.listdir(prefix.desktop)), {"J.mp3", "J.S. Bach - Air.mp3"})
        with open(first, "rb") as mp3:
            first_bytes = mp3.read()
        self.assertGreater(len(first_bytes), 1000)

        # The same file once more, the window brought back in front of the file explorer.
        self.x.xdotool("windowraise", self.window)
        self.press_convert()
        server.wait_for("ConversionCompleted", count=2, timeout=120)
        second = os.path.join(prefix.desktop, "J.S. Bach - Air (2).mp3")
        self.assertEqual(set(os.listdir(prefix.desktop)),
                         {"J.mp3", "J.S. Bach - Air.mp3", "J.S. Bach - Air (2).mp3"})
        self.assertGreater(os.path.getsize(second), 1000)
        with open(first, "rb") as mp3:
            self.assertEqual(mp3.read(), first_bytes)
        with open(own, "rb") as file:
            self.assertEqual(file.read(), own_bytes)
        started = [e for e in server.events() if e["Method"] == "ConversionStarted"]
        self.assertEqual([(e["FileName"], e["FileExtension"]) for e in started],
                         [("J.S. Bach - Air.flac", "S. Bach - Air.flac")] * 2)
        self.assertNotIn("AppFailed", server.methods())
        self.assertEqual(self.close_and_wait(), 0)

    def test_file_that_is_not_audio(self):
        self.install()
        server = self.serve()
        source = os.path.join(self.installation.root, "broken.flac")
        with open(source, "w") as notes:
            notes.write("Notes for the concert: bring the cables.\n" * 20)
        self.start()
        self.convert(source)
        text = self.box_text("Conversion failed")
        # The job's output is gone before the user reads why.
        self.assertEqual(os.listdir(prefix.desktop), [])
        self.answer_box("Conversion failed")
        server.wait_for("AppFailed", timeout=30)
        failures = [e for e in server.events() if e["Method"] == "AppFailed"]
        self.assertEqual([e["ErrorCode"] for e in failures], ["EC9"])
        report = re.fullmatch(r"Exit code (\d+) when calling FFMPEG at this path: (.*)\n"
                              r"With these parameters: (.*)\nLast error line: (.*)\n",
                              failures[0]["DebugInfo"])
        self.assertIsNotNone(report, failures[0]["DebugInfo"])
        code, converter, parameters, last_words = report.groups()
        self.assertNotEqual(int(code), 0)
        app = prefix.windows_path(self.installation.app).replace("\\", "/")
        self.assertEqual(converter, app + "/ffmpeg-win/ffmpeg.exe")
        self.assertEqual(parameters, "-i %s %s C:/users/%s/Desktop/broken.mp3" % (
            prefix.windows_path(source).replace("\\", "/"),
            SAMPLE_CONFIGURATION["FFMPEGArguments"], wine.USER))
        self.assertNotIn(last_words, ("", "Conversion failed!"))
        # The user reads the converter's own last words, and what to do.
        self.assertEqual(text,
                         "The conversion of broken.flac failed.\n\n"
                         "The converter reported: %s\n\n"
                         "Check that the file plays in a media player, and that your desktop "
                         "folder has free space and can be written to. Then try again, or "
                         "choose another file." % last_words)
        # Neither the desktop folder nor the homepage: only what the Help click opens.
        self.assertEqual(self.opened_until_now(), [HOMEPAGE])
        time.sleep(2)
        self.assertEqual(self.installation.desktop_folder_shown(), [])
        self.assertEqual(os.listdir(prefix.desktop), [])
        self.assertNotIn("ConversionCompleted", server.methods())
        self.assertEqual(self.close_and_wait(), 0)

    def start_long_conversion(self):
        """Starts converting a long FLAC with the bundled converter and waits until the window
        has read a position from it."""
        self.install()
        server = self.serve()
        source = wine.make_flac(self.installation.root, "Long.flac", seconds=1800)
        self.start()
        self.convert(source)
        server.wait_for("ConversionStarted", timeout=30)
        partial = os.path.join(prefix.desktop, "Long.mp3")
        wait_until(lambda: os.path.exists(partial), timeout=30, what="the partial output")
        # A minute into the source, so that the window shows a percentage above nought.
        wait_until(lambda: re.search(r"time=00:(0[1-9]|[1-5][0-9]):",
                                     self.installation.diagnostics()),
                   timeout=60, what="a position past the first minute read")
        return server, source, partial

    def test_cancel_stops_converter_and_removes_partial_output(self):
        server, source, partial = self.start_long_conversion()
        self.x.click(self.window, CONVERT)
        server.wait_for("ConversionCancelled", timeout=30)
        server.wait_for("ConversionCompleted", timeout=30)
        wait_until(lambda: not os.path.exists(partial), what="the partial output removed")
        wait_until(lambda: not self.installation.converters_running(), what="converter ended")
        cancelled = [e for e in server.events() if e["Method"] == "ConversionCancelled"][0]
        self.assertGreater(cancelled["ConversionPercentageComplete"], 0)
        self.assertLess(cancelled["ConversionPercentageComplete"], 100)
        self.assertNotIn("AppFailed", server.methods())
        self.assertTrue(os.path.exists(source))
        # Nothing to show after a cancel: only what the Help click opens, and no explorer.
        self.assertEqual(self.opened_until_now(), [HOMEPAGE])
        time.sleep(2)
        self.assertEqual(self.installation.desktop_folder_shown(), [])
        self.assertEqual(self.close_and_wait(), 0)

    def test_close_during_conversion_removes_partial_output(self):
        server, source, partial = self.start_long_conversion()
        self.assertEqual(self.close_and_wait(timeout=60), 0)
        self.assertFalse(os.path.exists(partial))
        wait_until(lambda: not self.installation.converters_running(), what="converter ended")
        self.assertEqual(server.methods()[-1], "AppClosed")
        for method in ("ConversionCancelled", "ConversionCompleted", "AppFailed"):
            self.assertNotIn(method, server.methods())
        self.assertTrue(os.path.exists(source))

    def test_missing_converter_is_explained(self):
        self.install(converter=None)
        server = self.serve()
        source = self.fake_source()
        self.start()
        self.convert(source)
        self.assertEqual(self.box_text("Converter error"),
                         "The built-in converter is missing. This app may not have been "
                         "installed correctly.\n\nPlease reinstall the app from the official "
                         "website: " + HOMEPAGE)
        self.answer_box("Converter error")
        wait_until(lambda: HOMEPAGE in self.installation.opened(), timeout=30,
                   what="the homepage opened")
        failures = [e for e in server.events() if e["Method"] == "AppFailed"]
        self.assertEqual([e["ErrorCode"] for e in failures], ["EC1", "EC2"])
        self.assertNotIn("ConversionStarted", server.methods())
        self.assertEqual(self.close_and_wait(), 0)


if __name__ == "__main__":
    unittest.main()
