#!/usr/bin/env python3
"""Black-box test of photos removed from a watched library folder.

A library holds photos in folders whose names begin alike ("trip", "trip b", "trip0", "tri_p",
"Trip") and a photo whose name begins another's ("one.jpg", "one.jpg0.jpg").  Removing the folder
"trip" and then the photo "one.jpg" must take from the "photos" listing exactly their photos,
none of their neighbours'.

Usage: removal_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's replies and notifications; the time limits are only guards.
"""
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import Client, check, engine_home, throwaway_root, ui_port  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402

PHOTOS = ["trip/a.jpg", "trip b/b.jpg", "trip0/c.jpg", "tri_p/d.jpg", "Trip/e.jpg", "one.jpg",
          "one.jpg0.jpg"]


def listed_when(client, done):
    """Follows the "photos" listing until `done(count)` holds for its count: that count."""
    return len(client.follow("photos", {}, lambda rows: done(len(rows)), 100))


def main(engine):
    with throwaway_root("td_removal_blackbox_") as root:
        env, _ = engine_home(root)
        library = os.path.join(root, "library")
        for name in PHOTOS:
            path = os.path.join(library, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(tiny_jpeg(name))
        process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=env)
        try:
            client = Client(ui_port(process))
            client.call("createLibrary", {"BasePath": library})
            count = listed_when(client, lambda n: n >= len(PHOTOS))
            check(count == len(PHOTOS), f"{count} photos listed of {len(PHOTOS)}")
            shutil.rmtree(os.path.join(library, "trip"))
            count = listed_when(client, lambda n: n < len(PHOTOS))
            check(count == len(PHOTOS) - 1, f"{count} photos left after removing the folder")
            os.remove(os.path.join(library, "one.jpg"))
            count = listed_when(client, lambda n: n < len(PHOTOS) - 1)
            check(count == len(PHOTOS) - 2, f"{count} photos left after removing one.jpg")
        finally:
            process.stdin.close()
            code = process.wait()
        check(code == 0, f"engine exit status {code}")
    print("removal black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
