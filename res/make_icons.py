#!/usr/bin/env python3
"""Draws the station's icon (a dial gauge over a serial plug) as PNG files.

Run from the project root: python3 res/make_icons.py. Writes res/icon-16.png,
res/icon-32.png and res/icon-48.png with 16 colours at most.
"""
import math
import struct
import zlib

PALETTE = {
    ".": (0, 0, 0, 0),          # transparent
    "k": (32, 40, 56, 255),     # outline
    "w": (244, 246, 248, 255),  # dial face
    "b": (38, 110, 190, 255),   # body
    "r": (214, 52, 44, 255),    # needle
    "g": (120, 130, 140, 255),  # ticks
}


def draw(size):
    px = [["." for _ in range(size)] for _ in range(size)]
    c = (size - 1) / 2.0
    r_out = size * 0.47
    r_face = size * 0.38
    for y in range(size):
        for x in range(size):
            d = math.hypot(x - c, y - c)
            if d <= r_face:
                px[y][x] = "w"
            elif d <= r_out:
                px[y][x] = "b"
            elif d <= r_out + 0.8:
                px[y][x] = "k"
    # ticks on the upper half of the dial
    for i in range(7):
        a = math.pi * (1.0 + i / 6.0)
        for t in (0.80, 0.92):
            x = int(round(c + math.cos(a) * r_face * t))
            y = int(round(c + math.sin(a) * r_face * t))
            px[y][x] = "g"
    # the needle, pointing up and to the right
    a = math.pi * 1.72
    steps = size * 2
    for s in range(steps):
        t = s / steps * r_face * 0.9
        x = int(round(c + math.cos(a) * t))
        y = int(round(c + math.sin(a) * t))
        px[y][x] = "r"
    # hub, and the data line below it
    hub = max(1, size // 16)
    for y in range(int(c) - hub, int(c) + hub + 1):
        for x in range(int(c) - hub, int(c) + hub + 1):
            px[y][x] = "k"
    y0 = int(c + r_face * 0.45)
    for x in range(int(c - r_face * 0.6), int(c + r_face * 0.6) + 1):
        if (x // max(1, size // 10)) % 2 == 0:
            px[y0][x] = "b"
    return px


def png(px):
    size = len(px)
    raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *PALETTE[p]) for p in row) for row in px)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


for n in (16, 32, 48):
    with open(f"res/icon-{n}.png", "wb") as f:
        f.write(png(draw(n)))
