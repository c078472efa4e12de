"""End-to-end: the program as assistive technology meets it, through the real AT-SPI tree.
The suite starts a D-Bus session of its own (its home and runtime folder temporary): the
accessibility bus and its registry start by D-Bus activation, the program joins them, and
everything here is read and driven the way a screen reader reads and drives it, while keys go
in as a person types them."""

import os
import shutil
import subprocess
import tempfile
import unittest
import warnings

from harness import HOMEPAGE, TITLE, ProgramDriver, end_helper, wait_until

# pyatspi calls the client library's older names, which warn on every call.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")

# Imported once the session is up: the client library connects as it is loaded.
pyatspi = None
GLib = None
session = None
session_home = None


def setUpModule():
    global pyatspi, GLib, session, session_home
    daemon = shutil.which("dbus-daemon")
    if not daemon:
        raise RuntimeError("dbus-daemon is missing (package dbus-daemon)")
    session_home = tempfile.mkdtemp(prefix="kelvane-a11y-")
    os.chmod(session_home, 0o700)
    environment = dict(os.environ, HOME=session_home, XDG_RUNTIME_DIR=session_home)
    session = subprocess.Popen([daemon, "--session", "--nofork", "--print-address=1"],
                               env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    address = session.stdout.readline().decode().strip()
    if not address:
        raise RuntimeError("the D-Bus session did not start")
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    import pyatspi as atspi
    from gi.repository import GLib as glib
    pyatspi, GLib = atspi, glib


def tearDownModule():
    # The accessibility bus and its registry end with the session they belong to.
    end_helper(session, "the D-Bus session")
    session.stdout.close()
    shutil.rmtree(session_home, ignore_errors=True)


# A converter that reports a duration, then two positions a moment apart, then works on until
# it is stopped.
PROGRESSING_CONVERTER = r"""
for last; do :; done
printf 'partial output' > "$last"
printf 'Input #0, flac, from '"'"'x.flac'"'"':\n  Duration: 00:01:40.00, start: 0.000000\n' >&2
sleep 0.5
printf 'size=     768kB time=00:00:25.00 bitrate= 192.0kbits/s speed=1x    \r' >&2
sleep 0.5
printf 'size=    1536kB time=00:00:42.00 bitrate= 192.0kbits/s speed=1x    \r' >&2
exec sleep 120
"""

# The order in which a person works through the form.
TAB_ORDER = [
    ("push-button", "Find File"),
    ("text", "Select a FLAC file from your computer:"),
    ("combo-box", "Output format:"),
    ("combo-box", "Preferred quality:"),
    ("push-button", "Convert"),
    ("push-button", "Show Files"),
    ("link", "Help"),
]


def role(accessible):
    """The accessible's role by its enumeration name ("push-button"). at-spi2-core 2.56 (Debian
    13) renamed the push button's role to "button", with the same value."""
    value = accessible.getRole()
    if value == pyatspi.ROLE_PUSH_BUTTON:
        return "push-button"
    return value.value_nick


# The roles of the controls that take the focus.
CONTROL_ROLES = {role_name for role_name, _ in TAB_ORDER}


def pump():
    """Lets the AT-SPI client library take what has arrived from the bus."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def states(accessible):
    return set(accessible.getState().getStates())


def descendants(accessible):
    for child in accessible:
        if child is None:
            continue
        yield child
        yield from descendants(child)


def labelled_by(accessible):
    """The names of the labels a control is labelled by."""
    names = []
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def spoken_name(accessible):
    """What a screen reader announces a control by: a combo box by its label, since its own
    name is the entry it shows; everything else by its name."""
    if role(accessible) == "combo-box":
        return (labelled_by(accessible) or [""])[0]
    return accessible.name


class Accessibility(ProgramDriver):
    def setUp(self):
        self.install()
        self.serve()
        self.start(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.frame = wait_until(self.find_frame, timeout=60, what="the program in the AT-SPI tree")

    def find_frame(self):
        pump()
        desktop = pyatspi.Registry.getDesktop(0)
        for application in desktop:
            if application is None:
                continue
            for frame in application:
                if frame is not None and frame.name == TITLE and \
                        role(frame) == "frame":
                    return frame
        return None

    def showing(self):
        return [accessible for accessible in descendants(self.frame)
                if pyatspi.STATE_SHOWING in states(accessible)]

    def control(self, wanted_role, name):
        for accessible in descendants(self.frame):
            if role(accessible) == wanted_role and spoken_name(accessible) == name:
                return accessible
        raise AssertionError("no %s %r in the tree" % (wanted_role, name))

    def focused(self):
        pump()
        found = [accessible for accessible in descendants(self.frame)
                 if role(accessible) in CONTROL_ROLES
                 and pyatspi.STATE_FOCUSED in states(accessible)]
        return [(role(accessible), spoken_name(accessible)) for accessible in found]

    def tab_to(self, wanted_role, name):
        for _ in range(len(TAB_ORDER) + 1):
            if self.focused() == [(wanted_role, name)]:
                return
            self.x.key(self.window, "Tab")
            wait_until(lambda: len(self.focused()) == 1, what="one control with the focus")
        raise AssertionError("Tab never reaches the %s %r" % (wanted_role, name))

    def test_controls_have_names_and_roles(self):
        shown = [(role(accessible), spoken_name(accessible))
                 for accessible in self.showing()]
        for control_role, name in TAB_ORDER:
            with self.subTest(role=control_role, name=name):
                self.assertIn((control_role, name), shown)
        for accessible in self.showing():
            if pyatspi.STATE_FOCUSABLE in states(accessible):
                with self.subTest(role=role(accessible)):
                    self.assertTrue(spoken_name(accessible), "a focusable control has no name")
        help_link = self.control("link", "Help")
        self.assertEqual(help_link.description, "Opens the homepage in your web browser")

    def test_decorations_are_hidden(self):
        images = [accessible for accessible in descendants(self.frame)
                  if role(accessible) == "image"]
        self.assertEqual(len(images), 2, "the background and the help pictogram")
        for image in images:
            self.assertFalse({pyatspi.STATE_SHOWING, pyatspi.STATE_VISIBLE,
                              pyatspi.STATE_FOCUSABLE} & states(image))

    def test_tab_follows_the_form(self):
        self.tab_to(*TAB_ORDER[0])
        seen = [self.focused()[0]]
        for _ in range(len(TAB_ORDER)):
            before = seen[-1]
            self.x.key(self.window, "Tab")
            seen.append(wait_until(
                lambda: len(self.focused()) == 1 and self.focused()[0] != before
                and self.focused()[0], what="the focus to move on from %r" % (before,)))
        # Round the form once, and back to its first control.
        self.assertEqual(seen, TAB_ORDER + TAB_ORDER[:1])

    def test_keys_on_help_open_the_homepage(self):
        for key in ("Return", "KP_Enter", "space"):
            with self.subTest(key=key):
                before = self.installation.opened().count(HOMEPAGE)
                self.tab_to("link", "Help")
                self.x.key(self.window, key)
                wait_until(lambda: self.installation.opened().count(HOMEPAGE) == before + 1,
                           what="the homepage opened by %s on Help" % key)
                self.assertEqual(self.installation.opened().count(HOMEPAGE), before + 1)

    def test_help_pressed_by_assistive_technology(self):
        action = self.control("link", "Help").queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        self.assertIn("Press", names)
        self.assertTrue(action.doAction(names.index("Press")))
        wait_until(lambda: self.installation.opened() == [HOMEPAGE],
                   what="the homepage opened through the link's action")

    def test_file_field_says_which_file(self):
        source = self.installation.make_flac("Air on the G String.flac", seconds=1)
        self.choose_file(source)
        field = self.control("text", "Select a FLAC file from your computer:")
        wait_until(lambda: field.queryText().getText(0, -1) == source,
                   what="the file field to hold the chosen file")

    def test_progress_announced_as_it_changes(self):
        self.installation.set_converter(PROGRESSING_CONVERTER)
        values = []

        def changed(event):
            if event.source is not None and role(event.source) == "progress-bar":
                values.append(event.source.queryValue().currentValue)

        pyatspi.Registry.registerEventListener(
            changed, "object:property-change:accessible-value")
        self.addCleanup(pyatspi.Registry.deregisterEventListener, changed,
                        "object:property-change:accessible-value")
        source = self.installation.make_flac("track.flac", seconds=1)
        self.convert(source)
        bar = wait_until(lambda: [a for a in self.showing() if role(a) == "progress-bar"],
                         what="the progress bar shown")[0]
        self.assertEqual(bar.name, "Conversion progress")
        wait_until(lambda: pump() or 42 in values, what="the progress of 42 % announced")
        self.assertIn(25, values)
        self.assertEqual(values, sorted(values))

        # Escape neither cancels the conversion nor closes the window.
        self.x.key(self.window, "Escape")
        pump()
        self.assertEqual(bar.queryValue().currentValue, 42)
        self.assertIn(pyatspi.STATE_SHOWING, states(bar))
        self.assertTrue(self.x.visible_windows(TITLE))
        self.assertNotIn("ConversionCancelled", self.server.methods())


if __name__ == "__main__":
    unittest.main()
