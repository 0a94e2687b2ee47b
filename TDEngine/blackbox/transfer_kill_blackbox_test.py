#!/usr/bin/env python3
"""Black-box test of photo transfers between two engine processes through the relay.

A and B start as two new users (testing/two_engines.py `new_user`: registered and online
through their UIs against the fake registration server and the fake relay, routing between
engines) and link by A's invitation, which B accepts.  A imports JPEGs into an album it shares
with B; B copies it ("transfer.start") and fetches the photos from A through the relay:

- the relay holds one of B's block calls and A is killed (SIGKILL) there; A restarted, B goes
  on at the held offset, and no block is forwarded twice;
- the relay holds the last block and B is killed there; B's library folder holds no partial
  file; B restarted completes;
- every photo ends in B's library folder byte-equal to A's, its transfer row in state 4 (read
  by the sqlite3 tool after B stops).

Case "own_copy": while B's copy waits on its first block, the user copies A's photos into B's
library folder by hand; each transfer ends in state 4 and the folder holds the user's files
alone.

Usage: transfer_kill_blackbox_test.py PATH_TO_TDEngine [own_copy]
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
notifications and the relay's events; the time limits are only guards.
"""
import filecmp
import os
import random
import shutil
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from service_fakes import hold_routed  # noqa: E402
from two_engines import (library_files, link, listed_library, new_user,  # noqa: E402
                         photo, run_test, sqlite3, start_registration, start_relay, wait_query)

BLOCK = 16384
# Photo sizes in blocks of 16 KiB, each ending in a short block: the held block of A's kill
# (the third forwarded) lies inside the first photo fetched, past its start.
PHOTO_BLOCKS = (5, 4, 6)


def all_transferred(rows):
    return len(rows) == len(PHOTO_BLOCKS) and all(r["State"] == 4 for r in rows)


def wait_arrived_transfers(ui, count):
    """Follows B's photos listing until the `count` photos are listed, then reads B's
    transfers: their rows.  A photo is listed once its file is in the library, and its transfer
    ends in that same commit: one still waiting then fails at once."""
    ui.follow("photos", {}, lambda listed: len(listed) == count)
    reply = ui.call("transferGet", {})
    rows = reply["data"] if isinstance(reply, dict) else reply
    check(all_transferred(rows), f"B's library lists the {count} photos, yet their transfers "
          f"did not end as received: {rows}")
    return rows


def blocks_of(relay, since):
    """(hash, offset) of the block calls the relay forwarded from event `since` on."""
    return [(e["hash"], e["offset"]) for e in relay.events[since:]
            if e.get("event") == "routed" and e.get("method") == "getPhotoBlock"]


def held(relay, count):
    """The `count`-th block call the relay held (after those before it)."""
    return relay.wait_count(lambda e: e.get("event") == "held_routed", count, "held block")[-1]


def setup(binary, root, pki, python, engines, fakes):
    """Two new users A and B (in `engines`, their fakes in `fakes`), linked; A shares an album
    of the test's photos with B, who opens a library.  (libraries, originals, relay, the
    library id and album id of A's album at B)."""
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

    reg = start_registration(python, pki, ["a", "b"])
    fakes.append(reg)
    relay = start_relay(python, pki)
    fakes.append(relay)
    a = new_user(binary, root, "a", reg, relay, pki)
    engines.append(a)
    b = new_user(binary, root, "b", reg, relay, pki)
    engines.append(b)

    # A imports the photos into an album shared with B.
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
    b_at_a, _ = link(a, "a", b, "b")
    a.ui.call("albumsSetPermissions", {"Policy": 2})
    a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [b_at_a]})
    a.ui.call("librarySetState", {"sharing_enable": True})

    check(b.ui.call("createLibrary", {"BasePath": libraries["b"]}) == 0, "B's library")
    lib = listed_library(b, a.id)["LibraryId"]
    peer_album = b.ui.call("peerAlbums", {"LibraryId": lib})[0]["AlbumId"]
    return libraries, originals, relay, lib, peer_album


def copy_album(b, relay, lib, peer_album, skip):
    """B copies the album; the relay holds B's block call after `skip` others."""
    hold_routed(relay, "getPhotoBlock", skip)
    b.ui.call("bgCall", {"method": "transfer.start", "args": {
        "LibraryId": lib, "PeerAlbumIds": [peer_album], "Name": "From A", "Type": "fixed"}})


