#!/usr/bin/env python3
"""Black-box test of a copy whose contact goes away in the middle of it (testing/two_engines.py).

A and B start as two new users (`new_user`) and link by A's invitation, which B accepts.  A
shares an album of PHOTOS small photos with B, and B copies it ("transfer.start").  The relay
holds B's call for the block of photo HELD_AT + 1, and A quits there (exit status 0), with most
of the copy left:

- while A is away, B stops asking for A's photos: at most HANDFUL new relay connections of B
  (the relay's "session" events), and its log says once that the downloads from A wait;
- A starts again: the copy goes on by itself, and every photo arrives in B's library folder
  exactly once (each photo's block forwarded once, each file once, byte-equal to A's), every
  transfer row in state 4 (read by the sqlite3 tool after B stops).

The relay connections and B's log lines while A was away are printed.

Usage: transfer_away_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
answers, B's log and the relay's events, polled up to a deadline; the time limits are only
guards.
"""
import collections
import hashlib
import os
import sys
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from service_fakes import hold_routed  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from two_engines import (library_files, link, listed_library, new_users, poll,  # noqa: E402
                         read_bytes, run_test, share_album, sqlite3)

# A receiver that asks for every photo left opens a relay connection for each within a second: a
# couple of hundred show it as well as a thousand, which took minutes through the relay on a
# busy machine.
PHOTOS = 200
# Photos fetched before A quits: the rest of the copy is left.
HELD_AT = 20
# The most relay connections B may open while A is away (one per photo left was the fault).
HANDFUL = 3
WAITING = "PeerMonitor: downloads from {} wait until it is online"


def digest(data):
    return hashlib.sha1(data).hexdigest()


def run(binary, root, pki, python):
    began = time.monotonic()

    def at():
        return f"{time.monotonic() - began:.1f} s"
    photos = {"p%04d.jpg" % n: tiny_jpeg("photo %d" % n) for n in range(PHOTOS)}
    b_library = os.path.join(root, "b-library")
    with new_users(binary, root, pki, python, ["a", "b"]) as (_, relay, engines):
        a, b = engines
        album, _ = share_album(a, os.path.join(root, "a-data"), photos, contact=False)
        print(f"{at()}: A imported {PHOTOS} photos")
        b_at_a, _ = link(a, "a", b, "b")
        a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [b_at_a]})
        os.makedirs(b_library)
        check(b.ui.call("createLibrary", {"BasePath": b_library}) == 0, "B's library")
        lib = listed_library(b, a.id)["LibraryId"]
        peer_album = b.ui.call("peerAlbums", {"LibraryId": lib})[0]["AlbumId"]

        hold_routed(relay, "getPhotoBlock", HELD_AT)
        b.ui.call("bgCall", {"method": "transfer.start", "args": {
            "LibraryId": lib, "PeerAlbumIds": [peer_album], "Name": "From A", "Type": "fixed"}})
        relay.wait(lambda e: e.get("event") == "held_routed", "B asks for a block held")
        print(f"{at()}: B asked for photo {HELD_AT + 1}'s block, held")

        # A quits; B's session with A ends with it.
        away = len(relay.events)
        b_lines = len(b.log().splitlines())
        engines[0] = None
        check(a.stop() == 0, "A quits with exit status 0")

        def b_sessions(since, until=None):
            return [e for e in relay.events[since:until]
                    if e.get("event") == "session" and e.get("engine") == b.id]
        waiting = WAITING.format(a.id)
        poll(lambda: waiting in b.log() or len(b_sessions(away)) > HANDFUL,
             "B stops the downloads from A")
        print(f"{at()}: A quit; {len(b_sessions(away))} relay connections of B since")
        check(len(b_sessions(away)) <= HANDFUL,
              f"B opened {len(b_sessions(away))} relay connections since A quit")

        # A starts again: it registers at the relay, and the copy goes on.
        def a_session(e):
            return e.get("event") == "session" and e.get("engine") == a.id
        before = sum(1 for e in relay.events if a_session(e))
        a = engines[0] = a.again()
        back = relay.wait_count(a_session, before + 1, "A back at the relay")[before]
        connections = len(b_sessions(away, relay.events.index(back)))
        log = b.log().splitlines()[b_lines:]
        print(f"{at()}: while A was away: {connections} relay connections of B, {len(log)} "
              f"lines of B's log, {sum(1 for line in log if waiting in line)} saying the "
              f"downloads wait")
        check(connections <= HANDFUL, f"B opened {connections} relay connections while A was away")
        check(sum(1 for line in log if waiting in line) == 1,
              f"B said once that the downloads from A wait: {[l for l in log if waiting in l]}")

        seen = {}

        def transferred():
            rows = b.ui.call("transferGet", {})
            rows = rows["data"] if isinstance(rows, dict) else rows
            seen.update(collections.Counter(r["State"] for r in rows), rows=len(rows))
            return len(rows) == PHOTOS and all(r["State"] == 4 for r in rows)
        poll(transferred, lambda: f"every photo of the copy transferred (transfer rows by "
             f"state: {seen})", every=0.5)
        print(f"{at()}: every photo of the copy transferred once A was back")

    # Each photo's block was forwarded once, and each photo is once in B's library folder.
    blocks = collections.Counter(e["hash"] for e in relay.events if e.get("event") == "routed"
                                 and e.get("method") == "getPhotoBlock")
    check(len(blocks) == PHOTOS and set(blocks.values()) == {1},
          f"blocks forwarded more than once: {[h for h, n in blocks.items() if n > 1]}, "
          f"photos fetched {len(blocks)}")
    received = collections.Counter(digest(read_bytes(os.path.join(b_library, f)))
                                   for f in library_files(b_library))
    check(received == collections.Counter(digest(p) for p in photos.values()),
          f"B's library folder: {sum(received.values())} files, "
          f"{sum(1 for n in received.values() if n > 1)} photos more than once")
    states = sqlite3(os.path.join(b_library, "Tandorelle Data", "library.db"),
                     "SELECT transfer_state, count(*) FROM transfers GROUP BY 1;").split()
    check(states == [f"4|{PHOTOS}"], f"transfer states {states}")


def main(binary):
    return run_test("transfer away black-box test", binary,
                    lambda root, pki, python: run(binary, root, pki, python))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
