#!/usr/bin/env python3
"""Black-box test of photo transfers between two engine processes through the relay.

Two engines of two linked accounts (A "acc-a", B "acc-b") run in throw-away homes with `--proxy`
at the fake relay (TDEngine/testing/fake_relay.py, routing between engines) and `--service-ca`
trusting the test CA; their user databases are filled with the sqlite3 tool (engine
certificate and key of the test PKI, the issuer certificate, remote access on, the account and
an active link to the other account).  A imports JPEGs into an album it shares with B.  B's
library holds those photos as absent rows with transfer rows in state 0, written by the sqlite3
tool as a transfer start leaves them.  B then fetches them from A through the relay:

- the relay holds one of B's block calls and A is killed (SIGKILL) there; A restarted, B goes
  on at the held offset, and no block is forwarded twice;
- the relay holds a later block and B is killed there; B's library folder holds no partial
  file; B restarted completes;
- every photo ends in B's library folder byte-equal to A's, its transfer row in state 4 (read
  by the sqlite3 tool after B stops).

Usage: transfer_kill_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
notifications and the relay's events; the time limits are only guards.
"""
import filecmp
import os
import random
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from two_engines import (Engine, library_files, photo, prepare, relay_args,  # noqa: E402
                         run_test, sqlite3, start_relay, wait_query)

BLOCK = 16384
ACCOUNTS = {"a": "acc-a", "b": "acc-b"}
# Photo sizes in blocks of 16 KiB, each ending in a short block: the held block of A's kill
# (the third forwarded) lies inside the first photo fetched, past its start.
PHOTO_BLOCKS = (5, 4, 6)


def all_transferred(rows):
    return len(rows) == len(PHOTO_BLOCKS) and all(r["State"] == 4 for r in rows)


def blocks_of(relay, since):
    """(hash, offset) of the block calls the relay forwarded from event `since` on."""
    return [(e["hash"], e["offset"]) for e in relay.events[since:]
            if e.get("event") == "routed" and e.get("method") == "getPhotoBlock"]


def held(relay, count):
    """The `count`-th block call the relay held (after those before it)."""
    return relay.wait_count(lambda e: e.get("event") == "held_routed", count, "held block")[-1]


