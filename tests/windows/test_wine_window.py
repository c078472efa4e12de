"""The Windows program's window at the scales Windows users run it at, and by keyboard: Wine
takes the display's DPI from the user's LogPixels value (96 is 100 %), as Windows takes it from
the Scale setting. Checks what a person sees: the window's size on screen, the help pictogram
drawn from the picture made for that density, and Tab and Return on the form."""

import os
import shutil
import subprocess
import unittest

import wine  # first: it makes the Linux driver importable
from harness import HOMEPAGE, wait_until  # noqa: E402

RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                         "Images")
# LogPixels, the scale it stands for, and the help pictogram's picture for it.
SCALES = [
    (96, 1.0, "HelpIcon.png"),
    (120, 1.25, "HelpIcon@1.25x.png"),
    (144, 1.5, "HelpIcon@1.5x.png"),
    (192, 2.0, "HelpIcon@2x.png"),
]
# Where the form puts the 16-pixel pictogram at 100 %: right-aligned and centred in its
# 31 x 31 label at (530, 2).
HELP_ICON = (545, 9.5)

prefix = None


def setUpModule():
    global prefix
    prefix = wine.WinePrefix("10")
    wine.WineInstallation.prefix = prefix


def tearDownModule():
    prefix.remove()


def rgba(path):
    """The picture's width, height and RGBA bytes, as ImageMagick reads it."""
    size = subprocess.run(["identify", "-format", "%w %h", path + "[0]"], check=True,
                          capture_output=True, text=True).stdout.split()
    pixels = subprocess.run(["convert", path + "[0]", "-depth", "8", "rgba:-"], check=True,
                            capture_output=True).stdout
    return int(size[0]), int(size[1]), pixels


def drawn_at(shot, picture, left, top):
    """Whether every opaque pixel of the picture is on the screenshot, unchanged, with the
    picture's top-left corner at (left, top)."""
    shot_width, shot_height, shot_pixels = shot
    width, height, pixels = picture
    if left < 0 or top < 0 or left + width > shot_width or top + height > shot_height:
        return False
    for y in range(height):
        for x in range(width):
            at = 4 * (y * width + x)
            if pixels[at + 3] != 255:
                continue
            there = 4 * ((top + y) * shot_width + left + x)
            if shot_pixels[there:there + 3] != pixels[at:at + 3]:
                return False
    return True


class WineWindow(wine.WineDriver):
    def setUp(self):
        self.installation = None
        self.serve()

    def start_at(self, log_pixels):
        """The program, freshly unpacked for a new user, started at this DPI."""
        if self.installation:
            self.installation.stop()
        prefix.delete_key("Software\\Kelvane")
        self.installation = wine.WineInstallation()
        self.addCleanup(self.installation.stop)
        prefix.set_log_pixels(log_pixels)
        return self.start()

    def window_size(self):
        geometry = self.x.connection.create_resource_object("window", self.window).get_geometry()
        return geometry.width, geometry.height

    def test_window_and_pictogram_at_each_scale(self):
        for log_pixels, scale, picture in SCALES:
            with self.subTest(scale=scale):
                self.start_at(log_pixels)
                self.assertEqual(self.window_size(), (round(600 * scale), round(190 * scale)))
                icon = rgba(os.path.join(RESOURCES, picture))
                left, top = HELP_ICON[0] * scale, HELP_ICON[1] * scale
                # Positions at fractional scales round either way.
                places = [(int(left) + dx, int(top) + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)]
                shot_path = os.path.join(self.installation.root, "window-%d.png" % log_pixels)

                def drawn():
                    # The window may not have painted itself yet when it first appears.
                    self.x.screenshot(self.window, shot_path)
                    shot = rgba(shot_path)
                    return any(drawn_at(shot, icon, *place) for place in places)
                try:
                    wait_until(drawn, timeout=30, interval=0.5)
                except AssertionError:
                    self.fail("the help pictogram is not drawn from %s at %s x" % (picture, scale))
                # Kept for whoever compares the window's pictures between builds.
                keep = os.environ.get("KELVANE_WINDOW_SHOTS")
                if keep:
                    os.makedirs(keep, exist_ok=True)
                    shutil.copy(shot_path, os.path.join(keep, "window-%d.png" % log_pixels))
                self.assertEqual(self.close_and_wait(timeout=60), 0)

    def test_keyboard_at_each_scale(self):
        for log_pixels, scale, _ in SCALES[1:]:
            with self.subTest(scale=scale):
                self.start_at(log_pixels)
                # The focus starts on Find File; Help is the seventh control of the form.
                for _ in range(6):
                    self.x.key(self.window, "Tab")
                self.x.key(self.window, "Return")
                wait_until(lambda: self.installation.opened().count(HOMEPAGE) == 1,
                           timeout=60, what="the homepage opened by Return on Help")
                # Space on Help as well; then round the form to Show Files, which opens the
                # desktop folder.
                self.x.key(self.window, "space")
                wait_until(lambda: self.installation.opened().count(HOMEPAGE) == 2,
                           timeout=60, what="the homepage opened by Space on Help")
                for _ in range(6):
                    self.x.key(self.window, "Tab")
                self.x.key(self.window, "Return")
                wait_until(self.installation.desktop_folder_shown, timeout=60,
                           what="the desktop folder opened by Return on Show Files")
                self.assertEqual(self.installation.opened().count(HOMEPAGE), 2)


if __name__ == "__main__":
    unittest.main()
