#!/usr/bin/env python3
"""Draws the sign-in buttons' provider marks (54 x 54 PNG, standard library
only) into app/linux/resources/marks/: simple shapes of our own, each in the
provider's colours: a four-colour ring with a bar, four squares, and an
apple in black (light scheme) and white (dark scheme).

  scripts/draw_marks.py [OUT_DIR]
"""
import math
import os
import struct
import sys
import zlib

N, S = 54, 4  # size, supersampling


def png(path, px):
    raw = b"".join(b"\0" + b"".join(struct.pack("4B", *px[y][x]) for x in range(N)) for y in range(N))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(colour_at):
    px = [[(0, 0, 0, 0)] * N for _ in range(N)]
    for y in range(N):
        for x in range(N):
            acc = [0, 0, 0, 0]
            for sy in range(S):
                for sx in range(S):
                    c = colour_at((x + (sx + 0.5) / S) / N, (y + (sy + 0.5) / S) / N)
                    if c:
                        for i in range(3):
                            acc[i] += c[i]
                        acc[3] += 255
            n = acc[3] // 255
            px[y][x] = (acc[0] // n, acc[1] // n, acc[2] // n, acc[3] // (S * S)) if n else (0, 0, 0, 0)
    return px


def ring(u, v):
    dx, dy = u - 0.5, v - 0.5
    r = math.hypot(dx, dy)
    a = math.degrees(math.atan2(-dy, dx)) % 360
    if 0.5 <= u <= 0.9 and 0.43 <= v <= 0.57:
        return (66, 133, 244)
    if not 0.27 <= r <= 0.42 or 10 < a < 45:
        return None
    if a <= 10 or a >= 315:
        return (66, 133, 244)
    if a < 135:
        return (234, 67, 53)
    if a < 225:
        return (251, 188, 5)
    return (52, 168, 83)


def squares(u, v):
    lo, mid, hi, gap = 0.1, 0.5, 0.9, 0.025
    if not (lo <= u <= hi and lo <= v <= hi) or abs(u - mid) < gap or abs(v - mid) < gap:
        return None
    return [(242, 80, 34), (127, 186, 0), (0, 164, 239), (255, 185, 0)][(u > mid) + 2 * (v > mid)]


def apple(colour):
    def at(u, v):
        body = (math.hypot((u - 0.38) / 0.22, (v - 0.6) / 0.3) <= 1 or
                math.hypot((u - 0.62) / 0.22, (v - 0.6) / 0.3) <= 1)
        bite = math.hypot(u - 0.86, v - 0.5) < 0.12
        leaf = math.hypot((u - 0.55) / 0.07, (v - 0.17) / 0.12) <= 1
        return colour if (body and not bite) or leaf else None
    return at


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../app/linux/resources/marks")
    os.makedirs(out, exist_ok=True)
    png(os.path.join(out, "google.png"), render(ring))
    png(os.path.join(out, "microsoft.png"), render(squares))
    png(os.path.join(out, "apple-light.png"), render(apple((255, 255, 255))))
    png(os.path.join(out, "apple-dark.png"), render(apple((0, 0, 0))))


if __name__ == "__main__":
    main()
