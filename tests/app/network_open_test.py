# SPDX-License-Identifier: MIT
"""The real program on a network port whose open hangs, driven through the
accessibility tree as a screen reader would, on the X display in $DISPLAY
with a session bus of its own (network_open_test.sh makes both).

The servers are on 127.0.0.1. One listens with room for a single connection
in its accept queue and fills it itself, so the kernel drops the SYNs of the
program's connect until the server makes room; the other lets the kernel
accept and never answers the RFC 2217 negotiation. For each case: while the
open hangs, the window answers an accessibility query and its buttons are
not sensitive; the status tells the end as before. Closing the window in
the middle ends the program at once (not at the connect time-out).

A third, an RFC 2217 server, leaves "Lesen"'s purge unanswered: the read
waits for the reply-timeout (10 s), and meanwhile too the window answers,
its buttons wait, the status is neutral and no earlier reply is shown.
What comes while the purge is owed is stale to the layer, the reply too, so
"Keine Daten!" is shown after, never the server's stale bytes nor the earlier
reply. Closing the window during that read ends the program at once too.

Usage: network_open_test.py PROGRAM WM_CLOSE [--screenshot PNG]
Prints one line per check; exits 0 when all pass, 1 otherwise.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The shared module beside this file; no bytecode left in the source tree.
sys.dont_write_bytecode = True
import screen_reader  # noqa: E402
from screen_reader import check, children, failures, find_frame, text_of, walk  # noqa: E402

# Generous for a loaded 2-core machine; every wait ends as soon as its
# condition holds. Far below the 60 s connect time-out the cases set, so a
# window that waits for the whole connect cannot pass.
LIMIT = 20.0
COM = 120
OK = "*** ok ***"
CANNOT_OPEN = "Kann Port nicht öffnen"
NEUTRAL = "_"
BUTTONS = ("Verbinden", "Senden", "Lesen")

def wait_for(condition, limit=LIMIT):
    return screen_reader.wait_for(condition, limit)


def answered_within(call, limit):
    """Runs an accessibility call on a thread of its own; (True, result) when
    it was answered within limit seconds, else (False, None). The program
    answers only from its GUI thread: one busy in a connect does not."""
    result = {}

    def run():
        try:
            result["value"] = call()
        except gi.repository.GLib.Error as e:
            result["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    return ("value" in result, result.get("value"))


def sensitive(obj):
    obj.clear_cache()
    return obj.get_state_set().contains(Atspi.StateType.SENSITIVE)


class Controls:
    def __init__(self, frame):
        objs = list(walk(frame))
        self.buttons = [o for o in objs if o.get_role() == Atspi.Role.PUSH_BUTTON and o.get_name() in BUTTONS]
        self.connect = next(o for o in self.buttons if o.get_name() == "Verbinden")
        client = self.connect.get_parent()
        kids = children(client)
        # The status line is the label just before "Verbinden", the COM
        # number the first spin button (the layout's creation order).
        self.status = kids[kids.index(self.connect) - 1]
        self.com = next(o for o in kids if o.get_role() == Atspi.Role.SPIN_BUTTON)
        self.read = next(o for o in self.buttons if o.get_name() == "Lesen")
        self.reply = next(o for o in objs if o.get_name() == "Eingänge")


class Listening:
    """A socket listening on 127.0.0.1 with room for BACKLOG in its queue."""

    def __init__(self, backlog):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]


class FullQueueServer(Listening):
    """Drops the SYNs of every connect until let_in()."""

    def __init__(self):
        super().__init__(0)
        self.filler = socket.create_connection(("127.0.0.1", self.port))
        self.accepted = []

    def let_in(self):
        self.listener.accept()[0].close()  # the filler
        self.listener.settimeout(LIMIT * 3)
        self.accepted.append(self.listener.accept()[0])

    def close(self):
        for s in [self.listener, self.filler] + self.accepted:
            s.close()


class SilentServer(Listening):
    """Accepts (the kernel does) and never says a word."""

    def __init__(self):
        super().__init__(8)

    def close(self):
        self.listener.close()


class NoPurgeAnswerServer(Listening):
    """An RFC 2217 server that agrees to everything asked, and answers each
    'I' CR with R1 CR, R2 CR, ... It holds its side of the negotiation
    until answer_negotiation(); of the purges of the receive buffer ("Lesen"
    asks for one) it answers the first only, and before each it sends bytes
    of its own, which are no reply to the request that follows."""
    IAC, SE, SB, WILL, WONT, DO, DONT, COM_PORT = 255, 240, 250, 251, 252, 253, 254, 44
    PURGE_DATA, PURGE_RECEIVE = 12, 1

    def __init__(self):
        super().__init__(8)
        self.negotiate = threading.Event()
        self.purges = 0      # purges of the receive buffer asked for
        self.requests = 0    # 'I' CR received
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def answer_negotiation(self):
        self.negotiate.set()

    def serve(self):
        try:
            while True:
                c = self.listener.accept()[0]
                self.conns.append(c)
                threading.Thread(target=self.play, args=(c,), daemon=True).start()
        except OSError:
            pass

    def play(self, c):
        IAC, SB, SE = self.IAC, self.SB, self.SE
        buf, data = b"", b""
        try:
            while True:
                got = c.recv(4096)
                if not got:
                    return
                buf += got
                while buf:
                    if buf[0] != IAC:
                        data += buf[:1]
                        buf = buf[1:]
                        if data.endswith(b"I\r"):
                            self.requests += 1
                            c.sendall(b"R%d\r" % self.requests)
                            data = b""
                        continue
                    if len(buf) < 2:
                        break
                    if buf[1] in (self.WILL, self.WONT, self.DO, self.DONT):
                        if len(buf) < 3:
                            break
                        self.negotiate.wait()
                        answer = {self.WILL: self.DO, self.DO: self.WILL, self.WONT: self.DONT, self.DONT: self.WONT}
                        c.sendall(bytes([IAC, answer[buf[1]], buf[2]]))
                        buf = buf[3:]
                        continue
                    if buf[1] == SB:
                        end = buf.find(bytes([IAC, SE]))
                        if end < 0:
                            break
                        body, buf = buf[2:end], buf[end + 2:]
                        if len(body) >= 2 and body[0] == self.COM_PORT:
                            command, value = body[1], body[2:]
                            if command == self.PURGE_DATA and value == bytes([self.PURGE_RECEIVE]):
                                self.purges += 1
                                c.sendall(b"STALE%d\r" % self.purges)
                                if self.purges > 1:
                                    continue
                            c.sendall(bytes([IAC, SB, self.COM_PORT, command + 100]) + value + bytes([IAC, SE]))
                        continue
                    buf = buf[2:]
        except OSError:
            pass

    def close(self):
        for s in [self.listener] + self.conns:
            s.close()


def action_threads(pid):
    """The program's threads named as its actions' thread is."""
    n = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                n += f.read().strip() == "serial action"
        except OSError:
            pass
    return n


def connections_to(port, states):
    """Whether a TCP connection to 127.0.0.1:port is in one of the kernel's
    states (02 SYN_SENT, 01 ESTABLISHED): the program's connect under way."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2] == want and fields[3] in states:
                return True
    return False