def stop_all(engines, fakes):
    """Stops the engines, as a UI leaves them, then the fakes; the engines' exit statuses."""
    codes = [e.stop() for e in engines]
    for fake in fakes:
        fake.stop()
    return codes


def check_received(libraries, originals):
    """Every photo is in B's library folder once, byte-equal, its transfer in state 4 (read by
    the sqlite3 tool after B stopped)."""
    states = sqlite3(os.path.join(libraries["b"], "Tandorelle Data", "library.db"),
                     "SELECT transfer_state FROM transfers ORDER BY transferid;").split()
    check(states == ["4"] * len(originals), f"transfer states {states}")
    received = library_files(libraries["b"])
    check(len(received) == len(originals), f"B's library files {sorted(received)}")
    for path in originals:
        check(any(filecmp.cmp(path, os.path.join(libraries["b"], r), shallow=False)
                  for r in received), f"{path} received whole")


def run(binary, root, pki, python):
    engines = []  # the running ones
    fakes = []

    def kill(engine):
        engine.process.kill()
        engine.process.wait()
        engines.remove(engine)

    def again(engine):
        engines.append(engine.again())
        return engines[-1]

    try:
        libraries, originals, relay, lib, peer_album = setup(binary, root, pki, python,
                                                             engines, fakes)
        a, b = engines
        # B copies the album; A is killed at B's third block.
        copy_album(b, relay, lib, peer_album, 2)
        # Restarted, A serves B the rest, in whatever order B takes the photos; B is killed at
        # the last block, when every other block, the held one included, has come once.
        stop_a = held(relay, 1)
        check(stop_a["offset"] == 2 * BLOCK, f"held block {stop_a}")
        hold_routed(relay, "getPhotoBlock", sum(PHOTO_BLOCKS) - 3)
        before_restart = len(relay.events)
        kill(a)
        relay.wait(lambda e: e.get("event") == "route_closed", "B's session with A closed")
        a = again(a)
        stop_b = held(relay, 2)
        resumed = [o for h, o in blocks_of(relay, before_restart) if h == stop_a["hash"]]
        check(resumed and resumed[0] == stop_a["offset"], f"resumed at {resumed}")
        forwarded = blocks_of(relay, 0)
        check(len(forwarded) == len(set(forwarded)) and len(forwarded) == sum(PHOTO_BLOCKS) - 1,
              f"blocks forwarded before B's kill: {forwarded}")
        kill(b)
        partial = [f for f in library_files(libraries["b"])
                   if not any(filecmp.cmp(os.path.join(libraries["b"], f), p, shallow=False)
                              for p in originals)]
        check(not partial, f"partial files in B's library folder: {partial}")

        b = again(b)
        rows = wait_query(b.ui, "transferGet", all_transferred)
        check(all_transferred(rows), f"B's transfers {rows}")
        check(any(h == stop_b["hash"] for h, _ in blocks_of(relay, 0)[5:]),
              f"the photo of B's kill {stop_b} fetched again")
    finally:
        codes = stop_all(engines, fakes)
    check(codes == [0, 0], f"exit statuses {codes}")
    check_received(libraries, originals)


def run_own_copy(binary, root, pki, python):
    """While B's copy waits on its first block, the user puts A's photos into B's library
    folder by hand: each photo is found there and its transfer ends as received."""
    engines, fakes = [], []
    try:
        libraries, originals, relay, lib, peer_album = setup(binary, root, pki, python,
                                                             engines, fakes)
        _, b = engines
        copy_album(b, relay, lib, peer_album, 0)
        held(relay, 1)
        for path in originals:
            shutil.copyfile(path, os.path.join(libraries["b"], os.path.basename(path)))
        rows = wait_arrived_transfers(b.ui, len(PHOTO_BLOCKS))
        check(all_transferred(rows), f"B's transfers {rows}")
    finally:
        codes = stop_all(engines, fakes)
    check(codes == [0, 0], f"exit statuses {codes}")
    check_received(libraries, originals)
    check(library_files(libraries["b"]) == {os.path.basename(p) for p in originals},
          f"B's library files {library_files(libraries['b'])}")


def main(binary, case):
    test = run_own_copy if case == "own_copy" else run
    return run_test(f"transfer kill black-box test {case}".strip(), binary,
                    lambda root, pki, python: test(binary, root, pki, python))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""))
