#!/usr/bin/env python3
"""Black-box test of contacts, contact groups and photo-set uploads through the built engine.

A and B start as two new users (testing/two_engines.py `new_user`: registered, logged in and
online through their UIs against the fake registration server and the fake relay, which
stands in for the upload engine, fake_upload.py) and link by A's invitation, which B accepts.
A's user sets a profile photo ("setRemoteAccessConfig" "PhotoJPEG").  A's UI client asks for
call status messages (maxMessageType 4) and walks: contacts listed, invited (the server gets
"inviteRequest" with the address found), ignored (the server gets "linkSet"), removed; a group
made, a contact added, undone, renamed and undone; "hollisantUpload" of two photos with its
call status, the photos the fake received readable by djpeg, "hollisantSave" (committed at the
fake) and, for a second set, "hollisantCancel" (a save of it then commits nothing); and curl
fetches the own profile photo over HTTP GET: the JPEG with its headers.

Case "busy": while A's user edits a caption every half second, A shares an album with B; B's
UI lists A's library with the album's type within the engine's longest wait for a library view
(and a margin), however long the edits go on.

Usage: sharing_blackbox_test.py PATH_TO_TDEngine [busy]
Exits 77 (skipped) without pyOpenSSL, sqlite3, curl, djpeg or the openssl tool.  Waits are on
the engine's replies and the fakes' events; the time limits are only guards.
"""
import base64
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from two_engines import (LIBRARY_VIEW_LONGEST, account_of, djpeg_size, link,  # noqa: E402
                         new_users, run_test, share_album)

PROFILE_PHOTO = tiny_jpeg("profile")


def statuses(ui):
    """The call status messages (type 4) the client has put aside, taken."""
    taken = [m for m in ui.pending if m.get("type") == 4]
    ui.pending = [m for m in ui.pending if m.get("type") != 4]
    return taken


def contacts(ui, reg):
    ui.call("version", {"protocolVersion": 1, "maxMessageType": 4})
    listed = ui.call("vantlersGet", {})
    check([(c["State"], c["AccountId"]) for c in listed] == [(0, account_of("b"))],
          f"contacts {listed}")
    linked = listed[0]["PeerId"]
    ui.call("vantlersInvite", {"Peers": [{"Email": "Carl <Carl@Example.org>", "Name": "Carl",
                                          "Message": "see my photos"}]})
    invited = [c for c in ui.call("vantlersGet", {}) if c["State"] == 1]
    check(len(invited) == 1 and invited[0]["Email"] == "carl@example.org", f"invited {invited}")
    refused = ui.reply("vantlersInvite", {"Peers": [{"Email": "no address"}]})
    check(refused.get("code", 0) != 0 and "invalid email address" in refused.get("error", ""),
          f"bad address {refused}")
    reg.wait(lambda e: e.get("method") == "inviteRequest"
             and "carl@example.org" in str(e.get("args")), "inviteRequest")
    ui.call("vantlersChangeState", {"PeerIds": [linked], "State": 3})
    reg.wait(lambda e: e.get("method") == "linkSet", "linkSet")
    ui.call("vantlersRemove", {"PeerIds": [invited[0]["PeerId"]]})
    left = ui.call("vantlersGet", {"States": [0, 1, 2, 3]})
    check([(c["PeerId"], c["State"]) for c in left] == [(linked, 3)], f"after removal {left}")
    return linked


def groups(ui, linked):
    made = ui.call("vantlersGroupsNew", {"Name": "Family"})
    group = made["PeerGroupId"]

    def members():
        return [c["PeerId"] for c in ui.call("vantlersGet", {"PeerGroupId": group,
                                                             "States": [0, 3]})]

    undo = ui.call("vantlersGroupsAddVantlers", {"PeerGroupId": group, "PeerIds": [linked]})
    check(members() == [linked], "the contact in the group")
    ui.call("undo", {"Handle": undo})
    check(members() == [], "membership undone")
    undo = ui.call("vantlersGroupsRename", {"PeerGroupId": group, "Name": "Friends"})
    check([g["Name"] for g in ui.call("vantlersGroupsGet", {})] == ["Friends"], "renamed")
    ui.call("undo", {"Handle": undo})
    check([g["Name"] for g in ui.call("vantlersGroupsGet", {})] == ["Family"], "rename undone")


