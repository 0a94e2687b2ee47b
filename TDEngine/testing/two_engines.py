"""Two engine processes and the fake relay, for the black-box tests of what engines do together.

The test PKI (make_test_pki.sh) gives each engine its certificate; each engine gets a
throw-away home whose user database the sqlite3 tool fills before the engine's real start:
the engine identity with remote access on, an account, and optionally a linked contact (the
other engine's account, as an accepted invitation leaves it).  Engines start with `--proxy` at
the fake relay (fake_relay.py, routing between engines) and `--service-ca` trusting the test CA.

    pki = make_pki(root)                       # None: skip the test
    relay = start_relay(python, pki, {"a": "acc-a", "b": "acc-b"})
    env_a, dir_a = prepare(binary, root, "a", pki, account="acc-a", linked_to="acc-b")
    a = Engine(binary, env_a, relay_args(relay, pki), dir_a)

Engine "a" uses the PKI's engine-a certificate, "b" engine-b's.  Waits are on notifications,
relay events or log lines; `poll` repeats a question up to the guard time.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
from blackbox import GUARD_SECONDS, Client, check, engine_home, ui_port  # noqa: E402
from account_blackbox_test import FakeServer, fake_python, make_pki  # noqa: E402
from import_blackbox_test import (albums_query, background_call, tiny_jpeg,  # noqa: E402
                                  wait_album_count)
from peer_keys import account_address, link_hash  # noqa: E402

SKIPPED = 77
LINK_ID = "link-ab"  # the link id of the two accounts' contact rows


def run_test(name, test, tools=("sqlite3",)):
    """Runs `test(root, pki, python)` in a throw-away folder with the test PKI made there, and
    prints that test `name` passed: 0; 77 (skipped, saying why) without an interpreter with
    pyOpenSSL for the fakes, without one of `tools` or without the PKI."""
    python = fake_python()
    missing = [t for t in tools if not shutil.which(t)]
    if not python or missing:
        print("skipped: " + ", ".join(missing + ([] if python else ["python3 with pyOpenSSL"]))
              + " missing")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="td_blackbox_") as root:
        pki = make_pki(root)
        if not pki:
            print("skipped: the test PKI could not be made")
            return SKIPPED
        test(root, pki, python)
    print(f"{name} passed")
    return 0


def engine_id(pki, name):
    """The engine id of engine `name` ("a", "b") of the PKI."""
    with open(os.path.join(pki, f"engine-{name}.id"), encoding="ascii") as f:
        return f.read().strip()


def der_base64(pki, name, kind):
    """The base64 text of a PKI certificate's DER bytes, or of a key's PKCS#1 DER bytes."""
    path = os.path.join(pki, name)
    command = (["openssl", "x509", "-in", path + ".pem", "-outform", "DER"] if kind == "cert"
               else ["openssl", "rsa", "-in", path + ".key", "-outform", "DER", "-traditional"])
    return base64.b64encode(subprocess.run(command, check=True, capture_output=True).stdout
                            ).decode()


def sqlite3(database, sql):
    """What the sqlite3 tool prints for `sql` on `database`."""
    return subprocess.run(["sqlite3", database, sql], check=True, capture_output=True,
                          text=True).stdout


def photo(name, blocks, rng):
    """A JPEG of about `blocks` blocks of 16 KiB: comment segments of noise make its size and hash."""
    base = tiny_jpeg(name)
    body = b""
    wanted = (blocks - 1) * 16384 + 1000 - len(base)
    while wanted > 0:
        n = min(wanted - 4, 65000) if wanted > 4 else 1
        body += b"\xff\xfe" + (n + 2).to_bytes(2, "big") + rng.randbytes(n)
        wanted -= n + 4
    return base[:2] + body + base[2:]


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


def library_files(base):
    """Files in the library folder outside its data folder, by relative path."""
    found = set()
    for folder, dirs, files in os.walk(base):
        dirs[:] = [d for d in dirs if d != "Tandorelle Data"]
        found.update(os.path.relpath(os.path.join(folder, f), base) for f in files)
    return found


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def djpeg_size(path):
    """The (width, height) djpeg reads from a JPEG file."""
    header = subprocess.run(["djpeg", "-pnm", path], check=True, capture_output=True).stdout
    return tuple(int(n) for n in header.split(b"\n")[1].split()[:2])


def poll(question, what, guard=GUARD_SECONDS):
    """The first true answer of `question()`, asked again every 50 ms up to `guard` seconds."""
    deadline = time.monotonic() + guard
    while True:
        answer = question()
        if answer:
            return answer
        check(time.monotonic() < deadline, f"not within {guard} s: {what}")
        time.sleep(0.05)


