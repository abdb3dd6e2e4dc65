#!/usr/bin/env python3
"""Hostile but ordinary files for the preview's budgets, written into a directory.

usage: make_hostile_files.py DIR SCALE

SCALE multiplies the sizes: 1 gives the sizes a test can afford (a 128 MiB link in a 7z, a
16 MiB gzip name, a zip of 200,000 entries), 8 the benchmark's (1 GiB, 128 MiB, 1,600,000).

- link.7z: three small files, then a symbolic link whose target text is 128 MiB * SCALE of "a"
  (LZMA2 chunks of 2 MiB, each a full reset, so the archive stays small), then one more file.
- endless.gz: a gzip header whose name field runs 16 MiB * SCALE without ending.
- many.zip: 200,000 * SCALE stored empty entries behind a zip64 end record.

The files below do not scale: each is small and costs what its declared sizes make a reader hold.

- bomb.png: a 1-bit PNG of 8192x8192 in about 8 KB.
- screen.gif: 35 bytes whose logical screen is 8192x8192, its one image 1x1.
- frame.gif: a first image of 8192x8192 whose data ends after a few codes.
- lossless.webp: a lossless 8192x8192 WebP in the extended layout, about 54 bytes.
- canvas.webp: an animation of two 1x1 frames on an 8192x8192 canvas.
- frame.webp: an animation whose first frame is a lossless 8192x8192 image.
- control.png: an ordinary 600x600 PNG.
- schema.db: an SQLite database whose schema is one CREATE statement of 30 MB.
- schemas.db: one whose schema is 40 CREATE statements of 900 KB each, every one within the
  statement cap, together far over what the listing may allocate.
- only-link.7z: a 7z whose one entry is a symbolic link with a 128 MiB target.
- folders.7z: 216 bytes whose encoded header declares 50,331,647 folders.
- encoded-folders.7z: an LZMA2-encoded header, within every bound, that declares 50,331,647
  folders once decoded.
"""
import base64
import io
import lzma
import os
import sqlite3
import struct
import sys
import zlib

from PIL import Image

CHUNK = 2 << 20


def number(value):
    """7z's variable-length number."""
    for extra in range(8):
        if value < (1 << (7 * (extra + 1))):
            high = value >> (8 * extra)
            first = (0xFF00 >> extra) & 0xFF | high
            return bytes([first]) + value.to_bytes(8, 'little')[:extra]
    return b'\xff' + value.to_bytes(8, 'little')


def lzma2_of_letters(count):
    """An LZMA2 stream of `count` bytes of "a", built from one compressed 2 MiB chunk repeated."""
    filters = [{'id': lzma.FILTER_LZMA2, 'dict_size': 1 << 20}]
    whole, rest = divmod(count, CHUNK)
    pieces = []
    if whole:
        chunk = lzma.compress(b'a' * CHUNK, format=lzma.FORMAT_RAW, filters=filters)
        assert chunk[-1] == 0 and chunk[0] & 0xE0 == 0xE0, 'one chunk with a full reset expected'
        pieces.append(chunk[:-1] * whole)
    if rest:
        pieces.append(lzma.compress(b'a' * rest, format=lzma.FORMAT_RAW, filters=filters)[:-1])
    return b''.join(pieces) + b'\x00'


def packed_stream(data):
    """LZMA2 of bytes, or of that many "a" for a number."""
    if isinstance(data, int):
        return lzma2_of_letters(data)
    return lzma.compress(data, format=lzma.FORMAT_RAW,
                         filters=[{'id': lzma.FILTER_LZMA2, 'dict_size': 1 << 20}])


def unpacked_size(data):
    return data if isinstance(data, int) else len(data)


