#!/usr/bin/env python3
"""Black-box test of thumbnails served by the built engine over HTTP GET.

Imports three 640 x 480 photos into a new library: a picture, the same picture stored a
quarter turn anticlockwise with EXIF orientation 6 (the viewer turns it back), and another
picture; and a photo of noise of some megabytes.  "getPhotoThumbnail" over HTTP GET, asked for each photo twice in turns, answers a
JPEG of the photo as the viewer sees it: the turned file's thumbnail is landscape and shows the
first picture (its pixels, decoded with djpeg, within a small mean difference, where the
picture upside down is far off); each photo gets the same bytes every time and the other
picture's thumbnail differs.  On one keep-alive connection, "getPhoto" with NoProcess answers
the large photo's file byte for byte, a thumbnail asked next on the same connection is the one
answered before, and the large photo's rendering is a JPEG, the same bytes both times.

With --reference PATH_TO_thumbnail_reference, another case: photos of odd sizes in colour
(4:2:0), gray, Adobe CMYK, progressive and turned by EXIF orientation 6 and 8 are imported one
by one; once the import has handled each (no face models: "finished without face detection"),
its served thumbnail must be, byte for byte, the one the reference tool makes from the whole
decoded photo (turned, resized by area, encoded at quality 85).

Usage: thumbnail_blackbox_test.py PATH_TO_TDEngine [--reference PATH_TO_thumbnail_reference]
Waits are on the engine's messages and log; the time limits are only guards.  Exits 77
(skipped) without cjpeg, djpeg or exiftool.
"""
import http.client
import os
import random
import re
import shutil
import subprocess
import sys
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import (GUARD_SECONDS, Folder, LogTail, check, engine_home, grey_jpeg,  # noqa: E402
                      throwaway_root, turned_grey_jpeg)
from ui_steps import engine_environment, import_each, start_with_library  # noqa: E402

SKIP = 77
WIDTH, HEIGHT = 640, 480


