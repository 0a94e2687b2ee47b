#!/usr/bin/env python3
"""Black-box test of backup and restore: two engine processes of one account and the fake
backup server (TDEngine/testing/fake_backup.py).

A's home holds an engine certificate of the test PKI (filled in with the sqlite3 tool); its
library folder holds JPEGs in nested folders, imported by the engine, then given albums,
persons and faces with the sqlite3 tool.  A starts with `--backup` at the fake and
`--service-ca` trusting the test CA, backup switched on: the fake holds the third photo upload
chunk and A is killed there (SIGKILL); restarted, A completes the backup.  The stored library
copy then dumps as A's library does (after the backup's own marks are taken out).

B (same account, another engine certificate, a fresh home and an empty folder) creates a
library, lists the server's copies and restores A's with "restoreLibraryAndMerge"; the fake
holds the third photo restore chunk and B is killed there; restarted, B restores the rest.
Every photo is then at its relative path in B's folder, byte-equal to A's, with A's mtime, and
one report query prints the same text on both libraries.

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

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from account_blackbox_test import FakeServer  # noqa: E402
from two_engines import (Engine, library_files, photo, prepare, run_test,  # noqa: E402
                         sql_config, sqlite3, wait_query)

# Twelve photos (the forty made the run long) in nested folders, 2-3 blocks each.
FOLDERS = ("2019/Trip", "2019/Trip/Day 2", "2020", "2020/Home/Garden")
PHOTOS_PER_FOLDER = 3
# Albums, persons and faces as a user's edits leave them.
EDITS = """
INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'Best'),
    (2, 'fixed', 'Family');
INSERT INTO album_images(albumid, imageid) SELECT 1, imageid FROM images WHERE imageid % 2 = 0;
INSERT INTO album_images(albumid, imageid) SELECT 2, imageid FROM images WHERE imageid % 3 = 0;
INSERT INTO persons(personid, first_name, last_name) VALUES (1, 'Anna', 'Smith'),
    (2, 'John', 'Rome');
INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y)
    SELECT imageid, imageid, 1 + imageid % 2, 4, 4 FROM images WHERE imageid <= 6;
UPDATE images SET caption = 'photo ' || imageid WHERE imageid % 4 = 1;
"""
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


def set_config(home_user_dir, values):
    sqlite3(os.path.join(home_user_dir, "tandorelle.db"), sql_config(values))


def wait_restored(engine):
    """Waits until the engine reports no photo left to restore."""
    while {"data": 0, "kind": "ImagesToRestore"} not in engine.ui.notification("LibraryUpdated"):
        pass


def run(binary, root, pki, python):
    store = os.path.join(root, "store")
    os.makedirs(store)
    server = FakeServer(python, pki, {}, program="fake_backup.py", arguments=[store])
    args = ["--backup", f"127.0.0.1:{server.port}",
            "--service-ca", os.path.join(pki, "service-ca.pem")]
    homes = {}
    for side in ("a", "b"):
        env, user_dir = prepare(binary, root, side, pki)
        set_config(user_dir, {"reg/user/AccountId": "acc-1", "remote/online": False})
        homes[side] = (env, user_dir)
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

    def stop(engine, what):
        engines.remove(engine)
        check(engine.stop() == 0, what)

    def kill(engine):
        engine.process.kill()
        engine.process.wait()
        engines.remove(engine)

    try:
        # A imports its folder; albums, persons and faces are added while it is stopped.
        a = start("a")
        check(a.ui.call("createLibrary", {"BasePath": libraries["a"]}) == 0, "A's library")
        wait_query(a.ui, "photos", lambda rows: len(rows) == len(originals))
        stop(a, "A's first stop")
        sqlite3(library_database(libraries["a"]), EDITS)

        # Backup on: A is killed at the third photo upload chunk, restarted it completes.
        set_config(homes["a"][1], {"backup/enabled": True})
        server.send({"cmd": "hold_call", "method": "uploadChunk", "skip": 2, "handle": "up-"})
        a = start("a")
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
        set_config(homes["b"][1], {"backup/enabled": True})
        b = start("b")
        check(b.ui.call("createLibrary", {"BasePath": libraries["b"]}) == 0, "B's library")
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
        server.wait(lambda e: e.get("event") == "held" and e["method"] == "startDownloadImage",
                    "a restore start held")
        server.send({"cmd": "release"})
        wait_restored(b)
        stop(b, "B's stop")
    finally:
        for engine in list(engines):
            engine.stop()
        server.stop()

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
    return run_test("backup black-box test",
                    lambda root, pki, python: run(binary, root, pki, python))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