def crc_of(data):
    if not isinstance(data, int):
        return zlib.crc32(data)
    crc, block = 0, b'a' * CHUNK
    for _ in range(data // CHUNK):
        crc = zlib.crc32(block, crc)
    return zlib.crc32(b'a' * (data % CHUNK), crc)


def sevenzip(path, files):
    """A 7z of (name, unix mode, content) files, each in a folder of its own compressed by LZMA2;
    a content that is a number stands for that many "a"."""
    packed = [packed_stream(data) for _, _, data in files]
    header = bytearray(b'\x01\x04')  # Header, MainStreamsInfo
    header += b'\x06' + number(0) + number(len(packed)) + b'\x09'
    for stream in packed:
        header += number(len(stream))
    header += b'\x00'
    header += b'\x07\x0b' + number(len(files)) + b'\x00'
    for _ in files:
        header += number(1) + b'\x21\x21\x01\x14'  # one coder: LZMA2, dictionary 1 MiB
    header += b'\x0c'
    for _, _, data in files:
        header += number(unpacked_size(data))
    header += b'\x00\x08\x0a\x01'  # end of UnpackInfo; SubStreamsInfo: every CRC defined
    for _, _, data in files:
        header += struct.pack('<I', crc_of(data))
    header += b'\x00\x00'  # end of SubStreamsInfo, end of MainStreamsInfo
    names = b''.join(name.encode('utf-16-le') + b'\x00\x00' for name, _, _ in files)
    attributes = b'\x01\x00' + b''.join(
        struct.pack('<I', (mode << 16) | 0x8000) for _, mode, _ in files)
    header += b'\x05' + number(len(files))
    header += b'\x11' + number(len(names) + 1) + b'\x00' + names
    header += b'\x15' + number(len(attributes)) + attributes
    header += b'\x00\x00'  # end of FilesInfo, end of Header
    body = b''.join(packed)
    start = struct.pack('<QQI', len(body), len(header), zlib.crc32(header))
    with open(path, 'wb') as out:
        out.write(b'7z\xbc\xaf\x27\x1c\x00\x04' + struct.pack('<I', zlib.crc32(start)) + start)
        out.write(body)
        out.write(header)


def endless_gzip(path, name_bytes):
    with open(path, 'wb') as out:
        out.write(b'\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03')
        block = b'n' * (1 << 20)
        for _ in range(name_bytes >> 20):
            out.write(block)


def many_zip(path, count):
    local = bytearray()
    central = bytearray()
    for i in range(count):
        name = b'd/%07d' % i
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, 0, 0, 0,
                               len(name), 0, 0, 0, 0, 0, len(local)) + name
        local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, 0, 0, 0,
                             len(name), 0) + name
    directory_at = len(local)
    zip64_at = directory_at + len(central)
    zip64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, len(central),
                        directory_at)
    locator = struct.pack('<IIQI', 0x07064b50, 0, zip64_at, 1)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(path, 'wb') as out:
        out.write(local)
        out.write(central)
        out.write(zip64 + locator + end)


