#!/usr/bin/env python3
"""Draws the QuillMox logo (a ring with a quill-like stroke and a prompt cursor on a dark tile)
at the sizes the product carries, as 8-bit RGBA PNG files. Python built-ins only.

    python3 desktop/assets/draw_logo.py SIZE OUT.png
"""
import math
import struct
import sys
import zlib

TILE = (0x0F, 0x0B, 0x09)
RING = (0xF2, 0x8C, 0x38)
CURSOR = (0xF5, 0xE6, 0xD3)


def coverage(size, x, y, samples=4):
    """Colour and alpha of one pixel, supersampled."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size * 2 - 1
            v = (y + (sy + 0.5) / samples) / size * 2 - 1
            colour = shade(u, v)
            if colour is None:
                continue
            r, g, b = colour
            acc[0] += r
            acc[1] += g
            acc[2] += b
            acc[3] += 1
    n = samples * samples
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
            round(255 * acc[3] / n))


def shade(u, v):
    # Rounded tile.
    r = 0.28
    qx, qy = max(abs(u) - (0.94 - r), 0), max(abs(v) - (0.94 - r), 0)
    if qx * qx + qy * qy > r * r:
        return None
    d = math.hypot(u, v + 0.04)
    if 0.44 < d < 0.62 and not (u > 0.18 and v > 0.18):
        return RING
    # The tail of the Q, a quill stroke leaving the ring.
    t = (u - v) / 2
    if 0.2 < (u + v) / math.sqrt(2) < 0.86 and abs(t) < 0.075:
        return RING
    # A prompt cursor inside the ring.
    if -0.2 < u < 0.12 and -0.1 < v < 0.06:
        return CURSOR
    return TILE


def png(size):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(coverage(size, x, y))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    size = int(sys.argv[1])
    with open(sys.argv[2], "wb") as out:
        out.write(png(size))
