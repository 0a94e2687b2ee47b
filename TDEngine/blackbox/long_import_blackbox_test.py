#!/usr/bin/env python3
"""Black-box test of an import by copy of photos of several MB through the built engine, beside
a user who works on.

reads: while "importPhotos" copies PHOTOS photos, a second connection calls "albums", "photos",
"getPhotoThumbnail" (over HTTP GET) and "editPhotoCaption" every 0.2 s: none may wait for the
import's end (the fault this guards), so each must be answered within READ_SHARE of the import's
time (and at least READ_LIMIT seconds, which a busy machine may take), and the library takes the
photos as they land.

quit, quit_folder: the engine's input is closed while "importPhotos" (with captions) or
"importPhotosFromDirectory" copies CUT_PHOTOS photos, once a quarter of them have landed; the
engine must stop with status 0, and after a restart every photo that landed is in the album, with
its caption.  The folder import ends at the quit: not every photo lands.

Usage: long_import_blackbox_test.py PATH_TO_TDEngine reads|quit|quit_folder
Waits are on the engine's messages and on the destination folder; time limits are only guards.
"""
import os
import select
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import (GUARD_SECONDS, Client, Folder, check, http_get,  # noqa: E402
                      run_in_temp, ui_port)
from test_photos import camera_jpeg, own_copy, tiny_jpeg  # noqa: E402
from ui_steps import (engine_environment, sqlite3, start_with_library,  # noqa: E402
                      stop_engine)

# Photos of the import the reads go beside: its copy takes seconds on two busy cores, so that a
# read that waited for its end would wait longer than READ_LIMIT; the library's thumbnails of
# them, after it, take most of the test's time.
PHOTOS = 200
# Photos of an import cut by a quit at a quarter of them: the rest is still seconds of synced
# copies, against the milliseconds the quit takes to reach the next file.
CUT_PHOTOS = 160
READ_LIMIT = 2.0  # seconds a read or an edit may always take while the import runs
READ_SHARE = 0.5  # of the import's time: a read that waited so long waited for the import
PACE = 0.2  # seconds between two rounds of the reader
EARLIER = 1000  # small photos the library is still taking when a cut import begins


def write_photos(folder, count):
    """`count` JPEGs of 12 MP (a few MB each, whose thumbnails cost a camera photo's decode),
    each made its own by a comment; {name: caption}."""
    os.makedirs(folder, exist_ok=True)
    picture = camera_jpeg()
    captions = {}
    for i in range(count):
        name = f"p{i:04d}.jpg"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(own_copy(picture, name))
        captions[name] = f"caption {i}"
    return captions


def start(engine, env):
    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    return process, ui_port(process)


def start_import(client, method, args):
    """Starts `method` as an async background call: its call id."""
    return client.call("bgAsync", {"method": method, "args": args})


def photo_count(client):
    return len(client.call("photos", {"requestedDetails": 0}))


class Reader(threading.Thread):
    """A second user of the engine: reads the library, fetches a thumbnail and edits a caption,
    once every PACE seconds, and keeps the longest wait of each."""

    def __init__(self, port, image):
        super().__init__(daemon=True)
        self.port = port
        self.image = image
        self.longest = {}
        self.waiting = None  # (call, when it began) while one is under way
        self.rounds = 0
        self.failure = None
        self.done = threading.Event()

    def timed(self, what, call):
        self.waiting = (what, time.monotonic())
        call()
        took = time.monotonic() - self.waiting[1]
        self.waiting = None
        self.longest[what] = max(self.longest.get(what, 0.0), took)

    def waits(self):
        """The longest wait of each call so far, the one under way too."""
        waits = dict(self.longest)
        under_way = self.waiting
        if under_way:
            what, begun = under_way
            waits[what] = max(waits.get(what, 0.0), time.monotonic() - begun)
        return waits

    def run(self):
        client = Client(self.port)
        try:
            while not self.done.is_set():
                self.timed("albums", lambda: client.call("albums", {}))
                self.timed("photos", lambda: client.call("photos", {"requestedDetails": 0}))

                def thumbnail():
                    status, _, body = http_get(self.port, "getPhotoThumbnail",
                                               {"ImageId": self.image})
                    check(status == 200 and body, f"getPhotoThumbnail: {status}")
                self.timed("getPhotoThumbnail", thumbnail)
                self.timed("editPhotoCaption", lambda: client.call(
                    "editPhotoCaption", {"ImageId": self.image, "Caption": f"r{self.rounds}"}))
                self.rounds += 1
                self.done.wait(PACE)
        except BaseException as e:  # reported by the test's thread
            self.failure = e
        finally:
            client.close()


