#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Another program on the same port, the ways Linux programs open one.
#   neighbour.py MODE DEVICE
# MODE: pyserial (pyserial's default: no lock), pyserial-exclusive (flock),
#       plain (a bare open()), lockfile (a lock file in /var/lock, then
#       TIOCEXCL, as Qt-based terminals do).
# Prints "opened" or "refused: REASON", then reads until SIGTERM and prints
# "bytes N", the count of bytes it took off the line.
import fcntl, os, signal, socket, sys, termios, time

mode, device = sys.argv[1], sys.argv[2]
lock = "/var/lock/LCK.." + os.path.basename(device)
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))

def say(text):
    print(text, flush=True)

def refuse(reason):
    say("refused: " + reason)
    sys.exit(1)

def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except PermissionError:
        return True
    except OSError:
        return False

read = None
own_lock = False
tty = None
try:
    if mode in ("pyserial", "pyserial-exclusive"):
        import serial
        try:
            port = serial.Serial(device, 9600, timeout=0,
                                 exclusive=True if mode == "pyserial-exclusive" else None)
        except (serial.SerialException, OSError) as e:
            refuse(str(e))
        read = lambda: port.read(256)
    elif mode in ("plain", "lockfile"):
        if mode == "lockfile":
            try:
                with open(lock) as f:
                    pid = int(f.readline().strip() or 0)
                if pid > 0 and alive(pid):
                    refuse("locked by %d" % pid)
            except FileNotFoundError:
                pass
            except ValueError:
                refuse("unreadable lock")
            try:
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            except FileExistsError:
                refuse("lock taken meanwhile")
            os.write(fd, ("%d\nneighbour\n%s\n" % (os.getpid(), socket.gethostname())).encode())
            os.close(fd)
            own_lock = True
        try:
            tty = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as e:
            refuse(e.strerror)
        if mode == "lockfile":
            fcntl.ioctl(tty, termios.TIOCEXCL)

        def read():
            try:
                return os.read(tty, 256)
            except BlockingIOError:
                return b""
    else:
        sys.exit(2)

    say("opened")
    got = 0
    while not stop:
        got += len(read() or b"")
        time.sleep(0.01)
    say("bytes %d" % got)
finally:
    if tty is not None and mode == "lockfile":
        fcntl.ioctl(tty, termios.TIOCNXCL)  # as Qt does on close
    if own_lock:
        os.unlink(lock)
