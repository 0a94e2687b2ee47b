#!/usr/bin/env python3
"""Black-box test of the photo import through the built engine.

Starts the engine in a throw-away home, creates a library and an album over the UI's JSON
protocol, runs "importPhotos" with captions as a background call ("bgAsync") and checks its
"CallUpdate" progress and outcome; then follows the album listing as a live query until the
library's folder monitor has imported the three files, stops the engine and reads the captions
with the sqlite3 tool. One source is private (0600 in a 0700 folder): its copy stays private,
and no unfinished copy is left beside the photos.  Photos named up to the file system's limit
(239, 250 and 255 bytes, and 83 CJK characters + ".jpg") are copied into another album twice,
by "importPhotos" and by "importPhotosFromDirectory": every copy lands under its name or its
"...0.jpg" name, except the one whose second name would be 256 bytes, which fails the call
with an error that names it; the monitor imports the rest.

Usage: import_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's messages; the time limits are only guards.
"""
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import GUARD_SECONDS, Client, check, throwaway_root, ui_port  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from ui_steps import (albums_query, background_call, engine_environment,  # noqa: E402
                      wait_album_count)


def import_long_names(client, library, sources, live):
    """Copies photos whose names reach the file system's limit into album "Long", twice by
    "importPhotos" and twice by "importPhotosFromDirectory" (new bytes each time, so that each
    copy is a photo of its own); returns how many photos land."""
    fit = ["a" * 235 + ".jpg", "b" * 246 + ".jpg", "\u5c71" * 83 + ".jpg"]  # 239, 250, 253 bytes
    longest = "c" * 251 + ".jpg"
    folder = os.path.join(sources, "long")
    os.makedirs(folder)

    def write_sources(names, round):
        for name in names:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(tiny_jpeg(f"{name} {round}"))

    def second(name):
        return name[:-4] + "0.jpg"

    album = client.call("newAlbum", {"Name": "Long", "Type": "fixed"})
    paths = [os.path.join(folder, name) for name in fit + [longest]]
    write_sources(fit + [longest], 1)
    reply = client.reply("importPhotos", {"AlbumId": album, "SourcePaths": paths})
    check(reply.get("code") == 0, f"first import {reply}")
    write_sources(fit + [longest], 2)
    reply = client.reply("importPhotos", {"AlbumId": album, "SourcePaths": paths})
    target = os.path.join(library, "Long", second(longest))
    check(reply.get("code") != 0 and "File name too long" in str(reply)
          and f"[{target}]" in str(reply) and sources not in str(reply), f"second import {reply}")
    landed = sorted(fit + [longest] + [second(n) for n in fit])
    left = sorted(os.listdir(os.path.join(library, "Long")))
    check(left == landed, f"the album folder holds {left}")

    os.remove(os.path.join(folder, longest))
    for round in (3, 4):
        write_sources(fit, round)
        client.call("importPhotosFromDirectory", {"AlbumId": album, "SourcePaths": folder,
                                                  "DestinationFolder": "Long/folder"})
    left = sorted(os.listdir(os.path.join(library, "Long", "folder")))
    check(left == sorted(fit + [second(n) for n in fit]), f"the second folder holds {left}")
    count = len(landed) + 2 * len(fit)
    wait_album_count(client, live, "Long", count)
    return count


def main(engine):
    with throwaway_root("td_import_blackbox_") as root:
        env = engine_environment(root)
        library = os.path.join(root, "library")
        sources = os.path.join(root, "sources")

        modes = {"one.jpg": 0o600, "two.JPG": 0o644, "three.jpeg": 0o664}
        paths = []
        for name, mode in modes.items():
            path = os.path.join(sources, name)
            with open(path, "wb") as f:
                f.write(tiny_jpeg(name))
            os.chmod(path, mode)
            paths.append(path)
        os.chmod(sources, 0o700)

        umask = 0o022  # what a copy may keep of its source's mode
        engine_process = subprocess.Popen([engine], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, env=env,
                                          preexec_fn=lambda: os.umask(umask))
        try:
            client = Client(ui_port(engine_process))

            check(client.call("createLibrary", {"BasePath": library}) == 0, "library created")
            album = client.call("newAlbum", {"Name": "Trip", "Type": "fixed"})
            check(isinstance(album, int), f"album id {album!r}")
            live = albums_query(client)

            reports, update = background_call(client, "importPhotos", {
                "AlbumId": album, "SourcePaths": paths, "Captions": ["First", None, "Third"]})
            check(update["code"] == 0 and update.get("data") is None, f"outcome {update}")
            check(reports and reports[0]["step"] == "copying photos"
                  and reports[0]["total"] == 3 and reports[0]["complete"] == 0,
                  f"first report {reports}")
            check(reports[-1] == {"action": "ImportPhotos", "complete": 3,
                                  "localizationId": 126, "step": "import complete",
                                  "total": 3}, f"last report {reports}")
            for name, mode in modes.items():
                copy = os.path.join(library, "Trip", name)
                check(os.path.isfile(copy), f"{name} copied")
                got = stat.S_IMODE(os.stat(copy).st_mode)
                check(got == mode & ~umask, f"{name} of mode {mode:o} copied as {got:o}")
            left = sorted(os.listdir(os.path.join(library, "Trip")))
            check(left == sorted(modes), f"the album folder holds {left}")

            wait_album_count(client, live, "Trip", 3)
            photos = 3 + import_long_names(client, library, sources, live)
        finally:
            engine_process.stdin.close()
            code = engine_process.wait(timeout=GUARD_SECONDS)
        check(code == 0, f"engine exit status {code}")

        database = os.path.join(library, "Tandorelle Data", "library.db")
        captions = subprocess.run(
            ["sqlite3", database, "SELECT ifnull(caption, '-') FROM images ORDER BY caption;"],
            check=True, capture_output=True, text=True).stdout.split()
        check(captions == ["-"] * (photos - 2) + ["First", "Third"], f"captions {captions}")
    print("import black-box test passed")


if __name__ == "__main__":
    main(sys.argv[1])