def reads(engine, root):
    env = engine_environment(root)
    library = os.path.join(root, "library")
    sources = os.path.join(root, "sources")
    captions = write_photos(sources, PHOTOS)
    first = os.path.join(root, "first.jpg")
    with open(first, "wb") as f:
        f.write(tiny_jpeg("first"))

    process, port, client = start_with_library(engine, env, root)
    try:
        album = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        # One photo the reader can show and edit before the card comes in.
        client.call("importPhotos", {"AlbumId": album, "SourcePaths": [first]})
        rows = client.wait_photos(1)
        reader = Reader(port, rows[0]["ImageId"] if isinstance(rows[0], dict) else rows[0])
        reader.start()

        names = sorted(captions)
        began = time.monotonic()
        call = start_import(client, "importPhotos", {
            "AlbumId": album, "SourcePaths": [os.path.join(sources, n) for n in names],
            "Captions": [captions[n] for n in names]})
        rounds_at_start = reader.rounds
        # While the copy runs, the library takes what has landed: the listing grows before the
        # import returns.
        grew_during_import = False
        while True:
            update = client.notification("CallUpdate")
            check(update["id"] == call, f"update of another call: {update}")
            if update.get("code") is not None:
                check(update["code"] == 0, f"importPhotos failed: {update}")
                break
            if not grew_during_import and update["data"]["complete"] > 0:
                grew_during_import = photo_count(client) > 1
        took = time.monotonic() - began
        rounds = reader.rounds - rounds_at_start
        waits = reader.waits()
        reader.done.set()
        reader.join(GUARD_SECONDS)
        check(reader.failure is None, f"the reader failed: {reader.failure!r}")
        size = os.path.getsize(os.path.join(sources, names[0])) / (1 << 20)
        limit = max(READ_LIMIT, READ_SHARE * took)
        print(f"import of {PHOTOS} photos of 12 MP ({size:.1f} MB) took {took:.1f} s; "
              f"{rounds} rounds of reads beside it; longest waits: "
              + ", ".join(f"{k} {v:.2f} s" for k, v in waits.items()))
        slow = {k: round(v, 2) for k, v in waits.items() if v > limit}
        check(not slow, f"calls beside the import waited longer than {limit:.1f} s: {slow} "
                        f"(the import took {took:.1f} s)")
        # However quick the copy, reads answered while it ran show that none waits for its end.
        check(rounds >= 2, f"only {rounds} rounds of reads were answered during the import "
                           f"({took:.1f} s); the call under way when it returned had waited "
                           f"{max(waits.values(), default=0):.2f} s")
        check(grew_during_import, "the library took no photo while the import copied")
        rows = client.follow("photos", {"requestedDetails": 0},
                             lambda rows: len(rows) == PHOTOS + 1, PHOTOS + 10)
    finally:
        stop_engine(process, "the stop after the import")
    check_album(library, captions, with_captions=True)
    return 0


def check_album(library, captions, with_captions, landed=None):
    """Every photo of `landed` (default: every one of `captions`) is in album "Card", with its
    caption when `with_captions`."""
    landed = sorted(captions) if landed is None else landed
    rows = sqlite3(
        os.path.join(library, "Tandorelle Data", "library.db"),
        "SELECT f.file_path, ifnull(i.caption, '-'), ifnull(group_concat(a.album_name), '-')"
        " FROM image_files f JOIN images i USING (imageid)"
        " LEFT JOIN album_images m USING (imageid) LEFT JOIN albums a USING (albumid)"
        " WHERE f.file_path LIKE 'Card/p%' GROUP BY f.file_path ORDER BY f.file_path")
    got = rows.splitlines() if rows else []
    want = [f"Card/{n}|{captions[n] if with_captions else '-'}|Card" for n in landed]
    wrong = sorted(set(got) ^ set(want))
    check(not wrong, f"{len(wrong)} rows differ from every landed photo in the album with its "
                     f"caption (got {len(got)} rows for {len(landed)} photos), such as "
                     f"{wrong[:6]}")


