#!/usr/bin/env python3
"""Black-box test of photos pushed to a contact: two engines, the fake relay and mail engine.

A and B start as two new users (testing/two_engines.py `new_user`, against the fake registration
server and the fake relay, TDEngine/testing/fake_relay.py, routing; its stand-in engines answer
the mail service's calls through fake_mail.py).  B's user switches the mail receiver on
("setRemoteAccessConfig" "ParcelynEnabled") and makes a library; A imports a photo with a
caption, puts the person Ann Lee on it by a turned box ("newFace"), turns it
("setPhotoManipulation"), invites B, who accepts.  Ann's external id and a face of her found by
its eyes are written by the sqlite3 tool while A is stopped: no UI method makes either.  A
pushes the photo to B ("vantlersPushPhotos" as a background call): its reports run 120 to 123;
at the fake the photo's ciphertext decrypts with `openssl enc` (key from the plain digest), the
message key with MD5 of the link id (`openssl dgst -md5`) and the metadata with that key, and
"to" is the `sha1sum` of B's "@account@".  The service then tells B (online at that address) of
the mail; once B's receiver has fetched it and deleted it at the service, B's UI lists it (state
1), serves its thumbnail to `curl`, accepts it into an album (listed in state 0 then), and
deletes it, gets it back with "undo" and deletes it again; the folder monitor imports the copy,
which is byte-equal to A's original and keeps A's caption and edit.

Case "ending": mail announced while B's receiver cycle is ending is fetched before that cycle
ends.  A pushes the photo three times; the service holds the list B asks for at the second
mail's notice (made before the third mail comes) while A sends the third; once B's log (--debug)
says the third notice met the running cycle, the list goes out, and at the end of that same cycle
B lists all three mails and the service has deleted the third.

Usage: vantler_push_blackbox_test.py PATH_TO_TDEngine [ending]
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
notifications and the relay's events; the time limits are only guards.
"""
import base64
import json
import os
import subprocess
import sys
import urllib.parse

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from ui_steps import albums_query, background_call, wait_album_count  # noqa: E402
from two_engines import (account_of, link, new_user, person_on_photo, poll,  # noqa: E402
                         run_test, sqlite3, start_registration, start_relay, stop_all)
EDITS = [{"rotate": 90}]
# Ann Lee (tagged by A's user on A's one photo) known at A by an external id, and on the photo
# a second time by her eyes.  Written with the sqlite3 tool while A is stopped: no UI method
# gives a person an external id, and none makes a face by its eyes ("setEyeCoordinates" refuses
# every call) while the program has no face models to find one.
PEOPLE_SQL = (
    "INSERT INTO external_persons(externalid, personid, local_flag)"
    " SELECT 'ext-ann', personid, 0 FROM persons WHERE first_name = 'Ann';"
    "INSERT INTO faces(imageid, personid, left_eye_x, left_eye_y, right_eye_x, right_eye_y,"
    " face_width, face_height) SELECT imageid, personid, 1.5, 2.0, 3.5, 2.0, 4, 4"
    " FROM images, persons WHERE first_name = 'Ann';")

MAIL_ENGINE = "0" * 40  # the build's default mail service engine


def openssl_decrypt(binary, key_hex):
    """The plaintext of an event's {"$binary": hex} under `key_hex` and a zero IV."""
    return subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", key_hex,
                           "-iv", "0" * 32], input=bytes.fromhex(binary["$binary"]),
                          check=True, capture_output=True).stdout


def library_with_album(ui, folder, name):
    os.makedirs(folder)
    check(ui.call("createLibrary", {"BasePath": folder}) == 0, f"library {folder}")
    album = ui.call("newAlbum", {"Name": name, "Type": "fixed"})
    live = albums_query(ui)
    return album, live


