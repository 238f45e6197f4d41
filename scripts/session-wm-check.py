#!/usr/bin/env python3
"""Marks the session's X display as managed, as a desktop session's window manager does:
a window that the root window's _NET_SUPPORTING_WM_CHECK names and that names itself.

Without it GTK asks the X server for a window manager again at every frame it draws,
and each of those round trips waits for whatever the server is still drawing; on a
software-rendered display that held the application's main thread for 10 to 30 ms per
frame. The window advertises no hints (no _NET_SUPPORTED), so GTK otherwise behaves as
without a window manager; a real one started later (the tests that need one start
openbox) takes the root property over.

Returns once the mark is set; a child keeps the window until the display goes away."""
import ctypes
import os
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = ([ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 +
                                    [ctypes.c_ulong] * 2)
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]

XA_WINDOW = 33
PROP_MODE_REPLACE = 0

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("session-wm-check: cannot open the display")
root = x11.XDefaultRootWindow(display)
window = x11.XCreateSimpleWindow(display, root, -100, -100, 1, 1, 0, 0, 0)
check = x11.XInternAtom(display, b"_NET_SUPPORTING_WM_CHECK", 0)
value = ctypes.c_ulong(window)  # format 32 properties travel as longs
x11.XChangeProperty(display, window, check, XA_WINDOW, 32, PROP_MODE_REPLACE, ctypes.byref(value), 1)
x11.XChangeProperty(display, root, check, XA_WINDOW, 32, PROP_MODE_REPLACE, ctypes.byref(value), 1)
x11.XSync(display, 0)

# The window lives as long as its connection: a detached child keeps it open and ends
# when the display does (Xlib exits on the lost connection). It holds no descriptor of
# the session's other than that connection, so nobody waits for its output.
if os.fork() != 0:
    os._exit(0)
os.setsid()
keep = x11.XConnectionNumber(display)
null = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
os.closerange(3, keep)
os.closerange(keep + 1, os.sysconf("SC_OPEN_MAX"))
event = ctypes.create_string_buffer(192)  # XEvent is 24 longs
while True:
    x11.XNextEvent(display, event)