def run(binary, root, pki, python):
    envs = {}
    for side, other in (("a", "b"), ("b", "a")):
        envs[side], _ = prepare(binary, root, side, pki, account=ACCOUNTS[side],
                                linked_to=ACCOUNTS[other])
    libraries = {side: os.path.join(root, "library-" + side) for side in ("a", "b")}
    for folder in libraries.values():
        os.makedirs(folder)
    sources = os.path.join(root, "sources")
    os.makedirs(sources)
    rng = random.Random(79)
    originals = []
    for n, blocks in enumerate(PHOTO_BLOCKS):
        path = os.path.join(sources, "photo%d.jpg" % n)
        with open(path, "wb") as f:
            f.write(photo(path, blocks, rng))
        originals.append(path)

    relay = start_relay(python, pki, ACCOUNTS, {"route_only": True})
    args = relay_args(relay, pki)
    engines = []  # the running ones

    def start(side):
        engine = Engine(binary, envs[side], args)
        engines.append(engine)
        return engine

    def kill(engine):
        engine.process.kill()
        engine.process.wait()
        engines.remove(engine)

    try:
        # B's library first, so that its photo rows can be written while it is stopped.
        b = Engine(binary, envs["b"])
        check(b.ui.call("createLibrary", {"BasePath": libraries["b"]}) == 0, "B's library")
        check(b.stop() == 0, "B's first stop")

        # A imports the photos into an album shared with B.
        a = start("a")
        check(a.ui.call("createLibrary", {"BasePath": libraries["a"]}) == 0, "A's library")
        album = a.ui.call("newAlbum", {"Name": "Shared", "Type": "fixed"})
        started = a.ui.call("bgAsync", {"method": "importPhotos", "args": {
            "AlbumId": album, "SourcePaths": originals}})
        while (update := a.ui.notification("CallUpdate")).get("code") is None:
            check(update["id"] == started, f"update of another call: {update}")
        check(update["code"] == 0, f"import {update}")
        wait_query(a.ui, "albums", lambda rows: any(
            r["Name"] == "Shared" and r.get("ImageCount") == len(originals) for r in rows),
            {"ImageCounts": True})
        a.ui.call("albumsSetPermissions", {"Policy": 2})
        a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": ["r1"]})
        a.ui.call("librarySetState", {"sharing_enable": True})
        check(a.stop() == 0, "A's first stop")  # the library is locked while open
        engines.remove(a)
        photos = sqlite3(os.path.join(libraries["a"], "Tandorelle Data", "library.db"),
                     "SELECT file_size, file_hash, image_width, image_height FROM images "
                     "ORDER BY imageid;").split()
        check(len(photos) == len(originals), f"A's photos {photos}")

        # B wants them: absent photo rows and transfer rows in state 0.
        statements = ""
        for n, row in enumerate(photos, start=1):
            size, file_hash, width, height = row.split("|")
            statements += (
                "INSERT INTO images(imageid, file_size, file_hash, image_width, "
                "image_height, present) VALUES (%d, %s, '%s', %s, %s, 0);"
                "INSERT INTO transfers(transferid, transfer_imageid, transfer_peerid, "
                "transfer_state) VALUES (%d, %d, '%s', 0);"
                % (n, size, file_hash, width, height, n, n, ACCOUNTS["a"]))
        sqlite3(os.path.join(libraries["b"], "Tandorelle Data", "library.db"), statements)

        # A is killed at B's third block; restarted, B goes on where it stood.  B is killed
        # at the fourth block after that.
        relay.send({"cmd": "hold_routed", "method": "getPhotoBlock", "skip": 2})
        a = start("a")
        b = start("b")
        stop_a = held(relay, 1)
        check(stop_a["offset"] == 2 * BLOCK, f"held block {stop_a}")
        relay.send({"cmd": "hold_routed", "method": "getPhotoBlock", "skip": 3})
        before_restart = len(relay.events)
        kill(a)
        relay.wait(lambda e: e.get("event") == "route_closed", "B's session with A closed")
        a = start("a")
        stop_b = held(relay, 2)
        resumed = [o for h, o in blocks_of(relay, before_restart) if h == stop_a["hash"]]
        check(resumed and resumed[0] == stop_a["offset"], f"resumed at {resumed}")
        forwarded = blocks_of(relay, 0)
        check(len(forwarded) == len(set(forwarded)) and len(forwarded) == 5,
              f"blocks forwarded before B's kill: {forwarded}")
        kill(b)
        partial = [f for f in library_files(libraries["b"])
                   if not any(filecmp.cmp(os.path.join(libraries["b"], f), p, shallow=False)
                              for p in originals)]
        check(not partial, f"partial files in B's library folder: {partial}")

        b = start("b")
        rows = wait_query(b.ui, "transferGet", all_transferred)
        check(all_transferred(rows), f"B's transfers {rows}")
        check(any(h == stop_b["hash"] for h, _ in blocks_of(relay, 0)[5:]),
              f"the photo of B's kill {stop_b} fetched again")
    finally:
        codes = [e.stop() for e in engines]
    check(codes == [0, 0], f"exit statuses {codes}")
    states = sqlite3(os.path.join(libraries["b"], "Tandorelle Data", "library.db"),
                 "SELECT transfer_state FROM transfers ORDER BY transferid;").split()
    check(states == ["4"] * len(originals), f"transfer states {states}")
    received = library_files(libraries["b"])
    check(len(received) == len(originals), f"B's library files {sorted(received)}")
    for path in originals:
        check(any(filecmp.cmp(path, os.path.join(libraries["b"], r), shallow=False)
                  for r in received), f"{path} received whole")
    relay.stop()


def main(binary):
    return run_test("transfer kill black-box test",
                    lambda root, pki, python: run(binary, root, pki, python))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