def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def bomb_png(path, side):
    rows = b'\0' * ((side // 8 + 1) * side)
    header = struct.pack('>IIBBBBB', side, side, 1, 0, 0, 0, 0)
    with open(path, 'wb') as out:
        out.write(b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', header) +
                  png_chunk(b'IDAT', zlib.compress(rows, 9)) + png_chunk(b'IEND', b''))


def gif(path, screen, image, data):
    """A GIF89a with a two-colour global table and one image of `image` size at the origin."""
    out = b'GIF89a' + struct.pack('<HHBBB', screen, screen, 0x80, 0, 0) + b'\0\0\0\xff\xff\xff'
    out += b',' + struct.pack('<HHHHB', 0, 0, image, image, 0) + b'\x02' + data + b';'
    with open(path, 'wb') as f:
        f.write(out)


def riff(chunks):
    body = b'WEBP' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body


def webp_chunk(kind, data):
    return kind + struct.pack('<I', len(data)) + data + (b'\0' if len(data) % 2 else b'')


def vp8x(flags, width, height):
    return webp_chunk(b'VP8X', struct.pack('<I', flags) + (width - 1).to_bytes(3, 'little') +
                      (height - 1).to_bytes(3, 'little'))


def lossless_bitstream(side):
    """The VP8L chunk's payload of a black side x side image, as Pillow's libwebp writes it."""
    data = io.BytesIO()
    Image.new('RGB', (side, side)).save(data, 'WEBP', lossless=True, method=0)
    whole = data.getvalue()
    assert whole[12:16] == b'VP8L'
    return whole[20:20 + struct.unpack('<I', whole[16:20])[0]]


def animation_frame(side, bitstream):
    header = (b'\0' * 6 + (side - 1).to_bytes(3, 'little') + (side - 1).to_bytes(3, 'little') +
              b'\0\0\0\x02')
    return webp_chunk(b'ANMF', header + webp_chunk(b'VP8L', bitstream))


def animation(path, canvas, frames):
    anim = webp_chunk(b'ANIM', b'\0' * 6)
    with open(path, 'wb') as out:
        out.write(riff([vp8x(0x02, canvas, canvas), anim] + frames))


def schema_database(path, statement_bytes, statements=1):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    for i in range(statements):
        if statements == 1:
            db.execute("CREATE TABLE t (a TEXT DEFAULT '%s')" % ('x' * statement_bytes))
        else:
            width = statement_bytes // 2000
            columns = ', '.join('c%04d%s' % (c, 'x' * (width - 8)) for c in range(2000))
            db.execute("CREATE TABLE t%d (%s)" % (i, columns))
    db.commit()
    db.close()


# Found by fuzzing the 7z listing: libarchive sized one allocation of 5.2 GB from its header.
FOLDERS_7Z = (
    'N3q8ryccAAN4el4xkwAAAAAAAAAhAAAAAAAAAMwCthwAN5uIz2tk+iZ8M255yzdT///aqgAAAACBMweuD89dLwwHyEOA'
    'g4Fb/6x2z3g/DnGuKISRAiIFX+RFMMpSPS/4gSf5d/is/fNDIH6x+R2YAYR6pQQtArU7qVzs4ZNLHxLxPydHoQ+xuvqf'
    '1XbzgeBW2SFVyUAb1YPH4aTKykwHrmgyJq5dqmozP4MTQWP//0QcAAAXBhYBCX0ABwvi////AAABIwMBAQVdAACAAAyA'
    'wQoBtzMGCwAA')


def encoded_folders_7z(path):
    """A 7z whose header, encoded by LZMA2 within every bound, declares 50,331,647 folders once
    decoded: only the decoded header can tell."""
    header = b'\x01\x04\x07\x0b' + number(50331647) + b'\x00' + bytes(64)
    packed = packed_stream(header)
    encoded = bytearray(b'\x17\x06' + number(0) + number(1) + b'\x09' + number(len(packed)))
    encoded += b'\x00\x07\x0b' + number(1) + b'\x00'
    encoded += number(1) + b'\x21\x21\x01\x10'  # one coder: LZMA2, dictionary 1 MiB
    encoded += b'\x0c' + number(len(header)) + b'\x00\x00'
    start = struct.pack('<QQI', len(packed), len(encoded), zlib.crc32(encoded))
    with open(path, 'wb') as out:
        out.write(b'7z\xbc\xaf\x27\x1c\x00\x04' + struct.pack('<I', zlib.crc32(start)) + start)
        out.write(packed)
        out.write(encoded)


def hostile_images_and_more(directory):
    side = 8192
    bomb_png(os.path.join(directory, 'bomb.png'), side)
    gif(os.path.join(directory, 'screen.gif'), side, 1, b'\x02\x44\x01\x00')
    gif(os.path.join(directory, 'frame.gif'), side, side, b'\x02\x84\x01\x00')
    big = lossless_bitstream(side)
    with open(os.path.join(directory, 'lossless.webp'), 'wb') as out:
        out.write(riff([vp8x(0, side, side), webp_chunk(b'VP8L', big)]))
    dot = lossless_bitstream(1)
    animation(os.path.join(directory, 'canvas.webp'), side,
              [animation_frame(1, dot), animation_frame(1, dot)])
    animation(os.path.join(directory, 'frame.webp'), side, [animation_frame(side, big)])
    control = Image.new('RGB', (600, 600), (40, 120, 200))
    control.paste((250, 200, 20), (100, 100, 500, 500))
    control.save(os.path.join(directory, 'control.png'))
    schema_database(os.path.join(directory, 'schema.db'), 30 << 20)
    schema_database(os.path.join(directory, 'schemas.db'), 900 << 10, 40)
    sevenzip(os.path.join(directory, 'only-link.7z'), [('huge-link', 0o120777, 128 << 20)])
    with open(os.path.join(directory, 'folders.7z'), 'wb') as out:
        out.write(base64.b64decode(FOLDERS_7Z))
    encoded_folders_7z(os.path.join(directory, 'encoded-folders.7z'))


def main():
    directory, scale = sys.argv[1], int(sys.argv[2])
    os.makedirs(directory, exist_ok=True)
    small = [('one.txt', 0o100644, b'one\n'), ('two.txt', 0o100644, b'two\n'),
             ('three.txt', 0o100644, b'three\n')]
    files = small + [('huge-link', 0o120777, scale * (128 << 20)),
                     ('after.txt', 0o100644, b'after\n')]
    sevenzip(os.path.join(directory, 'link.7z'), files)
    endless_gzip(os.path.join(directory, 'endless.gz'), scale * (16 << 20))
    many_zip(os.path.join(directory, 'many.zip'), scale * 200000)
    hostile_images_and_more(directory)


if __name__ == '__main__':
    main()
