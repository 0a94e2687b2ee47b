#!/usr/bin/env python3
"""Black-box test of what may meet an import by copy of captioned photos through the built
engine while it runs.

undo: the album is deleted ("deleteAlbum") while its photos land, the library takes some of
them, and the delete is undone: once the import returns, the album holds every photo, each with
its caption.

new_album: the album is deleted while its photos land and its undo is dropped (the connection
that deleted it closes), then a new album is made at once and is given the deleted album's id:
the rest of the import goes to no album, the new album holds nothing.

SIGTERM, SIGINT, SIGHUP: the signal is sent to the engine in the middle of the import, and
again once the engine has logged it (its stop under way); the engine ends as at the end of its
input, with status 0, and after a restart every photo that landed is in the album with its
caption (read through the UI).

hidden: an import into "Tandorelle Data/sub" fails naming it, and nothing is copied.

hidden_name: so do imports into ".private" and "Trip/.private/sub" (a hidden name first or
further down), and nothing is made or copied.

link: an import into "toReal", a link to the library's folder "Real", lands the photo there, in
its album with its caption; one into "toData/sub" ("toData" a link to the data folder) fails
naming it, and nothing is copied.

move: a photo of the library moved by an import into an album's folder enters the album with its
caption; another picture saved later under its name takes neither.

Usage: import_interruptions_blackbox_test.py PATH_TO_TDEngine undo|new_album|SIGTERM|SIGINT|
SIGHUP|hidden|hidden_name|link|move
Waits are on the engine's messages, its log and the destination folder; time limits are only
guards.
"""
import contextlib
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import (GUARD_SECONDS, Client, Folder, LogTail, check, run_in_temp,  # noqa: E402
                      ui_port)
from test_photos import tiny_jpeg  # noqa: E402
from ui_steps import engine_environment, start_with_library, stop_engine  # noqa: E402

PHOTOS = 240
PHOTO_BYTES = 4 << 20
EARLIER = 300  # small photos the library is still taking when the import begins


def write_photos(folder):
    """PHOTOS JPEGs of PHOTO_BYTES each (an 8 x 8 photo and the bytes a camera's file would carry
    after it), each its own: {name: caption}."""
    tail = os.urandom(PHOTO_BYTES)
    captions = {}
    for i in range(PHOTOS):
        name = f"p{i:04d}.jpg"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(tiny_jpeg(name))
            f.write(tail)
        captions[name] = f"caption {i}"
    return captions


class Import:
    """An engine with a new library, an album "Card" and the captioned photos in `root`/sources,
    whose import into the album runs as a background call."""

    def __init__(self, engine, root, earlier=0):
        self.engine = engine
        self.env = engine_environment(root)
        self.user_dir = os.path.join(self.env["XDG_DATA_HOME"], "Corvantis Inc.", "Tandorelle")
        self.library = os.path.join(root, "library")
        self.sources = os.path.join(root, "sources")
        self.captions = write_photos(self.sources)
        self.process, self.port, self.client = start_with_library(engine, self.env, root)
        self.album = self.client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        self.destination = os.path.join(self.library, "Card")
        os.makedirs(self.destination)
        self.folder = Folder(self.destination)
        if earlier:
            # Put into the library's folder by hand just before: the library thread is still
            # busy with them when the import's photos land, and they wait behind.
            os.makedirs(os.path.join(self.library, "Earlier"))
            for i in range(earlier):
                with open(os.path.join(self.library, "Earlier", f"e{i:04d}.jpg"), "wb") as f:
                    f.write(tiny_jpeg(f"earlier {i}"))
        names = sorted(self.captions)
        self.began = time.monotonic()
        self.call = self.client.call("bgAsync", {"method": "importPhotos", "args": {
            "AlbumId": self.album, "SourcePaths": [os.path.join(self.sources, n) for n in names],
            "Captions": [self.captions[n] for n in names]}})

    def landed(self):
        return sorted(n for n in os.listdir(self.destination) if n.startswith("p"))

    def wait_landed(self, count):
        self.folder.wait(lambda: len(self.landed()) >= count, f"{count} photos land")

    def wait_end(self):
        """The import's outcome: its last "CallUpdate"."""
        while True:
            update = self.client.notification("CallUpdate")
            check(update["id"] == self.call, f"update of another call: {update}")
            if update.get("code") is not None:
                return update


def photo_count(client):
    return len(client.call("photos", {"requestedDetails": 0}))


def album_captions(client, album):
    """{caption: count} of the photos the album lists, read through the UI."""
    rows = client.call("photos", {"Query": [{"albumid": album}], "requestedDetails": 2})
    got = {}
    for row in rows:
        got[row.get("Caption")] = got.get(row.get("Caption"), 0) + 1
    return got


def check_album(client, album, captions, landed):
    """The album lists every photo of `landed`, each with its caption, and nothing else."""
    got = album_captions(client, album)
    want = {captions[n]: 1 for n in landed}
    wrong = sorted(set(got.items()) ^ set(want.items()), key=str)
    check(not wrong, f"the album lists {sum(got.values())} photos for {len(landed)} landed; "
                     f"captions that differ (caption, count): {wrong[:6]}")


