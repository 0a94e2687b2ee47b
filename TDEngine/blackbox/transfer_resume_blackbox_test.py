#!/usr/bin/env python3
"""Black-box test of a copy that must go on by itself while the contact is online
(testing/two_engines.py).

A and B start as two new users (`new_user`) and link by A's invitation, which B accepts.  A
shares an album of PHOTOS small photos with B, and B copies it ("transfer.start").  The relay
holds B's call for the block of photo HELD_AT + 1; then, by case:

- reset: the relay aborts that routed session (a TCP reset; A and B stay registered and
  online): B hears "connection shutdown" (code 10) and every photo still arrives, within
  RESET_LIMIT seconds of the reset;
- timeout: the held call is never forwarded, and passes its reply deadline (code 11): nothing
  changes on A, and every photo arrives without a restart of either engine;
- restart: A quits, then B; A starts while B is down (the relay still keeps B's announcement
  from before), then B: the copy goes on within RESTART_LIMIT seconds of B being online again,
  and neither restarted engine finds its user name missing from its new certificate.

In every case each photo's block is forwarded once and each photo lands once in B's library
folder, byte-equal to A's, every transfer row in state 4 (read by the sqlite3 tool after B
stops).  The time each copy took to finish is printed.

Usage: transfer_resume_blackbox_test.py PATH_TO_TDEngine reset|timeout|restart
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
answers, their logs and the relay's events, polled up to a deadline; the time limits are only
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
from blackbox import GUARD_SECONDS, check  # noqa: E402
from service_fakes import hold_routed  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from two_engines import (library_files, link, listed_library, new_users, poll,  # noqa: E402
                         read_bytes, run_test, share_album, sqlite3)

PHOTOS = 24
# Photos fetched before the fault: the rest of the copy is left.
HELD_AT = 6
# The reply deadline of a call to another engine, and the engine's first wait after a call that
# failed for want of the engine.
REPLY_DEADLINE = 60
FIRST_WAIT = 30
RESET_LIMIT = 120
RESTART_LIMIT = 60
SHUTDOWN = 'photo_downloader: peer returned error (10) "connection shutdown"'
TIMED_OUT = 'photo_downloader: peer returned error (11) "call timed out"'
UNNAMED = "not found in new certificate"


def digest(data):
    return hashlib.sha1(data).hexdigest()


def transferred(b):
    rows = b.ui.call("transferGet", {})
    rows = rows["data"] if isinstance(rows, dict) else rows
    return len(rows) == PHOTOS and all(r["State"] == 4 for r in rows)


def progress(b):
    rows = b.ui.call("transferGet", {})
    rows = rows["data"] if isinstance(rows, dict) else rows
    return f"{sum(1 for r in rows if r['State'] == 4)} of {len(rows)} photos transferred"


def wait_copied(b, limit, since, what):
    """Waits until every photo of the copy is transferred, at most `limit` seconds after
    `since` (a time.monotonic() reading); how long after `since` it was."""
    try:
        poll(lambda: transferred(b), what, guard=max(1, limit - (time.monotonic() - since)),
             every=0.5)
    except AssertionError:
        check(False, f"{what}: {progress(b)} {limit} s after")
    took = time.monotonic() - since
    print(f"{what}: {took:.0f} s")
    return took


def run(binary, root, pki, python, case):
    photos = {"p%04d.jpg" % n: tiny_jpeg("photo %d" % n) for n in range(PHOTOS)}
    b_library = os.path.join(root, "b-library")
    with new_users(binary, root, pki, python, ["a", "b"]) as (_, relay, engines):
        a, b = engines
        album, _ = share_album(a, os.path.join(root, "a-data"), photos, contact=False)
        b_at_a, _ = link(a, "a", b, "b")
        a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [b_at_a]})
        os.makedirs(b_library)
        check(b.ui.call("createLibrary", {"BasePath": b_library}) == 0, "B's library")
        lib = listed_library(b, a.id)["LibraryId"]
        peer_album = b.ui.call("peerAlbums", {"LibraryId": lib})[0]["AlbumId"]

        hold_routed(relay, "getPhotoBlock", HELD_AT)
        b.ui.call("bgCall", {"method": "transfer.start", "args": {
            "LibraryId": lib, "PeerAlbumIds": [peer_album], "Name": "From A", "Type": "fixed"}})
        held = relay.wait(lambda e: e.get("event") == "held_routed", "B asks for a block held")

        if case == "reset":
            since = time.monotonic()
            relay.send({"cmd": "end_routed", "session": held["session"]})
            ended = relay.wait(lambda e: e.get("event") == "ended_routed", "the session ended")
            check(ended["found"], f"the relay found the routed session {held}")
            poll(lambda: SHUTDOWN in b.log(), "B hears the session end")
            wait_copied(b, RESET_LIMIT, since, "every photo after the session's end")
        elif case == "timeout":
            since = time.monotonic()
            poll(lambda: TIMED_OUT in b.log(), "B's call passes its deadline",
                 guard=REPLY_DEADLINE + GUARD_SECONDS)
            wait_copied(b, FIRST_WAIT + 30, time.monotonic(), "every photo after the deadline")
            print(f"the held call's deadline and the copy: {time.monotonic() - since:.0f} s")
        else:
            # A quits, then B (B heard A go); A starts while B is down and takes the relay's
            # kept announcement of B for B online: its listing for B goes nowhere.
            engines[0] = None
            check(a.stop() == 0, "A quits with exit status 0")
            poll(lambda: SHUTDOWN in b.log() or "wait until it is online" in b.log(),
                 "B hears A go")
            engines[1] = None
            check(b.stop() == 0, "B quits with exit status 0")

            def listing_from(engine):
                return lambda e: (e.get("event") == "call" and e.get("engine") == engine.id
                                  and e.get("method") == "notify_once"
                                  and (e.get("args") or {}).get("message", {}).get("type")
                                  == "library")
            before = sum(1 for e in relay.events if listing_from(a)(e))
            a = engines[0] = a.again()
            a.wait_remote_status(2)
            relay.wait_count(listing_from(a), before + 1, "A sends B its listing while B is down")
            b = engines[1] = b.again()
            b.wait_remote_status(2)
            wait_copied(b, RESTART_LIMIT, time.monotonic(), "the copy once B is online again")
            # A restarted engine's certificate names its user, as the service mints it: the
            # user name stays.
            for engine in (a, b):
                check(UNNAMED not in engine.log(), f"{engine.id}: {UNNAMED}")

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


def main(binary, case):
    check(case in ("reset", "timeout", "restart"), f"unknown case {case}")
    return run_test(f"transfer resume black-box test ({case})", binary,
                    lambda root, pki, python: run(binary, root, pki, python, case))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
