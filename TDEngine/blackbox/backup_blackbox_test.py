#!/usr/bin/env python3
"""Black-box test of backup and restore: two engine processes of one account and the fake
backup server (TDEngine/testing/fake_backup.py).

A and B are two engines of one account: each user registers and logs in through the UI against
the fake registration server, which mints the engine certificate the backup server knows it
by.  A's library folder holds JPEGs in nested folders, imported by the engine; its user makes
albums, captions, persons and tagged faces through the UI.  A's user switches backup on
("setBackupConfig"): the fake holds the third photo upload chunk and A is killed there
(SIGKILL); restarted, A completes the backup.  The stored library copy
then dumps as A's library does (after the backup's own marks are taken out).

B (a fresh home and an empty folder) creates a library, switches backup on, lists the server's
copies and restores A's with "restoreLibraryAndMerge"; the fake holds the third photo restore
chunk and B is killed there; restarted, B restores the rest.  Every photo is then at its
relative path in B's folder, byte-equal to A's, with A's mtime, and one report query prints the
same text on both libraries.

Usage: backup_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
notifications and the fake's events; the time limits are only guards.
"""
import filecmp
import os
import random
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import LiveQuery, check, engine_home  # noqa: E402
from service_fakes import FakeServer  # noqa: E402
from two_engines import (CODE, Engine, library_files, person_on_photo, photo,  # noqa: E402
                         register, run_test, sqlite3, wait_query)

EMAIL = "user@example.org"  # the account's address
# Twelve photos (the forty made the run long) in nested folders, 2-3 blocks each.
FOLDERS = ("2019/Trip", "2019/Trip/Day 2", "2020", "2020/Home/Garden")
PHOTOS_PER_FOLDER = 3
# The people a user tags on the first six photos, in turn.
PEOPLE = ({"FirstName": "Anna", "LastName": "Smith"}, {"FirstName": "John", "LastName": "Rome"})


def user_edits(ui, ids):
    """Albums, captions and tagged people of the photos `ids` as a user makes them through
    the UI."""
    def row(image):  # the local UI's integer id form: row id x 16 + 5
        return (image - 5) // 16
    for name, chosen in (("Best", lambda r: r % 2 == 0), ("Family", lambda r: r % 3 == 0)):
        album = ui.call("newAlbum", {"Name": name, "Type": "fixed"})
        ui.call("addPhotosToAlbum", {"ParentId": album,
                                     "ImageIds": [i for i in ids if chosen(row(i))]})
    for image in ids:
        if row(image) % 4 == 1:
            ui.call("editPhotoCaption", {"ImageId": image, "Caption": "photo %d" % row(image)})
    people = [ui.call("newPerson", names) for names in PEOPLE]
    for n, image in enumerate(sorted(ids, key=row)[:6]):
        person_on_photo(ui, image, {"PersonId": people[n % 2], "Tag": [4, 4]})


# Takes out what a backup itself writes into the library it copies.
BACKUP_MARKS = ("UPDATE images SET backup_flag = NULL; DELETE FROM config_vars "
                "WHERE name LIKE 'backup/%' OR name = 'db/guid';")
REPORT = """
SELECT i.file_hash, f.file_path, ifnull(i.caption, '-'), i.image_date,
    (SELECT group_concat(a.album_name, ',') FROM album_images ai JOIN albums a
        ON a.albumid = ai.albumid WHERE ai.imageid = i.imageid),
    (SELECT group_concat(p.first_name || ' ' || p.last_name, ',') FROM faces fa
        JOIN persons p ON p.personid = fa.personid WHERE fa.imageid = i.imageid)
FROM images i JOIN image_files f ON f.imageid = i.imageid ORDER BY i.file_hash;
"""


def library_database(folder):
    return os.path.join(folder, "Tandorelle Data", "library.db")


def dump(database, scratch):
    """The text dump of a copy of `database` without the backup's marks and statistics."""
    shutil.copyfile(database, scratch)
    text = subprocess.run(["sqlite3", scratch, BACKUP_MARKS, ".dump"], check=True,
                          capture_output=True, text=True).stdout
    os.remove(scratch)
    return "\n".join(line for line in text.splitlines() if "sqlite_stat" not in line)


# How long a restore may go without a photo restored: a guard (each photo takes a moment).
RESTORE_STALL_SECONDS = 30


def wait_restored(engine):
    """Waits until the engine reports no photo left to restore; fails, with the count left,
    when that count stays put for RESTORE_STALL_SECONDS: the restore stopped short."""
    left, deadline = None, time.monotonic() + RESTORE_STALL_SECONDS
    while True:
        try:
            updates = engine.ui.notification("LibraryUpdated",
                                             max(0.0, deadline - time.monotonic()))
        except AssertionError as late:
            raise AssertionError(f"the restore stopped with {left} photos left: no other "
                                 f"count within {RESTORE_STALL_SECONDS} s ({late})") from None
        counts = [u["data"] for u in updates if u.get("kind") == "ImagesToRestore"]
        if 0 in counts:
            return
        if counts and counts[-1] != left:
            left, deadline = counts[-1], time.monotonic() + RESTORE_STALL_SECONDS


