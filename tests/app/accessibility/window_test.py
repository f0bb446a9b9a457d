"""The control window as a screen reader reads it: over the desktop's accessibility bus
(AT-SPI), with the program under Xvfb, in a D-Bus session of its own.

Run by CTest:  window_test.py --program GLIMBERRY --translated TRANSLATED_GLIMBERRY
It starts Xvfb (on a free display) and a private D-Bus session itself, then runs again
inside them. When the accessibility bus cannot be had, it says so and fails.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

INSIDE = "GLIMBERRY_ATSPI_SESSION"
STARTUP_SECONDS = 30
EVENT_SECONDS = 10

# The bus of the English run: two lamps, the first listed and chosen, in a lamp's factory
# colour (hue 21, saturation 255, luminance 128).
LAMPS = "lamp:ZHUELMP1-000A1:desk;lamp:ZHUELMP1-000B2"
FACTORY_COLOUR = "#FF7F01, hue 21, saturation 255, luminance 128"


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


# ---------------------------------------------------------------- outside: the session


def run_outside(args):
    """Runs this script again under Xvfb and a D-Bus session of its own, with the runtime
    directory (where the accessibility bus puts its socket) in a private temporary one."""
    for tool in ("xvfb-run", "dbus-run-session"):
        if shutil.which(tool) is None:
            fail(tool + " is not installed (scripts/setup.sh installs it)")
    runtime = tempfile.mkdtemp(prefix="glimberry-atspi-")
    try:
        os.chmod(runtime, 0o700)
        env = dict(os.environ)
        env[INSIDE] = "1"
        env["XDG_RUNTIME_DIR"] = runtime
        # The accessibility bus falls back to the home directory's cache without a runtime
        # directory; keep it away from the user's home either way.
        env["HOME"] = runtime
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                    "AT_SPI_BUS_ADDRESS", "QT_QPA_PLATFORM"):
            env.pop(key, None)
        command = ["xvfb-run", "-a", "-s", "-screen 0 640x480x24", "dbus-run-session", "--",
                   sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                              timeout=300).returncode
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


# ---------------------------------------------------------------- inside: the checks


def start_accessibility_bus():
    """Asks the session for the accessibility bus, which starts it and its registry; the
    toolkit of a program started later finds it there. Fails loudly when it cannot."""
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Gio, GLib
    except (ImportError, ValueError) as error:
        fail("the AT-SPI bindings are missing (python3-pyatspi): %s" % error)
    try:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                  None, GLib.VariantType.new("(s)"),
                                  Gio.DBusCallFlags.NONE, 10000, None)
    except GLib.Error as error:
        fail("the accessibility bus could not start (at-spi2-core): %s" % error.message)
    address = reply.unpack()[0]
    if not address:
        fail("the accessibility bus could not start: the session gave no address")
    try:
        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.childCount  # a call over the bus: the registry answers
    except Exception as error:  # the bindings raise GLib errors of several kinds
        fail("the accessibility registry does not answer: %s" % error)
    return pyatspi


class Program:
    """The program, started with the accessibility bridge on, on a bus of known lamps."""

    def __init__(self, pyatspi, path, devices, language=None):
        self.pyatspi = pyatspi
        env = dict(os.environ)
        env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                   ZAPI_SIM_CONTROL="none", ZAPI_SIM_STATE="none", ZAPI_SIM_DEVICES=devices)
        for key in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"):
            env.pop(key, None)
        if language:
            env["LC_ALL"] = env["LANG"] = language
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.frame = self._find_frame()

    def _find_frame(self):
        deadline = time.monotonic() + STARTUP_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.fail("the program ended with status %d before its window was read"
                          % self.process.returncode)
            for app in self.pyatspi.Registry.getDesktop(0):
                try:
                    if app is None or app.get_process_id() != self.process.pid:
                        continue
                    for window in app:
                        if window is not None and window.getState().contains(
                                self.pyatspi.STATE_SHOWING):
                            return window
                except Exception:  # the program may still be setting up its tree
                    pass
            time.sleep(0.1)
        self.fail("the program's window did not appear on the accessibility bus")

    def fail(self, message):
        self.stop()
        self.log.seek(0)
        output = self.log.read().decode(errors="replace")
        fail(message + ("\nprogram output:\n" + output if output else ""))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def alive(self):
        if self.process.poll() is not None:
            self.fail("the program ended with status %d while it was read"
                      % self.process.returncode)

    def controls(self):
        """The window's descendants, in the tree's order, the list's popup left out."""
        found = []

        def walk(node):
            for child in node:
                if child is None:
                    continue
                found.append(child)
                if child.getRole() != self.pyatspi.ROLE_COMBO_BOX:
                    walk(child)

        walk(self.frame)
        return found

    def of_role(self, role):
        return [c for c in self.controls() if c.getRole() == role]