def uploads(ui, relay, image_ids, folder):
    result = ui.call("hollisantUpload", {"ImageIds": image_ids})
    steps = [m["data"] for m in statuses(ui)]
    check(steps and steps[-1]["complete"] == steps[-1]["total"] == len(image_ids) + 2
          and [s["complete"] for s in steps] == sorted(s["complete"] for s in steps),
          f"call status {steps}")
    set_hash = result["hash"]
    check(set_hash and result["link"].endswith(set_hash), f"upload {result}")
    received = sorted(f for f in os.listdir(folder) if f.startswith(set_hash + "-"))
    check(len(received) == 2 * len(image_ids), f"received {received}")
    for name in received:
        width, height = djpeg_size(os.path.join(folder, name))
        check(0 < width <= 640 and 0 < height <= 480, f"{name}: {width} x {height}")
    ui.call("hollisantSave", {"hash": set_hash})
    relay.wait(lambda e: e.get("event") == "upload" and e.get("method") == "commitUpload"
               and e["args"].get("hash") == set_hash and e["committed"], "commitUpload")

    second = ui.call("hollisantUpload", {"ImageIds": image_ids[:1]})["hash"]
    check(second != set_hash, "a new set for other photos")
    ui.call("hollisantCancel", {"hash": second})
    relay.wait(lambda e: e.get("event") == "upload" and e.get("method") == "rollbackUpload"
               and e["args"].get("hash") == second, "rollbackUpload")
    # A set rolled back is gone: saving it now commits nothing at the service.
    ui.call("hollisantSave", {"hash": second})
    relay.wait(lambda e: e.get("event") == "upload" and e.get("method") == "commitUpload"
               and e["args"].get("hash") == second and e["committed"] is False,
               "no commit of a set rolled back")


def profile_photo(port, root):
    body = os.path.join(root, "profile.jpg")
    out = subprocess.run(["curl", "-sS", "-i", "--max-time", "60", "-o", body, "-w",
                          "%{http_code} %{content_type}",
                          f"http://127.0.0.1:{port}/vantlersGetProfilePhoto"],
                         capture_output=True, text=True).stdout
    check(out == "200 image/jpeg", f"curl {out!r}")
    with open(body, "rb") as f:
        head, _, content = f.read().partition(b"\r\n\r\n")
    check(content == PROFILE_PHOTO, "the stored profile photo")
    check(f"Content-Length: {len(PROFILE_PHOTO)}".encode() in head
          and b"Cache-Control: max-age=36000, public" in head, f"headers {head!r}")


def run(binary, root, pki, python):
    folder = os.path.join(root, "uploaded")
    os.makedirs(folder)
    relay_script = {"upload": {"folder": folder}, "stand_in": True}
    with new_users(binary, root, pki, python, ["a", "b"], relay_script) as (reg, relay, (a, b)):
        ui = a.ui
        ui.call("setRemoteAccessConfig", {"PhotoJPEG": base64.b64encode(PROFILE_PHOTO).decode()})
        photos = {"one.jpg": tiny_jpeg("one"), "two.jpg": tiny_jpeg("two")}
        album, _ = share_album(a, os.path.join(root, "data"), photos, contact=False)
        link(a, "a", b, "b")
        linked = contacts(ui, reg)
        groups(ui, linked)
        ids = ui.call("photos", {"Query": [{"albumid": album}], "requestedDetails": 0})
        uploads(ui, relay, ids, folder)
        profile_photo(ui.sock.getpeername()[1], root)


def listing_of(b, engine):
    """The library of `engine` that `b`'s "peerLibraries" lists, or None."""
    return next((lib for lib in b.ui.call("peerLibraries", {}) if lib["LibraryId"][0] == engine),
                None)


def run_busy(binary, root, pki, python):
    with new_users(binary, root, pki, python, ["a", "b"]) as (_, _, (a, b)):
        photos = {"one.jpg": tiny_jpeg("one"), "two.jpg": tiny_jpeg("two")}
        album, _ = share_album(a, os.path.join(root, "data"), photos, contact=False)
        b_at_a, _ = link(a, "a", b, "b")
        # B is online at A, which has nothing to list for B yet (no album has permissions):
        # from now on only A's library view tells B of the album.
        a.wait_log("no permissions set")
        check(listing_of(b, a.id) is None, "B lists no library of A before the album is shared")
        image = a.ui.call("photos", {"Query": [{"albumid": album}], "requestedDetails": 0})[0]

        # The user keeps editing a caption, each edit a change of the library's photos.
        a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [b_at_a]})
        shared = time.monotonic()
        guard = LIBRARY_VIEW_LONGEST + 30
        edits = 0
        while True:
            a.ui.call("editPhotoCaption", {"ImageId": image, "Caption": f"edit {edits}"})
            edits += 1
            listed = listing_of(b, a.id)
            if listed:
                break
            waited = time.monotonic() - shared
            check(waited < guard, f"not within {guard} s of steady edits ({edits} made): B "
                  f"lists the album A shared ({listed})")
            time.sleep(0.5)
        check(listed["Types"] == [{"Description": "Collections", "Type": "fixed"}],
              f"listing {listed}")


def main(binary, case):
    test = run_busy if case == "busy" else run
    return run_test(f"sharing black-box test {case}".strip(), binary,
                    lambda root, pki, python: test(binary, root, pki, python),
                    ("sqlite3", "curl", "djpeg"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""))
