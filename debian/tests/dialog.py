# SPDX-License-Identifier: MIT
"""Drives the dialog PROGRAM through AT-SPI: COM 64 into the spin control,
"Verbinden", then "*** ok ***" and the port PORT held; the bit row's "Senden"
must reach the module player (its log FAR_LOG shows the frame); a close
request (WM_DELETE_WINDOW, as a window manager's close button sends) must
end it with exit code 0, nothing printed and the port let go.
Usage: dialog.py PROGRAM PORT FAR_LOG"""
import ctypes
import errno
import fcntl
import os
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLE = "tolvo_serial_sample"
LIMIT = 60  # seconds for each step; a loaded machine is slow, never this slow


running = []  # the program, ended when a step fails


def fail(message):
    print("FAIL: " + message)
    for process in running:
        process.kill()
    sys.exit(1)


def wait_for(what, probe):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.1)
    fail(f"{what} (waited {LIMIT} s)")


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def find(app, role, name=None):
    app.clear_cache()
    return [n for n in walk(app) if n.get_role() == role and (name is None or n.get_name() == name)]


def our_app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid and find(app, Atspi.Role.DIALOG, TITLE) + \
                find(app, Atspi.Role.FRAME, TITLE):
            return app
    return None


def held(port):
    """Whether another program holds the port: opened it exclusively
    (TIOCEXCL, which only a root of the first user namespace gets past) or
    holds its flock."""
    try:
        fd = os.open(port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.EBUSY:
            return True
        raise
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def close_request(window):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        fail("cannot open the display for the close request")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    sent = x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)
    if not sent:
        fail("the close request could not be sent")


def main():
    program, port, far_log = sys.argv[1:4]
    out = tempfile.TemporaryFile()
    app_process = subprocess.Popen([program], stdout=out, stderr=subprocess.STDOUT)
    running.append(app_process)
    pid = app_process.pid

    def window():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", f"^{TITLE}$"],
                               capture_output=True, text=True).stdout.split()
        return found[0] if len(found) == 1 else None

    wid = int(wait_for(f"one visible window titled {TITLE}", window))
    print(f"window 0x{wid:x} titled {TITLE}")
    app = wait_for("the dialog on the accessibility bus", lambda: our_app(pid))

    spins = find(app, Atspi.Role.SPIN_BUTTON)
    if len(spins) != 2:
        fail(f"expected two spin controls (COM, bit), found {len(spins)}")
    # The COM number's spin control is the upper one.
    com = min(spins, key=lambda n: n.get_extents(Atspi.CoordType.WINDOW).y)
    if not com.set_current_value(64):
        fail("the COM spin control did not take 64")
    wait_for("COM 64 in the spin control", lambda: com.get_current_value() == 64)

    connect = find(app, Atspi.Role.PUSH_BUTTON, "Verbinden")
    if len(connect) != 1:
        fail("no single Verbinden button")
    connect[0].do_action(0)
    wait_for('"*** ok ***" after Verbinden', lambda: find(app, Atspi.Role.LABEL, "*** ok ***"))
    print("Verbinden: *** ok ***")
    if not held(port):
        fail("after Verbinden the port is not held")

    # The bit row's Senden (the upper one) with bit 0: I@A CR on the line.
    send = sorted(find(app, Atspi.Role.PUSH_BUTTON, "Senden"), key=lambda n: n.get_extents(Atspi.CoordType.WINDOW).y)
    if len(send) != 2:
        fail(f"expected two Senden buttons, found {len(send)}")
    send[0].do_action(0)
    wait_for("the player seeing the bit frame I@A",
             lambda: "frame: I@A" in open(far_log, encoding="latin-1").read().splitlines())
    print("bit Senden: the module player got I@A")

    close_request(wid)
    try:
        code = app_process.wait(LIMIT)
    except subprocess.TimeoutExpired:
        fail(f"the program still ran {LIMIT} s after the close request")
    out.seek(0)
    printed = out.read().decode(errors="replace")
    if printed:
        print("--- the program printed:\n" + printed)
    if code != 0:
        fail(f"exit code {code} after the close request")
    if printed:
        fail("the program printed something")
    if held(port):
        fail("the port is still held after the program ended")
    print("close request: exit code 0, the port let go")


main()
