#!/usr/bin/env python3
"""Black-box tests of two engines reaching each other through the relay (testing/two_engines.py).

A and B belong to two accounts linked as contacts.  A shares an album with B; both register at
the fake relay and tell each other they are online, and A sends B its library listing.

  browse  B's UI lists A's library ("peerLibraries"), browses its album types, albums and photos,
          gets a thumbnail (djpeg reads its size) and the original (byte-equal to A's file); a
          photo hidden on A disappears for B.  When the relay drops A's connection, A reports
          RemoteStatus 1, waits one second ("sleeping for 00:00:01"), registers again and
          reports 2.
  local   the same two engines in a network namespace of the test's own (`unshare -rn`, only
          the loopback device, broadcasts routed to it), where the relay tells A its external
          address is 127.0.0.1: B's connection to A through the relay carries A's LAN finder,
          B finds A with it and then calls A directly ("using local connection" in B's log).

Usage: relay_blackbox_test.py PATH_TO_TDEngine [browse|local]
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
sys.path.insert(0, os.path.join(HERE, "testing"))
sys.path.insert(0, HERE)
from blackbox import check  # noqa: E402
from import_blackbox_test import tiny_jpeg  # noqa: E402
from two_engines import (SKIPPED, Engine, djpeg_size, engine_id, listed_library,  # noqa: E402
                         poll, prepare, read_bytes, relay_args, run_test, share_album, start_relay,
                         stop_all)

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


def start_pair(binary, root, pki, python, register=None):
    """Homes for A and B (linked contacts), the relay (`register`: more of its register
    reply) and A started.  (a, B's environment, B's user folder, relay)"""
    env_a, dir_a = prepare(binary, root, "a", pki, account="acc-a", linked_to="acc-b")
    env_b, dir_b = prepare(binary, root, "b", pki, account="acc-b", linked_to="acc-a")
    script = {"register": dict({"protocolVersion": 1}, **(register or {}))}
    relay = start_relay(python, pki, {"a": "acc-a", "b": "acc-b"}, script)
    a = Engine(binary, env_a, relay_args(relay, pki), dir_a)
    return a, env_b, dir_b, relay


def browse(binary, root, pki, python):
    photos = {"one.jpg": tiny_jpeg("one"), "two.jpg": tiny_jpeg("two")}
    a, env_b, dir_b, relay = start_pair(binary, root, pki, python)
    b = None
    try:
        a.wait_remote_status(2)
        album, files = share_album(a, os.path.join(root, "a-data"), photos)
        b = Engine(binary, env_b, relay_args(relay, pki), dir_b)
        library = listed_library(b, engine_id(pki, "a"))
        check(library["PeerId"] == b.ui.call("vantlersGet", {})[0]["PeerId"] and library["Types"] ==
              [{"Description": "Collections", "Type": "fixed"}], f"listing {library}")
        lib = {"LibraryId": library["LibraryId"]}

        types = b.ui.call("peerAlbumTypes", lib)
        check("fixed" in [t["Type"] for t in types], f"album types {types}")
        albums = b.ui.call("peerAlbums", dict(lib, ImageCounts=True))
        shared = [x for x in albums if x.get("Name") == "Shared"]
        check(len(albums) == 1 and shared and shared[0]["ImageCount"] == 2, f"albums {albums}")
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
        refused = b.ui.reply("peerGetPhoto", dict(lib, ImageId=gone[0], NoProcess=True))
        check(refused.get("code", 0) != 0, f"hidden photo served {refused}")

        # The relay drops A: A waits a second and registers again.
        relay.send({"cmd": "drop_engine", "engine": engine_id(pki, "a")})
        relay.wait(lambda e: e.get("event") == "dropped" and e.get("found"), "drop")
        a.wait_remote_status(1)
        a.wait_remote_status(2)
        check(b.remote_status() == 2, "B stays registered")
        check("sleeping for 00:00:01" in a.log(), "A's log holds the one-second wait")
        check("with key '<hidden>'" in a.log(), "A's finder key is hidden")
    finally:
        codes = stop_all([a, b], relay)
    check(codes == [0, 0], f"engine exit statuses {codes}")


def local(binary, root, pki, python):
    a, env_b, dir_b, relay = start_pair(binary, root, pki, python,
                                        {"endpoint": {"address": "127.0.0.1"}})
    b = None
    try:
        a.wait_remote_status(2)
        share_album(a, os.path.join(root, "a-data"), {"one.jpg": tiny_jpeg("one")})
        # --debug: the log then holds the DEBUG line of each call on the local connection.
        b = Engine(binary, env_b, relay_args(relay, pki) + ["--debug"], dir_b)
        lib = {"LibraryId": listed_library(b, engine_id(pki, "a"))["LibraryId"]}
        # The first call goes through the relay; its connect reply names A's finder.
        check(b.ui.call("peerAlbumTypes", lib), "album types")
        b.wait_log("local connection succeeded")
        poll(lambda: b.ui.call("peerAlbumTypes", lib) and "using local connection" in b.log(),
             "B calls A over the local connection")
    finally:
        codes = stop_all([a, b], relay)
    check(codes == [0, 0], f"engine exit statuses {codes}")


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
    test = {"browse": browse, "local": local}[case]
    return run_test(f"relay black-box test ({case})",
                    lambda root, pki, python: test(binary, root, pki, python),
                    ("sqlite3", "djpeg"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "browse"))
