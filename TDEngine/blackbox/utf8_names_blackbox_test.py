#!/usr/bin/env python3
"""Black-box test of a file name that is not UTF-8, through the built engine.

Moves two photos into the watched library folder, one of them named in Latin-1
("caf\\xe9.jpg", as old cameras and zip archives leave them).  Once both are listed, the
"photos" listing over JSON-RPC, over HTTP GET and over AMF3 is read with strict UTF-8 decoding:
every reply reads, the Latin-1 name shows U+FFFD in place of its bad byte and the other name is
as it was.  The photo stays usable by its id: its thumbnail is a JPEG and "getPhoto" serves its
file byte for byte (opened by its real name).  An album name with a byte that is not UTF-8, sent
over JSON-RPC and over HTTP GET, is refused with a clear error and no album is made.  After the
engine stops, the library database still holds the file's real name (sqlite3).

Usage: utf8_names_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's messages; the time limits are only guards.
"""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import (GUARD_SECONDS, Amf3Client, Client, check, engine_home,  # noqa: E402
                      run_in_temp, ui_port)
from test_photos import tiny_jpeg  # noqa: E402

LATIN1_NAME = b"caf\xe9.jpg"
SHOWN_NAME = "caf\ufffd.jpg"
BAD_ALBUM = b"Caf\xe9 trip"


class StrictClient(Client):
    """The JSON client, reading each message as strict UTF-8: one bad byte fails the read."""

    def message(self):
        while b"\n" not in self.buffer:
            self.receive()
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line.decode("utf-8")) if line.strip() else self.message()

    def raw_reply(self, line):
        """The reply to a call sent as the bytes of `line`, which json.dumps could not write."""
        self.last_id += 1
        self.sock.sendall(line.replace(b"@ID@", str(self.last_id).encode()) + b"\n")
        while True:
            m = self.message()
            if m.get("type") == 2 and m.get("id") == self.last_id:
                return m
            self.pending.append(m)


def http_get(port, target):
    """(status, body) of a GET request."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}",
                                    timeout=GUARD_SECONDS) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def names_of(rows):
    """{file name: image id} of "photos" rows listed with their paths."""
    return {os.path.basename(r["Paths"][0]): r["ImageId"] for r in rows}


def run(engine, root):
    env, _ = engine_home(root)
    library = os.path.join(root, "library")
    sources = os.path.join(root, "sources")
    os.makedirs(library)
    os.makedirs(sources)
    latin1 = tiny_jpeg("named in Latin-1")
    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        port = ui_port(process)
        client = StrictClient(port)
        check(client.call("createLibrary", {"BasePath": library}) == 0, "library created")
        # Written beside the library and moved in, so that each arrives whole.
        for name, content in ((LATIN1_NAME, latin1), (b"ok.jpg", tiny_jpeg("plain name"))):
            source = os.path.join(os.fsencode(sources), name)
            with open(source, "wb") as f:
                f.write(content)
            os.rename(source, os.path.join(os.fsencode(library), name))
        client.wait_photos(2)

        listed = names_of(client.call("photos", {"localPathLevel": 1}))
        check(set(listed) == {SHOWN_NAME, "ok.jpg"}, f"JSON-RPC listing {listed}")
        status, body = http_get(port, "/photos?localPathLevel=1")
        check(status == 200, f"HTTP GET photos: status {status}")
        over_http = names_of(json.loads(body.decode("utf-8")))
        check(over_http == listed, f"HTTP GET listing {over_http}")
        amf3 = Amf3Client(port)
        over_amf3 = names_of(amf3.call("photos", {"localPathLevel": 1}))
        amf3.close()
        check(over_amf3 == listed, f"AMF3 listing {over_amf3}")

        image = listed[SHOWN_NAME]
        status, thumbnail = http_get(port, f"/getPhotoThumbnail?ImageId={image}")
        check(status == 200 and thumbnail[:2] == b"\xff\xd8",
              f"thumbnail: status {status}, {thumbnail[:16]!r}")
        status, photo = http_get(port, f"/getPhoto?ImageId={image}&NoProcess=true")
        check(status == 200 and photo == latin1, f"getPhoto: status {status}, {len(photo)} bytes")

        refused = client.raw_reply(b'{"type":1,"id":@ID@,"method":"newAlbum","args":{"Name":"'
                                   + BAD_ALBUM + b'","Type":"fixed"}}')
        check(refused.get("code") == 1
              and refused.get("error") == "argument 'Name' is not valid UTF-8",
              f"newAlbum over JSON-RPC: {refused}")
        status, page = http_get(port, "/newAlbum?Name=%22Caf%E9%20trip%22&Type=%22fixed%22")
        check(status == 400 and b"is not valid UTF-8" in page,
              f"newAlbum over HTTP GET: status {status}, {page!r}")
        albums = [a["Name"] for a in client.call("albums", {})]
        check(not any(name.startswith("Caf") for name in albums), f"albums {albums}")
        client.close()
    finally:
        process.stdin.close()
        code = process.wait(timeout=GUARD_SECONDS)
    check(code == 0, f"engine exit status {code}")

    database = os.path.join(library, "Tandorelle Data", "library.db")
    stored = subprocess.run(["sqlite3", database, "SELECT hex(file_path) FROM image_files;"],
                            check=True, capture_output=True, text=True).stdout.split()
    check(any(row.endswith(LATIN1_NAME.hex().upper()) for row in stored),
          f"stored paths {stored}")
    return 0


if __name__ == "__main__":
    sys.exit(run_in_temp("utf8 names", run, sys.argv[1]))
