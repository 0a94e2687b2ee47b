#!/usr/bin/env python3
"""Black-box test of a photo grid open while a card of camera-size photos is imported by copy.

The engine imports cards of PHOTOS photos of 12 MP: first alone, which gives the lag of the
library behind the import (from the import's end until every photo is listed), then beside a
grid of GRID connections that fetch the thumbnail of each listed photo once, newest first, while
another connection edits a caption every EDIT_PACE seconds.  With the grid, every photo must be
listed within LAG_FACTOR times the lag without it plus LAG_SLACK seconds (when it is not, the
lag alone is taken again after it, and the larger one counts: the machine's load may have
changed), and no edit may take more than EDIT_LIMIT seconds: thumbnails made from the photos'
files must not stop the library's writers.

Usage: grid_import_blackbox_test.py PATH_TO_TDEngine copy|folder
  copy: "importPhotos" of the photos' paths; folder: "importPhotosFromDirectory".
Waits are on the engine's replies; time limits are only guards.
"""
import os
import queue
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import GUARD_SECONDS, Client, check, http_get, run_in_temp  # noqa: E402
from test_photos import camera_jpeg, own_copy, tiny_jpeg  # noqa: E402
from ui_steps import engine_environment, start_with_library, stop_engine  # noqa: E402

PHOTOS = 100
GRID = 6  # connections of the grid
EDIT_PACE = 0.5  # seconds between two caption edits
EDIT_LIMIT = 4.0  # seconds an edit may take
LAG_FACTOR = 1.5
LAG_SLACK = 5.0  # seconds: the grid's own decodes take a share of two busy cores
LIST_PACE = 0.5  # seconds between two listings of the grid, or of the test's look for its end
# How long the end of the test waits for a call of the grid or the editor under way: a failed
# check is told without waiting for the engine's backlog.
JOIN_SECONDS = 10


def write_card(folder, picture, tag):
    """PHOTOS photos of `picture`, each made its own by a comment; their paths."""
    os.makedirs(folder)
    paths = []
    for i in range(PHOTOS):
        path = os.path.join(folder, f"{tag}{i:04d}.jpg")
        with open(path, "wb") as f:
            f.write(own_copy(picture, f"{tag} {i}"))
        paths.append(path)
    return paths


def listed(client):
    return client.call("photos", {"requestedDetails": 0})


class Grid:
    """The UI's photo grid: one connection lists the photos, newest first, every LIST_PACE
    seconds, and GRID connections fetch each new photo's thumbnail once (over HTTP GET)."""

    def __init__(self, port, shown, fetchers=GRID):
        self.port = port
        self.seen = set(shown)
        self.wanted = queue.LifoQueue()  # the newest photo first
        self.done = threading.Event()
        self.fetched = 0
        self.failure = None
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.lister, daemon=True)]
        self.threads += [threading.Thread(target=self.fetcher, daemon=True)
                         for _ in range(fetchers)]

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(JOIN_SECONDS)
        check(self.failure is None, f"the grid failed: {self.failure!r}")

    def lister(self):
        client = Client(self.port)
        try:
            while not self.done.is_set():
                for image in listed(client):
                    if image not in self.seen:
                        self.seen.add(image)
                        self.wanted.put(image)
                self.done.wait(LIST_PACE)
        except BaseException as e:  # reported by stop()
            self.failure = e
        finally:
            client.close()

    def fetcher(self):
        try:
            while not self.done.is_set():
                try:
                    image = self.wanted.get(timeout=0.1)
                except queue.Empty:
                    continue
                status, _, body = http_get(self.port, "getPhotoThumbnail", {"ImageId": image})
                check(status == 200 and body, f"getPhotoThumbnail of {image}: {status}")
                with self.lock:
                    self.fetched += 1
        except BaseException as e:  # reported by stop()
            self.failure = e


class Editor(threading.Thread):
    """A user who edits a caption every EDIT_PACE seconds; keeps the longest edit, the one under
    way too."""

    def __init__(self, port, image):
        super().__init__(daemon=True)
        self.port = port
        self.image = image
        self.longest = 0.0
        self.begun = None
        self.edits = 0
        self.failure = None
        self.done = threading.Event()

    def longest_edit(self):
        begun = self.begun
        return max(self.longest, time.monotonic() - begun if begun else 0.0)

    def run(self):
        client = Client(self.port)
        try:
            while not self.done.is_set():
                self.begun = time.monotonic()
                client.call("editPhotoCaption", {"ImageId": self.image, "Caption": f"e{self.edits}"})
                self.longest = max(self.longest, time.monotonic() - self.begun)
                self.begun = None
                self.edits += 1
                self.done.wait(EDIT_PACE)
        except BaseException as e:  # reported by the test's thread
            self.failure = e
        finally:
            client.close()


