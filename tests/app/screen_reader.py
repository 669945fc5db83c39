# SPDX-License-Identifier: MIT
"""What the tests that drive the program like a screen reader share, on X
(network_open_test.py) and on Wayland (wayland/drive_dialog.py) alike: their
checks, printed one a line, their waits for a condition, and the program's
window in the accessibility tree. A call on an object that went away (the
program ended, a window closed) raises GLib.Error; the walks take that as
an object without children, so that a test fails on its own check."""
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLE = "tolvo_serial_sample"

# What failed, in order; a test's end says them and exits 1 if any.
failures = []


def check(what, ok, detail=""):
    print(("ok:   " if ok else "FAIL: ") + what + ("" if ok else f" ({detail})" if detail else ""), flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(condition, limit):
    """CONDITION's value once it is true, asked every 50 ms; None after LIMIT seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(0.05)


def children(obj):
    try:
        return [obj.get_child_at_index(i) for i in range(obj.get_child_count())]
    except gi.repository.GLib.Error:
        return []


def walk(obj):
    yield obj
    for child in children(obj):
        if child is not None:
            yield from walk(child)


def find_app(pid):
    for app in children(Atspi.get_desktop(0)):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            pass
    return None


def find_frame(pid):
    app = find_app(pid)
    if app is None:
        return None
    for frame in children(app):
        if frame is not None and frame.get_name() == TITLE:
            return frame
    return None


def text_of(obj):
    obj.clear_cache()
    # through the Text interface: newer libatspi's Accessible has a get_text
    # of its own, which returns that interface
    return Atspi.Text.get_text(obj, 0, Atspi.Text.get_character_count(obj))