def take_settled_screenshot(path):
    """The screen once the window has drawn what changed: two shots in a row
    the same."""
    def settled():
        subprocess.run(["import", "-window", "root", path + ".new.png"], check=False)
        with open(path + ".new.png", "rb") as f:
            new = f.read()
        same = os.path.exists(path) and open(path, "rb").read() == new
        os.replace(path + ".new.png", path)
        return same
    return wait_for(settled)


def lock_files():
    try:
        return {n for n in os.listdir("/run/lock") if n.startswith("LCK..")}
    except OSError:
        return set()


# name, server, scheme, connect-timeout, what the server does while the
# program waits, the status at the end (None: the window is closed instead)
CASES = [
    ("connect hangs, then the server lets it in", FullQueueServer, "tcp", 60000, "let in", OK),
    ("negotiation never answered until the time-out", SilentServer, "rfc2217", 4000, None, CANNOT_OPEN),
    ("window closed while the connect hangs", FullQueueServer, "rfc2217", 60000, "close", None),
    ("window closed while the negotiation hangs", SilentServer, "rfc2217", 60000, "close", None),
]


def run_case(args, work, name, make_server, scheme, timeout_ms, then, end_status, shot):
    print(f"--- {name}", flush=True)
    server = make_server()
    config = os.path.join(work, "config", "tolvo-serial-sample")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "network-ports"), "w") as f:
        f.write(f"{COM} {scheme}://127.0.0.1:{server.port} connect-timeout={timeout_ms}\n")
    env = dict(os.environ, TOLVO_NETWORK_PORTS_ROOT=os.path.join(work, "none"),
               XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
    env.pop("NO_AT_BRIDGE", None)
    locks = lock_files()
    program = subprocess.Popen([args.program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        frame = wait_for(lambda: find_frame(program.pid))
        if not check("the window appears in the accessibility tree", frame is not None):
            return
        c = wait_for(lambda: Controls(frame) if len(Controls(frame).buttons) == 4 else None)
        if not check("its buttons are there", c is not None):
            return
        check("the buttons are sensitive before the open", all(sensitive(b) for b in c.buttons))
        before = text_of(c.status)
        c.com.set_current_value(COM)
        wait_for(lambda: c.com.get_current_value() == COM)
        threads = len(os.listdir(f"/proc/{program.pid}/task"))
        c.connect.do_action(0)
        states = ("02",) if make_server is FullQueueServer else ("01",)
        check("the connect reaches the server", wait_for(lambda: connections_to(server.port, states)))
        # The query is made once the open is surely under way.
        got, text = answered_within(lambda: text_of(c.status), 5.0)
        check("during the open the window answers a query within 5 s", got)
        check("the status is neutral while the open runs", got and text == NEUTRAL,
              f"status {text!r}, before {before!r}")
        got, insensitive = answered_within(lambda: [not sensitive(b) for b in c.buttons], 5.0)
        check("the buttons are not sensitive while the open runs", got and all(insensitive), f"{insensitive}")
        check("the open runs on a thread of its own",
              len(os.listdir(f"/proc/{program.pid}/task")) > threads)
        if shot:
            check("screenshot taken during the open", take_settled_screenshot(shot))
        if then == "close":
            wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid), "--name", "^tolvo_serial_sample$"],
                                 capture_output=True, text=True).stdout.split()
            if not check("the window's X id is found", bool(wid)):
                return
            subprocess.run([args.wm_close, wid[0]], check=False)
            try:
                code = program.wait(LIMIT)
            except subprocess.TimeoutExpired:
                check(f"the program ends within {LIMIT:.0f} s of the close, not at the time-out", False)
                return
            check("the program ends at once after the close, exit code 0", code == 0, f"exit code {code}")
            check("no lock file is left", lock_files() <= locks, f"{sorted(lock_files() - locks)}")
            out = program.stdout.read().decode(errors="replace").strip()
            check("nothing printed", not out, out[:300])
            return
        if then == "let in":
            server.let_in()
        want = end_status
        check(f"the status ends as {want!r}", wait_for(lambda: text_of(c.status) == want, LIMIT * 3),
              f"status {text_of(c.status)!r}")
        check("the buttons are sensitive again", wait_for(lambda: all(sensitive(b) for b in c.buttons)))
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        server.close()


