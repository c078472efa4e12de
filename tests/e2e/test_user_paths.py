"""End-to-end: the built program in a real X server, driven as a person drives it. Checks only
the observable contract: what the server receives and in which order, files on the desktop,
what the desktop is asked to open, windows that appear, exit codes."""

import json
import os
import time
import unittest

from harness import (CONVERT, HELP, HOMEPAGE, ID3_FRAMES, SAMPLE_CONFIGURATION, SHOW_FILES,
                     TAGS, TITLE, ProgramDriver, id3_of, tag_flac, text_once_written, wait_until)


# A converter that reports a duration and one position, leaves a partial output, then works on
# until it is stopped.
SLOW_CONVERTER = r"""
echo $$ > "$(dirname "$0")/pid"
for last; do :; done
printf 'partial output' > "$last"
printf 'Input #0, flac, from '"'"'x.flac'"'"':\n  Duration: 00:01:40.00, start: 0.000000\n' >&2
sleep 0.3
printf 'size=     768kB time=00:00:42.00 bitrate= 192.0kbits/s speed=1x    \r' >&2
exec sleep 120
"""


def update_answer(required, page="https://www.kelvane.example/update"):
    contents = {"Update": {"Required": required, "Message": "Kelvane 2 is here.",
                           "BrowsableURL": page}}
    return "AppOpened=" + json.dumps({"Status": "SUCCESS", "Contents": contents})


