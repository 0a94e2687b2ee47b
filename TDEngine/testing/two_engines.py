"""Engine processes of new users, the fake registration server and the fake relay, for the
black-box tests of what engines do together.

Each engine runs in a throw-away home and starts as a new user does (`new_user`): it registers
and logs in through its UI against the fake registration server (fake_reg_server.py, one
account per user), which mints its client certificate from the test PKI (make_test_pki.sh);
remote access is switched on through the UI and the engine registers at the fake relay
(fake_relay.py, routing between engines), which the test tells the user's addresses as the
registration server tells a real relay.  Two users link as users do (`link`: an invitation by
address, accepted by the invitee).

    pki = make_pki(binary)                     # None: skip the test
    with new_users(binary, root, pki, python, ["a", "b"]) as (reg, relay, (a, b)):
        b_at_a, a_at_b = link(a, "a", b, "b")
    # here both engines stopped, each with exit status 0

Waits are on notifications, relay events or log lines; `poll` repeats a question up to the
guard time.
"""
import contextlib
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
from blackbox import (GUARD_SECONDS, Client, check, engine_home, throwaway_root,  # noqa: E402
                      ui_port)
from service_fakes import FakeServer, check_no_refusals, fake_python, make_pki  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from ui_steps import albums_query, background_call, wait_album_count  # noqa: E402
from peer_keys import account_address, email_address  # noqa: E402

SKIPPED = 77
# The longest an engine holds its library view back from its contacts after a change
# (PeerMonitor::library_view_longest): a listing follows a change within this, however busy
# the library is.
LIBRARY_VIEW_LONGEST = 60
CODE = "2468"  # the confirmation code of every account of the fake registration server
ACTIVE, INVITED, REQUEST = 0, 1, 2  # contact states


def run_test(name, binary, test, tools=("sqlite3",)):
    """Runs `test(root, pki, python)` in a throw-away folder, with the test PKI of `binary`'s
    build tree, and prints that test `name` passed once no fake refused a call the test did
    not provoke: 0; 77 (skipped, saying why) without an interpreter with pyOpenSSL for the
    fakes, without one of `tools` or without the PKI."""
    python = fake_python()
    missing = [t for t in tools if not shutil.which(t)]
    if not python or missing:
        print("skipped: " + ", ".join(missing + ([] if python else ["python3 with pyOpenSSL"]))
              + " missing")
        return SKIPPED
    with throwaway_root("td_blackbox_") as root:
        pki = make_pki(binary)
        if not pki:
            print("skipped: the test PKI could not be made")
            return SKIPPED
        test(root, pki, python)
        check_no_refusals()
    print(f"{name} passed")
    return 0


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
    return ui.follow(method, args or {}, done)


# What "addPersonToPhoto" answers until the engine has processed the photo.
NOT_PROCESSED = "image not found or has not been processed"


def person_on_photo(ui, image, args, method="addPersonToPhoto"):
    """Puts a person on photo `image` as a user does (`method` with `args`: a "PersonId", or
    the names of a new person; "Tag" and "BBox", or "Box" of "newFace"), once the engine has
    processed the photo: without face models it finds no face there, and a face is put only on
    a processed photo.  The reply's data ({"FaceId", "PersonId"})."""
    def answered():
        reply = ui.reply(method, dict(args, ImageId=image))
        return None if reply.get("error") == NOT_PROCESSED else reply
    reply = poll(answered, f"photo {image} processed")
    check(reply.get("code", 0) == 0, f"{method} {reply}")
    return reply["data"]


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


def poll(question, what, guard=GUARD_SECONDS, every=0.05):
    """The first true answer of `question()`, asked again every `every` seconds up to `guard`
    seconds; `what` names it in the failure (a function: called then, to say what was seen)."""
    deadline = time.monotonic() + guard
    while True:
        answer = question()
        if answer:
            return answer
        check(time.monotonic() < deadline,
              f"not within {guard:.0f} s: {what() if callable(what) else what}")
        time.sleep(every)


