#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A hostile "device server" on 127.0.0.1:PORT for the network ports' tests,
# one client at a time, each met by MODE:
#   wont          refuses RFC 2217's COM port option (WONT), then holds the line
#   banner-close  agrees to it, says "Port in use" with a terminal escape, closes
#   loop          an endless loop of WILL and WONT for the same options
#   flood         agrees to it, then floods IAC NOP and never answers
# Prints "ready" once it listens; ends on SIGTERM.
# Usage: hostile_server.py PORT MODE
import socket, sys, threading

IAC, WILL, WONT, DO, NOP, COM_PORT, BINARY = 255, 251, 252, 253, 241, 44, 0
port, mode = int(sys.argv[1]), sys.argv[2]


def play(c):
    try:
        if mode == "wont":
            c.sendall(bytes([IAC, WONT, COM_PORT]))
            while c.recv(4096):
                pass
        elif mode == "banner-close":
            c.sendall(bytes([IAC, DO, COM_PORT]) + b"Port in use\x1b[2J\r\n")
            c.shutdown(socket.SHUT_RDWR)
        elif mode == "loop":
            c.setblocking(False)
            loop = bytes([IAC, WILL, BINARY, IAC, WONT, BINARY, IAC, WILL, COM_PORT, IAC, WONT, COM_PORT]) * 200
            while True:
                try:
                    c.send(loop)
                    c.recv(4096)
                except BlockingIOError:
                    pass
        elif mode == "flood":
            c.sendall(bytes([IAC, DO, COM_PORT]))
            flood = bytes([IAC, NOP]) * 32768
            while True:
                c.sendall(flood)
    except OSError:
        pass
    finally:
        c.close()


s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(4)
print("ready", flush=True)
while True:
    client, _ = s.accept()
    threading.Thread(target=play, args=(client,), daemon=True).start()
