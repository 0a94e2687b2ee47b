#!/usr/bin/env python3
"""Black-box test of what a crash leaves of work the engine answered during an import.

An import by copy of captioned camera-size photos runs as a background call; once the first
photos have landed a second connection renames the album (answered OK), and the UI lists the
photos the library has taken while it is still at work.  Then the engine is killed (SIGKILL, as a crash or an
out-of-memory kill would end it).  The library's file, read with the sqlite3 tool as the next
start would find it, holds the rename and every photo the UI listed: what the engine answered or
showed as stored was in the file, not in a transaction it kept open.

Usage: crash_during_import_blackbox_test.py PATH_TO_TDEngine [ROUNDS]
Waits are on the destination folder and the engine's replies; time limits are only guards.
"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import Client, Folder, check, run_in_temp  # noqa: E402
from test_photos import camera_jpeg, own_copy  # noqa: E402
from ui_steps import engine_environment, sqlite3, start_with_library  # noqa: E402

PHOTOS = 40  # of a camera's size, imported by copy, each with a caption
LISTED = 3  # photos the UI lists before the kill, while the library is still at work


def one_round(engine, root, picture, number):
    env = engine_environment(root)
    library = os.path.join(root, "library")
    sources = os.path.join(root, "sources")
    names = [f"p{i:03d}.jpg" for i in range(PHOTOS)]
    for i, name in enumerate(names):
        with open(os.path.join(sources, name), "wb") as f:
            f.write(own_copy(picture, f"round {number} photo {i}"))
    process, port, client = start_with_library(engine, env, root)
    editor = None
    try:
        album = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        destination = os.path.join(library, "Card")
        os.makedirs(destination)
        landed = Folder(destination)
        client.call("bgAsync", {"method": "importPhotos", "args": {
            "AlbumId": album, "SourcePaths": [os.path.join(sources, n) for n in names],
            "Captions": [f"caption {i}" for i in range(PHOTOS)]}})
        landed.wait(lambda: len(os.listdir(destination)) >= PHOTOS // 6, "the first photos land")
        editor = Client(port)
        editor.call("renameAlbum", {"AlbumId": album, "Name": "Renamed"})
        # Listed again at each photo that lands, until the library has taken LISTED of them.
        while True:
            listed = {row["FileHash"]: row.get("Caption")
                      for row in editor.call("photos", {"requestedDetails": 2})}
            count = len(os.listdir(destination))
            if len(listed) >= LISTED or count == PHOTOS:
                break
            landed.wait(lambda n=count: len(os.listdir(destination)) > n, "a photo lands")
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
        if editor:
            editor.close()
        client.close()
    check(listed, "the UI listed no photo before the kill: this round shows nothing")

    database = os.path.join(library, "Tandorelle Data", "library.db")
    name = sqlite3(database, "SELECT album_name FROM albums "
                             "WHERE album_name IN ('Card', 'Renamed')")
    check(name == "Renamed", f"round {number}: the album is named {name or 'nothing (no row)'!r} "
                             "after the kill; the rename was answered before it")
    stored = dict(line.split("|", 1) if "|" in line else (line, None) for line in
                  sqlite3(database, "SELECT file_hash, caption FROM images").splitlines())
    lost = sorted(h for h in listed if h not in stored)
    check(not lost, f"round {number}: {len(lost)} of the {len(listed)} photos the UI listed are "
                    f"not in the file after the kill")
    changed = sorted(h for h, caption in listed.items() if caption and stored[h] != caption)
    check(not changed, f"round {number}: {len(changed)} photos lost the caption the UI showed")
    print(f"round {number}: the rename and all {len(listed)} listed photos were in the file "
          f"({len(stored)} stored of {PHOTOS})", flush=True)


def rounds(engine, count, root):
    # Photos of a camera's size keep the library at work on each while the rest land.
    picture = camera_jpeg()
    for number in range(count):
        folder = os.path.join(root, f"round{number}")
        os.makedirs(folder)
        one_round(engine, folder, picture, number)
    return 0


if __name__ == "__main__":
    count = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else 3
    sys.exit(run_in_temp("crash during import", rounds, sys.argv[1], count))