def undo(engine, root):
    run = Import(engine, root)
    editor = Client(run.port)
    try:
        run.wait_landed(PHOTOS // 5)
        handle = editor.call("deleteAlbum", {"AlbumId": run.album})
        at_delete = photo_count(editor)
        # The library takes photos of the import while the album is deleted.
        editor.follow("photos", {"requestedDetails": 0},
                      lambda rows: len(rows) >= at_delete + 20, PHOTOS + 10)
        taken_while_deleted = photo_count(editor) - at_delete
        editor.call("undo", {"Handle": handle})
        update = run.wait_end()
        check(update["code"] == 0, f"importPhotos failed: {update}")
        check(len(run.landed()) == PHOTOS, f"{len(run.landed())} of {PHOTOS} photos landed")
        editor.follow("photos", {"requestedDetails": 0}, lambda rows: len(rows) == PHOTOS,
                      PHOTOS + 10)
        check_album(editor, run.album, run.captions, run.landed())
    finally:
        editor.close()
        stop_engine(run.process, "the stop after the import")
    print(f"{taken_while_deleted} photos were taken while the album was deleted; after the undo "
          f"the album holds all {PHOTOS}, each with its caption")
    return 0


def new_album(engine, root):
    run = Import(engine, root)
    log = LogTail(run.user_dir)
    try:
        run.wait_landed(PHOTOS // 5)
        deleter = Client(run.port)
        deleter.call("deleteAlbum", {"AlbumId": run.album})
        # Its connection gone, the delete's undo goes: the album is removed for good.
        deleter.close()
        seen = []
        Folder(run.user_dir).wait(
            lambda: seen.extend(log.new_lines()) or any(
                "DB: DELETE FROM main.albums WHERE _ROWID_ IN (" in line for line in seen),
            "the deleted album is purged once its connection closed")
        landed_at_new = len(run.landed())
        new = run.client.call("newAlbum", {"Name": "Next", "Type": "fixed"})
        check(new == run.album, f"the new album's id {new} is not the deleted album's "
                                f"{run.album}: this run shows nothing about ids given again")
        update = run.wait_end()
        check(update["code"] == 0, f"importPhotos failed: {update}")
        run.client.follow("photos", {"requestedDetails": 0}, lambda rows: len(rows) == PHOTOS,
                          PHOTOS + 10)
        got = album_captions(run.client, new)
        check(not got, f"the new album lists {sum(got.values())} photos of the deleted album's "
                       f"import (captions {sorted(got, key=str)[:6]})")
    finally:
        stop_engine(run.process, "the stop after the import")
    print(f"{PHOTOS - landed_at_new} photos landed after the new album took the deleted album's "
          f"id {run.album}; it holds none of them")
    return 0


def signalled(engine, root, number):
    name = signal.Signals(number).name
    run = Import(engine, root, earlier=EARLIER)
    log = LogTail(run.user_dir)
    second = []  # when the second signal was sent

    def twice(process):
        """The signal, and once the engine logged it (its stop begun), the signal again, as from
        an impatient user: sent at once they would merge into one pending signal."""
        process.send_signal(number)
        seen = []
        received = f"mainLoop: {name} received"
        Folder(run.user_dir).wait(
            lambda: seen.extend(log.new_lines()) or any(received in line for line in seen)
            or process.poll() is not None, f'"{received}" logged')
        check(process.poll() is None, f'the engine ended before "{received}" was read from its '
                                      f'log: this run shows nothing about a second signal')
        process.send_signal(number)
        second.append(time.monotonic())

    try:
        # About 2 s into the import; waits on the folder, not the clock.
        run.wait_landed(PHOTOS // 4)
        sent_after = time.monotonic() - run.began
    finally:
        # The second signal meets the stop under way and must not cut it short.
        stop_engine(run.process, f"the stop by {name}", twice)
        after_second = time.monotonic() - second[0]
    first_run = run.landed()
    check(len(first_run) < PHOTOS, "every photo landed before the signal: this run shows "
                                   "nothing about a stop in the middle of the import")

    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=run.env)
    try:
        client = Client(ui_port(process))
        client.follow("photos", {"requestedDetails": 0},
                      lambda rows: len(rows) == EARLIER + len(first_run), EARLIER + PHOTOS + 10)
        check(run.landed() == first_run, "no photo landed after the stop")
        check_album(client, run.album, run.captions, first_run)
    finally:
        stop_engine(process, "the restart")
    print(f"{name} {sent_after:.1f} s into the import, and again once logged, {after_second:.2f} s "
          f"before the engine ended: {len(first_run)} of {PHOTOS} photos landed, each in its "
          f"album with its caption")
    return 0


def write_jpeg(path, comment):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(tiny_jpeg(comment))


@contextlib.contextmanager
def one_photo_to_import(engine, root):
    """An engine with a new library, an album "Card" and one photo to import, stopped at the
    end: (library folder, the photo's path, client, album)."""
    env = engine_environment(root)
    library = os.path.join(root, "library")
    source = os.path.join(root, "sources", "a.jpg")
    write_jpeg(source, "a")
    process, _, client = start_with_library(engine, env, root)
    try:
        yield library, source, client, client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
    finally:
        stop_engine(process, "the stop")


def hidden(engine, root):
    with one_photo_to_import(engine, root) as (library, source, client, album):
        reply = client.reply("importPhotos", {"AlbumId": album, "SourcePaths": [source],
                                              "DestinationFolder": "Tandorelle Data/sub"})
        check(reply.get("code", 0) != 0 and "'Tandorelle Data/sub'" in str(reply.get("error")),
              f"the import into the data folder answered {reply}")
        check(not os.path.exists(os.path.join(library, "Tandorelle Data", "sub")),
              "a folder was made in the data folder")
    return 0


def hidden_name(engine, root):
    """A hidden name in the destination, first or further down."""
    with one_photo_to_import(engine, root) as (library, source, client, album):
        for folder in (".private", "Trip/.private/sub"):
            reply = client.reply("importPhotos", {"AlbumId": album, "SourcePaths": [source],
                                                  "DestinationFolder": folder})
            error = str(reply.get("error"))
            check(reply.get("code", 0) != 0 and f"'{folder}'" in error and "never reads" in error,
                  f"the import into {folder!r} answered {reply}")
        made = sorted(os.path.relpath(os.path.join(d, n), library)
                      for d, dirs, files in os.walk(library) for n in dirs + files
                      if n in ("Trip", ".private", "a.jpg"))
        check(not made, f"made or copied for a refused destination: {made}")
    return 0


def link(engine, root):
    with one_photo_to_import(engine, root) as (library, source, client, album):
        os.makedirs(os.path.join(library, "Real"))
        os.symlink(os.path.join(library, "Real"), os.path.join(library, "toReal"))
        os.symlink("Tandorelle Data", os.path.join(library, "toData"))
        reply = client.reply("importPhotos", {"AlbumId": album, "SourcePaths": [source],
                                              "DestinationFolder": "toData/sub"})
        check(reply.get("code", 0) != 0 and "'toData/sub'" in str(reply.get("error")),
              f"the import through a link to the data folder answered {reply}")
        data = os.path.join(library, "Tandorelle Data")
        check(not os.path.exists(os.path.join(data, "sub"))
              and not os.path.exists(os.path.join(data, "a.jpg")),
              "a photo or a folder was put in the data folder")
        client.call("importPhotos", {"AlbumId": album, "SourcePaths": [source],
                                     "DestinationFolder": "toReal",
                                     "Captions": ["caption through a link"]})
        check(os.path.isfile(os.path.join(library, "Real", "a.jpg")), "the photo is not in Real")
        client.wait_photos(1)
        got = album_captions(client, album)
        check(got == {"caption through a link": 1},
              f"the photo landed through a link is listed in its album as {got}")
    return 0


def move(engine, root):
    env = engine_environment(root)
    library = os.path.join(root, "library")
    process, _, client = start_with_library(engine, env, root)
    try:
        album = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        inbox = os.path.join(library, "Inbox", "a.jpg")
        write_jpeg(inbox, "a")
        # The album's folder is watched before the move, which is then reported as a rename (a
        # move into a folder not yet watched is seen as a new file).
        write_jpeg(os.path.join(library, "Card", "first.jpg"), "first")
        client.wait_photos(2)
        client.call("importPhotos", {"AlbumId": album, "SourcePaths": [inbox],
                                     "MoveFiles": True, "Captions": ["secret caption A"]})
        moved = os.path.join(library, "Card", "a.jpg")
        check(os.path.isfile(moved) and not os.path.exists(inbox), "the photo did not move")
        # The library takes the changes of its folder in order: once a photo saved after the
        # move is listed, the move has been taken.
        write_jpeg(os.path.join(library, "after-the-move.jpg"), "marker 1")
        client.wait_photos(3)
        got = album_captions(client, album)
        check(got == {"secret caption A": 1}, f"the moved photo is listed in its album as {got}")
        os.remove(moved)
        # Taken as gone first: new content under a known name would be an edit of the photo.
        client.wait_photos(2)
        write_jpeg(moved, "another picture")
        write_jpeg(os.path.join(library, "after-the-new-picture.jpg"), "marker 2")
        rows = client.follow("photos", {"requestedDetails": 2}, lambda rows: len(rows) == 4, 10)
        captions = [row.get("Caption") for row in rows]
        got = album_captions(client, album)
        check(not got and "secret caption A" not in captions,
              f"another picture saved under the moved photo's name took its requests: the album "
              f"lists {got}, the captions are {captions}")
    finally:
        stop_engine(process, "the stop")
    return 0


CASES = {
    "undo": undo,
    "new_album": new_album,
    "hidden": hidden,
    "hidden_name": hidden_name,
    "link": link,
    "move": move,
}
for _number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    CASES[_number.name] = lambda engine, root, n=_number: signalled(engine, root, n)

if __name__ == "__main__":
    case = sys.argv[2]
    sys.exit(run_in_temp(f"import interruptions {case}", CASES[case], sys.argv[1]))
