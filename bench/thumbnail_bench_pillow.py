#!/usr/bin/python3
"""The reference peer of thumbnail_bench: the same thumbnail algorithm with
Pillow (open, convert to RGB, exif_transpose, LANCZOS resize from the
upright image for each attempt, JPEG quality 82 optimised and progressive,
quality then edge lowered until the JPEG fits into 1,024,000 bytes, five
attempts at most). --draft lets the JPEG decoder shrink on load first.

    thumbnail_bench_pillow.py [--draft] [--repeat N] photo...
"""
import io
import os
import resource
import statistics
import sys
import time

from PIL import Image, ImageOps

LONG_EDGE = 1280
QUALITY = 82
MAX_BYTES = 1_024_000


def make_thumb(path, draft):
    with Image.open(path) as opened:
        if draft:
            opened.draft("RGB", (LONG_EDGE, LONG_EDGE))
        image = ImageOps.exif_transpose(opened.convert("RGB"))
    edge, quality = LONG_EDGE, QUALITY
    for _ in range(5):
        w, h = image.size
        scale = min(1.0, edge / max(w, h))
        resized = image if scale >= 1 else image.resize(
            (max(1, int(w * scale)), max(1, int(h * scale))), Image.LANCZOS)
        out = io.BytesIO()
        resized.save(out, "JPEG", quality=quality, optimize=True, progressive=True)
        data = out.getvalue()
        if len(data) <= MAX_BYTES:
            return data
        if quality > 60:
            quality -= 12
        else:
            edge = int(edge * 0.75)
    return data


def main(argv):
    draft = "--draft" in argv
    repeat = 5
    photos = []
    args = iter(a for a in argv if a != "--draft")
    for arg in args:
        if arg == "--repeat":
            repeat = max(1, int(next(args)))
        else:
            photos.append(arg)
    base_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for photo in photos:
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            data = make_thumb(photo, draft)
            times.append((time.perf_counter() - start) * 1000)
        print(f"{os.path.basename(photo):<28} {statistics.median(times):9.1f} ms  {len(data):8d} bytes")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"peak RSS {peak} KiB ({base_rss} KiB after start-up)")


if __name__ == "__main__":
    main(sys.argv[1:])