class Engine:
    """One engine process in its own home; its UI client on the port it printed."""

    def __init__(self, binary, env, args=(), user_dir=None):
        self.process = subprocess.Popen([binary, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env)
        self.ui = Client(ui_port(self.process))
        self.user_dir = user_dir
        self.log_path = (os.path.join(user_dir, self.ui.call("logPath", {}))
                         if user_dir else None)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_log(self, text):
        poll(lambda: text in self.log(), f"log line {text!r}")

    def remote_status(self):
        return self.ui.call("ProcessingStatus", {}).get("RemoteStatus", 0)

    def wait_remote_status(self, value):
        """Waits until "RemoteStatus" is `value` (the notification of each change)."""
        if self.remote_status() == value:
            return
        while self.ui.notification("RemoteStatus") != value:
            pass

    def stop(self):
        """The exit status; None when the engine did not end within the guard (it is killed)."""
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def sql_config(values):
    return "".join(
        "INSERT OR REPLACE INTO config_vars(name, val) VALUES('%s', '%s');"
        % (k, json.dumps(v).replace("'", "''")) for k, v in values.items())


def prepare(binary, root, name, pki, account=None, linked_to=None, config=None):
    """A home for engine `name` whose user database holds that engine's identity with remote
    access on; with `account` the user's account id, with `linked_to` a contact (peer id 1) of
    that account linked under LINK_ID, and `config` more settings.  (environment, user folder)"""
    env, user_dir = engine_home(root, name)
    check(Engine(binary, env).stop() == 0, f"first run of {name}")  # makes the database
    values = {
        "remote/online": True,
        "remote/certificate": der_base64(pki, f"engine-{name}", "cert"),
        "reg/rsakey": der_base64(pki, f"engine-{name}", "key"),
        "remote/issuer_certificate": der_base64(pki, "issuer-ca", "cert"),
    }
    if account:
        values.update({"reg/user/AccountId": account, "reg/user/Email": account + "@example.org",
                       "reg/user/AccountSecret": "secret-" + account,
                       "remote/display_name": "user " + name, "remote/display_sn": 1})
    values.update(config or {})
    statements = sql_config(values)
    if linked_to:
        statements += (
            "INSERT INTO peers(peerid, peer_state, peer_sn, account_id, link_id, link_hash, "
            "peer_name) VALUES (1, 0, 1, '%s', '%s', '%s', 'contact %s');"
            % (linked_to, LINK_ID, link_hash(account, linked_to, LINK_ID), linked_to))
    subprocess.run(["sqlite3", os.path.join(user_dir, "tandorelle.db"), statements], check=True)
    return env, user_dir


def start_relay(python, pki, accounts, script=None):
    """The routing fake relay; `accounts` maps engine names to the account whose address the
    relay grants them."""
    grants = {engine_id(pki, name): [account_address(account)]
              for name, account in accounts.items()}
    return FakeServer(python, pki, dict({"route": True, "grants": grants,
                                         "register": {"protocolVersion": 1}}, **(script or {})),
                      program="fake_relay.py")


def relay_args(relay, pki):
    return ["--proxy", f"127.0.0.1:{relay.port}",
            "--service-ca", os.path.join(pki, "service-ca.pem")]


def listed_library(b, engine):
    """Waits until `b`'s "peerLibraries" lists a library of `engine`; that element."""
    def found():
        return next((lib for lib in b.ui.call("peerLibraries", {})
                     if lib["LibraryId"][0] == engine), None)
    return poll(found, "the engine lists the peer's library")


def stop_all(engines, relay):
    """Stops the engines, then the relay; the engines' exit statuses."""
    codes = [e.stop() for e in engines if e is not None]
    relay.stop()
    return codes


def share_album(engine, root, photos):
    """Makes a library under `root` for `engine`, imports `photos` ({file name: bytes}) into a
    new album "Shared" and shares it with contact 1 (sharing on, the contact allowed on the
    album).  (album id, {file name: path of the photo in the library})"""
    library = os.path.join(root, "library")
    sources = os.path.join(root, "sources")
    for folder in (library, sources):
        os.makedirs(folder)
    paths = []
    for name, data in photos.items():
        paths.append(os.path.join(sources, name))
        with open(paths[-1], "wb") as f:
            f.write(data)
    ui = engine.ui
    check(ui.call("createLibrary", {"BasePath": library}) == 0, "library created")
    album = ui.call("newAlbum", {"Name": "Shared", "Type": "fixed"})
    live = albums_query(ui)
    _, outcome = background_call(ui, "importPhotos", {"AlbumId": album, "SourcePaths": paths})
    check(outcome["code"] == 0, f"import {outcome}")
    wait_album_count(ui, live, "Shared", len(photos))
    ui.call("queryEnd", {"handle": live["handle"]})
    check(ui.call("librarySetState", {"sharing_enable": True})["sharing_enable"] is True,
          "sharing on")
    contact = ui.call("vantlersGet", {})[0]["PeerId"]
    ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [contact]})
    return album, {name: os.path.join(library, "Shared", name) for name in photos}
