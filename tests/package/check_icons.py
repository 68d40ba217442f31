#!/usr/bin/env python3
"""Checks the icon files the build drew: each PNG has the size its folder names, and the
scalable icon, rendered by the desktop's SVG renderer (librsvg), shows the same owl as the PNG
of that size.

  tests/package/check_icons.py ICON_ROOT NAME
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

COMPARED_SIZE = 64
# Antialiased edges may differ a little between the two renderers; a different drawing would
# differ over whole areas.
MAX_MEAN_DIFFERENCE = 4.0


def read_png(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA or RGB, non-interlaced PNG."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    position, idat, header = 8, b"", None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"{path}: unexpected PNG format {header}")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            upper_left = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - upper_left
                nearest = min((abs(estimate - left), left), (abs(estimate - up), up),
                              (abs(estimate - upper_left), upper_left), key=lambda pair: pair[0])
                line[x] = (line[x] + nearest[1]) & 0xFF
        rows.append(line if channels == 4 else expand_rgb(line))
        previous = line
    return width, height, rows


def expand_rgb(line):
    out = bytearray()
    for x in range(0, len(line), 3):
        out += line[x:x + 3] + b"\xff"
    return out


def premultiplied(rows):
    """Colours weighted by coverage, so transparent pixels compare equal whatever their colour."""
    values = []
    for row in rows:
        for x in range(0, len(row), 4):
            alpha = row[x + 3]
            values += [row[x] * alpha // 255, row[x + 1] * alpha // 255,
                       row[x + 2] * alpha // 255, alpha]
    return values


def main():
    root, name = sys.argv[1], sys.argv[2]
    failures = []
    theme = os.path.join(root, "hicolor")
    for folder in sorted(os.listdir(theme)):
        if folder == "scalable":
            continue
        size = int(folder.split("x")[0])
        width, height, _ = read_png(os.path.join(theme, folder, "apps", f"{name}.png"))
        if (width, height) != (size, size):
            failures.append(f"{folder}/{name}.png is {width}x{height}")

    svg = os.path.join(theme, "scalable", "apps", f"{name}.svg")
    with tempfile.TemporaryDirectory() as work:
        rendered = os.path.join(work, "rendered.png")
        subprocess.run(["rsvg-convert", "-w", str(COMPARED_SIZE), "-h", str(COMPARED_SIZE),
                        "-o", rendered, svg], check=True)
        ours = premultiplied(read_png(os.path.join(
            theme, f"{COMPARED_SIZE}x{COMPARED_SIZE}", "apps", f"{name}.png"))[2])
        theirs = premultiplied(read_png(rendered)[2])
    if len(ours) != len(theirs):
        failures.append("the rendered SVG has another size than the PNG")
    else:
        mean = sum(abs(a - b) for a, b in zip(ours, theirs)) / len(ours)
        print(f"mean difference between the SVG and the {COMPARED_SIZE} px PNG: {mean:.2f}")
        if mean > MAX_MEAN_DIFFERENCE:
            failures.append(f"the SVG does not show the PNG's owl (mean difference {mean:.2f})")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
