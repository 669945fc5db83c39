# SPDX-License-Identifier: MIT
"""Drives the real dialog through the accessibility tree, as a screen reader
would, inside a Wayland session made by wayland_session.sh: the layout as the
compositor got it, the title bar, the serial steps on a pty and the close.

Usage: drive_dialog.py PROGRAM [--far PTY --com N] [--missing-com N]
                       [--decorations csd|ssd] [--seatless] [--screenshot PNG]
Prints one line per check; exits 0 when all pass, 1 otherwise.

How AT-SPI sees a GTK3 window on Wayland: a client there knows no global
position, so GTK answers both screen and window coordinates relative to the
toplevel's own surface, whose origin is the corner of the client-side
shadow (with client-side decorations the visible window starts 20-odd
pixels in). Only differences between extents of the same window mean
anything, so every place below is taken relative to the client area.

The client area is wx's client window (its GtkFixed-like pizza) inside the
GtkWindow, below the header bar: it is the parent of the dialog's controls,
found as the parent of the "Verbinden" button. The header bar is the other
child of the frame, the one holding the close button; with server-side
decorations it does not exist and the frame holds the client area alone.
"""
import argparse
import errno
import fcntl
import os
import re
import select
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The shared module one folder up; no bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import screen_reader  # noqa: E402
from screen_reader import check, children, failures, find_frame, text_of, walk  # noqa: E402

# Generous for a loaded 2-core machine; every wait ends as soon as its
# condition holds.
LIMIT = 30.0

# The layout as dialog_test.cpp's ControlTable has it, in creation order
# (which the accessibility tree keeps): role, name, x, y, width, height at
# 96 DPI; a size of -1 is the toolkit's own. Roles are compared as AT-SPI's
# numbers, which hold across releases; their names do not (at-spi2-core 2.56
# calls a push button "button").
R = Atspi.Role
CONTROLS = [
    (R.CHECK_BOX, "Eingang", 116, 193, 64, 17),
    (R.TEXT, None, 17, 262, 171, 21),
    (R.PUSH_BUTTON, "Lesen", 193, 261, 75, 25),
    (R.SEPARATOR, None, 17, 242, 276, -1),  # the lower line
    (R.PUSH_BUTTON, "Senden", 192, 189, 75, 25),
    (R.CHECK_BOX, "0", 72, 217, 33, 17),
    (R.CHECK_BOX, "1", 72, 200, 37, 17),
    (R.CHECK_BOX, "2", 72, 184, 39, 17),
    (R.SEPARATOR, None, 22, 151, 269, -1),
    (R.LABEL, "Ausgangs-Bit", 30, 123, -1, -1),
    (R.CHECK_BOX, "3", 72, 168, 39, 17),
    (R.CHECK_BOX, "4", 24, 217, 30, 17),
    (R.CHECK_BOX, "5", 24, 200, 30, 17),
    (R.CHECK_BOX, "6", 24, 184, 30, 17),
    (R.CHECK_BOX, "7", 24, 168, 30, 17),
    (R.LABEL, None, 9, 74, 291, 17),  # the status line
    (R.PUSH_BUTTON, "Verbinden", 184, 33, 75, 25),
    (R.LABEL, "COM", 55, 35, -1, -1),
    (R.SPIN_BUTTON, None, 103, 32, 64, 22),  # COM
    (R.SPIN_BUTTON, None, 112, 121, 47, 22),  # Ausgangs-Bit
    (R.PUSH_BUTTON, "Senden", 195, 119, 74, 25),
]
EINGANG, READ, LESEN, BYTE_SEND = 0, 1, 2, 4
BITS = {0: 5, 1: 6, 2: 7, 3: 10, 4: 11, 5: 12, 6: 13, 7: 14}  # bit -> row
STATUS, CONNECT, COM_SPIN, BIT_SPIN, BIT_SEND = 15, 16, 18, 19, 20
# The names a screen reader should say for the controls that have no label
# of their own.
SPOKEN = {COM_SPIN: "COM", BIT_SPIN: "Ausgangs-Bit", READ: "Eingänge"}
UNNAMED = {3: "the lower line", 8: "the upper line", STATUS: "the status line"}

# The dialog asks for 320 x 334 at 96 DPI, frame included. Under openbox on
# X11 the client area is that less the frame wx allows for, 2 x 25 at every
# text scale (318 x 309 at 1, 478 x 476 at 1.5); with client-side decorations
# the client area should be the same. A compositor that draws the frame
# itself (server-side) gives the client the whole size.
X11_FRAME = (2, 25)
SIZE_TOLERANCE = 4

def fatal(what):
    check(what, False)
    finish()


