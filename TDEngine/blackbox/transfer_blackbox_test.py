#!/usr/bin/env python3
"""Black-box test of copying photos out of a contact's library (testing/two_engines.py).

A and B start as two new users (`new_user`) and link by A's invitation, which B accepts.  A
shares two albums with B: "Shared" of two photos on which A's user puts the person "Ann Lee"
("addPersonToPhoto": a tagged and boxed face each) and "Second" of one.  B's UI lists A's
library, starts "transfer.start" as a stored background call ("bgCall") into a new album and
reads its outcome ("bgGet"); "transferAll" lists the rows.  B pauses the copy of "Shared" and
starts one of "Second"; the relay releases both requests to A together, so blocks would flow for
both: the copy of "Second" completes while no block of a paused photo is fetched, and once
resumed B's downloader brings the files: byte-equal to A's.  The sqlite3 tool then reads B's
faces and people; "transferRemove" drops the rows, and the start's "undo" removes the album it
made.  Last, B copies a photo of a third album; the relay holds B's call for its second block
while A takes B's permission away, and A refuses that block: the photo never reaches B.

Usage: transfer_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on relay events
and on the engines' answers, polled up to a deadline; the time limits are only guards.
"""
import os
import random
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from service_fakes import hold_routed  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from two_engines import (import_album, link, listed_library, new_users,  # noqa: E402
                         person_on_photo, photo, poll, read_bytes, run_test, share_album, sqlite3)


def run(binary, root, pki, python):
    photos = {"one.jpg": tiny_jpeg("one"), "two.jpg": tiny_jpeg("two")}
    b_library = os.path.join(root, "b-library")
    relay_script = {"hold_messages": ["transfer_request"]}
    with new_users(binary, root, pki, python, ["a", "b"], relay_script) as (_, relay, (a, b)):
        data = os.path.join(root, "a-data")
        album, files = share_album(a, data, photos, contact=False)
        second, second_files = import_album(a, data, "Second", {"three.jpg": tiny_jpeg("three")})
        files.update(second_files)
        b_at_a, _ = link(a, "a", b, "b")
        for shared in (album, second):
            a.ui.call("albumsSetPermissions", {"AlbumId": shared, "Allow": [b_at_a]})
        # Ann Lee on both photos of "Shared", tagged and boxed by A's user.
        first, second_photo = a.ui.call("photos", {"Query": [{"albumid": album}],
                                                   "requestedDetails": 0})
        ann = person_on_photo(a.ui, first, {"FirstName": "Ann", "LastName": "Lee",
                                            "Tag": [4, 4], "BBox": [0, 0, 4, 4]})["PersonId"]
        person_on_photo(a.ui, second_photo, {"PersonId": ann, "Tag": [4, 4],
                                             "BBox": [1, 1, 6, 6]})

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

        # B fetches the first block of the photo of "Third" while it may; A takes the
        # permission away before the second reaches it, and refuses that block.
        third, third_files = import_album(a, data, "Third", {
            "four.jpg": photo("four.jpg", 3, random.Random(4))})
        a.ui.call("albumsSetPermissions", {"AlbumId": third, "Allow": [b_at_a]})
        third_at_b = next(x["AlbumId"] for x in b.ui.call("peerAlbums", {"LibraryId": lib})
                          if x["Name"] == "Third")
        def held_request(e):
            return e.get("event") == "held_message"
        requests = len([e for e in list(relay.events) if held_request(e)])
        hold_routed(relay, "getPhotoBlock", 1)
        withdrawn, _ = start("Third from A", third_at_b)
        relay.wait_count(held_request, requests + 1, "B asks A for the photo")
        relay.send({"cmd": "release_messages"})
        relay.wait(lambda e: e.get("event") == "held_routed" and e["offset"] > 0,
                   "B asks for the second block")
        a.ui.call("albumsSetPermissions", {"AlbumId": third, "Remove": [b_at_a]})

        def block_event(kind):
            return lambda e: e.get("event") == kind and e.get("method") == "getPhotoBlock"
        forwarded = len([e for e in list(relay.events) if block_event("routed")(e)])
        relay.wait_count(block_event("route_replied"), forwarded, "A answered the blocks")
        relay.send({"cmd": "release_routed"})
        refused = relay.wait_count(block_event("route_replied"), forwarded + 1,
                                   "A answers the held block")[forwarded]
        check(refused["code"] != 0, f"A serves a block B may no longer see: {refused}")
        check(read_bytes(third_files["four.jpg"]) not in downloaded(),
              "the withdrawn photo is not in B's library")
        b.ui.call("transferRemove", {"RecordIds": [[withdrawn]]})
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
