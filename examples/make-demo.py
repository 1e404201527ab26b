#!/usr/bin/env python3
"""Writes demo.fbs: a five-second, 320x240, 32-bit session recording of a square moving over a
striped desktop, in the layout that `dorvane -r --shared` writes. It uses the five encodings
that export and playback understand (Raw, CopyRect, RRE, CoRRE, Hextile)."""

import struct
import sys

W, H = 320, 240


def block(data, ms):
    pad = (-len(data)) % 4
    return struct.pack(">I", len(data)) + data + b"\0" * pad + struct.pack(">I", ms)


def pixel(r, g, b):
    # 32 bits per pixel, little-endian, red at shift 16, green at 8, blue at 0
    return struct.pack("<I", r << 16 | g << 8 | b)


def rect(x, y, w, h, encoding, data):
    return struct.pack(">HHHHi", x, y, w, h, encoding) + data


def update(*rects):
    return struct.pack(">BxH", 0, len(rects)) + b"".join(rects)


def rre(bg, subrects):
    out = struct.pack(">I", len(subrects)) + bg
    for colour, x, y, w, h in subrects:
        out += colour + struct.pack(">HHHH", x, y, w, h)
    return out


def corre(bg, subrects):
    out = struct.pack(">I", len(subrects)) + bg
    for colour, x, y, w, h in subrects:
        out += colour + struct.pack(">BBBB", x, y, w, h)
    return out


def hextile_checker(w, h, a, b):
    out = b""
    for ty in range(0, h, 16):
        for tx in range(0, w, 16):
            tw, th = min(16, w - tx), min(16, h - ty)
            # background a, one foreground subrectangle in the tile's top-left quarter
            out += bytes([2 | 4 | 8]) + a + b + bytes([1, 0, ((tw // 2 - 1) << 4) | (th // 2 - 1)])
    return out


def main():
    out = bytearray(b"FBS 001.001\n")
    out += block(b"RFB 003.003\n", 0)
    out += block(struct.pack(">I", 1), 0)
    pf = struct.pack(">BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
    name = b"dorvane demo"
    out += block(struct.pack(">HH", W, H) + pf + struct.pack(">I", len(name)), 0)
    out += block(name, 0)

    stripes = [(pixel(40, 60, 90), 0, y, W, 8) for y in range(0, H, 16)]
    first = update(
        rect(0, 0, W, H, 2, rre(pixel(30, 40, 60), stripes)),
        rect(0, 200, W, 40, 5, hextile_checker(W, 40, pixel(200, 200, 200), pixel(90, 90, 90))),
    )
    out += block(first, 0)

    size, x, y = 32, 10, 60
    raw = b"".join(pixel(255, 200 - 6 * r, 40 + 6 * c) for r in range(size) for c in range(size))
    out += block(update(rect(x, y, size, size, 0, raw)), 40)
    for step in range(1, 121):
        ms = 40 + step * 40
        nx = 10 + (step * 2) % (W - size - 20)
        # Move the square with CopyRect, then repaint the uncovered strip in the stripe colours.
        moved = rect(nx, y, size, size, 1, struct.pack(">HH", x, y))
        strip_x = x if nx > x else nx + size
        strip_w = abs(nx - x) if nx != x else 0
        subs = [(pixel(40, 60, 90), 0, sy - y, strip_w, 8) for sy in range(y, y + size) if sy % 16 == 0]
        repaint = rect(strip_x, y, strip_w, size, 4, corre(pixel(30, 40, 60), subs)) if strip_w else None
        rects = [moved] + ([repaint] if repaint else [])
        out += block(update(*rects), ms)
        x = nx
    out += block(b"", 5000)
    path = sys.argv[1] if len(sys.argv) > 1 else "demo.fbs"
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