def wait_for(what, condition, limit=LIMIT):
    """WHAT names the condition where the call is read; the wait is the shared one."""
    return screen_reader.wait_for(condition, limit)


def role_word(role):
    """The role in words, for the messages only."""
    return role.value_nick.replace("-", " ")


def text_scale():
    return float(os.environ.get("GDK_DPI_SCALE", "1") or 1)


def scaled(pixels):
    return pixels if pixels <= 0 else int(pixels * text_scale() + 0.5)


def extents(obj):
    e = obj.get_extents(Atspi.CoordType.WINDOW)
    return (e.x, e.y, e.width, e.height)


def states(obj):
    obj.clear_cache()
    return obj.get_state_set()


def client_of(frame):
    for obj in walk(frame):
        if obj.get_role() == Atspi.Role.PUSH_BUTTON and obj.get_name() == "Verbinden":
            return obj.get_parent()
    return None


class FarEnd:
    """The module's side of the pty: collects every byte the dialog sends,
    and answers the input request when told to."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.got = bytearray()
        self.answer = None
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 256)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EIO):
                    time.sleep(0.05)
                    continue
                raise
            with self.lock:
                self.got += data
                # Answer at once: the dialog reads 100 ms after its request.
                if self.answer is not None and self.got.endswith(b"I\r"):
                    os.write(self.fd, self.answer)

    def take(self, count, limit=10.0):
        def enough():
            with self.lock:
                return len(self.got) >= count
        wait_for("bytes", enough, limit)
        with self.lock:
            data, self.got = bytes(self.got[:count]), self.got[count:]
        return data

    def clear(self):
        with self.lock:
            self.got.clear()


def port_held(node):
    """True while someone holds node: the dialog takes flock and a lock file."""
    fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def screenshot(env):
    """The whole output through weston's own screenshooter (needs --debug)."""
    shots = os.path.join(args.workdir, "shots")
    os.makedirs(shots, exist_ok=True)
    subprocess.run(["weston-screenshooter"], cwd=shots, env=env, check=False)
    made = sorted(os.listdir(shots))
    if check("weston-screenshooter took a screenshot", bool(made)):
        os.replace(os.path.join(shots, made[-1]), args.screenshot)


def kwin_close(workdir):
    """Closes the dialog through KWin's scripting, as its title bar's close
    button does, after checking that KWin sees it as neither resizable nor
    maximizable (its title bar then offers neither)."""
    from gi.repository import Gio, GLib
    script = os.path.join(workdir, "close.js")
    with open(script, "w") as f:
        # KWin 6 lists the windows with windowList(), KWin 5 with clientList()
        f.write("const windows = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
                "for (const w of windows) if (w.caption === 'tolvo_serial_sample') {\n"
                "  print('tolvo-window resizeable=' + w.resizeable + ' maximizable=' + w.maximizable);\n"
                "  w.closeWindow();\n}\n")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                  GLib.Variant("(ss)", (script, "tolvo-close")), None, Gio.DBusCallFlags.NONE, -1, None)
    bus.call_sync("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start",
                  None, None, Gio.DBusCallFlags.NONE, -1, None)
    log = os.environ.get("TOLVO_COMPOSITOR_LOG", "")

    def seen():
        with open(log, errors="replace") as f:
            return next((l for l in f if "tolvo-window" in l), None)
    line = wait_for("kwin's answer", seen) or ""
    check("KWin sees the window neither resizable nor maximizable",
          "resizeable=false maximizable=false" in line, line.strip() or "no answer in KWin's log")


# What the desktop entry is called (its AppStream id), as the build has it.
APP_ID = re.search(r"^set\(TOLVO_APP_ID (\S+)\)$",
                   open(os.path.join(os.path.dirname(__file__), "../../../CMakeLists.txt")).read(), re.M).group(1)
# A line of WAYLAND_DEBUG's protocol log: "[1234.567] ...".
PROTOCOL_LINE = re.compile(r"^\[\s*\d+\.\d+\]")


def sent_app_id(err_path):
    """The app_id the program gave its toplevel, from its protocol log."""
    with open(err_path, errors="replace") as f:
        # an object is "interface@id" up to libwayland 1.22, "interface#id" from 1.23
        found = re.search(r'^\[[^]]*\].*-> \w*xdg_toplevel\w*[@#]\d+\.set_app_id\("([^"]*)"\)', f.read(), re.M)
    return found.group(1) if found else None


program = None
err_path = None
args = None


def finish():
    if program is not None and program.poll() is None:
        program.kill()
        program.wait()
    print(("all checks passed" if not failures else f"{len(failures)} check(s) failed: " + "; ".join(failures)),
          flush=True)
    sys.exit(0 if not failures else 1)


