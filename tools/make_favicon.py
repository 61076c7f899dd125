#!/usr/bin/env python3
"""Draws the chat page's icon and writes it as static/favicon.ico.

A violet rounded square holding a white speech bubble with three dots,
drawn at 16 and 32 pixels (8 x 8 samples per pixel) and stored as two PNG
images inside one ICO file. Needs nothing beyond the Python standard
library, so the icon can be redrawn anywhere:

    python3 tools/make_favicon.py [output path]
"""
import struct
import sys
import zlib

SIZES = (16, 32)
SAMPLES = 8
TOP = (0x8B, 0x6C, 0xF0)  # background gradient, top to bottom
BOTTOM = (0x58, 0x3C, 0xC2)
BUBBLE = (0xFF, 0xFF, 0xFF)
DOT = (0x5E, 0x42, 0xC8)


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2 and left <= x <= right and top <= y <= bottom


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (x - q[0]) * (p[1] - q[1]) - (p[0] - q[0]) * (y - q[1])

    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    has_negative = d1 < 0 or d2 < 0 or d3 < 0
    has_positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (has_negative and has_positive)


def colour_at(x, y):
    """The colour and opacity of one sample; x and y run from 0 to 1."""
    if not in_rounded_rect(x, y, 0.0, 0.0, 1.0, 1.0, 0.24):
        return None
    in_bubble = in_rounded_rect(x, y, 0.16, 0.2, 0.84, 0.7, 0.17) or in_triangle(
        x, y, (0.28, 0.6), (0.46, 0.66), (0.24, 0.86)
    )
    if in_bubble:
        for dot_x in (0.33, 0.5, 0.67):
            if (x - dot_x) ** 2 + (y - 0.45) ** 2 <= 0.07**2:
                return DOT
        return BUBBLE
    return tuple(round(t + (b - t) * y) for t, b in zip(TOP, BOTTOM))


def draw(size):
    """RGBA rows of the icon at `size` pixels."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at(
                        (px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size
                    )
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += colour[i]
            if covered:
                row += bytes(round(t / covered) for t in total)
            else:
                row += b"\0\0\0"
            row.append(round(255 * covered / SAMPLES**2))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    data = b""
    for size, image in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return header + directory + data


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "static/favicon.ico"
    with open(output, "wb") as file:
        file.write(ico([(size, png(size, draw(size))) for size in SIZES]))


if __name__ == "__main__":
    main()
