#!/usr/bin/python3
"""Writes tests/fixtures/cmyk: painted.jpg, a small Adobe CMYK JPEG with
every ink varying across it, and painted_rgb.png, the RGB pixels that
Pillow's Image.convert("RGB") gives for it (no colour management): the
reference the classifier's pre-processing must match to the byte.

Run: /usr/bin/python3 tests/make_cmyk_fixture.py  (needs python3-pil)
"""
import os

from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "cmyk")
WIDTH, HEIGHT = 24, 16


def paint():
    image = Image.new("CMYK", (WIDTH, HEIGHT))
    for y in range(HEIGHT):
        for x in range(WIDTH):
            image.putpixel((x, y), (x * 11 % 256, y * 17 % 256, (x * y * 7) % 256,
                                    (x + y) * 6 % 256))
    return image


def main():
    os.makedirs(OUT, exist_ok=True)
    jpeg = os.path.join(OUT, "painted.jpg")
    # Quality 100 without subsampling keeps the inks close to what was
    # painted; the reference is taken from the decoded file all the same.
    paint().save(jpeg, quality=100, subsampling=0)
    with Image.open(jpeg) as decoded:
        assert decoded.mode == "CMYK" and "adobe" in decoded.info
        decoded.convert("RGB").save(os.path.join(OUT, "painted_rgb.png"))


if __name__ == "__main__":
    main()
