#!/usr/bin/env python3
"""Black-box tests of two engines reaching each other through the relay (testing/two_engines.py).

  browse  A and B start as two new users (testing/two_engines.py `new_user`: registered, logged
          in and online through their UIs against the fake registration server and relay).  A
          makes a library with the albums "Shared" and "Kept", invites B's address and B
          accepts; A allows B on both albums.  B's UI lists A's library ("peerLibraries"),
          browses its album types, albums and photos, gets a thumbnail (djpeg reads its size)
          and the original (byte-equal to A's file); a photo hidden on A disappears for B.  A
          then takes B's access to "Shared" away by its permission, by the sharing switch and
          through a group B leaves, each time seen by B (and given back).  When the relay drops
          A's connection, A reports RemoteStatus 1, waits one second ("sleeping for 00:00:01"),
          registers again and reports 2.
  auto    new users A and C, C's engine started with `--auto-accept-invite`: A's invitation
          waits at C as a request, and a minute later both list each other as linked (the
          one test that waits the program's minute; ctest runs it beside the others).
  local   new users A and B, linked as in "browse", in a network namespace of the test's own
          (`unshare -rn`, only the loopback device, broadcasts routed to it), where the relay
          tells A its external address is 127.0.0.1: B's connection to A through the relay
          carries A's LAN finder, B finds A with it and then calls A directly ("using local
          connection" in B's log).

Usage: relay_blackbox_test.py PATH_TO_TDEngine [browse|auto|local]
Exits 77 (skipped, saying why) without pyOpenSSL, sqlite3, the openssl tool, or, for "local",
without a network namespace of its own.  Waits are on notifications, relay events and log
lines; the time limits are only guards.
"""
import base64
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from two_engines import (REQUEST, SKIPPED, account_of, contact, djpeg_size,  # noqa: E402
                         import_album, invite, link, listed_library, new_users, poll, read_bytes,
                         run_test, share_album, wait_linked)

INSIDE = "TD_RELAY_BLACKBOX_IN_NETNS"


def decoded(reply):
    """The bytes of a JPEG reply's "Content" (base64 in the UI's JSON)."""
    return base64.b64decode(reply["Content"])


def jpeg_size(data, root):
    """The (width, height) djpeg reads from JPEG bytes."""
    path = os.path.join(root, "reply.jpg")
    with open(path, "wb") as f:
        f.write(data)
    return djpeg_size(path)


def access(b, lib, image):
    """Whether A serves B the original of `image` of A's library `lib`."""
    return b.ui.reply("peerGetPhoto", dict(lib, ImageId=image, NoProcess=True)).get("code") == 0


def wait_access(b, lib, image, allowed, what):
    poll(lambda: access(b, lib, image) == allowed, what)


def revoke(a, b, lib, album, contact, image):
    """A takes B's access to the album away in each of the three ways a user can, and gives it
    back; B sees each change (another album stays shared, so B keeps A's library listed)."""
    a.ui.call("albumsSetPermissions", {"AlbumId": album, "Remove": [contact]})
    wait_access(b, lib, image, False, "the album's permission removed")
    a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [contact]})
    wait_access(b, lib, image, True, "the album's permission back")

    check(a.ui.call("librarySetState", {"sharing_enable": False})["sharing_enable"] is False,
          "sharing off")
    wait_access(b, lib, image, False, "sharing switched off")
    a.ui.call("librarySetState", {"sharing_enable": True})
    wait_access(b, lib, image, True, "sharing switched on again")

    # Through a group: B allowed as its member, then no member any more.
    group = a.ui.call("vantlersGroupsNew", {"Name": "Family"})["PeerGroupId"]
    a.ui.call("vantlersGroupsAddVantlers", {"PeerGroupId": group, "PeerIds": [contact]})
    a.ui.call("albumsSetPermissions", {"AlbumId": album, "Remove": [contact], "Allow": [group]})
    wait_access(b, lib, image, True, "allowed through the group")
    a.ui.call("vantlersGroupsRemoveVantlers", {"PeerGroupId": group, "PeerIds": [contact]})
    wait_access(b, lib, image, False, "no longer in the group")


