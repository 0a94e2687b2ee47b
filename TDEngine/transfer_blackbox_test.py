#!/usr/bin/env python3
"""Black-box test of photo transfers between two engine processes through the relay.

Two engines of two linked accounts (A "acc-a", B "acc-b") run in throw-away homes with `--proxy`
at the fake relay (TDEngine/testing/fake_relay.py, routing between engines) and `--service-ca`
trusting the test CA; their user databases are filled with the sqlite3 tool (engine
certificate and key of the test PKI, the issuer certificate, remote access on, the account and
an active link to the other account).  A imports JPEGs into an album it shares with B.  B's
library holds those photos as absent rows with transfer rows in state 0, written by the sqlite3
tool as a transfer start leaves them.  B then fetches them from A through the relay:

- the relay holds one of B's block calls and A is killed (SIGKILL) there; A restarted, B goes
  on at the held offset, and no block is forwarded twice;
- the relay holds a later block and B is killed there; B's library folder holds no partial
  file; B restarted completes;
- every photo ends in B's library folder byte-equal to A's, its transfer row in state 4 (read
  by the sqlite3 tool after B stops).

Usage: transfer_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
notifications and the relay's events; the time limits are only guards.
"""
import filecmp
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from account_blackbox_test import FakeServer, fake_python  # noqa: E402
from import_blackbox_test import check, tiny_jpeg  # noqa: E402
from relay_blackbox_test import Engine, prepare  # noqa: E402

SKIPPED = 77
BLOCK = 16384
ACCOUNTS = {"a": "acc-a", "b": "acc-b"}
LINK = "link-ab"
# Photo sizes in blocks of 16 KiB, each ending in a short block: the held block of A's kill
# (the third forwarded) lies inside the first photo fetched, past its start.
PHOTO_BLOCKS = (5, 4, 6)


def photo(name, blocks, rng):
    """A JPEG of about `blocks` blocks: comment segments of noise make its size and hash."""
    base = tiny_jpeg(name)
    body = b""
    wanted = (blocks - 1) * BLOCK + 1000 - len(base)
    while wanted > 0:
        n = min(wanted - 4, 65000) if wanted > 4 else 1
        body += b"\xff\xfe" + (n + 2).to_bytes(2, "big") + rng.randbytes(n)
        wanted -= n + 4
    return base[:2] + body + base[2:]


def sql(database, statements):
    return subprocess.run(["sqlite3", database, statements], check=True, capture_output=True,
                          text=True).stdout


def email(account):
    return account + "@example.org"


def relay_peer(python, expression):
    """`expression` over relay_peer.py's functions, computed by `python` (it has pyOpenSSL)."""
    return json.loads(subprocess.run(
        [python, "-B", "-c", "import json, sys; sys.path.insert(0, %r); from relay_peer import *; "
         "print(json.dumps(%s))" % (os.path.join(HERE, "testing"), expression)],
        check=True, capture_output=True, text=True).stdout)


def link_user_database(python, database, own, other):
    """The account `own` with an active link to `other`, as an accepted invitation leaves it."""
    link_hash = relay_peer(python, "link_hash(%r, %r, %r)" % (own, other, LINK))
    config = {"reg/user/AccountId": own, "reg/user/Email": email(own),
              "remote/display_name": own}
    sql(database, "".join(
        "INSERT OR REPLACE INTO config_vars(name, val) VALUES('%s', '%s');" % (k, json.dumps(v))
        for k, v in config.items()) +
        "INSERT INTO peers(peerid, peer_state, peer_sn, account_id, link_id, link_hash) "
        "VALUES (1, 0, 1, '%s', '%s', '%s');" % (other, LINK, link_hash))


def wait_query(ui, method, done, args=None):
    """Follows `method` (with `args`) as a live query until `done(rows)`; the rows."""
    live = ui.call("queryBegin", {"method": method, "args": args or {}, "start": 0,
                                  "end": 1000})
    while True:
        page = ui.call("queryPage", {"handle": live["handle"], "start": 0, "end": 1000})
        rows = page["data"] if isinstance(page, dict) else page
        if done(rows):
            ui.call("queryEnd", {"handle": live["handle"]})
            return rows
        ui.notification("QueryUpdate")


def all_transferred(rows):
    return len(rows) == len(PHOTO_BLOCKS) and all(r["State"] == 4 for r in rows)


def blocks_of(relay, since):
    """(hash, offset) of the block calls the relay forwarded from event `since` on."""
    return [(e["hash"], e["offset"]) for e in relay.events[since:]
            if e.get("event") == "routed" and e.get("method") == "getPhotoBlock"]


def held(relay, count):
    """The `count`-th block call the relay held (after those before it)."""
    return relay.wait_count(lambda e: e.get("event") == "held_routed", count, "held block")[-1]


def library_files(base):
    """Files in the library folder outside its data folder, by relative path."""
    found = set()
    for folder, dirs, files in os.walk(base):
        dirs[:] = [d for d in dirs if d != "Tandorelle Data"]
        found.update(os.path.relpath(os.path.join(folder, f), base) for f in files)
    return found