def main():
    global program, err_path, args
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--far")
    parser.add_argument("--port", default="/dev/ttyUSB31")
    parser.add_argument("--com", type=int, default=64)
    parser.add_argument("--missing-com", type=int)
    parser.add_argument("--decorations", choices=["csd", "ssd"], default="csd")
    parser.add_argument("--seatless", action="store_true")
    parser.add_argument("--screenshot")
    parser.add_argument("--workdir", default=os.environ.get("TMPDIR", "/tmp"))
    args = parser.parse_args()

    # GTK must take Wayland on its own: WAYLAND_DISPLAY set, no X display to
    # fall back to, no backend forced.
    env = dict(os.environ)
    for name in ("DISPLAY", "XAUTHORITY", "GDK_BACKEND", "NO_AT_BRIDGE"):
        env.pop(name, None)
    if not check("a Wayland display and no X display", "WAYLAND_DISPLAY" in env):
        finish()
    err_path = os.path.join(args.workdir, "dialog.err")
    # The client's side of the protocol goes to its stderr, where the app_id
    # it gives its window can be read under every compositor.
    env["WAYLAND_DEBUG"] = "client"
    with open(err_path, "wb") as err:
        program = subprocess.Popen([args.program], env=env, stdout=err, stderr=err)

    frame = wait_for("window", lambda: find_frame(program.pid))
    if not frame:
        fatal("the window appears in the accessibility tree")
    check("the window appears in the accessibility tree", True)
    # GNOME and KWin match the window to its desktop entry by the app_id.
    app_id = wait_for("app_id", lambda: sent_app_id(err_path))
    check(f"the window's app_id is the desktop entry's name {APP_ID}", app_id == APP_ID, f"app_id {app_id}")

    # The layout is settled once the compositor's configure is answered: the
    # client area keeps its size from one look to the next.
    def settled():
        client = client_of(frame)
        if client is None or client.get_child_count() != len(CONTROLS):
            return None
        first = extents(client)
        time.sleep(0.2)
        return client if first[2] > 0 and extents(client) == first else None

    client = wait_for("client", settled)
    if not client:
        fatal(f"the client area with its {len(CONTROLS)} controls")
    controls = children(client)
    check(f"all {len(CONTROLS)} controls present", len(controls) == len(CONTROLS), f"{len(controls)}")

    cx, cy, cw, ch = extents(client)
    s = text_scale()
    if args.decorations == "csd":
        want = (scaled(320) - X11_FRAME[0], scaled(334) - X11_FRAME[1])
    else:
        want = (scaled(320), scaled(334))
    tol = SIZE_TOLERANCE * s
    check(f"client area {cw} x {ch} is about {want[0]} x {want[1]}",
          abs(cw - want[0]) <= tol and abs(ch - want[1]) <= tol, f"client {cw}x{ch}")

    for i, ((role, name, x, y, w, h), obj) in enumerate(zip(CONTROLS, controls)):
        word = role_word(role)
        label = name or SPOKEN.get(i) or UNNAMED.get(i, word)
        ok = obj.get_role() == role and (name is None or obj.get_name() == name)
        check(f"control {i} is the {word} {label}", ok, f"{obj.get_role_name()} '{obj.get_name()}'")
        ox, oy, ow, oh = extents(obj)
        rx, ry = ox - cx, oy - cy
        inside = rx >= 0 and ry >= 0 and rx + ow <= cw and ry + oh <= ch
        check(f"{label} wholly inside the client area", inside, f"at {rx},{ry} {ow}x{oh} in {cw}x{ch}")
        place = abs(rx - scaled(x)) <= 1 and abs(ry - scaled(y)) <= 1
        size = (w < 0 or abs(ow - scaled(w)) <= 1) and (h < 0 or abs(oh - scaled(h)) <= 1)
        check(f"{label} at its place and size", place and size,
              f"{rx},{ry} {ow}x{oh}, layout {scaled(x)},{scaled(y)} {scaled(w)}x{scaled(h)}")
    for i, spoken in SPOKEN.items():
        got = controls[i].get_name()
        check(f"the {role_word(CONTROLS[i][0])} is called '{spoken}'", got == spoken, f"its name is '{got}'")

    check("not resizable", not states(frame).contains(Atspi.StateType.RESIZABLE))
    # The title bar: with client-side decorations GTK's header bar, in the
    # tree beside the client area; only a close button on it.
    close = None
    others = [c for c in children(frame) if c is not None and client not in list(walk(c))]
    if args.decorations == "csd":
        buttons = [o for bar in others for o in walk(bar) if o.get_role() in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON)
                   and states(o).contains(Atspi.StateType.SHOWING)]
        names = [b.get_name() for b in buttons]
        check("only the close button in the title bar", names == ["Close"], f"buttons {names}")
        close = buttons[0] if names == ["Close"] else None
    else:
        check("no title bar of the client's own", not others, f"{len(others)} more children of the frame")

    far = FarEnd(args.far) if args.far else None
    if far is None:
        print("note: no pty at the COM node (needs root): the serial steps are skipped", flush=True)
    status = controls[STATUS]
    read = controls[READ]

    def press(row):
        controls[row].do_action(0)

    def status_becomes(text):
        return wait_for(text, lambda: text_of(status) == text)

    if args.missing_com:
        controls[COM_SPIN].set_current_value(args.missing_com)
        press(CONNECT)
        check(f"COM {args.missing_com} (no device) says Kann Port nicht öffnen",
              status_becomes("Kann Port nicht öffnen"), f"status '{text_of(status)}'")

    if far is not None:
        controls[COM_SPIN].set_current_value(args.com)
        wait_for("COM value", lambda: controls[COM_SPIN].get_current_value() == args.com)
        press(CONNECT)
        check(f"Verbinden to COM {args.com} says *** ok ***", status_becomes("*** ok ***"),
              f"status '{text_of(status)}'")
        check("the port is held while connected", port_held(args.port))
        # The byte group: bits 1, 3 and 6 with Eingang, 0x4A as I, @+4, @+10, CR.
        for row in (EINGANG, BITS[1], BITS[3], BITS[6]):
            press(row)
            wait_for("ticked", lambda: states(controls[row]).contains(Atspi.StateType.CHECKED))
        far.clear()
        press(BYTE_SEND)
        got = far.take(4)
        check("the byte frame reaches the far end", got == b"IDJ\r", f"got {got!r}")
        # Ausgangs-Bit 5: 0x20, always with I.
        controls[BIT_SPIN].set_current_value(5)
        wait_for("bit value", lambda: controls[BIT_SPIN].get_current_value() == 5)
        press(BIT_SEND)
        got = far.take(4)
        check("the bit frame reaches the far end", got == b"IB@\r", f"got {got!r}")

        # A far end that answers: the dialog waits 100 ms for it, which a
        # loaded machine may miss, so a press may show Keine Daten! before
        # one shows the reply; nothing else may show.
        far.answer = b"12\r"
        shown = []
        for _ in range(5):
            far.clear()
            press(LESEN)
            far.take(2)
            text = wait_for("read field", lambda: text_of(read) or None, 10.0)
            shown.append(text)
            if text != "Keine Daten!":
                break
        check("Lesen shows the reply 12 CR", shown[-1] == "12\r" and
              all(t == "Keine Daten!" for t in shown[:-1]), f"shown {shown!r}")
        if args.screenshot:
            screenshot(env)  # connected, the reply in the read field
        far.answer = None
        far.clear()
        press(LESEN)
        got = far.take(2)
        check("Lesen sends the request I CR", got == b"I\r", f"got {got!r}")
        check("a far end that does not answer gives Keine Daten!",
              wait_for("no data", lambda: text_of(read) == "Keine Daten!", 10.0), f"shown '{text_of(read)}'")

    if args.screenshot and far is None:
        screenshot(env)

    # The close through the title bar's own button, as a user clicks it.
    if close is not None:
        close.do_action(0)
    elif args.decorations == "ssd":
        # The compositor's title bar is not in the client's tree; its close
        # button calls closeWindow() on the window, as this script does.
        # Before, what KWin makes of the window, for its title bar.
        kwin_close(args.workdir)
    else:
        fatal("a close button to press")
    code = None
    try:
        code = program.wait(LIMIT)
    except subprocess.TimeoutExpired:
        fatal(f"the program ends within {LIMIT:.0f} s of the close")
    check("exit code 0 after the close", code == 0, f"exit code {code}")
    if far is not None:
        check("the port is released", not port_held(args.port) and
              not os.path.exists("/run/lock/LCK.." + os.path.basename(args.port)))
        far.stop = True

    with open(err_path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    # weston's headless backend offers no wl_seat at all, and GTK's own
    # start-up warns when it looks up the keyboard's modifiers there; a
    # desktop always has a seat.
    if args.seatless:
        lines = [l for l in lines if "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed" not in l]
    lines = [l for l in lines if l.strip() and not PROTOCOL_LINE.match(l)]
    check("nothing on stderr (no GTK warnings)", not lines, " | ".join(lines[:5]))
    finish()


if __name__ == "__main__":
    main()