def import_card(client, album, paths, folder_import):
    """Imports the card into `album` and waits for the import's end: the moment it ended."""
    if folder_import:
        args = {"AlbumId": album, "SourcePaths": os.path.dirname(paths[0])}
        method = "importPhotosFromDirectory"
    else:
        args = {"AlbumId": album, "SourcePaths": paths}
        method = "importPhotos"
    call = client.call("bgAsync", {"method": method, "args": args})
    while True:
        update = client.notification("CallUpdate")
        check(update["id"] == call, f"update of another call: {update}")
        if update.get("code") is not None:
            check(update["code"] == 0, f"{method} failed: {update}")
            return time.monotonic()


def lag_until_listed(client, count, ended, guard):
    """Seconds from `ended` until the listing holds `count` photos; fails after `guard` s."""
    while True:
        n = len(listed(client))
        now = time.monotonic()
        if n >= count:
            return now - ended
        check(now - ended < guard, f"{n - count + PHOTOS} of {PHOTOS} photos listed "
                                   f"{now - ended:.1f} s after the import ended")
        time.sleep(LIST_PACE)


def run(engine, root, folder_import):
    env = engine_environment(root)
    picture = camera_jpeg()
    first = os.path.join(root, "first.jpg")
    with open(first, "wb") as f:
        f.write(tiny_jpeg("first"))

    process, port, client = start_with_library(engine, env, root)
    try:
        album = client.call("newAlbum", {"Name": "Alone", "Type": "fixed"})
        client.call("importPhotos", {"AlbumId": album, "SourcePaths": [first]})
        shown = [r["ImageId"] if isinstance(r, dict) else r for r in client.wait_photos(1)]
        count = 1

        def import_alone(tag):
            """The lag of the library behind an import nobody watches."""
            nonlocal count
            paths = write_card(os.path.join(root, "sources", tag), picture, tag)
            os.sync()  # no writing left over from the card's own
            ended = import_card(client, album, paths, folder_import)
            count += PHOTOS
            lag = lag_until_listed(client, count, ended, GUARD_SECONDS)
            shutil.rmtree(os.path.dirname(paths[0]))
            print(f"alone ({tag}): every photo listed {lag:.1f} s after the import ended")
            return lag

        # The lag alone is taken before and after the import beside the grid: the machine's load
        # may change while the test runs, and the larger one is the fair measure.
        lag_before = import_alone("a")

        card = write_card(os.path.join(root, "sources", "card"), picture, "c")
        album_card = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        grid = Grid(port, listed(client))
        editor = Editor(port, shown[0])
        os.sync()
        grid.start()
        editor.start()
        try:
            ended = import_card(client, album_card, card, folder_import)
            count += PHOTOS
            lag = lag_until_listed(client, count, ended, GUARD_SECONDS)
        finally:
            editor.done.set()
            editor.join(JOIN_SECONDS)
            longest = editor.longest_edit()
            grid.stop()
        check(editor.failure is None, f"the editor failed: {editor.failure!r}")
        shutil.rmtree(os.path.dirname(card[0]))
        print(f"with a grid of {GRID}: every photo listed {lag:.1f} s after the import ended, "
              f"{grid.fetched} thumbnails fetched; {editor.edits} edits, the longest "
              f"{longest:.2f} s")
        check(longest <= EDIT_LIMIT,
              f"an edit beside the grid took {longest:.2f} s (limit {EDIT_LIMIT} s)")
        limit = LAG_FACTOR * lag_before + LAG_SLACK
        if lag > limit:
            lag_after = import_alone("b")
            limit = LAG_FACTOR * max(lag_before, lag_after) + LAG_SLACK
        check(lag <= limit, f"beside the grid every photo was listed {lag:.1f} s after the import "
                            f"ended, more than {limit:.1f} s ({LAG_FACTOR} times the lag without "
                            f"it plus {LAG_SLACK} s)")
    finally:
        stop_engine(process, "the stop")
    return 0


CASES = {
    "copy": lambda engine, root: run(engine, root, folder_import=False),
    "folder": lambda engine, root: run(engine, root, folder_import=True),
}

if __name__ == "__main__":
    case = sys.argv[2]
    sys.exit(run_in_temp(f"grid import {case}", CASES[case], sys.argv[1]))
