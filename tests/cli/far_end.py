#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The module's end of the line, on a pty of its own linked at LINK: logs every
# byte it gets to LOG and answers each input request (I CR) with --reply, the
# first --replies requests only when that is given. --preload bytes are put on
# the line before the link appears, and are queued once it does. With
# --hang-up it closes its end at the first input request instead, as an
# unplugged adapter goes. Prints "ready" when the link is there; ends on
# SIGTERM.
# Usage: far_end.py LINK LOG [--reply HEX] [--replies N] [--preload HEX] [--group GID] [--hang-up]
import argparse, fcntl, os, select, signal, struct, sys, termios, time, tty

p = argparse.ArgumentParser()
p.add_argument("link")
p.add_argument("log")
p.add_argument("--reply", default=None)
p.add_argument("--replies", type=int, default=-1)
p.add_argument("--preload", default="")
p.add_argument("--group", type=int, default=None)
p.add_argument("--hang-up", action="store_true")
a = p.parse_args()

master, slave = os.openpty()
tty.setraw(slave)
name = os.ttyname(slave)
if a.group is not None:
    os.chown(name, 0, a.group)
os.chmod(name, 0o660 if a.group is not None else 0o600)

def queued():
    return struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0" * 4))[0]

preload = bytes.fromhex(a.preload)
if preload:
    os.write(master, preload)
    # Queued at the slave before anyone can open it: the pty hands bytes on
    # in the background.
    end = time.monotonic() + 60
    while queued() < len(preload) and time.monotonic() < end:
        time.sleep(0.01)
    if queued() < len(preload):
        sys.exit("far end: the preload never reached the slave")

tmp = a.link + ".new"
os.symlink(name, tmp)
os.rename(tmp, a.link)
signal.signal(signal.SIGTERM, lambda *_: (os.unlink(a.link), sys.exit(0)))
log = open(a.log, "ab", buffering=0)
print("ready", flush=True)

reply = bytes.fromhex(a.reply) if a.reply is not None else None
answered = 0
frame = b""
while True:
    select.select([master], [], [])
    try:
        data = os.read(master, 4096)
    except OSError:
        continue
    log.write(data)
    for byte in data:
        if byte != 0x0D:
            frame += bytes([byte])
            continue
        if frame == b"I" and a.hang_up:
            os.close(master)
            os.close(slave)
            sys.exit(0)
        if frame == b"I" and reply is not None and (a.replies < 0 or answered < a.replies):
            os.write(master, reply)
            answered += 1
        frame = b""
