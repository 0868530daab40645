#!/usr/bin/env python3
"""Draws the station's icon (a dial gauge over a serial line) as PNG and SVG.

Run from the project root: python3 res/make_icons.py. Writes res/icon-<n>.png
for n in 16, 22, 24, 32 and 48, drawn pixel by pixel with 16 colours at most
so they stay crisp as window icons; res/icon-<n>.png for n in 64, 128 and 256,
and the scalable res/tallyport.svg, from one shape list with smooth edges.
"""
import math
import struct
import zlib

COLOURS = {
    "k": (32, 40, 56),     # outline
    "w": (244, 246, 248),  # dial face
    "b": (38, 110, 190),   # body
    "r": (214, 52, 44),    # needle
    "g": (120, 130, 140),  # ticks
}

PIXEL_SIZES = (16, 22, 24, 32, 48)
SMOOTH_SIZES = (64, 128, 256)

# The dial's proportions, as fractions of the icon's side.
R_OUT = 0.47
R_FACE = 0.38
NEEDLE_ANGLE = math.pi * 1.72


def tick_angles():
    """Seven ticks over the upper half of the dial."""
    return [math.pi * (1.0 + i / 6.0) for i in range(7)]


def draw(size):
    """The small icons, a colour key per pixel ("." is transparent)."""
    px = [["." for _ in range(size)] for _ in range(size)]
    c = (size - 1) / 2.0
    r_out = size * R_OUT
    r_face = size * R_FACE
    for y in range(size):
        for x in range(size):
            d = math.hypot(x - c, y - c)
            if d <= r_face:
                px[y][x] = "w"
            elif d <= r_out:
                px[y][x] = "b"
            elif d <= r_out + 0.8:
                px[y][x] = "k"
    for a in tick_angles():
        for t in (0.80, 0.92):
            x = int(round(c + math.cos(a) * r_face * t))
            y = int(round(c + math.sin(a) * r_face * t))
            px[y][x] = "g"
    steps = size * 2
    for s in range(steps):
        t = s / steps * r_face * 0.9
        x = int(round(c + math.cos(NEEDLE_ANGLE) * t))
        y = int(round(c + math.sin(NEEDLE_ANGLE) * t))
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
    return [[COLOURS[p] + (255,) if p != "." else (0, 0, 0, 0) for p in row] for row in px]


def shapes():
    """The icon in unit coordinates, back to front: ("circle", x, y, r, colour)
    and ("line", x0, y0, x1, y1, width, colour) with round ends."""
    c = 0.5
    out = [
        ("circle", c, c, R_OUT + 0.015, "k"),
        ("circle", c, c, R_OUT - 0.005, "b"),
        ("circle", c, c, R_FACE, "w"),
    ]
    for a in tick_angles():
        out.append(("line", c + math.cos(a) * R_FACE * 0.78, c + math.sin(a) * R_FACE * 0.78,
                    c + math.cos(a) * R_FACE * 0.92, c + math.sin(a) * R_FACE * 0.92, 0.022, "g"))
    tip = R_FACE * 0.9
    out.append(("line", c, c, c + math.cos(NEEDLE_ANGLE) * tip, c + math.sin(NEEDLE_ANGLE) * tip,
                0.03, "r"))
    out.append(("circle", c, c, 0.05, "k"))
    y0 = c + R_FACE * 0.45
    x, end, dash = c - R_FACE * 0.6, c + R_FACE * 0.6, R_FACE * 0.16
    while x < end:
        out.append(("line", x, y0, min(x + dash, end), y0, 0.03, "b"))
        x += dash * 2
    return out


def distance(shape, x, y):
    """Signed distance from (x, y) to the shape's edge, negative inside."""
    if shape[0] == "circle":
        _, cx, cy, r, _ = shape
        return math.hypot(x - cx, y - cy) - r
    _, x0, y0, x1, y1, width, _ = shape
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy or 1.0)))
    return math.hypot(x - x0 - t * dx, y - y0 - t * dy) - width / 2


def render(size):
    """The shape list at `size` pixels, edges smoothed over one pixel."""
    px = [[(0.0, 0.0, 0.0, 0.0) for _ in range(size)] for _ in range(size)]
    for shape in shapes():
        colour = COLOURS[shape[-1]]
        for yi in range(size):
            for xi in range(size):
                d = distance(shape, (xi + 0.5) / size, (yi + 0.5) / size) * size
                cover = max(0.0, min(1.0, 0.5 - d))
                if cover == 0.0:
                    continue
                r, g, b, a = px[yi][xi]
                na = cover + a * (1 - cover)
                mix = [(ch * cover + old * a * (1 - cover)) / na
                       for ch, old in zip(colour, (r, g, b))]
                px[yi][xi] = (*mix, na)
    return [[tuple(int(round(v)) for v in p[:3]) + (int(round(p[3] * 255)),) for p in row]
            for row in px]


def png(px):
    raw = b"".join(b"\x00" + b"".join(struct.pack("4B", *p) for p in row) for row in px)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    size = len(px)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def svg():
    def hexa(key):
        return "#%02x%02x%02x" % COLOURS[key]

    side = 256
    body = []
    for shape in shapes():
        if shape[0] == "circle":
            _, cx, cy, r, key = shape
            body.append(f'  <circle cx="{cx * side:.2f}" cy="{cy * side:.2f}" r="{r * side:.2f}" '
                        f'fill="{hexa(key)}"/>')
        else:
            _, x0, y0, x1, y1, width, key = shape
            body.append(f'  <line x1="{x0 * side:.2f}" y1="{y0 * side:.2f}" x2="{x1 * side:.2f}" '
                        f'y2="{y1 * side:.2f}" stroke="{hexa(key)}" '
                        f'stroke-width="{width * side:.2f}" stroke-linecap="round"/>')
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" '
            f'viewBox="0 0 {side} {side}">\n' + "\n".join(body) + "\n</svg>\n")


for n in PIXEL_SIZES:
    with open(f"res/icon-{n}.png", "wb") as f:
        f.write(png(draw(n)))
for n in SMOOTH_SIZES:
    with open(f"res/icon-{n}.png", "wb") as f:
        f.write(png(render(n)))
with open("res/tallyport.svg", "w") as f:
    f.write(svg())