def run(binary, root, pki, python):
    store = os.path.join(root, "store")
    os.makedirs(store)
    server = FakeServer(python, pki, {}, program="fake_backup.py", arguments=[store])
    # One account: its user logs in on both engines with the same address.
    reg = FakeServer(python, pki, {"accounts": [{
        "address": EMAIL, "code": CODE, "AccountId": "acc-1", "AccountSecret": "secret-1"}]})
    args = ["--backup", f"127.0.0.1:{server.port}", "--reg", f"127.0.0.1:{reg.port}",
            "--service-ca", os.path.join(pki, "service-ca.pem")]
    homes = {side: engine_home(root, side) for side in ("a", "b")}
    libraries = {side: os.path.join(root, "library-" + side) for side in ("a", "b")}
    rng = random.Random(78)
    originals = {}  # relative path -> bytes
    for folder in FOLDERS:
        os.makedirs(os.path.join(libraries["a"], folder))
        for n in range(PHOTOS_PER_FOLDER):
            relative = os.path.join(folder, "p%d.jpg" % n)
            data = photo(relative, 2 + rng.randrange(2), rng)
            with open(os.path.join(libraries["a"], relative), "wb") as f:
                f.write(data)
            originals[relative] = data
    os.makedirs(libraries["b"])
    engines = []  # the running ones

    def start(side):
        engine = Engine(binary, homes[side][0], args)
        engines.append(engine)
        return engine

    def new_user(side):
        """The engine of one of the account's users, registered and logged in through its
        UI: its client certificate, minted by the registration server, is what the backup
        server knows it by."""
        engine = start(side)
        register(engine, side, "acc-1", EMAIL)
        return engine

    def stop(engine, what):
        engines.remove(engine)
        status = engine.stop()
        check(status == 0, f"{what}: exit status {status} (None: it did not end and was killed)")

    def kill(engine):
        engine.process.kill()
        engine.process.wait()
        engines.remove(engine)

    try:
        # A imports its folder and its user makes albums, captions and people.
        a = new_user("a")
        check(a.ui.call("createLibrary", {"BasePath": libraries["a"]}) == 0, "A's library")
        rows = wait_query(a.ui, "photos", lambda rows: len(rows) == len(originals))
        user_edits(a.ui, [r["ImageId"] for r in rows])

        # Backup switched on by the user: A is killed at the third photo upload chunk,
        # restarted it completes.
        server.send({"cmd": "hold_call", "method": "uploadChunk", "skip": 2, "handle": "up-"})
        check(a.ui.call("setBackupConfig", {"Enabled": True}) == {"Enabled": True}, "A's backup")
        server.wait(lambda e: e.get("event") == "held", "an upload chunk held")
        kill(a)
        a = start("a")
        stored = server.wait(lambda e: e.get("event") == "library", "the library copy")
        check(stored["ok"], f"library copy {stored}")
        stop(a, "A's stop")
        check(dump(stored["file"], os.path.join(root, "scratch.db")) ==
              dump(library_database(libraries["a"]), os.path.join(root, "scratch.db")),
              "the stored copy dumps as A's library")

        # B restores A's copy and is killed at the third photo restore chunk.
        b = new_user("b")
        check(b.ui.call("createLibrary", {"BasePath": libraries["b"]}) == 0, "B's library")
        check(b.ui.call("setBackupConfig", {"Enabled": True}) == {"Enabled": True}, "B's backup")
        copies = b.ui.call("getBackupInstances", {})
        size = os.path.getsize(stored["file"])
        chosen = [c for c in copies if c["size"] == size]
        check(len(chosen) == 1, f"copies {copies}, A's of {size} bytes")
        # Every photo chunk from the third on is held: the manager's conversation and the
        # UI's may both be restoring.
        server.send({"cmd": "hold_call", "method": "downloadChunk", "skip": 2,
                     "count": len(originals), "handle": "down-"})
        check(b.ui.call("restoreLibraryAndMerge", {"id": str(chosen[0]["id"])}) is None,
              "restoreLibraryAndMerge")
        server.wait(lambda e: e.get("event") == "held" and e["method"] == "downloadChunk",
                    "a restore chunk held")
        kill(b)
        # Restarted, B restores the rest; its first photo download waits until B's UI
        # client is connected, so that the client hears the counter reach 0.
        server.send({"cmd": "hold_call", "method": "downloadChunk", "count": 0})
        server.send({"cmd": "hold_call", "method": "startDownloadImage", "skip": 0})
        b = start("b")
        b.remote_status()  # a first call: the conversation now takes notifications
        # B's UI follows its photos while they come in, as a UI does.
        photos = LiveQuery(b.ui, "photos", {"localPathLevel": 1})
        server.wait(lambda e: e.get("event") == "held" and e["method"] == "startDownloadImage",
                    "a restore start held")
        server.send({"cmd": "release"})
        wait_restored(b)
        # The counter reaches 0 as the last file is renamed into place; the library's thread
        # then links it to its photo, which the listing shows with its path.
        photos.wait(lambda rows: len(rows) == len(originals) and all(r["Paths"] for r in rows))
        stop(b, "B's stop")
    finally:
        for engine in list(engines):
            engine.stop()
        server.stop()
        reg.stop()

    check(library_files(libraries["b"]) == set(originals),
          f"B's files {sorted(library_files(libraries['b']))}")
    for relative in originals:
        mine, theirs = (os.path.join(libraries[s], relative) for s in ("a", "b"))
        check(filecmp.cmp(mine, theirs, shallow=False), f"{relative} restored whole")
        check(int(os.stat(mine).st_mtime) == int(os.stat(theirs).st_mtime),
              f"{relative} keeps its time")
    report = [sqlite3(library_database(libraries[s]), REPORT) for s in ("a", "b")]
    check(report[0] == report[1] and report[0].count("\n") == len(originals),
          f"reports {report}")


def main(binary):
    return run_test("backup black-box test", binary,
                    lambda root, pki, python: run(binary, root, pki, python))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
