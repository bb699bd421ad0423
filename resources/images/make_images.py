#!/usr/bin/python3
"""Draws the window's artwork: every image the screens name, at the size and in the role it has, as an
8-bit RGBA PNG that is not interlaced.

    make_images.py OUTPUT_DIR
    make_images.py --list        the file names, one a line

The pictures are simple shapes (anti-aliased by 4 x 4 supersampling) in the program's own colours."""
import math
import os
import struct
import sys
import zlib

BLUE = (0, 174, 255)
NAVY = (16, 24, 38)
SLATE = (34, 46, 66)


def png(width, height, pixel):
    """pixel(x, y) -> (r, g, b, a) with straight alpha, for pixel centres; returns the PNG bytes."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            r, g, b, a = pixel(x + 0.5, y + 0.5)
            rows += bytes((clamp(r), clamp(g), clamp(b), clamp(a)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


def clamp(v):
    return max(0, min(255, int(round(v))))


def coverage(inside, x, y, convex=False):
    """The share of a pixel (centre x, y) that inside(px, py) covers, from 4 x 4 samples. For a convex
    shape a pixel whose four corners agree lies wholly inside or outside it."""
    if convex:
        corners = [inside(x + dx, y + dy) for dx in (-0.5, 0.5) for dy in (-0.5, 0.5)]
        if all(corners):
            return 1.0
        if not any(corners) and not inside(x, y):
            return 0.0
    hits = 0
    for i in range(4):
        for j in range(4):
            hits += inside(x - 0.5 + (i + 0.5) / 4, y - 0.5 + (j + 0.5) / 4)
    return hits / 16


def rounded(x0, y0, x1, y1, radius):
    def inside(px, py):
        if px < x0 or px > x1 or py < y0 or py > y1:
            return False
        cx = min(max(px, x0 + radius), x1 - radius)
        cy = min(max(py, y0 + radius), y1 - radius)
        return (px - cx) ** 2 + (py - cy) ** 2 <= radius * radius
    return inside


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def window_background(width, height):
    shape = rounded(0, 0, width, height, 8)
    inner = rounded(1, 1, width - 1, height - 1, 7)

    def pixel(x, y):
        c = coverage(shape, x, y, True)
        if c == 0:
            return (0, 0, 0, 0)
        colour = mix(SLATE, NAVY, y / height)
        if y < 81:
            colour = mix(colour, (44, 60, 86), 0.5 * (1 - y / 81))
        if not inner(x, y):
            colour = (70, 90, 120)
        return colour + (255 * c,)
    return width, height, pixel


def button(width, height, top, bottom, alpha=255, border=(255, 255, 255, 60)):
    shape = rounded(0, 0, width, height, 4)
    inner = rounded(1, 1, width - 1, height - 1, 3)

    def pixel(x, y):
        c = coverage(shape, x, y, True)
        if c == 0:
            return (0, 0, 0, 0)
        if not inner(x, y):
            return border[:3] + (border[3] * c,)
        return mix(top, bottom, y / height) + (alpha * c,)
    return width, height, pixel


def glyph(width, height, strokes, colour, background=None):
    """Line segments ((x0, y0), (x1, y1)) of width 1.6 in colour over an optional rounded background."""
    def near(px, py):
        for (ax, ay), (bx, by) in strokes:
            dx, dy = bx - ax, by - ay
            t = max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
            if (px - ax - t * dx) ** 2 + (py - ay - t * dy) ** 2 <= 0.8 ** 2:
                return True
        return False
    plate = rounded(0, 0, width, height, 3) if background else None

    def pixel(x, y):
        c = coverage(near, x, y)
        base = (0, 0, 0, 0)
        if plate:
            p = coverage(plate, x, y, True)
            base = background[:3] + (background[3] * p,)
        if c == 0:
            return base
        a = 255 * c + base[3] * (1 - c)
        rgb = mix(base[:3], colour, c) if base[3] else colour
        return rgb + (a,)
    return width, height, pixel


def ring(size, outer, inner_radius, colour, fill=None):
    centre = size / 2

    def pixel(x, y):
        def in_ring(px, py):
            d = math.hypot(px - centre, py - centre)
            return inner_radius <= d <= outer
        c = coverage(in_ring, x, y)
        if fill is not None and math.hypot(x - centre, y - centre) < inner_radius:
            return fill
        return colour + (255 * c,)
    return size, size, pixel


def dot(size, radius, colour):
    centre = size / 2

    def pixel(x, y):
        c = coverage(lambda px, py: math.hypot(px - centre, py - centre) <= radius, x, y)
        return colour + (255 * c,)
    return size, size, pixel


def bar(width, height, full):
    track = rounded(0, 0, width, height, 5)
    fill = rounded(6, 6, width - 6, height - 6, 4)

    def pixel(x, y):
        c = coverage(track, x, y, True)
        if c == 0:
            return (0, 0, 0, 0)
        if full and fill(x, y):
            return mix((120, 220, 255), BLUE, (y - 6) / 10) + (255,)
        return (12, 16, 24, 200 * c)
    return width, height, pixel


def lead(width, height):
    # The glow centres 9 pixels before the image's right end: that is where the fill ends.
    def pixel(x, y):
        d = math.hypot((x - (width - 9)) / 14, (y - height / 2) / 7)
        a = max(0.0, 1 - d) ** 2
        return (190, 240, 255, 230 * a)
    return width, height, pixel


def deny(size):
    centre = size / 2

    def pixel(x, y):
        def inside(px, py):
            d = math.hypot(px - centre, py - centre)
            slash = abs((px - centre) + (py - centre)) < 1.1 and d < 4.2
            return 4.2 <= d <= 5.4 or slash
        c = coverage(inside, x, y)
        return (255, 40, 40, 255 * c)
    return size, size, pixel


def line(width, height, colour, alpha):
    def pixel(x, y):
        edge = min(x, width - x) / 40
        return colour + (alpha * min(1.0, edge),)
    return width, height, pixel


def shade(width, height):
    def pixel(x, y):
        fade = min(1.0, min(x, width - x) / 80)
        return (0, 0, 0, 110 * fade)
    return width, height, pixel


CROSS = [((6, 5), (15, 14)), ((15, 5), (6, 14))]
DASH = [((6, 13), (15, 13))]
CHECK = [((5, 10.5), (8.5, 14)), ((8.5, 14), (15, 6))]
ARROW = [((2, 8), (9, 1)), ((4, 1), (9, 1)), ((9, 1), (9, 6))]

IMAGES = {
    "QEL_BACKGROUND.PNG": window_background(738, 468),
    "BG_SMALL_WINDOW.PNG": window_background(408, 108),
    "BG_LANGUAGE_SELECT.PNG": window_background(428, 343),
    "BTN_WIN_CLOSE_NORMAL.PNG": glyph(21, 19, CROSS, (200, 210, 225)),
    "BTN_WIN_CLOSE_HOVER.PNG": glyph(21, 19, CROSS, (255, 255, 255), (200, 40, 40, 220)),
    "BTN_WIN_MINIMIZE_NORMAL.PNG": glyph(21, 19, DASH, (200, 210, 225)),
    "BTN_WIN_MINIMIZE_HOVER.PNG": glyph(21, 19, DASH, (255, 255, 255), (80, 100, 130, 220)),
    "BTN_LONG_NORMAL.PNG": button(165, 36, (0, 150, 230), (0, 100, 180)),
    "BTN_LONG_OVER.PNG": button(165, 36, (40, 190, 255), (0, 130, 210)),
    "BTN_LONG_DOWN.PNG": button(165, 36, (0, 90, 160), (0, 120, 200)),
    "BTN_LONG_DISABLED.PNG": button(165, 36, (90, 100, 115), (70, 80, 95), 160),
    "BTN_SMALL_NORMAL.PNG": button(92, 36, (50, 64, 88), (36, 48, 68)),
    "BTN_SMALL_OVER.PNG": button(92, 36, (66, 84, 112), (46, 60, 84)),
    "BTN_SMALL_DOWN.PNG": button(92, 36, (30, 40, 58), (44, 56, 78)),
    "BTN_SMALL_DISABLED.PNG": button(92, 36, (60, 64, 70), (50, 54, 60), 140),
    "BTN_CHK_BOX.PNG": button(20, 20, (20, 28, 42), (28, 38, 56), 255, (150, 170, 200, 255)),
    "BTN_CHK_MARK.PNG": glyph(20, 20, CHECK, BLUE),
    "RADIOBUTTON_BG.PNG": ring(20, 8, 6.5, (150, 170, 200)),
    "RADIOBUTTON_SELECTION.PNG": dot(20, 4, BLUE),
    "PROGRESSBAR_SMALL_EMPTY.PNG": bar(362, 22, False),
    "PROGRESSBAR_SMALL_FULL.PNG": bar(362, 22, True),
    "PROGRESSBAR_LARGE_EMPTY.PNG": bar(451, 22, False),
    "PROGRESSBAR_LARGE_FULL.PNG": bar(451, 22, True),
    "PROGRESSBAR_LEAD.PNG": lead(60, 28),
    "IMG_DENY.PNG": deny(11),
    "IMG_LINK.PNG": glyph(11, 10, ARROW, BLUE),
    "IMG_LINE_H.PNG": line(440, 1, (120, 140, 170), 160),
    "IMG_ERROR_SHADE.PNG": shade(500, 21),
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_images.py OUTPUT_DIR | --list")
    if sys.argv[1] == "--list":
        print("\n".join(IMAGES))
        return
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, (width, height, pixel) in IMAGES.items():
        data = png(width, height, pixel)
        path = os.path.join(sys.argv[1], name)
        with open(path + ".new", "wb") as out:
            out.write(data)
        os.replace(path + ".new", path)


if __name__ == "__main__":
    main()