def press(button):
    """Presses BUTTON from a thread of its own: a program that handles the
    press in its window's thread answers only once the handler returned."""
    threading.Thread(target=lambda: button.do_action(0), daemon=True).start()


def close_window(args, program):
    """The program's exit code after the window manager's close, or None
    when it did not end within 5 s: far less than the 10 s wait it was in."""
    wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid),
                          "--name", "^tolvo_serial_sample$"], capture_output=True, text=True).stdout.split()
    if not check("the window's X id is found", bool(wid)):
        return None
    subprocess.run([args.wm_close, wid[0]], check=False)
    try:
        return program.wait(5.0)
    except subprocess.TimeoutExpired:
        return None


def run_read_case(args, work, close_during, shot):
    print("--- Lesen while the purge is unanswered" + (", the window closed meanwhile" if close_during else ""),
          flush=True)
    server = NoPurgeAnswerServer()
    # Nothing listens there: its open is refused at once.
    refused = Listening(1)
    refused.listener.close()
    config = os.path.join(work, "config", "tolvo-serial-sample")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "network-ports"), "w") as f:
        f.write(f"{COM} rfc2217://127.0.0.1:{server.port} reply-timeout=10000\n"
                f"{COM + 1} tcp://127.0.0.1:{refused.port}\n")
    env = dict(os.environ, TOLVO_NETWORK_PORTS_ROOT=os.path.join(work, "none"),
               XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
    env.pop("NO_AT_BRIDGE", None)
    program = subprocess.Popen([args.program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        frame = wait_for(lambda: find_frame(program.pid))
        if not check("the window appears in the accessibility tree", frame is not None):
            return
        c = wait_for(lambda: Controls(frame) if len(Controls(frame).buttons) == 4 else None)
        if not check("its buttons are there", c is not None):
            return
        # An open that failed: its status must not stand for the next open.
        c.com.set_current_value(COM + 1)
        wait_for(lambda: c.com.get_current_value() == COM + 1)
        c.connect.do_action(0)
        check("an open refused by the server ends as 'Kann Port nicht öffnen'",
              wait_for(lambda: text_of(c.status) == CANNOT_OPEN), f"status {text_of(c.status)!r}")
        wait_for(lambda: all(sensitive(b) for b in c.buttons))
        c.com.set_current_value(COM)
        wait_for(lambda: c.com.get_current_value() == COM)
        c.connect.do_action(0)
        check("the next open reaches the server", wait_for(lambda: connections_to(server.port, ("01",))))
        got, text = answered_within(lambda: text_of(c.status), 5.0)
        check("while it runs the status is neutral, not the last open's end", got and text == NEUTRAL,
              f"status {text!r}")
        server.answer_negotiation()
        check("the open ends as '*** ok ***'", wait_for(lambda: text_of(c.status) == OK),
              f"status {text_of(c.status)!r}")
        check("the buttons are sensitive after the open", wait_for(lambda: all(sensitive(b) for b in c.buttons)))
        # The first purge is answered: the reply comes at once.
        press(c.read)
        check("a Lesen whose purge is answered shows its reply",
              wait_for(lambda: text_of(c.reply) == "R1\r"), f"shown {text_of(c.reply)!r}")
        check("the buttons are sensitive after it", wait_for(lambda: all(sensitive(b) for b in c.buttons)))
        # The second is not: the read waits for the reply-timeout.
        press(c.read)
        check("the next Lesen's purge reaches the server", wait_for(lambda: server.purges == 2))
        got, text = answered_within(lambda: text_of(c.status), 5.0)
        check("while Lesen waits for the purge's answer the window answers a query within 5 s", got)
        check("the status is neutral while Lesen runs", got and text == NEUTRAL, f"status {text!r}")
        got, insensitive = answered_within(lambda: [not sensitive(b) for b in c.buttons], 5.0)
        check("the buttons are not sensitive while Lesen runs", got and all(insensitive), f"{insensitive}")
        got, shown = answered_within(lambda: text_of(c.reply), 5.0)
        check("no earlier reply is shown while Lesen runs", got and shown == "", f"shown {shown!r}")
        check("Lesen runs on a thread of its own", action_threads(program.pid) == 1)
        if shot:
            check("screenshot taken during Lesen", take_settled_screenshot(shot + "-during.png"))
        if close_during:
            code = close_window(args, program)
            check("the program ends at once after the close, exit code 0", code == 0, f"exit code {code}")
            return
        # The server sent its stale bytes and then the reply while the
        # purge's answer was owed: both are dropped, and the click says so.
        check("after it, no stale reply: 'Keine Daten!'",
              wait_for(lambda: text_of(c.reply) == "Keine Daten!", LIMIT * 3), f"shown {text_of(c.reply)!r}")
        check("the status is '*** ok ***' again", text_of(c.status) == OK, f"status {text_of(c.status)!r}")
        check("the buttons are sensitive again", wait_for(lambda: all(sensitive(b) for b in c.buttons)))
        check("no action thread is left", wait_for(lambda: action_threads(program.pid) == 0))
        if shot:
            check("screenshot taken after Lesen", take_settled_screenshot(shot + "-after.png"))
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("wm_close")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tolvo-netopen-")
    try:
        for i, case in enumerate(CASES):
            run_case(args, work, *case, shot=args.screenshot if i == 0 else None)
        read_shot = args.screenshot[:-len(".png")] + "-read" if args.screenshot else None
        run_read_case(args, work, False, read_shot)
        run_read_case(args, work, True, None)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("all checks passed" if not failures else f"{len(failures)} check(s) failed: " + "; ".join(failures),
          flush=True)
    sys.exit(0 if not failures else 1)


if __name__ == "__main__":
    main()
