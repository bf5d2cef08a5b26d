"""A summon listener whose data folder is removed ends and lets go of the Y key. Left running, such a
listener takes Y on whatever X server answers at its display later: every test X server here is ":0" (each
in its own network namespace, all behind the one /tmp/.X11-unix/X0), so the next application's Hold-Y
was refused with "another program holds the Y key"."""

import ctypes
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import XSession, wait_until  # noqa: E402
from test_listener import Folders, Listener  # noqa: E402


class XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(XErrorEvent))
BAD_ACCESS = 10


def y_grab_error(display):
    """The X error code that a plain grab of Y by another client gets now (0: the grab was had)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                             ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XSetErrorHandler.restype = ctypes.c_void_p
    x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    errors = []
    handler = ERROR_HANDLER(lambda _d, e: errors.append(e.contents.error_code) or 0)
    x11.XSetErrorHandler(handler)
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError("cannot open " + display)
    try:
        code = x11.XKeysymToKeycode(d, x11.XStringToKeysym(b"y"))
        x11.XGrabKey(d, code, 0, x11.XDefaultRootWindow(d), 0, 1, 1)  # GrabModeAsync
        x11.XSync(d, 0)
        return errors[0] if errors else 0
    finally:
        x11.XCloseDisplay(d)


class ListenerOfARemovedFolder(unittest.TestCase):
    def test_ends_and_lets_go_of_y(self):
        x = XSession()
        folders = Folders(x)
        listener = Listener(folders)
        try:
            listener.wait_for("summon listener: listening for Hold-Y")
            self.assertEqual(y_grab_error(x.display), BAD_ACCESS, "the listener holds Y")
            shutil.rmtree(folders.data)
            wait_until(lambda: listener.proc.poll() is not None, timeout=30, what="the listener to end")
            self.assertEqual(listener.proc.returncode, 0)
            self.assertIn("summon-listener.lock is gone; the listener ends", listener.log())
            self.assertEqual(y_grab_error(x.display), 0, "Y is free again")
        finally:
            listener.stop()
            x.close()
            folders.close()


if __name__ == "__main__":
    unittest.main()