def browse(binary, root, pki, python):
    photos = {"one.jpg": tiny_jpeg("one"), "two.jpg": tiny_jpeg("two")}
    with new_users(binary, root, pki, python, ["a", "b"]) as (reg, relay, (a, b)):
        data = os.path.join(root, "a-data")
        album, files = share_album(a, data, photos, contact=False)
        kept, _ = import_album(a, data, "Kept", {"kept.jpg": tiny_jpeg("kept")})
        b_at_a, _ = link(a, "a", b, "b")
        for shared in (album, kept):
            a.ui.call("albumsSetPermissions", {"AlbumId": shared, "Allow": [b_at_a]})

        library = listed_library(b, a.id)
        check(library["PeerId"] == b.ui.call("vantlersGet", {})[0]["PeerId"] and library["Types"] ==
              [{"Description": "Collections", "Type": "fixed"}], f"listing {library}")
        lib = {"LibraryId": library["LibraryId"]}

        types = b.ui.call("peerAlbumTypes", lib)
        check("fixed" in [t["Type"] for t in types], f"album types {types}")
        albums = b.ui.call("peerAlbums", dict(lib, ImageCounts=True))
        shared = [x for x in albums if x.get("Name") == "Shared"]
        check(len(albums) == 2 and shared and shared[0]["ImageCount"] == 2, f"albums {albums}")
        query = dict(lib, Query=[{"albumid": shared[0]["AlbumId"]}], requestedDetails=1)
        listed = b.ui.call("peerPhotos", query)
        check(len(listed) == 2, f"photos {listed}")

        first = listed[0]
        thumbnail = b.ui.call("peerGetThumbnail", dict(lib, ItemId=first["ImageId"]))
        check(jpeg_size(decoded(thumbnail), root) == (8, 8), f"thumbnail {thumbnail}")
        originals = sorted(decoded(b.ui.call("peerGetPhoto", dict(lib, ImageId=p["ImageId"],
                                                                  NoProcess=True)))
                           for p in listed)
        check(originals == sorted(read_bytes(f) for f in files.values()), "originals")

        # Hidden on A: gone for B, also by its id; the other photo stays.
        on_a = a.ui.call("photos", {"Query": [{"albumid": album}], "requestedDetails": 0})
        a.ui.call("setHidden", {"ImageId": on_a[0], "Hidden": True})  # level 0: ids
        after = b.ui.call("peerPhotos", query)
        gone = [p["ImageId"] for p in listed if p["ImageId"] not in
                [q["ImageId"] for q in after]]
        check(len(after) == 1 and len(gone) == 1, f"photos after hiding {after}")
        check(not access(b, lib, gone[0]), "the hidden photo is not served")

        revoke(a, b, lib, album, b_at_a, after[0]["ImageId"])

        # The relay drops A: A waits a second and registers again.
        relay.send({"cmd": "drop_engine", "engine": a.id})
        relay.wait(lambda e: e.get("event") == "dropped" and e.get("found"), "drop")
        a.wait_remote_status(1)
        a.wait_remote_status(2)
        check(b.remote_status() == 2, "B stays registered")
        check("sleeping for 00:00:01" in a.log(), "A's log holds the one-second wait")
        check("with key '<hidden>'" in a.log(), "A's finder key is hidden")


def auto_accept(binary, root, pki, python):
    """C runs with --auto-accept-invite: A's invitation is accepted a minute after it arrived,
    with no answer from C's user; both then list each other as linked."""
    with new_users(binary, root, pki, python, ["a", "c"],
                   args={"c": ["--auto-accept-invite"]}) as (_, _, (a, c)):
        share_album(a, os.path.join(root, "a-data"), {"one.jpg": tiny_jpeg("one")},
                    contact=False)
        request = invite(a, "c", c)
        check(contact(c, account_of("a"), (REQUEST,))["PeerId"] == request["PeerId"],
              "a request until the minute passes")
        wait_linked(c, account_of("a"))
        wait_linked(a, account_of("c"))


def local(binary, root, pki, python):
    # The relay tells A its external address; --debug: B's log then holds the DEBUG line of
    # each call on the local connection.
    relay_script = {"register": {"protocolVersion": 1, "endpoint": {"address": "127.0.0.1"}}}
    with new_users(binary, root, pki, python, ["a", "b"], relay_script,
                   {"b": ["--debug"]}) as (_, _, (a, b)):
        album, _ = share_album(a, os.path.join(root, "a-data"), {"one.jpg": tiny_jpeg("one")},
                               contact=False)
        b_at_a, _ = link(a, "a", b, "b")
        a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [b_at_a]})
        lib = {"LibraryId": listed_library(b, a.id)["LibraryId"]}
        # The first call goes through the relay; its connect reply names A's finder.
        check(b.ui.call("peerAlbumTypes", lib), "album types")
        b.wait_log("local connection succeeded")
        poll(lambda: b.ui.call("peerAlbumTypes", lib) and "using local connection" in b.log(),
             "B calls A over the local connection")


def in_own_namespace(binary):
    """Runs the "local" case again inside a network namespace of its own; 77 when none can be
    made here."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        print("skipped: no unshare or ip tool for a network namespace")
        return SKIPPED
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"skipped: no network namespace of our own here ({probe.stderr.strip()})")
        return SKIPPED
    setup = ("ip link set lo up && "
             "ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 && "
             'exec "$0" "$@"')
    return subprocess.run(["unshare", "-rn", "sh", "-c", setup, sys.executable,
                           os.path.abspath(__file__), binary, "local"],
                          env=dict(os.environ, **{INSIDE: "1"})).returncode


def main(binary, case):
    if case == "local" and not os.environ.get(INSIDE):
        return in_own_namespace(binary)
    test = {"browse": browse, "local": local, "auto": auto_accept}[case]
    return run_test(f"relay black-box test ({case})", binary,
                    lambda root, pki, python: test(binary, root, pki, python),
                    ("sqlite3", "djpeg"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "browse"))
