#!/usr/bin/env python3
"""Black-box test of contacts, contact groups and photo-set uploads through the built engine.

One engine (testing/two_engines.py's home: engine-a's identity, account "acc-a", a linked
contact "acc-b" as peer 1, an own profile photo) starts with `--reg` at the fake registration
server, `--proxy` at the fake relay (which stands in for the upload engine, fake_upload.py) and
`--service-ca` trusting the test CA.  Its UI client asks for call status messages
(maxMessageType 4) and walks: contacts listed, invited (the server gets "inviteRequest" with the
address found), ignored (the server gets "linkSet"), removed; a group made, a contact added,
undone, renamed and undone; "hollisantUpload" of two photos with its call status, the photos the
fake received readable by djpeg, "hollisantSave" and, for a second set, "hollisantCancel"; and
curl fetches the own profile photo over HTTP GET: the JPEG with its headers.

Usage: sharing_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3, curl, djpeg or the openssl tool.  Waits are on
the engine's replies and the fakes' events; the time limits are only guards.
"""
import base64
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from account_blackbox_test import FakeServer  # noqa: E402
from import_blackbox_test import tiny_jpeg  # noqa: E402
from two_engines import (Engine, djpeg_size, prepare, relay_args, run_test,  # noqa: E402
                         share_album, start_relay, stop_all)

PROFILE_PHOTO = tiny_jpeg("profile")


def statuses(ui):
    """The call status messages (type 4) the client has put aside, taken."""
    taken = [m for m in ui.pending if m.get("type") == 4]
    ui.pending = [m for m in ui.pending if m.get("type") != 4]
    return taken


def contacts(ui, reg):
    ui.call("version", {"protocolVersion": 1, "maxMessageType": 4})
    listed = ui.call("vantlersGet", {})
    check([(c["State"], c["AccountId"]) for c in listed] == [(0, "acc-b")], f"contacts {listed}")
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
               and e["args"].get("hash") == set_hash, "commitUpload")

    second = ui.call("hollisantUpload", {"ImageIds": image_ids[:1]})["hash"]
    check(second != set_hash, "a new set for other photos")
    ui.call("hollisantCancel", {"hash": second})
    relay.wait(lambda e: e.get("event") == "upload" and e.get("method") == "rollbackUpload"
               and e["args"].get("hash") == second, "rollbackUpload")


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
    env, user_dir = prepare(binary, root, "a", pki, account="acc-a", linked_to="acc-b", config={
        "remote/display_photo": base64.b64encode(PROFILE_PHOTO).decode()})
    # The server knows the account's address as confirmed: invitations and links go out.
    registration = {"Email": "acc-a@example.org", "EmailConfirmed": True, "AccountId": "acc-a",
                    "AccountSecret": "secret-acc-a"}
    reg = FakeServer(python, pki, {"server_date": "20261214T120000", "replies": {
        "setUserRegistration": {"code": 0, "data": registration}}})
    relay = start_relay(python, pki, {"a": "acc-a"}, {"upload": {"folder": folder}})
    engine = None
    try:
        engine = Engine(binary, env, ["--reg", f"127.0.0.1:{reg.port}"] + relay_args(relay, pki),
                        user_dir)
        ui = engine.ui
        photos = {"one.jpg": tiny_jpeg("one"), "two.jpg": tiny_jpeg("two")}
        album, _ = share_album(engine, os.path.join(root, "data"), photos)
        linked = contacts(ui, reg)
        groups(ui, linked)
        ids = ui.call("photos", {"Query": [{"albumid": album}], "requestedDetails": 0})
        uploads(ui, relay, ids, folder)
        profile_photo(ui.sock.getpeername()[1], root)
    finally:
        codes = stop_all([engine], relay)
        reg.stop()
    check(codes == [0], f"engine exit status {codes}")


def main(binary):
    return run_test("sharing black-box test",
                    lambda root, pki, python: run(binary, root, pki, python),
                    ("sqlite3", "curl", "djpeg"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
