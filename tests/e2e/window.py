"""The running program as a person meets it: finds controls through the accessibility tree that Qt
serves (AT-SPI), and works them with real pointer and key events (xdotool, through the XTEST extension).

Import it only after the Desktop is up: the accessibility client binds to the session bus it finds then.
"""

import ctypes
import ctypes.util
import os
import subprocess
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")
import pyatspi  # noqa: E402

from desktop import end_process, wait_until, xdotool  # noqa: E402

APPLICATION_NAME = "Pelvaro"
WINDOW_TITLE = "Pelvaro (Version 1.1)"


def children(accessible):
    try:
        return [c for c in accessible if c is not None]
    except Exception:  # the object went away under us (a dialog closing)
        return []


def walk(accessible):
    yield accessible
    for child in children(accessible):
        yield from walk(child)


def name_of(accessible):
    try:
        return accessible.name
    except Exception:
        return None


def role_of(accessible):
    try:
        return accessible.getRoleName()
    except Exception:
        return None


def has_state(accessible, state):
    try:
        return accessible.getState().contains(state)
    except Exception:
        return False


class Program:
    """The started `pelvaro` process and its windows."""

    def __init__(self, session, executable, log_name="pelvaro.log", wait_for_window=True, wrapper=()):
        """Starts the program through `wrapper` (see start_program) and waits for its main window; without
        `wait_for_window`, only until it is on the accessibility bus (a start-up message comes ahead of
        the window)."""
        self.process = session.start_program(executable, log_name, wrapper)
        self.frame = None
        try:
            self.application = wait_until("the program on the accessibility bus", self._find_application, 30,
                                          interval=0.2)
            if not wait_for_window:
                return
            self.frame = wait_until("the main window", lambda: self.find("frame", WINDOW_TITLE,
                                                                         root=self.application), 15)
            wait_until("the main window to be shown", lambda: has_state(self.frame, pyatspi.STATE_SHOWING), 15)
        except BaseException:
            self.end()
            raise

    def _find_application(self):
        if self.process.poll() is not None:
            raise RuntimeError("pelvaro ended at start (code %s):\n%s" % (self.process.returncode, self.log()))
        for application in children(pyatspi.Registry.getDesktop(0)):
            if name_of(application) == APPLICATION_NAME:
                try:
                    if application.get_process_id() == self.process.pid:
                        return application
                except Exception:
                    pass
        return None

    def log(self):
        with open(self.process.log_path, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def end(self):
        """Ends the process if it still runs (after a failure); answers its exit code."""
        return end_process(self.process)

    # Finding things

    def find(self, role, name=None, root=None):
        """The first object of `role` (and `name`) in the tree under `root` (default: the whole program)."""
        for accessible in walk(root if root is not None else self.application):
            if role_of(accessible) == role and (name is None or name_of(accessible) == name):
                return accessible
        return None

    def shown_window(self, role, name=None):
        """A top-level window of the program (dialog, message) that is on screen now; Qt keeps a closed
        dialog in the tree, hidden."""
        for top in children(self.application):
            if (role_of(top) == role and (name is None or name_of(top) == name)
                    and has_state(top, pyatspi.STATE_SHOWING)):
                return top
        return None

    def menu_item(self, caption):
        return self.find("menu item", caption, root=self.frame)

    def menu_captions(self):
        bar = self.find("menu bar", root=self.frame)
        return [name_of(item) for item in children(bar)]

    def enabled(self, accessible):
        return has_state(accessible, pyatspi.STATE_ENABLED)

    def slider_value(self):
        return int(round(self.find("slider", root=self.frame).queryValue().currentValue))

    def level_label(self):
        group = self.find("panel", "Aussteuerung", root=self.frame)
        return name_of(self.find("label", root=group))

    def combo_text(self):
        return name_of(self.find("combo box", root=self.frame))

    # Working things, with the pointer and the keyboard

    @staticmethod
    def extents(accessible):
        box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def click(self, accessible, at=None):
        """Clicks `accessible` in its middle, or at (dx, dy) from its top left corner."""
        x, y, width, height = self.extents(accessible)
        dx, dy = at if at is not None else (width // 2, height // 2)
        # "mousemove --sync" waits for the pointer to move, which never happens when it is there
        # already: step off the target first.
        xdotool("mousemove", "--sync", x + dx + 1 if x + dx < 1 else x + dx - 1, y + dy)
        xdotool("mousemove", "--sync", x + dx, y + dy)
        xdotool("click", 1)

    def click_menu(self, caption):
        item = wait_until("the menu command " + caption, lambda: self.menu_item(caption), 10)
        self.click(item)

    def press(self, *keys):
        xdotool("key", "--delay", 50, *keys)

    def type_text(self, text):
        xdotool("type", "--delay", 20, text)

    def click_slider_handle(self):
        """Clicks the slider's handle: the slider takes the keyboard focus and keeps its value."""
        slider = self.find("slider", root=self.frame)
        _, _, width, height = self.extents(slider)
        margin = 8  # about half a handle: its centre runs from margin to width - margin
        self.click(slider, at=(margin + (width - 2 * margin) * self.slider_value() // 100, height // 2))

    def choose_input(self, name):
        """Opens the source list with a click and clicks the entry `name` in the list that drops down."""
        combo = self.find("combo box", root=self.frame)
        self.click(combo)
        entry = wait_until("the entry %r shown in the open list" % name,
                           lambda: self._shown_entry(combo, name), 10)
        self.click(entry)
        wait_until("the list to show %r" % name, lambda: self.combo_text() == name, 10)

    def _shown_entry(self, combo, name):
        entry = self.find("list item", name, root=combo)
        if entry is None or not has_state(entry, pyatspi.STATE_SHOWING):
            return None
        x, y, width, height = self.extents(entry)
        return entry if width > 0 and height > 0 and (x, y) != (0, 0) else None

    def focused_text_field(self, dialog):
        """The text field in `dialog` that has the keyboard focus, or None."""
        for accessible in walk(dialog):
            if role_of(accessible) in ("text", "entry") and has_state(accessible, pyatspi.STATE_FOCUSED):
                return accessible
        return None

    def dismiss_message(self, timeout):
        """Waits up to `timeout` for a message box; answers its text after pressing its OK button, or
        None when none came."""
        try:
            alert = wait_until("a message", lambda: self.shown_window("alert"), timeout)
        except TimeoutError:
            return None
        text = " ".join(name_of(a) for a in walk(alert) if role_of(a) == "label" and name_of(a))
        self.click(self.find("push button", "OK", root=alert))
        wait_until("the message to close", lambda: self.shown_window("alert") is None, 10)
        return text

    def close_window(self):
        """Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW)."""
        send_delete_window(os.environ["DISPLAY"], self.window_id())

    def window_id(self):
        # --all: every condition must hold (xdotool takes any one by default), or another program
        # of the same title answers.
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid),
                                "--name", "^" + WINDOW_TITLE.replace("(", r"\(").replace(")", r"\)") + "$"],
                               capture_output=True, text=True, timeout=10)
        ids = found.stdout.split()
        if not ids:
            raise RuntimeError("no X window titled %r" % WINDOW_TITLE)
        return int(ids[0])

    def wait_exit(self, timeout):
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.process.poll()


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def send_delete_window(display_name, window):
    """Sends WM_PROTOCOLS/WM_DELETE_WINDOW to `window`, as a window manager does when its close button is
    clicked; there is no window manager on this display to do it."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError("cannot open display " + display_name)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)
