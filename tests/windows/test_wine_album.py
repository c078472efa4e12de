"""A whole album at once through the portable zip's program under Wine: the cases of the Linux
program (tests/e2e/test_album.py), with Wine's ways of giving paths, making sources, reading a
message box and showing the desktop folder."""

import os
import unittest

import wine  # first: it makes the Linux driver importable
import test_album  # noqa: E402  (the module, so that its Linux class is not run here)

prefix = None


def setUpModule():
    global prefix
    prefix = wine.WinePrefix(os.environ.get("KELVANE_WINE_WINDOWS", "10"))
    wine.WineInstallation.prefix = prefix


def tearDownModule():
    prefix.remove()


class WineAlbum(wine.WineDriver, test_album.Album):
    def make_source(self, folder, name, seconds=3):
        os.makedirs(folder, exist_ok=True)
        return wine.make_flac(folder, name, seconds)

    def start_many(self, argument_lists):
        self.bring_up_desktop()
        return super().start_many(argument_lists)

    def program_path(self, path):
        return prefix.windows_path(path)

    def dialog_path(self, folder):
        return prefix.windows_path(folder)

    def failure_box(self, title):
        text = self.box_text(title)
        self.answer_box(title)
        return text

    def slow_batch(self):
        # The bundled FFmpeg has no real-time filter; under Wine it converts an hour of music
        # in about a minute.
        return test_album.SAMPLE_CONFIGURATION, 3600

    def desktop_opened(self):
        return len(self.installation.desktop_folder_shown())


if __name__ == "__main__":
    unittest.main()
