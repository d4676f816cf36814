#!/usr/bin/env python3
"""Makes resources/assets/orvs.ico from resources/assets/orvs.png (256 x 256, 8-bit RGBA).

Usage: make_orvs_ico.py [<png> <ico>]

The icon holds 16, 32 and 48 px images as 32-bit bitmaps with their mask, which every Windows
icon loader reads, and the 256 px image as the PNG file itself. The smaller sizes are area
averages of the PNG's pixels with premultiplied alpha. Only the standard library is used, and the
output depends on nothing but the PNG, so the checked-in icon can be made again byte for byte.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PNG = os.path.join(ROOT, "resources", "assets", "orvs.png")
DEFAULT_ICO = os.path.join(ROOT, "resources", "assets", "orvs.ico")


def read_png_rgba(data):
    """Rows of (r, g, b, a) byte values of an 8-bit RGBA, non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError("only 8-bit RGBA PNG files without interlacing are read")
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = previous[x]
            up_left = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[x] = (line[x] + pred) & 0xFF
        rows.append([tuple(line[i:i + 4]) for i in range(0, stride, 4)])
        previous = line
    return rows


def coverage(source, target):
    """Per target pixel the (source index, weight) pairs of an area average."""
    scale = source / target
    spans = []
    for t in range(target):
        begin, end = t * scale, (t + 1) * scale
        spans.append([(s, min(end, s + 1) - max(begin, s))
                      for s in range(int(begin), min(source, int(end) + 1))
                      if min(end, s + 1) > max(begin, s)])
    return spans


def scaled(rows, size):
    premultiplied = [[(r * a, g * a, b * a, a) for r, g, b, a in row] for row in rows]
    across = coverage(len(rows[0]), size)
    narrow = [[tuple(sum(row[s][c] * w for s, w in span) for c in range(4)) for span in across]
              for row in premultiplied]
    result = []
    for span in coverage(len(rows), size):
        line = []
        for x in range(size):
            total = [sum(narrow[s][x][c] * w for s, w in span) for c in range(4)]
            area = sum(w for _, w in span) * sum(w for _, w in across[x])
            alpha = total[3] / area
            colour = [int(total[c] / total[3] + 0.5) if total[3] else 0 for c in range(3)]
            line.append(tuple(min(255, v) for v in colour) + (min(255, int(alpha + 0.5)),))
        result.append(line)
    return result


def bitmap_entry(rows):
    """BITMAPINFOHEADER, bottom-up BGRA pixels and the AND mask (set where fully transparent)."""
    size = len(rows)
    mask_stride = (size + 31) // 32 * 4
    pixels, mask = bytearray(), bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def make_ico(png):
    rows = read_png_rgba(png)
    if len(rows) != 256 or len(rows[0]) != 256:
        raise ValueError("the PNG must be 256 x 256 pixels")
    images = [(size, bitmap_entry(scaled(rows, size))) for size in SIZES] + [(256, png)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, body in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
    return out + b"".join(body for _, body in images)


def main():
    png_path, ico_path = sys.argv[1:3] if len(sys.argv) == 3 else (DEFAULT_PNG, DEFAULT_ICO)
    with open(png_path, "rb") as f:
        ico = make_ico(f.read())
    with open(ico_path, "wb") as f:
        f.write(ico)
    print("%s: %d bytes, %s and 256 px" % (ico_path, len(ico), ", ".join(map(str, SIZES))))


if __name__ == "__main__":
    main()
