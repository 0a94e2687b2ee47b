#!/usr/bin/env python3
"""Black-box test of copying photos out of a contact's library (testing/two_engines.py).

A and B start as two new users (`new_user`) and link by A's invitation, which B accepts.  A
shares two albums with B: "Shared" of two photos that show the person "Ann Lee" (faces written
into A's library with the sqlite3 tool while A is stopped: no UI method makes faces without
face models) and "Second" of one.  B's UI lists A's library, starts "transfer.start" as a stored
background call ("bgCall") into a new album and reads its outcome ("bgGet"); "transferAll" lists
the rows.  B pauses the copy of "Shared" and starts one of "Second"; the relay releases both
requests to A together, so blocks would flow for both: the copy of "Second" completes while no
block of a paused photo is fetched, and once resumed B's downloader brings the files: byte-equal
to A's.  The sqlite3 tool then reads B's faces and people; "transferRemove" drops the rows, and
the start's "undo" removes the album it made.

Usage: transfer_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on relay events
and on the engines' answers, polled up to a deadline; the time limits are only guards.
"""
import os
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from import_blackbox_test import tiny_jpeg  # noqa: E402
from two_engines import (import_album, link, listed_library, new_user, poll,  # noqa: E402
                         read_bytes, run_test, share_album, sqlite3, start_registration,
                         start_relay, stop_all)

# Ann Lee on both photos of A's album "Shared" (image ids 1 and 2 of A's new library); no UI
# method makes faces without face models.
FACES_SQL = (
    "INSERT INTO persons(personid, first_name, last_name) VALUES (1, 'Ann', 'Lee');"
    "INSERT INTO faces(faceid, imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h,"
    " bbox_rotate, face_width, face_height) VALUES"
    " (1, 1, 1, 4, 4, 2, 2, 4, 4, 0, 4, 4), (2, 2, 1, 4, 4, 1, 1, 6, 6, 0, 6, 6);"
    "UPDATE persons SET thumbid = 1; UPDATE images SET processed = 1;")


