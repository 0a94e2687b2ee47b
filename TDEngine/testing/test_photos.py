"""Photos made in code for the black-box tests: small JPEGs whose bytes a comment makes their
own, photos of a camera's size whose thumbnails cost a real decode, and lossless grey PNGs of
the planted pictures (PGM files).
"""
import os
import re
import struct
import subprocess
import zlib

from blackbox import check


def grey_jpeg(comment, width, height):
    """A grey baseline JPEG of whole 8 x 8 blocks; `comment` makes its bytes its own."""
    def segment(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body

    one_code = bytes([1] + [0] * 15)  # one code of length 1
    blocks = (width // 8) * (height // 8)
    bits = 2 * blocks  # each block: DC difference 0, end of block
    scan = b"\x00" * (bits // 8) + (bytes([0xFF >> (bits % 8)]) if bits % 8 else b"")
    return (b"\xff\xd8"
            + segment(0xFE, comment.encode())
            + segment(0xDB, b"\x00" + b"\x01" * 64)
            + segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
            + segment(0xC4, b"\x00" + one_code + b"\x00")
            + segment(0xC4, b"\x10" + one_code + b"\x00")
            + segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
            + scan + b"\xff\xd9")


def tiny_jpeg(comment):
    """An 8 x 8 grey baseline JPEG; `comment` makes its bytes (and so its hash) its own."""
    return grey_jpeg(comment, 8, 8)


def pgm_pixels(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    check(m and m.group(3) == b"255", f"an 8-bit PGM: {path}")
    width, height = int(m.group(1)), int(m.group(2))
    return width, height, bytearray(data[m.end():m.end() + width * height])


def grey_png(path, width, height, pixels):
    """A lossless 8-bit grey PNG, so that the planted faces reach the detector unchanged."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    rows = b"".join(b"\x00" + bytes(pixels[y * width:(y + 1) * width]) for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def camera_jpeg(width=4000, height=3000, quality=75):
    """A colour baseline JPEG of `width` x `height` pixels of noise (12 MP by default), made once
    by cjpeg: every block carries coefficients, so a thumbnail of it costs the decode a camera's
    photo does, not the skim of a flat picture.  About 5 MB at the default quality."""
    pixels = os.urandom(width * height * 3)
    # A narrower range than the whole byte keeps the file a few MB at a camera's quality.
    pixels = pixels.translate(bytes(80 + (v >> 1) for v in range(256)))
    done = subprocess.run(["cjpeg", "-quality", str(quality)],
                          input=b"P6 %d %d 255\n" % (width, height) + pixels,
                          capture_output=True, check=False)
    check(done.returncode == 0 and done.stdout[:2] == b"\xff\xd8",
          f"cjpeg made no JPEG: {done.stderr.decode(errors='replace')}")
    return done.stdout


def own_copy(jpeg, comment):
    """`jpeg` with a comment segment after its header segment: the same picture, its own bytes
    (and so its own hash)."""
    check(jpeg[2:4] == b"\xff\xe0", "a JFIF header after the start of the image")
    end = 4 + struct.unpack(">H", jpeg[4:6])[0]
    body = comment.encode()
    return jpeg[:end] + b"\xff\xfe" + struct.pack(">H", len(body) + 2) + body + jpeg[end:]