def labelled_by(pyatspi, control):
    return [relation.getTarget(i).name for relation in control.getRelationSet()
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
            for i in range(relation.getNTargets())]


def check_table(pyatspi, program, rows):
    """rows: (what, role, index among that role, name, description or None, labelled by or
    None). Returns the failures."""
    failures = []
    roles = {}
    print("%-12s %-12s %-26s %s" % ("control", "role", "name", "description / labelled by"))
    for what, role, index, name, description, label in rows:
        if role not in roles:
            roles[role] = program.of_role(role) if role != pyatspi.ROLE_FRAME else [program.frame]
        controls = roles[role]
        if index >= len(controls):
            failures.append("%s: not in the window (%d of its role there)"
                            % (what, len(controls)))
            continue
        control = controls[index]
        seen = (control.getRoleName(), control.name, control.description,
                labelled_by(pyatspi, control))
        print("%-12s %-12s %-26r %r %r" % ((what,) + seen))
        if control.getRole() != role:
            failures.append("%s: a %s, not a %s" % (what, seen[0],
                                                    pyatspi.role.ROLE_NAMES.get(role, role)))
        if control.name != name:
            failures.append("%s: named %r, not %r" % (what, control.name, name))
        if description is not None and control.description != description:
            failures.append("%s: described as %r, not %r" % (what, control.description,
                                                             description))
        if label is not None and label not in seen[3]:
            failures.append("%s: labelled by %r, not by %r" % (what, seen[3], label))
    # Nothing a reader meets is both nameless and of no known role.
    for control in program.controls():
        if not control.name and control.getRole() in (pyatspi.ROLE_UNKNOWN,
                                                      pyatspi.ROLE_FILLER):
            failures.append("an unnamed %s inside %r" % (control.getRoleName(),
                                                         control.parent.name))
    return failures


def expected_rows(pyatspi, window, entry, preview, status, button, hue, saturation,
                  luminance, preview_name, list_label):
    return [
        ("window", pyatspi.ROLE_FRAME, 0, window, None, None),
        # Qt names the list after its entry and labels it by the caption before it.
        ("list", pyatspi.ROLE_COMBO_BOX, 0, entry, None, list_label),
        ("hue", pyatspi.ROLE_SLIDER, 0, hue, None, hue),
        ("saturation", pyatspi.ROLE_SLIDER, 1, saturation, None, saturation),
        ("luminance", pyatspi.ROLE_SLIDER, 2, luminance, None, luminance),
        ("preview", pyatspi.ROLE_IMAGE, 0, preview_name, preview, None),
        ("button", pyatspi.ROLE_PUSH_BUTTON, 0, button, None, None),
        ("status", pyatspi.ROLE_STATUS_BAR, 0, status, None, None),
    ]


class DescriptionEvents:
    """Counts the changes of the preview's description announced. (Qt's event carries the
    preview itself, not the text: a reader asks for the new text, as this does.)"""

    def __init__(self, pyatspi):
        self.pyatspi = pyatspi
        self.count = 0
        pyatspi.Registry.registerEventListener(self._heard,
                                               "object:property-change:accessible-description")

    def _heard(self, event):
        try:
            if event.source.getRole() == self.pyatspi.ROLE_IMAGE:
                self.count += 1
        except Exception:  # a source gone meanwhile
            pass

    def dispatch(self, until, seconds):
        from gi.repository import GLib
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while not until() and time.monotonic() < deadline:
            if not context.iteration(False):
                time.sleep(0.02)

    def wait_for(self, count):
        """Dispatches events until `count` have been heard, or a while has passed."""
        self.dispatch(lambda: self.count >= count, EVENT_SECONDS)

    def settle(self, seconds=0.5):
        """Dispatches whatever comes within `seconds`."""
        self.dispatch(lambda: False, seconds)


