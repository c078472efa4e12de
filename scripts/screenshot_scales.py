"""Takes the window at 100 % and at 200 % from the real program and puts the two pictures side
by side in one file: the Linux program in Xvfb (QT_SCALE_FACTOR), or with --windows APPDIR the
Windows program from its unpacked zip under Wine (the prefix's LogPixels). Run by
scripts/screenshot.sh.

    screenshot_scales.py OUTPUT.png [--windows APPDIR]
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
output = os.path.abspath(sys.argv[1])
windows_app = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--windows" else None
if windows_app:
    os.environ["KELVANE_WINDOWS_APP"] = os.path.abspath(windows_app)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "windows"))
    import wine  # noqa: E402  (it makes the Linux driver importable)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

scratch = tempfile.mkdtemp(prefix="kelvane-screenshots-")
x = harness.XServer()
server = harness.TelemetryServer()
prefix = None
pictures = []
try:
    if windows_app:
        prefix = wine.WinePrefix("10")
        wine.WineInstallation.prefix = prefix
    for percent in (100, 200):
        if windows_app:
            prefix.set_log_pixels(96 * percent // 100)
            installation = wine.WineInstallation()
            installation.start(x)
            timeout = 120
        else:
            installation = harness.Installation(harness.SAMPLE_CONFIGURATION)
            installation.start(x, QT_SCALE_FACTOR=str(percent / 100))
            timeout = 20
        try:
            window = x.wait_for_window(harness.TITLE, timeout=timeout)
            # Let the window draw itself and the start-up answers arrive.
            harness.wait_until(lambda: "AppOpened" in installation.diagnostics(),
                               timeout=timeout, what="the start-up events sent")
            subprocess.run(["sleep", "2"], check=True)
            picture = os.path.join(scratch, "%d.png" % percent)
            x.screenshot(window, picture)
            pictures.append(picture)
        finally:
            installation.stop()
    # Side by side, tops aligned, on white, with a caption under each.
    subprocess.run(["montage", "-background", "white", "-font", "DejaVu-Sans", "-geometry", "+16+16", "-gravity", "north",
                    "-label", "100 %", pictures[0], "-label", "200 %", pictures[1],
                    "-tile", "2x1", "-pointsize", "16", "-strip", output], check=True)
finally:
    server.stop()
    if prefix:
        prefix.remove()
    x.stop()
    subprocess.run(["rm", "-rf", scratch], check=True)
print(output)