def picture(inverted):
    """Grey levels of a gradient with a bright block near the top left corner: any turn or
    mirror moves the block."""
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            v = 255 if (40 <= x < 200 and 40 <= y < 160) else (x * 200 // WIDTH + y * 50 // HEIGHT)
            pixels.append(255 - v if inverted else v)
    return pixels


def decode(jpeg):
    """(width, height, grey levels) of a JPEG, through djpeg."""
    pnm = subprocess.run(["djpeg", "-grayscale", "-pnm"], input=jpeg, capture_output=True,
                         check=True).stdout
    fields = pnm.split(maxsplit=4)
    check(fields[0] == b"P5", f"djpeg wrote {fields[0]!r}")
    return int(fields[1]), int(fields[2]), fields[4]


def mean_difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def noise_photo(path):
    """A photo no encoder shrinks much: grey noise, some megabytes at quality 95."""
    rng = random.Random(7)
    width, height = 2400, 1800
    grey_jpeg(path, width, height, rng.randbytes(width * height), 95)


def keep_alive_gets(port, targets):
    """The bodies of GET requests sent one after another on one keep-alive connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD_SECONDS)
    bodies = []
    try:
        for target in targets:
            connection.request("GET", target, headers={"Connection": "keep-alive"})
            reply = connection.getresponse()
            body = reply.read()
            check(reply.status == 200, f"{target}: status {reply.status}")
            check(int(reply.getheader("Content-Length")) == len(body),
                  f"{target}: length {reply.getheader('Content-Length')}, body {len(body)}")
            bodies.append(body)
    finally:
        connection.close()
    return bodies


def thumbnail(port, image_id):
    url = (f"http://127.0.0.1:{port}/getPhotoThumbnail?ImageId="
           + urllib.parse.quote(str(image_id)))
    with urllib.request.urlopen(url, timeout=GUARD_SECONDS) as reply:
        check(reply.status == 200, f"status {reply.status}")
        body = reply.read()
    check(body[:2] == b"\xff\xd8", f"thumbnail of {image_id} is no JPEG: {body[:16]!r}")
    return body


def main(engine):
    for needed in ("cjpeg", "djpeg", "exiftool"):
        if shutil.which(needed) is None:
            print(f"{needed} missing")
            return SKIP
    with throwaway_root("td_thumbnail_blackbox_") as root:
        env = engine_environment(root)
        sources = os.path.join(root, "sources")
        os.makedirs(sources, exist_ok=True)
        plain = picture(False)
        paths = {name: os.path.join(sources, name + ".jpg")
                 for name in ("plain", "turned", "other")}
        grey_jpeg(paths["plain"], WIDTH, HEIGHT, plain, 95)
        turned_grey_jpeg(paths["turned"], WIDTH, HEIGHT, plain, 95)
        grey_jpeg(paths["other"], WIDTH, HEIGHT, picture(True), 95)
        paths["large"] = os.path.join(sources, "large.jpg")
        noise_photo(paths["large"])
        with open(paths["large"], "rb") as f:
            large_file = f.read()

        engine_process, port, client = start_with_library(engine, env, root)
        try:
            ids = import_each(client, paths)
            served = {name: [] for name in ids}
            for _ in range(2):
                for name, image_id in ids.items():
                    served[name].append(thumbnail(port, image_id))
            large = urllib.parse.quote(str(ids["large"]))
            plain = urllib.parse.quote(str(ids["plain"]))
            original, thumb_after, rendering, rendering_again = keep_alive_gets(port, [
                f"/getPhoto?ImageId={large}&NoProcess=true",
                f"/getPhotoThumbnail?ImageId={plain}",
                f"/getPhoto?ImageId={large}",
                f"/getPhoto?ImageId={large}"])
        finally:
            engine_process.stdin.close()
            code = engine_process.wait(timeout=GUARD_SECONDS)
        check(code == 0, f"engine exit status {code}")

    for name, replies in served.items():
        check(replies[0] == replies[1], f"{name}: two askings gave different thumbnails")
    check(served["plain"][0] != served["other"][0], "two photos gave one thumbnail")
    check(len(large_file) > 2_000_000, f"the large photo has {len(large_file)} bytes")
    check(original == large_file,
          f"the large photo came as {len(original)} bytes, not its file's {len(large_file)}")
    check(thumb_after == served["plain"][0], "the thumbnail after a large file differs")
    check(rendering[:2] == b"\xff\xd8" and rendering[-2:] == b"\xff\xd9",
          f"the rendering is no JPEG: {rendering[:16]!r}")
    check(rendering_again == rendering, "two askings gave different renderings")
    w, h, plain_thumb = decode(served["plain"][0])
    check(w > h and abs(w * HEIGHT - h * WIDTH) <= WIDTH, f"plain thumbnail {w} x {h}")
    tw, th, turned_thumb = decode(served["turned"][0])
    check((tw, th) == (w, h), f"turned thumbnail {tw} x {th}, plain {w} x {h}")
    same = mean_difference(plain_thumb, turned_thumb)
    upside_down = mean_difference(plain_thumb, plain_thumb[::-1])
    print(f"mean difference: turned {same:.2f}, upside down {upside_down:.2f}")
    check(same < 6 and upside_down > 4 * same + 10,
          f"turned thumbnail differs by {same:.2f} (upside down {upside_down:.2f})")
    print("thumbnail black-box test passed")
    return 0


# name: (how it is made, width, height, EXIF orientation, the viewer's clockwise turn)
REFERENCE_PHOTOS = {
    "odd": ("cjpeg", 1001, 667, None, 0),
    "exif6": ("cjpeg", 999, 601, 6, 90),
    "exif8": ("cjpeg", 803, 1203, 8, 270),
    "progressive": ("cjpeg -progressive", 1003, 701, None, 0),
    "gray": ("gray", 997, 733, None, 0),
    "cmyk": ("cmyk", 851, 607, None, 0),
}


HANDLED = re.compile(r"FaceDetection\[(\d+)\] finished without face detection")


def reference_photo(reference, path, how, width, height, orientation):
    if how.startswith("cjpeg"):
        # Noise under a gradient: colour 4:2:0, as cameras write.
        rng = random.Random(width)
        noise = rng.randbytes(width * height * 3)
        pixels = bytes((noise[i] >> 2) + (i // 3 % width) * 190 // width
                       for i in range(width * height * 3))
        ppm = path + ".ppm"
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height) + pixels)
        with open(path, "wb") as out:
            subprocess.run(how.split() + ["-quality", "90", ppm], stdout=out, check=True)
        os.remove(ppm)
    else:
        subprocess.run([reference, "write", how, str(width), str(height), path], check=True)
    if orientation:
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-n",
                        f"-Orientation={orientation}", path], check=True)


def stored_thumbnails_case(engine, reference):
    with throwaway_root("td_thumbnail_blackbox_") as root:
        env, user_dir = engine_home(root)
        sources = os.path.join(root, "sources")
        os.makedirs(sources)
        os.makedirs(os.path.join(root, "library"))
        paths = {}
        for name, (how, width, height, orientation, _) in REFERENCE_PHOTOS.items():
            paths[name] = os.path.join(sources, name + ".jpg")
            reference_photo(reference, paths[name], how, width, height, orientation)

        engine_process, port, client = start_with_library(engine, env, root)
        try:
            folder, tail = Folder(user_dir), LogTail(user_dir)
            handled = set()  # the photos' ids in the log (not the UI's form of them)

            def all_handled(count):
                for line in tail.new_lines():
                    m = HANDLED.search(line)
                    if m:
                        handled.add(m.group(1))
                return len(handled) >= count

            # Asked before the import stored it, a thumbnail would be made on demand.
            served = import_each(client, paths, lambda count: folder.wait(
                lambda: all_handled(count), f"the import handles photo {count}"))
            thumbnails = {name: thumbnail(port, image_id) for name, image_id in served.items()}
        finally:
            engine_process.stdin.close()
            code = engine_process.wait(timeout=GUARD_SECONDS)
        check(code == 0, f"engine exit status {code}")

        differing = []
        for name, path in paths.items():
            turn = REFERENCE_PHOTOS[name][4]
            expected = subprocess.run([reference, "thumbnail", path, str(turn)],
                                      capture_output=True, check=True).stdout
            check(expected[:2] == b"\xff\xd8", f"the reference of {name} is no JPEG")
            if thumbnails[name] != expected:
                differing.append(f"{name} ({len(thumbnails[name])} bytes, the whole decoded "
                                 f"photo's {len(expected)})")
        check(not differing, "stored thumbnails differ: " + ", ".join(differing))
    print("stored thumbnails black-box test passed")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "--reference":
        for needed in ("cjpeg", "exiftool"):
            if shutil.which(needed) is None:
                print(f"{needed} missing")
                sys.exit(SKIP)
        sys.exit(stored_thumbnails_case(sys.argv[1], sys.argv[3]))
    sys.exit(main(sys.argv[1]))