class SliderKeys:
    """Gives a slider the focus as a reader's user would, then presses keys on it."""

    def __init__(self, pyatspi, program, slider):
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                str(program.process.pid)], capture_output=True, text=True,
                               timeout=STARTUP_SECONDS).stdout.split()
        if not found:
            program.fail("xdotool found no window of the program")
        self.window = found[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True,
                       timeout=20)
        slider.queryComponent().grabFocus()
        deadline = time.monotonic() + EVENT_SECONDS
        while not slider.getState().contains(pyatspi.STATE_FOCUSED):
            if time.monotonic() > deadline:
                program.fail("the slider never took the focus")
            time.sleep(0.05)

    def press(self, key):
        subprocess.run(["xdotool", "key", "--window", self.window, key], check=True,
                       timeout=20)


def run_inside(args):
    pyatspi = start_accessibility_bus()
    events = DescriptionEvents(pyatspi)
    failures = []

    print("-- the window, in English, with two lamps")
    program = Program(pyatspi, args.program, LAMPS)
    try:
        failures += check_table(pyatspi, program, expected_rows(
            pyatspi, window="Glimberry control", entry="ZHUELMP1-000A1 (desk)",
            preview=FACTORY_COLOUR, status="2 devices connected", button="use at  startup",
            hue="Hue", saturation="Saturation", luminance="Luminance",
            preview_name="Device color", list_label="Use device"))
        grips = [c.name for c in program.controls() if c.parent.getRole() ==
                 pyatspi.ROLE_STATUS_BAR and c.getRole() != pyatspi.ROLE_LABEL]
        if grips != ["Resize window"]:
            failures.append("the status bar's grip is named %r, not 'Resize window'" % grips)

        # Keys on the luminance slider: to the top (white), the top again (no change, so
        # nothing new to tell), to the bottom (black).
        sliders = program.of_role(pyatspi.ROLE_SLIDER)
        preview = program.of_role(pyatspi.ROLE_IMAGE)
        if len(sliders) != 3 or len(preview) != 1:
            program.fail("no sliders or preview to press keys on\n" + "\n".join(failures))
        keys = SliderKeys(pyatspi, program, sliders[2])
        events.settle()
        before = events.count
        told = []
        white = "#FFFFFF, hue 21, saturation 255, luminance 255"
        black = "#000000, hue 21, saturation 255, luminance 0"
        for key, expected, announced in (("End", white, True), ("End", white, False),
                                         ("Home", black, True)):
            heard = events.count
            keys.press(key)
            if announced:
                events.wait_for(heard + 1)
            else:
                events.settle()
            program.alive()
            told.append((key, events.count - heard, preview[0].description))
            if preview[0].description != expected:
                failures.append("after %s the preview reads %r, not %r"
                                % (key, preview[0].description, expected))
        events.settle()
        print("announced after each key: %r" % told)
        if events.count - before != 2:
            failures.append("two changes, and %d announced: %r" % (events.count - before, told))
        if sliders[2].queryValue().currentValue != 0:
            failures.append("the luminance slider reads %r after Home"
                            % sliders[2].queryValue().currentValue)
        program.alive()
    finally:
        program.stop()

    print("-- the window in the tests' language, with one lamp")
    program = Program(pyatspi, args.translated, "lamp:ZHUELMP1-000A1", language="eo")
    try:
        failures += check_table(pyatspi, program, expected_rows(
            pyatspi, window="Glimberry-regilo", entry="ZHUELMP1-000A1",
            preview="#FF7F01, nuanco 21, saturiĝo 255, lumeco 128",
            status="Unu aparato konektita", button="uzi je starto",
            # Texts the translation lacks stay as written.
            hue="Nuanco", saturation="Saturation", luminance="Luminance",
            preview_name="Aparata koloro", list_label="Uzi aparaton"))
        grips = [c.name for c in program.controls() if c.parent.getRole() ==
                 pyatspi.ROLE_STATUS_BAR and c.getRole() != pyatspi.ROLE_LABEL]
        if grips != ["Ŝanĝi grandon de la fenestro"]:
            failures.append("the translated grip is named %r" % grips)
        program.alive()
    finally:
        program.stop()

    if failures:
        print("\n".join("FAILED: " + f for f in failures))
        return 1
    print("the window names every control and tells the colour shown")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--translated", required=True)
    args = parser.parse_args()
    if os.environ.get(INSIDE) != "1":
        return run_outside(args)
    return run_inside(args)


if __name__ == "__main__":
    sys.exit(main())