def run(binary, root, pki, python):
    photos = {"one.jpg": tiny_jpeg("one"), "two.jpg": tiny_jpeg("two")}
    reg = start_registration(python, pki, ["a", "b"])
    relay = start_relay(python, pki, {"hold_messages": ["transfer_request"]})
    a = b = None
    b_library = os.path.join(root, "b-library")
    try:
        a = new_user(binary, root, "a", reg, relay, pki)
        b = new_user(binary, root, "b", reg, relay, pki)
        data = os.path.join(root, "a-data")
        album, files = share_album(a, data, photos, contact=False)
        second, second_files = import_album(a, data, "Second", {"three.jpg": tiny_jpeg("three")})
        files.update(second_files)
        b_at_a, _ = link(a, "a", b, "b")
        for shared in (album, second):
            a.ui.call("albumsSetPermissions", {"AlbumId": shared, "Allow": [b_at_a]})
        check(a.stop() == 0, "A stops")
        sqlite3(os.path.join(data, "library", "Tandorelle Data", "library.db"), FACES_SQL)
        a = a.again()
        a.wait_remote_status(2)

        os.makedirs(b_library)
        check(b.ui.call("createLibrary", {"BasePath": b_library}) == 0, "B's library")
        lib = listed_library(b, a.id)["LibraryId"]
        peer_albums = {x["Name"]: x["AlbumId"] for x in b.ui.call("peerAlbums", {"LibraryId": lib})}

        def start(name, peer_album):
            """transfer.start of A's album into a new album `name`, as a stored background
            call: (transfer id, undo record)."""
            call = b.ui.call("bgCall", {"method": "transfer.start", "args": {
                "LibraryId": lib, "PeerAlbumIds": [peer_album], "Name": name,
                "Type": "fixed"}})
            done = poll(lambda: next((c for c in b.ui.call("bgGet", {"complete": True})
                                      if c["id"] == call), None), "transfer.start ends")
            check(done["code"] == 0 and done["data"]["TransferId"], f"start {done}")
            transfer = done["data"]["TransferId"]
            check({"CallId": call, "TransferId": transfer} in b.ui.call("transferAll", {}),
                  "the ended call stands for its rows until bgEnd")
            b.ui.call("bgEnd", {"id": call})
            return transfer, done["data"]["undo"]

        def rows(transfer):
            return [r for r in b.ui.call("transferAll", {}) if r.get("TransferId") == transfer
                    and "ImageId" in r]

        def below(name):  # the albums made below album `name`, with their photo counts
            albums = b.ui.call("albums", {"ImageCounts": True})
            top = [x["AlbumId"] for x in albums if x["Name"] == name]
            return [(x["Name"], x["ImageCount"]) for x in albums if x["ParentId"] in top]

        def requested(count):
            return relay.wait(lambda e: e.get("event") == "held_message"
                              and len(e["message"].get("hashes", [])) == count,
                              f"B asks A for {count} files")["message"]["hashes"]

        def fetched(hashes):
            return [e for e in relay.events if e.get("event") == "routed"
                    and e.get("method") == "getPhotoBlock" and e.get("hash") in hashes]

        transfer, _ = start("From A", peer_albums["Shared"])
        check([r["State"] for r in rows(transfer)] == [0, 0], f"rows {rows(transfer)}")
        paused = requested(2)
        b.ui.call("transferChangeState", {"RecordIds": [[transfer]], "State": 1})
        check([r["State"] for r in rows(transfer)] == [1, 1], f"paused {rows(transfer)}")

        # Both requests reach A at once: the copy of "Second" completes, and the paused
        # photos' blocks are never asked for meanwhile.
        unpaused, _ = start("Second from A", peer_albums["Second"])
        requested(1)
        relay.send({"cmd": "release_messages"})
        poll(lambda: below("Second from A") == [("Second", 1)], "the unpaused copy completes")
        check(fetched(paused) == [], f"blocks of paused photos {fetched(paused)}")
        check([r["State"] for r in rows(transfer)] == [1, 1], f"still paused {rows(transfer)}")
        b.ui.call("transferChangeState", {"RecordIds": [[transfer]], "State": 0})

        # Resumed, the downloader brings both files into B's library (named by their
        # hashes), and the library imports them into the peer's album "Shared", made below
        # "From A".
        def downloaded():
            return sorted(read_bytes(os.path.join(b_library, n)) for n in os.listdir(b_library)
                          if n.endswith(".jpg"))
        poll(lambda: downloaded() == sorted(read_bytes(f) for f in files.values()),
             "every photo downloaded into B's library")
        poll(lambda: below("From A") == [("Shared", 2)], "B's new albums hold both photos")
        check(fetched(paused), "the resumed photos' blocks are fetched")
        b.ui.call("transferRemove", {"RecordIds": [[transfer], [unpaused]]})
        check(rows(transfer) == rows(unpaused) == [], f"rows after removal {rows(transfer)}")

        # A second start finds the photos and the person already here; its undo takes its
        # album and rows away again.
        again, undo = start("Again", peer_albums["Shared"])
        check([r["State"] for r in rows(again)] == [4, 4], f"present photos {rows(again)}")
        check(below("Again") == [("Shared", 2)], "the second copy's albums")
        b.ui.call("undo", {"Handle": undo})
        names = [x["Name"] for x in b.ui.call("albums", {})]
        check("Again" not in names and "From A" in names, f"albums after undo {names}")
        check(rows(again) == [], f"rows after undo {rows(again)}")
    finally:
        codes = stop_all([a, b], relay)
        reg.stop()
    check(codes == [0, 0], f"engine exit statuses {codes}")
    # The faces and the person came with the photos, once.
    b_db = os.path.join(b_library, "Tandorelle Data", "library.db")
    people = sqlite3(b_db, "SELECT first_name, last_name FROM persons;")
    check(people == "Ann|Lee\n", f"B's people {people!r}")
    faces = sqlite3(b_db, "SELECT count(*), count(DISTINCT imageid) FROM faces "
                          "JOIN persons USING (personid) WHERE first_name = 'Ann';")
    check(faces == "2|2\n", f"B's faces {faces!r}")
    transfers = sqlite3(b_db, "SELECT count(*) FROM transfers;")
    check(transfers == "0\n", f"B's transfer rows {transfers!r}")


def main(binary):
    return run_test("transfer black-box test", binary,
                    lambda root, pki, python: run(binary, root, pki, python))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
