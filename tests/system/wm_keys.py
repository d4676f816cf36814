"""Alt+F4 pressed as a user presses it, for the window manager to close the active window.

On a loaded machine the X server now and then hands xdotool's Alt+F4 to the focused window
itself instead of to the window manager's key binding (seen with openbox and with plain xev
windows alike), so the window manager never asks the window to close. A watch on the window
tells the two apart: when the binding takes the key the window loses the focus to the grab;
when it does not, the window receives the F4 press. Only in that second case the key is
pressed again, so a program that ignores the close it was asked for still fails.
"""
import ctypes
import ctypes.util
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from waits import until  # noqa: E402

PRESSES = 3

_KEY_PRESS = 2
_FOCUS_OUT = 10
_NOTIFY_GRAB = 1
_KEY_PRESS_MASK = 1 << 0
_FOCUS_CHANGE_MASK = 1 << 21


class _FocusEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("mode", ctypes.c_int), ("detail", ctypes.c_int)]


class _KeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("x_root", ctypes.c_int),
                ("y_root", ctypes.c_int), ("state", ctypes.c_uint), ("keycode", ctypes.c_uint),
                ("same_screen", ctypes.c_int)]


class _MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    """Xlib's event, with the members the window tests and benches read."""
    _fields_ = [("type", ctypes.c_int), ("xfocus", _FocusEvent), ("xkey", _KeyEvent),
                ("xmap", _MapEvent), ("pad", ctypes.c_long * 24)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window gone meanwhile must not end the test through Xlib's default handler.
_ignore_errors = _ERROR_HANDLER(lambda display, error: 0)


def xlib():
    """libX11 with the signatures of the calls the window tests and benches make."""
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    return x


class _WindowWatch:
    """The F4 presses a window of another client receives and the focus it loses to a grab."""

    def __init__(self, display_name, window):
        self._x = xlib()
        self._x.XSetErrorHandler(_ignore_errors)
        self._display = self._x.XOpenDisplay(display_name.encode() if display_name else None)
        if not self._display:
            raise RuntimeError("cannot open the X display %r" % display_name)
        self._f4 = self._x.XKeysymToKeycode(self._display, self._x.XStringToKeysym(b"F4"))
        self._x.XSelectInput(self._display, int(window), _KEY_PRESS_MASK | _FOCUS_CHANGE_MASK)
        self._x.XSync(self._display, 0)
        self.grabbed = False
        self.key_reached = False

    def poll(self):
        event = XEvent()
        while self._x.XPending(self._display):
            self._x.XNextEvent(self._display, ctypes.byref(event))
            if event.type == _FOCUS_OUT and event.xfocus.mode == _NOTIFY_GRAB:
                self.grabbed = True
            elif event.type == _KEY_PRESS and event.xkey.keycode == self._f4:
                self.key_reached = True
        return self.grabbed or self.key_reached

    def forget(self):
        self.poll()
        self.grabbed = self.key_reached = False

    def close(self):
        self._x.XCloseDisplay(self._display)


def press_alt_f4(process, window, env, timeout=60):
    """Presses Alt+F4 while `window` is the active one, again when the key reached the window
    and not the window manager (at most `PRESSES` times); the number of presses made."""
    watch = _WindowWatch(env.get("DISPLAY"), window)
    try:
        for press in range(1, PRESSES + 1):
            watch.forget()
            subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], env=env,
                           capture_output=True, timeout=10)
            until(lambda: process.poll() is not None or watch.poll(), timeout)
            if watch.grabbed or not watch.key_reached:
                return press
            print("Alt+F4 reached the window, not the window manager: pressed again")
        return PRESSES
    finally:
        watch.close()