class Engine:
    """One engine process in its own home; its UI client on the port it printed."""

    def __init__(self, binary, env, args=(), user_dir=None):
        self.start = (binary, env, tuple(args), user_dir)
        self.id = None  # the engine id, when the test learnt it
        self.reg = None  # the fake registration server of a `new_user`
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

    def again(self):
        """The same program started again in the same home with the same arguments."""
        engine = Engine(*self.start)
        engine.id = self.id
        engine.reg = self.reg
        return engine

    def leave(self):
        """Asks the engine to end (its standard input closes) and leaves its UI, as a UI leaves
        an engine that shuts down: the engine would otherwise give its UI a grace time."""
        self.process.stdin.close()
        self.ui.close()

    def wait(self):
        """The exit status; None when the engine did not end within the guard (it is killed)."""
        try:
            return self.process.wait(timeout=GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def stop(self):
        """The exit status once the engine ended (`leave`, `wait`)."""
        self.leave()
        return self.wait()


def account_of(name):
    """The account id of user `name` ("a", "b", ...) at the fake registration server."""
    return "acc-" + name


def email_of(name):
    return f"user.{name}@example.org"


def start_registration(python, pki, names):
    """The fake registration server with an account for each user of `names`, confirmed by
    CODE."""
    return FakeServer(python, pki, {"accounts": [
        {"address": email_of(n), "code": CODE, "AccountId": account_of(n),
         "AccountSecret": "secret-" + account_of(n)} for n in names]})


def register(engine, name, account, email=None):
    """User `name` registers on `engine` through its UI and logs in by `email` (theirs when
    None) with the code the fake registration server sent; the server makes `account` theirs
    and mints the engine's client certificate.  Sets `engine.id`."""
    ui = engine.ui
    ui.call("setRegistration", {"FirstName": name.upper(), "LastName": "User"})
    check(ui.call("login", {"Email": email or email_of(name)})["CodeSent"] is True,
          f"{name}: code sent")
    check(ui.call("login", {"Code": CODE})["Confirmed"] is True, f"{name}: address confirmed")
    registration = ui.call("getRegistration", {})
    check(registration["AccountId"] == account, f"{name}: {registration}")
    engine.id = registration["EngineId"]


def new_user(binary, root, name, reg, relay, pki, args=()):
    """User `name`'s engine in a fresh home, taken online as a new user does through its UI:
    registered and logged in with the code the registration server sent, a remote user name
    (its client certificate minted by the server), remote access switched on; the relay is
    told the user's account and e-mail addresses for the engine, as the registration server
    tells a real relay.  Returns the engine once registered at the relay (`engine.id`)."""
    env, user_dir = engine_home(root, name)
    engine = Engine(binary, env, ["--reg", f"127.0.0.1:{reg.port}", *relay_args(relay, pki),
                                  *args], user_dir)
    register(engine, name, account_of(name))
    engine.reg = reg
    ui = engine.ui
    relay.send({"cmd": "grant", "engine": engine.id, "addresses": [
        account_address(account_of(name)), email_address(email_of(name))]})
    relay.wait(lambda e: e.get("event") == "granted" and e["engine"] == engine.id, "grant")
    remote = ui.call("setRemoteAccessConfig", {
        "Username": "user-" + name, "Password": "secret-" + name, "Enabled": True,
        "Online": True, "Name": "user " + name})
    check(remote["UsernameValid"] and remote["Enabled"] and remote["Online"],
          f"{name}: remote access {remote}")
    engine.wait_remote_status(2)
    return engine


@contextlib.contextmanager
def new_users(binary, root, pki, python, names, relay_script=None, args=None):
    """The fake registration server with an account for each user of `names`, the routing fake
    relay (`relay_script`: more of its script, as `start_relay` takes it) and a `new_user`
    engine for each name (`args`: {name: more engine options}), given as (reg, relay, engines).
    At the end the engines stop together, then the fakes; when the block ended without an
    error, each engine must have exited with 0."""
    reg = start_registration(python, pki, names)
    relay = start_relay(python, pki, relay_script)
    engines = []
    try:
        for name in names:
            engines.append(new_user(binary, root, name, reg, relay, pki,
                                    (args or {}).get(name, ())))
        yield reg, relay, engines
    finally:
        codes = stop_all(engines, relay)
        reg.stop()
    check(codes == [0] * len(names), f"engine exit statuses {codes}")


def contact(engine, account, states=(ACTIVE,)):
    """`engine`'s contact of `account` in one of `states`, or None."""
    return next((c for c in engine.ui.call("vantlersGet", {"States": list(states)})
                 if c["AccountId"] == account), None)


def invite(inviter, name, invitee, message="see my photos"):
    """`inviter` invites user `name` by address ("vantlersInvite"; its library must be open);
    waits until the invitation reaches `invitee` (its engine) as a request, and returns that
    request as `invitee` lists it."""
    inviter.ui.call("vantlersInvite", {"Peers": [{"Email": email_of(name),
                                                  "Name": "user " + name, "Message": message}]})
    invited = [c for c in inviter.ui.call("vantlersGet", {"States": [INVITED]})
               if c["Email"] == email_of(name)]
    check(len(invited) == 1, f"the invitation is listed {invited}")
    return poll(lambda: next((c for c in invitee.ui.call("vantlersGet", {"States": [REQUEST]})
                              if c["Message"] == message), None),
                f"the invitation reaches {name}")


def wait_linked(engine, account):
    """Waits until `engine` lists `account` as a linked contact; its peer id."""
    return poll(lambda: contact(engine, account), f"linked with {account}")["PeerId"]


def link_state_call(engine, state):
    """Whether a registration server event is a "linkSet" call of `engine` (a `new_user`)
    with link state `state`."""
    return lambda e: (e.get("method") == "linkSet" and e.get("engine") == engine.id
                      and e["args"]["Data"] == state)


def link(inviter, inviter_name, invitee, invitee_name):
    """The road of two new users to a link: an invitation, accepted ("vantlersChangeState" to
    0), seen linked on both sides, and the acceptance passed on to the registration server by
    the invitee's engine.  (the invitee's peer id at the inviter, the inviter's at the
    invitee)"""
    request = invite(inviter, invitee_name, invitee)
    check(request["AccountId"] == account_of(inviter_name) and request["Name"] ==
          "user " + inviter_name, f"the request names its sender {request}")
    accepted = link_state_call(invitee, ACTIVE)
    check(not any(accepted(e) for e in list(invitee.reg.events)),
          "no link is active before the acceptance")
    invitee.ui.call("vantlersChangeState", {"PeerIds": [request["PeerId"]], "State": ACTIVE})
    linked = (wait_linked(inviter, account_of(invitee_name)),
              wait_linked(invitee, account_of(inviter_name)))
    invitee.reg.wait(accepted,
                     f"{invitee_name}'s engine passes the accepted link on")
    return linked


def start_relay(python, pki, script=None):
    """The routing fake relay (`script`: more of its script; "stand_in": True for a test of
    the service engines it stands in for); `new_user` grants each engine its user's
    addresses.  A "connect" to an engine that is not there is refused."""
    return FakeServer(python, pki, dict({"route": True, "register": {"protocolVersion": 1}},
                                        **(script or {})), program="fake_relay.py")


def relay_args(relay, pki):
    return ["--proxy", f"127.0.0.1:{relay.port}",
            "--service-ca", os.path.join(pki, "service-ca.pem")]


def listed_library(b, engine):
    """Waits until `b`'s "peerLibraries" lists a library of `engine`; that element.  The
    peer's engine may hold its view back for LIBRARY_VIEW_LONGEST while its library keeps
    changing (an import, processing), and the listing then takes its usual time."""
    def found():
        return next((lib for lib in b.ui.call("peerLibraries", {})
                     if lib["LibraryId"][0] == engine), None)
    return poll(found, "the engine lists the peer's library",
                LIBRARY_VIEW_LONGEST + GUARD_SECONDS)


def stop_all(engines, relay):
    """Stops the engines together, then the relay; the engines' exit statuses."""
    running = [e for e in engines if e is not None]
    for e in running:
        e.leave()
    codes = [e.wait() for e in running]
    relay.stop()
    return codes


def import_album(engine, root, name, photos):
    """Imports `photos` ({file name: bytes}) into a new album `name` of `engine`'s library in
    `root`/library.  (album id, {file name: path of the photo in the library})"""
    sources = os.path.join(root, "sources", name)
    os.makedirs(sources)
    paths = []
    for file_name, data in photos.items():
        paths.append(os.path.join(sources, file_name))
        with open(paths[-1], "wb") as f:
            f.write(data)
    ui = engine.ui
    album = ui.call("newAlbum", {"Name": name, "Type": "fixed"})
    live = albums_query(ui)
    _, outcome = background_call(ui, "importPhotos", {"AlbumId": album, "SourcePaths": paths})
    check(outcome["code"] == 0, f"import {outcome}")
    wait_album_count(ui, live, name, len(photos))
    live.end()
    return album, {n: os.path.join(root, "library", name, n) for n in photos}


def share_album(engine, root, photos, contact=None):
    """Makes a library under `root` for `engine`, imports `photos` ({file name: bytes}) into a
    new album "Shared" and shares it with `contact` (a peer id; the first contact listed when
    None): sharing on, the contact allowed on the album; with `contact` False the album is
    not shared.  (album id, {file name: path of the photo in the library})"""
    library = os.path.join(root, "library")
    os.makedirs(library)
    ui = engine.ui
    check(ui.call("createLibrary", {"BasePath": library}) == 0, "library created")
    album, files = import_album(engine, root, "Shared", photos)
    check(ui.call("librarySetState", {"sharing_enable": True})["sharing_enable"] is True,
          "sharing on")
    if contact is not False:
        if contact is None:
            contact = ui.call("vantlersGet", {})[0]["PeerId"]
        ui.call("albumsSetPermissions", {"AlbumId": album, "Allow": [contact]})
    return album, files