def main(binary):
    python = fake_python()
    if not python or not shutil.which("sqlite3"):
        print("skipped: no python3 with pyOpenSSL, or no sqlite3")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="td_transfer_blackbox_") as root:
        pki = os.path.join(root, "pki")
        if subprocess.run(["bash", os.path.join(HERE, "testing", "make_test_pki.sh"), pki],
                          capture_output=True).returncode != 0:
            print("skipped: the test PKI could not be made")
            return SKIPPED
        ids, envs, users = {}, {}, {}
        for side in ("a", "b"):
            with open(os.path.join(pki, "engine-%s.id" % side), encoding="ascii") as f:
                ids[side] = f.read().strip()
            envs[side], users[side] = prepare(binary, root, side, pki, "engine-" + side)
            link_user_database(python, os.path.join(users[side], "tandorelle.db"), ACCOUNTS[side],
                               ACCOUNTS["b" if side == "a" else "a"])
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

        relay = FakeServer(python, pki, {
            "route": True, "route_only": True, "register": {"protocolVersion": 1},
            "grants": {ids[s]: relay_peer(python, "[account_address(%r), email_address(%r)]" % (
                ACCOUNTS[s], email(ACCOUNTS[s]))) for s in ("a", "b")}},
            program="fake_relay.py")
        args = ["--proxy", f"127.0.0.1:{relay.port}",
                "--service-ca", os.path.join(pki, "service-ca.pem")]
        engines = []  # the running ones

        def start(side):
            engine = Engine(binary, envs[side], args)
            engines.append(engine)
            return engine

        def kill(engine):
            engine.process.kill()
            engine.process.wait()
            engines.remove(engine)

        try:
            # B's library first, so that its photo rows can be written while it is stopped.
            b = Engine(binary, envs["b"])
            check(b.ui.call("createLibrary", {"BasePath": libraries["b"]}) == 0, "B's library")
            check(b.stop() == 0, "B's first stop")

            # A imports the photos into an album shared with B.
            a = start("a")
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
            a.ui.call("albumsSetPermissions", {"Policy": 2})
            a.ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": ["r1"]})
            a.ui.call("librarySetState", {"sharing_enable": True})
            check(a.stop() == 0, "A's first stop")  # the library is locked while open
            engines.remove(a)
            photos = sql(os.path.join(libraries["a"], "Tandorelle Data", "library.db"),
                         "SELECT file_size, file_hash, image_width, image_height FROM images "
                         "ORDER BY imageid;").split()
            check(len(photos) == len(originals), f"A's photos {photos}")

            # B wants them: absent photo rows and transfer rows in state 0.
            statements = ""
            for n, row in enumerate(photos, start=1):
                size, file_hash, width, height = row.split("|")
                statements += (
                    "INSERT INTO images(imageid, file_size, file_hash, image_width, "
                    "image_height, present) VALUES (%d, %s, '%s', %s, %s, 0);"
                    "INSERT INTO transfers(transferid, transfer_imageid, transfer_peerid, "
                    "transfer_state) VALUES (%d, %d, '%s', 0);"
                    % (n, size, file_hash, width, height, n, n, ACCOUNTS["a"]))
            sql(os.path.join(libraries["b"], "Tandorelle Data", "library.db"), statements)

            # A is killed at B's third block; restarted, B goes on where it stood.  B is killed
            # at the fourth block after that.
            relay.send({"cmd": "hold_routed", "method": "getPhotoBlock", "skip": 2})
            a = start("a")
            b = start("b")
            stop_a = held(relay, 1)
            check(stop_a["offset"] == 2 * BLOCK, f"held block {stop_a}")
            relay.send({"cmd": "hold_routed", "method": "getPhotoBlock", "skip": 3})
            before_restart = len(relay.events)
            kill(a)
            relay.wait(lambda e: e.get("event") == "route_closed", "B's session with A closed")
            a = start("a")
            stop_b = held(relay, 2)
            resumed = [o for h, o in blocks_of(relay, before_restart) if h == stop_a["hash"]]
            check(resumed and resumed[0] == stop_a["offset"], f"resumed at {resumed}")
            forwarded = blocks_of(relay, 0)
            check(len(forwarded) == len(set(forwarded)) and len(forwarded) == 5,
                  f"blocks forwarded before B's kill: {forwarded}")
            kill(b)
            partial = [f for f in library_files(libraries["b"])
                       if not any(filecmp.cmp(os.path.join(libraries["b"], f), p, shallow=False)
                                  for p in originals)]
            check(not partial, f"partial files in B's library folder: {partial}")

            b = start("b")
            rows = wait_query(b.ui, "transferGet", all_transferred)
            check(all_transferred(rows), f"B's transfers {rows}")
            check(any(h == stop_b["hash"] for h, _ in blocks_of(relay, 0)[5:]),
                  f"the photo of B's kill {stop_b} fetched again")
        finally:
            codes = [e.stop() for e in engines]
        check(codes == [0, 0], f"exit statuses {codes}")
        states = sql(os.path.join(libraries["b"], "Tandorelle Data", "library.db"),
                     "SELECT transfer_state FROM transfers ORDER BY transferid;").split()
        check(states == ["4"] * len(originals), f"transfer states {states}")
        received = library_files(libraries["b"])
        check(len(received) == len(originals), f"B's library files {sorted(received)}")
        for path in originals:
            check(any(filecmp.cmp(path, os.path.join(libraries["b"], r), shallow=False)
                      for r in received), f"{path} received whole")
        relay.stop()
    print("transfer black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