class UserPaths(ProgramDriver):
    # -- start-up and close ---------------------------------------------------------------

    def test_first_start_then_later_start(self):
        self.install(converter=None)
        server = self.serve()
        self.start()
        server.wait_for("AppFailed")
        server.wait_for("AppOpened")
        server.wait_for("AppInstalled")
        server.wait_for("NewUser")
        events = server.events()
        self.assertEqual(sorted(server.methods()),
                         ["AppFailed", "AppInstalled", "AppOpened", "NewUser"])
        self.assertEqual(len({event["UserID"] for event in events}), 1)
        self.assertEqual(len({event["AppSessionID"] for event in events}), 1)
        failure = [event for event in events if event["Method"] == "AppFailed"][0]
        self.assertEqual(failure["ErrorCode"], "EC1")
        app = self.installation.app
        self.assertEqual(failure["DebugInfo"],
                         "Looked for FFMPEG at this path: %s/ffmpeg-win/ffmpeg.exe\n"
                         "Configuration::PathForApplicationFolder() = %s\n" % (app, app))
        # Let both confirmations be handled before closing.
        wait_until(lambda: "NewUser Success!" in self.installation.diagnostics()
                   and "AppInstalled Success!" in self.installation.diagnostics(),
                   what="both confirmations handled")
        self.assertEqual(self.close_and_wait(), 0)
        self.assertEqual(server.methods()[-1], "AppClosed")
        user = events[0]["UserID"]

        self.installation.set_converter("ffmpeg")
        first_run = len(server.bodies())
        self.start()
        server.wait_for("AppOpened", count=2)
        self.assertEqual(self.close_and_wait(), 0)
        later = server.events()[first_run:]
        self.assertEqual([event["Method"] for event in later], ["AppOpened", "AppClosed"])
        self.assertEqual({event["UserID"] for event in later}, {user})
        self.assertNotEqual(later[0]["AppSessionID"], events[0]["AppSessionID"])

    def test_start_after_refused_registration(self):
        self.install()
        server = self.serve("--answer", "*={\"Status\":\"REFUSED\"}")
        self.start()
        server.wait_for("AppOpened")
        wait_until(lambda: "AppInstalled Failed!" in self.installation.diagnostics()
                   and "NewUser Failed!" in self.installation.diagnostics(),
                   what="both refusals handled")
        self.assertEqual(self.close_and_wait(), 0)
        user = server.events()[0]["UserID"]
        first_run = len(server.bodies())

        self.start()
        server.wait_for("AppOpened", count=2)
        self.assertEqual(self.close_and_wait(), 0)
        later = server.events()[first_run:]
        self.assertEqual(sorted(event["Method"] for event in later),
                         ["AppClosed", "AppInstalled", "AppOpened", "NewUser"])
        self.assertEqual({event["UserID"] for event in later}, {user})

    def test_close_waits_for_slow_server(self):
        self.install()
        server = self.serve("--delay", "AppClosed=2000")
        self.start()
        server.wait_for("AppOpened")
        started = time.monotonic()
        self.x.close(self.window)
        self.x.wait_until_gone(TITLE, timeout=1.5)
        server.wait_for("AppClosed")
        self.assertIsNone(self.installation.process.poll())
        self.assertEqual(self.installation.wait_for_exit(20), 0)
        self.assertGreaterEqual(time.monotonic() - started, 1.9)

    def test_close_gives_up_on_silent_server(self):
        self.install()
        server = self.serve("--never", "AppClosed")
        self.start()
        server.wait_for("AppOpened")
        started = time.monotonic()
        self.x.close(self.window)
        self.x.wait_until_gone(TITLE, timeout=1.5)
        self.assertEqual(self.installation.wait_for_exit(30), 0)
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 4.5)
        self.assertEqual(server.methods()[-1], "AppClosed")

    # -- converting -----------------------------------------------------------------------

    def test_converts_flac_to_mp3_on_desktop(self):
        self.install()
        server = self.serve()
        source = self.installation.make_flac("Summer Mix & More.b.flac", seconds=8)
        with open(source, "rb") as original:
            source_bytes = original.read()
        self.start()
        self.convert(source)
        server.wait_for("ConversionCompleted", timeout=60)

        output = os.path.join(self.installation.desktop, "Summer Mix & More.b.mp3")
        self.assertTrue(os.path.getsize(output) > 10000)
        with open(output, "rb") as mp3:
            head = mp3.read(3)
        self.assertTrue(head == b"ID3" or head[0] == 0xFF, head)
        # A source without tags or pictures: none in the output either.
        self.assertNotIn("APIC", id3_of(output)[1])
        with open(source, "rb") as after:
            self.assertEqual(after.read(), source_bytes)
        started = [e for e in server.events() if e["Method"] == "ConversionStarted"][0]
        completed = [e for e in server.events() if e["Method"] == "ConversionCompleted"][0]
        self.assertEqual(started["FileName"], "Summer Mix & More.b.flac")
        self.assertEqual(started["FileExtension"], "b.flac")
        self.assertEqual(started["FileSize"], str(os.path.getsize(source)))
        self.assertEqual(started["FormatToConvertTo"], "mp3")
        self.assertEqual(completed["ConversionID"], started["ConversionID"])
        self.assertEqual(completed["ConvertedFileSize"], str(os.path.getsize(output)))
        self.assertEqual(self.installation.desktop_files(), ["Summer Mix & More.b.mp3"])
        wait_until(lambda: self.installation.desktop_url in self.installation.opened(),
                   what="the desktop folder opened")
        self.assertNotIn("AppFailed", server.methods())
        self.assertEqual(self.close_and_wait(), 0)

    def test_file_given_at_start_converts_with_its_tags_and_cover(self):
        # As "Open with" starts it: the file's path is the one argument, and Convert converts it.
        self.install()
        server = self.serve()
        source = self.installation.make_flac("Ärger – Air & Co + 1.flac", seconds=6)
        cover = tag_flac(source)
        # In a desktop session's UTF-8 locale (Qt 5 reads arguments in the locale's encoding).
        self.start(arguments=[source], LC_ALL="C.UTF-8")
        self.x.click(self.window, CONVERT)
        server.wait_for("ConversionCompleted", timeout=60)

        output = os.path.join(self.installation.desktop, "Ärger – Air & Co + 1.mp3")
        version, frames = id3_of(output)
        self.assertEqual(version, (2, 3, 0))
        for key, frame in ID3_FRAMES.items():
            self.assertEqual(frames[frame], TAGS[key])
        self.assertEqual(frames["APIC"], [(3, "image/jpeg", cover)])
        started = [e for e in server.events() if e["Method"] == "ConversionStarted"][0]
        # Characters beyond Latin-1 travel as "?", the others as they are.
        self.assertEqual(started["FileName"], "Ärger ? Air & Co + 1.flac")
        self.assertNotIn("AppFailed", server.methods())
        self.assertEqual(self.close_and_wait(), 0)

    def test_file_given_at_start_that_is_no_source_chooses_nothing(self):
        self.install()
        server = self.serve()
        other = os.path.join(self.installation.root, "Abend.mp3")
        with open(other, "wb") as file:
            file.write(b"ID3\x03\x00 not the source format")
        self.start(arguments=[other])
        wait_until(lambda: 'Not a file to convert: "%s"' % other in self.installation.diagnostics(),
                   what="the debug line about the argument")
        self.x.click(self.window, CONVERT)
        self.answer_box("Select a file")
        self.assertNotIn("ConversionStarted", server.methods())
        self.assertEqual(self.installation.desktop_files(), [])
        self.assertEqual(self.close_and_wait(), 0)

    def test_output_takes_a_free_name_beside_the_users_files(self):
        self.install()
        server = self.serve()
        source = self.installation.make_flac("J.S. Bach - Air.flac", seconds=3)
        # The user's own file, with the name that cutting at the first dot would give.
        own = os.path.join(self.installation.desktop, "J.mp3")
        own_bytes = b"ID3\x04\x00 my own recording, not to be touched " + bytes(range(256))
        with open(own, "wb") as file:
            file.write(own_bytes)
        self.start()
        self.convert(source)
        server.wait_for("ConversionCompleted", timeout=60)
        first = os.path.join(self.installation.desktop, "J.S. Bach - Air.mp3")
        self.assertEqual(set(self.installation.desktop_files()),
                         {"J.mp3", "J.S. Bach - Air.mp3"})
        with open(first, "rb") as mp3:
            first_bytes = mp3.read()
        self.assertGreater(len(first_bytes), 1000)

        # The same file once more: the first conversion is the user's now, and stays.
        self.x.click(self.window, CONVERT)
        server.wait_for("ConversionCompleted", count=2, timeout=60)
        second = os.path.join(self.installation.desktop, "J.S. Bach - Air (2).mp3")
        self.assertEqual(set(self.installation.desktop_files()),
                         {"J.mp3", "J.S. Bach - Air.mp3", "J.S. Bach - Air (2).mp3"})
        self.assertGreater(os.path.getsize(second), 1000)
        with open(first, "rb") as mp3:
            self.assertEqual(mp3.read(), first_bytes)
        with open(own, "rb") as file:
            self.assertEqual(file.read(), own_bytes)

        events = server.events()
        started = [e for e in events if e["Method"] == "ConversionStarted"]
        completed = [e for e in events if e["Method"] == "ConversionCompleted"]
        # Telemetry names the source as before: its extension is all after the first dot.
        self.assertEqual([(e["FileName"], e["FileExtension"]) for e in started],
                         [("J.S. Bach - Air.flac", "S. Bach - Air.flac")] * 2)
        self.assertEqual([e["ConversionID"] for e in completed],
                         [e["ConversionID"] for e in started])
        self.assertEqual([e["ConvertedFileSize"] for e in completed],
                         [str(os.path.getsize(first)), str(os.path.getsize(second))])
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
        # FFmpeg takes the text for a FLAC, starts writing broken.mp3 and gives up.
        self.x.wait_for_window("Conversion failed", timeout=60)
        self.assertEqual(self.installation.desktop_files(), [])
        self.answer_box("Conversion failed")
        self.assertEqual(self.x.visible_windows("Converter error"), [])
        server.wait_for("AppFailed")
        failures = [e for e in server.events() if e["Method"] == "AppFailed"]
        self.assertEqual(len(failures), 1)
        self.assert_exit_code_reported(failures[0], source)
        # Neither the desktop folder nor the homepage: only what the Help click opens.
        self.assertEqual(self.opened_until_now(), [HOMEPAGE])
        self.assertEqual(self.installation.desktop_files(), [])
        self.assertNotIn("ConversionCompleted", server.methods())
        self.assertNotIn("ConversionCancelled", server.methods())

        # The window is idle: Convert starts the next file rather than cancelling.
        music = self.installation.make_flac("after.flac", seconds=2)
        self.convert(music)
        server.wait_for("ConversionCompleted", timeout=60)
        started = [e for e in server.events() if e["Method"] == "ConversionStarted"]
        completed = [e for e in server.events() if e["Method"] == "ConversionCompleted"]
        self.assertEqual([e["FileName"] for e in started], ["broken.flac", "after.flac"])
        self.assertEqual([e["ConversionID"] for e in completed], [started[1]["ConversionID"]])
        self.assertEqual(self.installation.desktop_files(), ["after.mp3"])
        wait_until(lambda: self.installation.desktop_url in self.installation.opened(),
                   what="the desktop folder opened for the converted file")
        self.assertEqual(server.methods().count("AppFailed"), 1)
        self.assertEqual(self.close_and_wait(), 0)

    def test_cancel_stops_converter_and_removes_partial_output(self):
        server, source, partial, pid = self.start_slow_conversion()
        screenshot = os.environ.get("KELVANE_E2E_SCREENSHOT")
        if screenshot:
            self.x.screenshot(self.window, screenshot)

        self.x.click(self.window, CONVERT)
        server.wait_for("ConversionCompleted")
        # Both are sent in one go; their requests may arrive in either order.
        server.wait_for("ConversionCancelled")
        events = server.events()
        cancelled = [e for e in events if e["Method"] == "ConversionCancelled"][0]
        completed = [e for e in events if e["Method"] == "ConversionCompleted"][0]
        self.assertEqual(cancelled["ConversionID"], completed["ConversionID"])
        self.assertEqual(cancelled["ConversionPercentageComplete"], 42)
        self.assertEqual(cancelled["ConvertedFileSize"], str(len("partial output")))
        wait_until(lambda: not os.path.exists(partial), what="the partial output removed")
        self.assertRaises(ProcessLookupError, os.kill, pid, 0)
        # Nothing to show after a cancel: only what the Help click opens.
        self.assertEqual(self.opened_until_now(), [HOMEPAGE])
        self.assertEqual(self.x.visible_windows("Converter error"), [])
        self.assertEqual(self.installation.desktop_files(), [])
        self.assertNotIn("AppFailed", server.methods())
        self.assertTrue(os.path.exists(source))
        self.assertEqual(self.close_and_wait(), 0)

    def test_close_during_conversion_removes_partial_output(self):
        server, source, partial, pid = self.start_slow_conversion()

        self.assertEqual(self.close_and_wait(), 0)
        self.assertFalse(os.path.exists(partial))
        self.assertRaises(ProcessLookupError, os.kill, pid, 0)
        self.assertEqual(server.methods()[-1], "AppClosed")
        for method in ("ConversionCancelled", "ConversionCompleted", "AppFailed"):
            self.assertNotIn(method, server.methods())
        self.assertTrue(os.path.exists(source))

    def start_slow_conversion(self):
        """Converts with SLOW_CONVERTER until it has reported 42 % and left its partial output;
        gives the server, the source, the partial output and the converter's process id."""
        self.install(converter=SLOW_CONVERTER)
        server = self.serve()
        source = self.fake_source()
        self.start()
        self.convert(source)
        server.wait_for("ConversionStarted")
        partial = os.path.join(self.installation.desktop, "track.mp3")
        wait_until(lambda: os.path.exists(partial), what="the partial output")
        pid_file = os.path.join(os.path.dirname(self.installation.converter_path), "pid")
        pid = int(wait_until(lambda: text_once_written(pid_file), what="converter pid"))
        self.wait_for_position_read("00:00:42.00")
        return server, source, partial, pid

    def wait_for_position_read(self, clock):
        """Waits until the program has read the converter's line with this position."""
        wait_until(lambda: "time=" + clock in self.installation.diagnostics(),
                   what="the position %s read" % clock)

    def test_missing_converter_is_explained(self):
        self.install(converter=None)
        server = self.serve()
        source = self.fake_source()
        self.start()
        self.convert(source)
        self.answer_box("Converter error")
        wait_until(lambda: HOMEPAGE in self.installation.opened(), what="the homepage opened")
        failures = [e for e in server.events() if e["Method"] == "AppFailed"]
        self.assertEqual([e["ErrorCode"] for e in failures], ["EC1", "EC2"])
        self.assertTrue(failures[1]["DebugInfo"].startswith(
            "Failed to start FFMPEG. Looked for FFMPEG at this path: "))
        self.assertNotIn("ConversionStarted", server.methods())
        self.assertEqual(self.close_and_wait(), 0)

    def test_help_and_show_files(self):
        self.install()
        self.serve()
        self.start()
        self.x.click(self.window, HELP)
        wait_until(lambda: HOMEPAGE in self.installation.opened(), what="the homepage opened")
        self.x.click(self.window, SHOW_FILES)
        wait_until(lambda: self.installation.desktop_url in self.installation.opened(),
                   what="the desktop opened")
        self.assertEqual(self.close_and_wait(), 0)

    def test_homepage_keeps_its_scheme(self):
        # As the deployer wrote AppHomepage: what Help and the missing converter's message open.
        cases = {
            "www.kelvane.example/flac-to-mp3": "http://www.kelvane.example/flac-to-mp3",
            "https://www.example.org": "https://www.example.org",
            "http://www.example.org/help": "http://www.example.org/help",
            "HTTPS://www.example.org/Help": "https://www.example.org/Help",
        }
        for homepage, address in cases.items():
            configuration = dict(SAMPLE_CONFIGURATION, AppHomepage=homepage)
            with self.subTest(homepage=homepage), \
                    self.fresh_run(configuration=configuration, converter=None):
                self.start()
                self.x.click(self.window, HELP)
                wait_until(lambda: self.installation.opened() == [address],
                           what="%s opened alone" % address)
                self.convert(self.fake_source())
                self.answer_box("Converter error")
                wait_until(lambda: self.installation.opened() == [address, address],
                           what="%s opened again after the message" % address)
                self.assertEqual(self.close_and_wait(), 0)

    # -- updates --------------------------------------------------------------------------

    def test_required_update_ends_program(self):
        self.install()
        server = self.serve("--answer", update_answer(1))
        self.start()
        self.answer_box("Update Available")
        self.assertEqual(self.installation.wait_for_exit(20), 0)
        # The desktop is asked through a process of its own, which may record the address
        # after the program has ended.
        wait_until(lambda: "https://www.kelvane.example/update" in self.installation.opened(),
                   what="the update page opened")
        time.sleep(0.5)
        self.assertNotIn("AppClosed", server.methods())

    def test_optional_update_accepted(self):
        self.install()
        server = self.serve("--answer", update_answer(0))
        self.start()
        self.answer_box("Update Available")
        wait_until(lambda: "https://www.kelvane.example/update" in self.installation.opened(),
                   what="the update page opened")
        self.assertIsNone(self.installation.process.poll())
        self.assertEqual(self.close_and_wait(), 0)
        self.assertEqual(server.methods()[-1], "AppClosed")

    def test_update_pages_that_are_not_web_addresses(self):
        # Whoever wrote the answer on its way over plain HTTP chose these: none is opened.
        cases = [
            ("required, a file share", 1, "file://host/share/setup.exe"),
            ("required, a share's path", 1, "\\\\host\\share\\setup.exe"),
            ("optional, a troubleshooter", 0, "ms-msdt:-id PCWDiagnostic /skip force"),
            ("optional, a script", 0, "javascript:alert(1)"),
            ("optional, a web scheme without a host", 0, "https:///setup.exe"),
        ]
        for what, required, page in cases:
            options = ("--answer", update_answer(required, page))
            with self.subTest(what), self.fresh_run(server_options=options):
                self.start()
                self.answer_box("Update Available")
                if required:
                    # The update is still required: the program ends, as after a web page.
                    self.assertEqual(self.installation.wait_for_exit(20), 0)
                    time.sleep(0.5)
                    self.assertEqual(self.installation.opened(), [])
                    self.assertNotIn("AppClosed", self.server.methods())
                else:
                    self.assertEqual(self.opened_until_now(), [HOMEPAGE])
                    self.assertEqual(self.close_and_wait(), 0)
                    self.assertEqual(self.server.methods()[-1], "AppClosed")
                self.assertIn("Update page not opened, as it is not a web address",
                              self.installation.diagnostics())

    def test_optional_update_declined(self):
        self.install()
        self.serve("--answer", update_answer(0))
        self.start()
        self.answer_box("Update Available", key="Escape")
        time.sleep(0.5)
        self.assertEqual(self.installation.opened(), [])
        self.assertEqual(self.close_and_wait(), 0)


if __name__ == "__main__":
    unittest.main()
