#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The installer's welcome/finish-page picture: the project's icon on white,
164 x 314 as the installer's pages want it, as a 24-bit BMP, instead of the
installer tool's own art. Reads an 8-bit RGBA PNG (as render.sh makes them),
so it needs nothing beyond Python.

Usage: wizard_bitmap.py ICON.png OUT.bmp"""
import struct
import sys
import zlib

WIDTH, HEIGHT, TOP = 164, 314, 40


def read_rgba_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, size = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                raise SystemExit(f"{path}: not 8-bit RGBA without interlace")
            size = (w, h)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    w, h = size
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, rows


def main():
    w, h, rows = read_rgba_png(sys.argv[1])
    left = (WIDTH - w) // 2
    pixels = [[(255, 255, 255)] * WIDTH for _ in range(HEIGHT)]
    for y in range(h):
        for x in range(w):
            r, g, b, alpha = rows[y][x * 4:x * 4 + 4]
            # on white: each channel moves from 255 towards the icon's by alpha
            pixels[TOP + y][left + x] = tuple(255 - (255 - v) * alpha // 255 for v in (r, g, b))
    pad = (4 - WIDTH * 3 % 4) % 4
    body = b"".join(b"".join(bytes((b, g, r)) for r, g, b in row) + b"\0" * pad
                    for row in reversed(pixels))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    open(sys.argv[2], "wb").write(header + info + body)


if __name__ == "__main__":
    main()