def lands_every_photo(process, card, landed):
    """Whether every photo lands before the engine, whose input is closed, ends: the card is
    followed until one or the other, so that a quit that waits for the whole import fails as
    its last photo lands, not after the library took them all."""
    while len(landed()) < CUT_PHOTOS:
        ready, _, _ = select.select([card.fd, process.stdout], [], [], GUARD_SECONDS)
        check(ready, "the engine neither ended nor landed a photo within the guard time")
        if card.fd in ready:
            os.read(card.fd, 65536)
        if process.stdout in ready and not os.read(process.stdout.fileno(), 65536):
            return len(landed()) == CUT_PHOTOS  # its output ends with it
    return True


def quit_during(engine, root, folder_import):
    env = engine_environment(root)
    library = os.path.join(root, "library")
    sources = os.path.join(root, "sources")
    captions = write_photos(sources, CUT_PHOTOS)

    process, _, client = start_with_library(engine, env, root)
    try:
        album = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        destination = os.path.join(library, "Card")
        os.makedirs(destination)
        card = Folder(destination)
        # Photos put into the library's folder by hand just before: the library thread is still
        # busy with them when the import's photos land, and they wait behind.
        earlier = os.path.join(library, "Earlier")
        os.makedirs(earlier)
        for i in range(EARLIER):
            with open(os.path.join(earlier, f"e{i:04d}.jpg"), "wb") as f:
                f.write(tiny_jpeg(f"earlier {i}"))

        def landed():
            return sorted(n for n in os.listdir(destination) if n.startswith("p"))

        if folder_import:
            start_import(client, "importPhotosFromDirectory",
                         {"AlbumId": album, "SourcePaths": sources})
        else:
            names = sorted(captions)
            start_import(client, "importPhotos", {
                "AlbumId": album, "SourcePaths": [os.path.join(sources, n) for n in names],
                "Captions": [captions[n] for n in names]})
        card.wait(lambda: len(landed()) >= CUT_PHOTOS // 4, "a quarter of the photos land")
        at_quit = len(landed())
        if folder_import:
            # The folder import meets a quit before each file: it ends with three quarters of
            # the card still to copy (seconds of copies, each synced, against the milliseconds
            # the quit takes to reach it).  "importPhotos" meets it only at its reports, once a
            # second.
            process.stdin.close()
            check(not lands_every_photo(process, card, landed),
                  f"all {CUT_PHOTOS} photos landed, though the engine's input was closed when "
                  f"{at_quit} had: the quit waited for the whole import")
    except BaseException:
        process.kill()
        process.wait()
        raise
    stop_engine(process, "the quit during the import")
    first_run = landed()

    process, port = start(engine, env)
    try:
        client = Client(port)
        client.follow("photos", {"requestedDetails": 0},
                      lambda rows: len(rows) == EARLIER + len(first_run),
                      EARLIER + CUT_PHOTOS + 10)
    finally:
        stop_engine(process, "the restart")
    check(landed() == first_run, "no photo landed after the stop")
    check_album(library, captions, with_captions=not folder_import, landed=first_run)
    print(f"{len(first_run)} of {CUT_PHOTOS} photos landed before the stop ({at_quit} when it was "
          f"asked), each in its album" + ("" if folder_import else " with its caption"))
    return 0


CASES = {
    "reads": reads,
    "quit": lambda engine, root: quit_during(engine, root, folder_import=False),
    "quit_folder": lambda engine, root: quit_during(engine, root, folder_import=True),
}

if __name__ == "__main__":
    case = sys.argv[2]
    sys.exit(run_in_temp(f"long import {case}", CASES[case], sys.argv[1]))