def push(binary, root, pki, python):
    photo_a = os.path.join(root, "lake.jpg")
    with open(photo_a, "wb") as f:
        f.write(tiny_jpeg("pushed to a contact"))

    received = os.path.join(root, "received")
    os.makedirs(received)
    reg = start_registration(python, pki, ["a", "b"])
    relay = start_relay(python, pki, {"mail": {"folder": received}, "stand_in": True})
    library_a = os.path.join(root, "library-a")
    library_b = os.path.join(root, "library-b")
    a = b = block = None
    try:
        a = new_user(binary, root, "a", reg, relay, pki)
        b = new_user(binary, root, "b", reg, relay, pki)
        # B's user takes photos sent by mail, into B's library.
        check(b.ui.call("setRemoteAccessConfig", {"ParcelynEnabled": True})["ParcelynEnabled"]
              is True, "B's mail receiver on")
        album_b, live_b = library_with_album(b.ui, library_b, "From A")

        # A's photo, imported with its caption and turned; then A's user invites B.
        album_a, live_a = library_with_album(a.ui, library_a, "Lake")
        _, done = background_call(a.ui, "importPhotos", {
            "AlbumId": album_a, "SourcePaths": [photo_a], "Captions": ["Evening"]})
        check(done["code"] == 0, f"import {done}")
        wait_album_count(a.ui, live_a, "Lake", 1)
        image = a.ui.call("photos", {"Query": [{"albumid": album_a}], "requestedDetails": 0})[0]
        person_on_photo(a.ui, image, {"FirstName": "Ann", "LastName": "Lee",
                                      "Box": [2, 2, 4, 4, 12.5]}, "newFace")
        check(a.ui.call("setPhotoManipulation", {"ImageId": image, "Rotate": 90}) == EDITS,
              "A's edit")
        peer, _ = link(a, "a", b, "b")
        status = a.stop()
        check(status == 0, f"A stops: exit status {status} (None: it did not end and was killed)")
        sqlite3(os.path.join(library_a, "Tandorelle Data", "library.db"), PEOPLE_SQL)
        # The link id A made for its invitation: the key of what A sends B by mail.
        link_id = sqlite3(os.path.join(a.start[3], "tandorelle.db"),
                          "SELECT link_id FROM peers WHERE peer_state = 0;").strip()
        a = a.again()
        a.wait_remote_status(2)

        # The push, by the contact's id as A's UI lists it.
        reports, done = background_call(a.ui, "vantlersPushPhotos", {
            "PeerIds": [peer], "Subject": "Lake", "Query": [{"text": "Evening"}]})
        check(done["code"] == 0, f"push {done}")
        steps = [(r["localizationId"], r["complete"], r["total"]) for r in reports]
        check(steps == [(120, 0, 3), (121, 1, 3), (122, 2, 3), (123, 3, 3)],
              f"push reports {steps}")

        # What the service holds: the photo under its own digest, the message for B.
        block = relay.wait(lambda e: e.get("event") == "mail_block" and e.get("final"),
                           "the photo's last block")
        sent = relay.wait(lambda e: e.get("event") == "mail_sent", "the message")
        to = subprocess.run(f"printf %s @{account_of('b')}@ | sha1sum", shell=True,
                            check=True, capture_output=True, text=True).stdout.split()[0]
        check(sent["to"] == [to], f"message to {sent['to']}")
        # The message key under MD5 of the link id, and the photo's metadata under that key.
        md5 = subprocess.run(f"printf %s {link_id} | openssl dgst -md5 -r", shell=True,
                             check=True, capture_output=True, text=True).stdout.split()[0]
        message_key = openssl_decrypt(sent["message"]["meta_link"], md5)
        check(len(message_key) == 16, "a 16-byte message key")
        meta = openssl_decrypt(sent["message"]["files"][0]["meta"], message_key.hex())
        check(b"Evening" in meta and b"date_precision" in meta, f"the metadata {meta!r}")

        # The service tells B of the mail as it arrives; B fetches it and deletes it there.
        relay.wait(lambda e: e.get("event") == "delivered" and e["to"] == b.id
                   and e["data"] == {"ids": [MAIL_ENGINE], "message": {"type": "parcelyn"}},
                   "the service's notice to B")
        relay.wait(lambda e: e.get("event") == "mail_deleted", "B's receiver is done")
        mails = b.ui.call("parcelynEmails", {})
        check(len(mails) == 1 and len(mails[0]["Files"]) == 1, f"B's mails {mails}")
        listed = mails[0]["Files"][0]
        check(listed["State"] == 1, f"B's file {listed}")

        check(b.ui.call("parcelynAcceptFiles", {"AlbumId": album_b,
                                               "FileIds": [listed["FileId"]]}) is None,
              "accepted")
        wait_album_count(b.ui, live_b, "From A", 1)
        check(b.ui.call("parcelynEmails", {})[0]["Files"][0]["State"] == 0,
              "accepted files are listed in state 0")

        # The thumbnail by plain HTTP GET.
        port = b.ui.sock.getpeername()[1]
        url = (f"http://127.0.0.1:{port}/parcelynGetThumbnail?FileId="
               + urllib.parse.quote(json.dumps(listed["FileId"])))
        got = subprocess.run(["curl", "-s", "-i", url], check=True,
                             capture_output=True).stdout
        head, _, thumbnail = got.partition(b"\r\n\r\n")
        check(b"200" in head.split(b"\r\n")[0] and b"Content-Type: image/jpeg" in head
              and f"Content-Length: {len(thumbnail)}".encode() in head
              and thumbnail[:2] == b"\xff\xd8" and thumbnail[-2:] == b"\xff\xd9",
              f"thumbnail reply {head!r}")

        # Deleted, back by "undo", deleted again.
        email = mails[0]["EmailId"]
        handle = b.ui.call("parcelynDeleteEmails", {"EmailIds": [email]})
        check(b.ui.call("parcelynEmails", {}) == [], "deleted")
        b.ui.call("undo", {"Handle": handle})
        check([m["EmailId"] for m in b.ui.call("parcelynEmails", {})] == [email], "undone")
        b.ui.call("parcelynDeleteEmails", {"EmailIds": [email]})
        check(b.ui.call("parcelynEmails", {}) == [], "deleted again")
    finally:
        codes = stop_all((a, b), relay)
        reg.stop()
    check(codes == [0, 0], f"engine exit statuses {codes}")

    copies = [os.path.join(d, n) for d, _, names in os.walk(library_b)
              if "Tandorelle Data" not in d for n in names]
    check(len(copies) == 1, f"B's library files {copies}")
    check(subprocess.run(["cmp", copies[0], photo_a]).returncode == 0,
          "B's copy equals A's photo")
    b_db = os.path.join(library_b, "Tandorelle Data", "library.db")
    image = sqlite3(b_db, "SELECT caption, processed, manipulations FROM images;").strip()
    caption, processed, edits = image.split("|", 2)
    check((caption, processed, json.loads(edits)) == ("Evening", "1", EDITS),
          f"B's image {image!r}")
    # Both faces (the one by its eyes first) on one new person, who keeps A's external id
    # beside B's own.
    people = sqlite3(b_db, "SELECT first_name, last_name, externalid FROM persons"
                           " JOIN external_persons USING (personid) WHERE externalid = 'ext-ann';")
    check(people == "Ann|Lee|ext-ann\n", f"B's people {people!r}")
    faces = sqlite3(b_db, "SELECT left_eye_x, left_eye_y, right_eye_x, right_eye_y, bbox_x,"
                          " bbox_y, bbox_w, bbox_h, bbox_rotate, personid FROM faces"
                          " ORDER BY left_eye_x IS NULL;")
    check(faces == "1.5|2.0|3.5|2.0||||||1\n||||2|2|4|4|12.5|1\n", f"B's faces {faces!r}")

    # The ciphertext at the service decrypts under the key from A's plain digest.
    plain_hash = sqlite3(os.path.join(library_a, "Tandorelle Data", "library.db"),
                         "SELECT file_hash FROM images;").strip()
    d = base64.b64decode(plain_hash)
    plain = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", d[:16].hex(),
                            "-iv", d[16:24].hex() + "00" * 8, "-in", block["path"]],
                           check=True, capture_output=True).stdout
    with open(photo_a, "rb") as f:
        check(plain == f.read(), "the ciphertext decrypts to A's photo")


