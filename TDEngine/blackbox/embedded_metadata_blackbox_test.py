#!/usr/bin/env python3
"""Black-box test of a photo served with its library metadata by the built engine.

A photo made by another photo tool carries a title in two languages.  It is imported into an
album of a new library, given a caption with "editPhotoCaption", and asked for over HTTP GET with
"getPhoto" and EmbedMetadata: the answer is a JPEG (status 200) whose XMP exiftool reads with the
caption as its only title, and the album the photo is in.  A caption with characters XML cannot
hold (U+FFFE, U+FFFF) beside a C0 control is served too, each of them written as a blank.
A portrait photo stored sideways with EXIF orientation 6 and a rating another tool wrote is
served upright (taller than wide) with normal orientation or none, its rating kept.

Usage: embedded_metadata_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's messages; the time limits are only guards.  Exits 77 (skipped)
without cjpeg or exiftool.
"""
import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import (GUARD_SECONDS, check, grey_jpeg, http_get, throwaway_root,  # noqa: E402
                      turned_grey_jpeg)
from ui_steps import engine_environment, import_each, start_with_library  # noqa: E402

SKIP = 77
CAPTION = "Noon at the beach"
# The caption as stored, and the title the served copy carries.
CAPTIONS = [(CAPTION, CAPTION), ("Noon\ufffeat\x01the\uffffbeach", CAPTION)]


def photo_of_another_tool(path):
    """A small JPEG whose XMP title is in two languages, as other photo tools write it."""
    grey_jpeg(path, 64, 48, bytes(x * 4 for x in range(64)) * 48, 90)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-XMP-dc:Title=Old title",
                    "-XMP-dc:Title-de-DE=Alter Titel", path], check=True)


def portrait_of_a_camera(path):
    """A portrait photo (48 x 64) as a camera stores it, sideways with EXIF orientation 6, and
    an XMP rating another tool wrote: the packet that brings the orientation along."""
    turned_grey_jpeg(path, 48, 64, bytes((x * 5 + y) % 256 for y in range(64) for x in range(48)),
                     90)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-XMP-xmp:Rating=3", path],
                   check=True)


def check_upright(path):
    read = subprocess.run(["exiftool", "-j", "-n", "-G1", "-IFD0:Orientation",
                           "-XMP-tiff:Orientation", "-XMP-xmp:Rating", "-File:ImageWidth",
                           "-File:ImageHeight", path], capture_output=True, text=True, check=True)
    tags = json.loads(read.stdout)[0]
    size = (tags.get("File:ImageWidth"), tags.get("File:ImageHeight"))
    check(size == (48, 64), f"the portrait served {size[0]} x {size[1]}: {tags}")
    for orientation in ("IFD0:Orientation", "XMP-tiff:Orientation"):
        check(tags.get(orientation, 1) == 1, f"the upright portrait says {orientation}: {tags}")
    check(tags.get("XMP-xmp:Rating") == 3, f"the portrait's rating: {tags}")


def main(engine):
    for needed in ("cjpeg", "exiftool"):
        if shutil.which(needed) is None:
            print(f"{needed} missing")
            return SKIP
    with throwaway_root("td_embedded_metadata_blackbox_") as root:
        env = engine_environment(root)
        source = os.path.join(root, "sources", "titled.jpg")
        photo_of_another_tool(source)
        portrait = os.path.join(root, "sources", "portrait.jpg")
        portrait_of_a_camera(portrait)
        process, port, client = start_with_library(engine, env, root)
        try:
            images = import_each(client, {"titled": source, "portrait": portrait})
            image = images["titled"]
            served = []
            for stored, _ in CAPTIONS:
                client.call("editPhotoCaption", {"ImageId": image, "Caption": stored})
                status, kind, body = http_get(port, "getPhoto",
                                              {"ImageId": image, "EmbedMetadata": True})
                check(status == 200 and kind == "image/jpeg" and body[:2] == b"\xff\xd8",
                      f"getPhoto with the caption {stored!r}: {status} {kind} {body[:300]!r}")
                served.append(body)
            status, kind, upright = http_get(port, "getPhoto", {"ImageId": images["portrait"],
                                                                "EmbedMetadata": True})
            check(status == 200 and upright[:2] == b"\xff\xd8",
                  f"getPhoto of the portrait: {status} {kind} {upright[:300]!r}")
        finally:
            process.stdin.close()
            code = process.wait(timeout=GUARD_SECONDS)
        check(code == 0, f"engine exit status {code}")

        for (stored, title), body in zip(CAPTIONS, served):
            path = os.path.join(root, "served.jpg")
            with open(path, "wb") as f:
                f.write(body)
            read = subprocess.run(["exiftool", "-j", "-struct", "-XMP:All", path],
                                  capture_output=True, text=True, check=True)
            tags = json.loads(read.stdout)[0]
            titles = {k: v for k, v in tags.items() if k.startswith("Title")}
            check(titles == {"Title": title},
                  f"titles read by exiftool for the caption {stored!r}: {titles}")
            albums = [a["Album"]["Album_name"] for a in tags.get("Albums", [])]
            check(albums == ["Thumbs"], f"albums read by exiftool: {tags.get('Albums')}")
        path = os.path.join(root, "portrait_served.jpg")
        with open(path, "wb") as f:
            f.write(upright)
        check_upright(path)
    print("embedded metadata black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
