#!/usr/bin/env python3
"""Ordinary images of every format and layout the thumbnails read, written into a directory.

usage: make_ordinary_images.py DIR

The same bytes on every run (a seeded scene, Pillow's encoders), so thumbnails made of them can be
compared with thumbnails kept from an earlier build (tests/thumbnails/).
"""
import os
import random
import struct
import sys
import zlib

from PIL import Image, ImageDraw, ImageFilter


def scene(size, seed, mode='RGB'):
    """Something like a photograph: a gradient sky, soft shapes and fine lines."""
    rng = random.Random(seed)
    w, h = size
    im = Image.linear_gradient('L').resize(size).convert('RGB')
    im = Image.merge('RGB', [im.getchannel(0).point(lambda v, k=k: (v * k) // 4 + 40)
                             for k in (1, 2, 3)])
    draw = ImageDraw.Draw(im)
    for _ in range(40):
        x, y = rng.randrange(w), rng.randrange(h)
        r = rng.randrange(max(w, h) // 30, max(w, h) // 6)
        colour = tuple(rng.randrange(256) for _ in range(3))
        draw.ellipse([x - r, y - r, x + r, y + r], fill=colour)
    im = im.filter(ImageFilter.GaussianBlur(3))
    draw = ImageDraw.Draw(im)
    for i in range(0, w, 240):
        draw.line([(i, 0), (w - i, h)], fill=(250, 250, 240), width=2)
    if mode == 'RGBA':
        alpha = Image.radial_gradient('L').resize(size)
        im.putalpha(alpha.point(lambda v: 255 - v))
    return im


def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def interlaced_png(image, path):
    """Adam7, which Pillow does not write: each pass's pixels as rows of their own."""
    w, h = image.size
    pixels = image.tobytes()
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
              (0, 1, 1, 2)]
    raw = bytearray()
    for x0, y0, dx, dy in passes:
        if x0 >= w or y0 >= h:
            continue
        for y in range(y0, h, dy):
            raw.append(0)
            row = pixels[y * w * 3:(y + 1) * w * 3]
            for x in range(x0, w, dx):
                raw += row[x * 3:x * 3 + 3]
    header = struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 1)
    with open(path, 'wb') as out:
        out.write(b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', header) +
                  png_chunk(b'IDAT', zlib.compress(bytes(raw), 6)) + png_chunk(b'IEND', b''))


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    at = lambda name: os.path.join(directory, name)
    photo = scene((1600, 1200), 1)
    photo.save(at('photo.png'))
    interlaced_png(scene((900, 1300), 2), at('interlaced.png'))
    scene((1000, 800), 3, 'RGBA').save(at('alpha.png'))
    scene((1200, 700), 4).quantize(200).save(at('palette.png'))
    scene((800, 1100), 5).convert('L').save(at('gray.png'))
    photo.save(at('photo.jpg'), quality=90)
    photo.save(at('progressive.jpg'), quality=90, progressive=True)
    scene((900, 700), 6).quantize(128).save(at('interlaced.gif'))
    scene((700, 900), 7).quantize(64).save(at('plain.gif'), interlace=False)
    scene((1400, 1000), 8).save(at('lossy.webp'), quality=80)
    scene((1000, 1000), 9, 'RGBA').save(at('alpha.webp'), quality=80)
    scene((800, 600), 10).save(at('lossless.webp'), lossless=True)
    frames = [scene((800, 600), 11), scene((800, 600), 12)]
    frames[0].save(at('animated.webp'), save_all=True, append_images=frames[1:], duration=100,
                   loop=0, quality=80)


if __name__ == '__main__':
    main()
