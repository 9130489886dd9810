#!/usr/bin/python3
"""Draws the application icons (a rounded tile with a white "T") without any imaging library.

The top-left pixel of every size is a fixed half-transparent orange, (255, 102, 0, 128): tests use
it to check that the window icon reaches the program with straight, not premultiplied, alpha.
Run from this directory: /usr/bin/python3 generate.py
"""
import struct
import zlib

MARK = (255, 102, 0, 128)


def png(width, height, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(c for px in pixels[y * width:(y + 1) * width] for c in px) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def coverage(x, y, size):
    """Fraction of the pixel inside a rounded square (4x4 supersampling)."""
    r = size * 0.22
    inside = 0
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            cx = min(max(px, r), size - r)
            cy = min(max(py, r), size - r)
            inside += (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    return inside / 16


def draw(size):
    pixels = []
    for y in range(size):
        for x in range(size):
            a = coverage(x, y, size)
            t = y / max(1, size - 1)
            color = (int(20 + 30 * t), int(140 - 40 * t), int(200 - 20 * t))
            u, v = x / size, y / size
            if (0.25 <= u < 0.75 and 0.22 <= v < 0.36) or (0.43 <= u < 0.57 and 0.22 <= v < 0.8):
                color = (255, 255, 255)
            pixels.append(color + (int(round(255 * a)),))
    pixels[0] = MARK
    return png(size, size, pixels)


def ico(png_bytes, size):
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def icns(png_bytes):
    body = b"ic07" + struct.pack(">I", 8 + len(png_bytes)) + png_bytes
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


if __name__ == "__main__":
    images = {32: draw(32), 128: draw(128), 256: draw(256)}
    open("32x32.png", "wb").write(images[32])
    open("128x128.png", "wb").write(images[128])
    open("128x128@2x.png", "wb").write(images[256])
    open("icon.ico", "wb").write(ico(images[256], 256))
    open("icon.icns", "wb").write(icns(images[128]))