def is_event(kind):
    return lambda e: e.get("event") == kind


def ending(binary, root, pki, python):
    photo_a = os.path.join(root, "lake.jpg")
    with open(photo_a, "wb") as f:
        f.write(tiny_jpeg("mailed three times"))
    reg = start_registration(python, pki, ["a", "b"])
    relay = start_relay(python, pki, {"mail": {}, "stand_in": True})
    a = b = None
    try:
        a = new_user(binary, root, "a", reg, relay, pki)
        # --debug: B's log says when a notice meets a running cycle.
        b = new_user(binary, root, "b", reg, relay, pki, ("--debug",))
        check(b.ui.call("setRemoteAccessConfig", {"ParcelynEnabled": True})["ParcelynEnabled"]
              is True, "B's mail receiver on")
        library_with_album(b.ui, os.path.join(root, "library-b"), "From A")
        album_a, live_a = library_with_album(a.ui, os.path.join(root, "library-a"), "Lake")
        _, done = background_call(a.ui, "importPhotos", {
            "AlbumId": album_a, "SourcePaths": [photo_a], "Captions": ["Evening"]})
        check(done["code"] == 0, f"import {done}")
        wait_album_count(a.ui, live_a, "Lake", 1)
        peer, _ = link(a, "a", b, "b")

        def mail(n):
            """A's n-th push of the photo: the id of the mail the service keeps."""
            _, done = background_call(a.ui, "vantlersPushPhotos", {
                "PeerIds": [peer], "Subject": f"Lake {n}", "Query": [{"text": "Evening"}]})
            check(done["code"] == 0, f"push {n}: {done}")
            return relay.wait_count(is_event("mail_sent"), n, f"mail {n}")[-1]["id"]

        def cycles_ended(n):
            poll(lambda: b.log().count("parcelyn: complete") >= n, f"B's receiver cycle {n} ends")

        first = mail(1)
        cycles_ended(1)
        check(b.log().count("parcelyn: complete") == 1, "one cycle for the first mail")
        relay.send({"cmd": "mail_hold", "method": "emailsAvailable"})
        relay.wait(is_event("mail_hold_set"), "the list's hold set")
        second = mail(2)
        relay.wait(is_event("mail_held"), "B's list held at the service")
        third = mail(3)
        b.wait_log("parcelyn: already active")
        relay.send({"cmd": "mail_release"})
        cycles_ended(2)
        # Stored before that cycle's end: no wait for a later cycle.
        listed = b.ui.call("parcelynEmails", {})
        check(len(listed) == 3, f"B's mails at the second cycle's end: {listed}")
        deleted = [e["ids"] for e in relay.wait_count(is_event("mail_deleted"), 3,
                                                       "each mail deleted at the service")]
        check(deleted == [[first], [second], [third]], f"deleted at the service: {deleted}")
    finally:
        codes = stop_all((a, b), relay)
        reg.stop()
    check(codes == [0, 0], f"engine exit statuses {codes}")
    check(b.log().count("parcelyn: complete") == 2, "two receiver cycles in all")


def main(binary, case):
    test = {"": push, "ending": ending}[case]
    return run_test(f"vantler push black-box test {case}".strip(), binary,
                    lambda root, pki, python: test(binary, root, pki, python),
                    tools=("sqlite3", "openssl"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""))
