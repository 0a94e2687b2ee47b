#!/usr/bin/env python3
"""The built engine's sharing roads at the sizes of real libraries, driven as two users drive
them through their UIs, with the figures that show whether a cost per photo grows with the
album or the library.

For each size the bench starts the fake registration server, the routing fake relay (standing
in for the mail and upload service engines too) and the fake backup server, and two engines of
new users, A and B (TDEngine/testing/two_engines.py: registered, logged in, online, linked by
A's invitation that B accepts).  A imports a library of that many small photos, puts them in an
album and shares it with B.  Then, one road after another:
- browse: B lists A's library, its albums ("peerAlbums"), the album's photos ("peerPhotos",
  level 2) and fetches every photo's thumbnail ("peerGetThumbnail");
- copy: B copies the album into a new library ("transfer.start" as a background call); at a
  quarter of the files B pauses the copy for HOLD_SECONDS, and resumes it; half-way A revokes
  B's permission on the album for VIEW_SECONDS and gives it back; until B's new album holds
  every photo (the holds are wall time of every size alike, not CPU);
- upload: A uploads every photo as a set to the sharing service ("hollisantUpload") and saves it;
- mail: A pushes every photo to B by mail ("vantlersPushPhotos"), MAIL_PHOTOS to a mail, the
  next once B's receiver has fetched the last into a library of its own; then B accepts every
  file into an album ("parcelynAcceptFiles");
- backup: A switches backup on, until the server holds the library copy;
- restore: a third engine of A's account (A2) restores that copy into a new library
  ("restoreLibraryAndMerge") until no photo is left to restore.
Each road starts once both engines are idle: their queues empty ("ImagesInQueue" of the
detection queue, the library counters "FilesInQueue" and "LibraryMonitor" of the folder
monitor and import, as a second UI connection of each engine hears them) and every photo of
their libraries "Processed", then quiet; the table gives how long each road waited for that.  For each road: wall time and
CPU per photo of each engine (until done and both engines quiet), log lines of each engine; for the size: the time from A's share to B's first listing of A's
library, and peak resident memory of each engine.  Each size's column
is printed as soon as it is done, and at the end the table with the ratio of the largest size to
the smallest.

    python3 bench/sharing_scale.py [--build build-bench] [--sizes 100,2000,10000] [--keep DIR]

"Quiet" is one second without a log line of either engine (a bench rule, not a test's).  Needs
the built TDEngine, python3 with pyOpenSSL (the fakes) and the openssl tool (the test PKI).
"""
import argparse
import functools
import os
import shutil
import sys
import threading
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.abspath(os.path.dirname(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
sys.path.insert(0, os.path.join(ROOT, "TDEngine"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blackbox import Client, Late, LogTail, check, engine_home  # noqa: E402
from service_fakes import FakeServer, fake_python, make_pki  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from import_vs_tools import bench_folder, cpu_seconds, load, peak_mib  # noqa: E402
from two_engines import (Engine, account_of, email_of, link, listed_library,  # noqa: E402
                         new_user, poll as poll_often, register, start_registration, start_relay)

QUIET_SECONDS = 1.0
IDLE_POLL_SECONDS = 0.5  # how often the engines are asked whether they are idle
NO_LIBRARY = "library not open"
HOLD_SECONDS = 2.0  # how long a paused copy stays so
VIEW_SECONDS = 12.0  # a revoke is held past the 10 s after which an engine sends its library view
PER_FOLDER = 1000
MAIL_PHOTOS = 100  # photos per mail
ROADS = ("browse", "copy", "upload", "mail", "backup", "restore")
# The bench's questions are themselves work of the engines it measures: asked less often.
poll = functools.partial(poll_often, every=0.2)


def deadline(count):
    """The guard of one road of `count` photos: generous, as a bench only stops a hang."""
    return 600 + count * 0.5


def wait_event(server, match, what, guard, start=0):
    """The first event of `server` from index `start` on that matches; unlike FakeServer.wait
    it looks at each event once, as the copy's thousands of routed calls are events too.
    (event, index after it)"""
    end = time.monotonic() + guard
    index = start
    with server.changed:
        while True:
            while index < len(server.events):
                event = server.events[index]
                index += 1
                if match(event):
                    return event, index
            left = end - time.monotonic()
            check(left > 0, f"server event: {what}")
            server.changed.wait(left)


class Side:
    """One engine of the run, with its log followed and its CPU read from /proc."""

    def __init__(self, name, engine):
        self.name = name
        self.engine = engine
        self.ui = engine.ui
        self.tail = LogTail(engine.user_dir)
        self.lines = 0
        self.heard = time.monotonic()
        self.queues = Queues(engine)

    def started_again(self, engine):
        """The side's engine is now `engine` (the same home, started again)."""
        self.engine, self.ui, self.queues = engine, engine.ui, Queues(engine)

    def read(self):
        new = len(self.tail.new_lines())
        if new:
            self.lines += new
            self.heard = time.monotonic()
        return new

    def cpu(self):
        return cpu_seconds(self.engine.process.pid)

    def peak(self):
        return peak_mib(self.engine.process.pid)


def quiet(sides):
    """Waits until no engine of `sides` wrote a log line for QUIET_SECONDS."""
    while True:
        for side in sides:
            side.read()
        last = max(side.heard for side in sides)
        if time.monotonic() - last >= QUIET_SECONDS:
            return
        time.sleep(0.1)


class Queues:
    """The queue counts of one engine as a second UI connection hears them: the notifier's
    statuses and library counters, each sent when it changes ("LibraryUpdated" carries the
    counters).  A thread reads them, so that the engine never waits on the bench; the
    connection goes at "ShutdownNow", as a UI leaves a stopping engine."""
    QUEUES = ("ImagesInQueue", "FilesInQueue", "LibraryMonitor")

    def __init__(self, engine):
        self.lock = threading.Lock()
        self.client = Client(engine.ui.sock.getpeername()[1])
        # Notifications come once the conversation has had its first reply.
        self.values = dict(self.client.call("ProcessingStatus", {}))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                m = self.client.message()
            except Late:
                continue
            except (AssertionError, OSError):
                return  # the engine is gone
            if m.get("type") != 3:
                continue
            if m.get("kind") == "ShutdownNow":
                self.client.close()
                return
            changes = m["data"] if m.get("kind") == "LibraryUpdated" else [m]
            with self.lock:
                self.values.update((c["kind"], c["data"]) for c in changes)

    def queued(self):
        """The queues that are not empty, by name."""
        with self.lock:
            return {name: self.values[name] for name in self.QUEUES if self.values.get(name)}


def busy(side):
    """Whether the engine still has work queued (its queue counts) or photos to process: a photo
    of its library not yet "Processed" (the least processed photo is asked for).  An engine
    without a library has none."""
    if side.queues.queued():
        return True
    reply = side.ui.reply("photos", {"requestedDetails": 1, "Order": ["processed"], "Limit": 1})
    if reply.get("code", 0) != 0:
        check(reply.get("error") == NO_LIBRARY, f"photos: {reply}")
        return False
    return any(not photo.get("Processed") for photo in reply["data"])


def idle(sides, guard):
    """Waits until no engine of `sides` has a photo left to process and all are quiet: the
    seconds it waited."""
    t0 = time.monotonic()
    poll(lambda: not any(busy(side) for side in sides), "the engines have processed every "
         "photo and have nothing queued", guard, every=IDLE_POLL_SECONDS)
    quiet(sides)
    return time.monotonic() - t0


def road(sides, run, guard):
    """Runs `run()` once the engines are idle and measures it: the wait for idle; wall until
    `run()` returns; each engine's CPU and log lines until the engines are quiet again."""
    waited = idle(sides, guard)
    for side in sides:
        side.read()
    start = {s.name: (s.cpu(), s.lines) for s in sides}
    t0 = time.monotonic()
    run()
    wall = time.monotonic() - t0
    quiet(sides)
    return {"wall": wall, "waited": waited, **{s.name: {"cpu": s.cpu() - start[s.name][0],
                                      "lines": s.lines - start[s.name][1]} for s in sides}}


def album_counts(ui):
    return {(a["Name"], a.get("ParentId")): a["ImageCount"]
            for a in ui.call("albums", {"ImageCounts": True})}


def album_holds(ui, album, count):
    return next((a["ImageCount"] for a in ui.call("albums", {"ImageCounts": True})
                 if a["AlbumId"] == album), 0) >= count


def photo_files(folder):
    found = 0
    for _, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "Tandorelle Data"]
        found += sum(f.endswith(".jpg") for f in files)
    return found


def background(ui, method, args, guard):
    """Runs `method` as a stored background call ("bgCall") and waits for its end: its data."""
    call = ui.call("bgCall", {"method": method, "args": args})
    done = poll(lambda: next((c for c in ui.call("bgGet", {"complete": True})
                              if c["id"] == call), None), f"{method} ends", guard)
    check(done["code"] == 0, f"{method}: {done}")
    ui.call("bgEnd", {"id": call})
    return done.get("data")


def make_library(folder, count):
    for k in range(count):
        sub = os.path.join(folder, f"set{k // PER_FOLDER}")
        if k % PER_FOLDER == 0:
            os.makedirs(sub)
        with open(os.path.join(sub, f"p{k:06}.jpg"), "wb") as f:
            f.write(tiny_jpeg(f"shared photo {k}"))


class Run:
    """The servers and engines of one size."""

    def __init__(self, program, root, python, pki, count):
        self.count = count
        self.root = root
        self.guard = deadline(count)
        self.store = os.path.join(root, "store")
        self.mail_folder = os.path.join(root, "mail")
        self.uploaded = os.path.join(root, "uploaded")
        for d in (self.store, self.mail_folder, self.uploaded):
            os.makedirs(d)
        self.reg = start_registration(python, pki, ["a", "b"])
        self.relay = start_relay(python, pki, {"mail": {"folder": self.mail_folder},
                                               "upload": {"folder": self.uploaded},
                                               "stand_in": True})
        self.backup = FakeServer(python, pki, {}, program="fake_backup.py",
                                 arguments=[self.store])
        backup_args = ["--backup", f"127.0.0.1:{self.backup.port}"]
        self.engines = []
        a = new_user(program, root, "a", self.reg, self.relay, pki, backup_args)
        self.engines.append(a)
        b = new_user(program, root, "b", self.reg, self.relay, pki, backup_args)
        self.engines.append(b)
        env, user_dir = engine_home(root, "a2")
        a2 = Engine(program, env, ["--reg", f"127.0.0.1:{self.reg.port}", *backup_args,
                                   "--service-ca", os.path.join(pki, "service-ca.pem")],
                    user_dir)
        self.engines.append(a2)
        register(a2, "a2", account_of("a"), email_of("a"))
        self.a, self.b, self.a2 = Side("A", a), Side("B", b), Side("A2", a2)

    def stop(self):
        codes = [e.stop() for e in self.engines]
        for server in (self.relay, self.backup, self.reg):
            server.stop()
        return codes

    def setup(self):
        """A's library of `count` photos in an album shared with B."""
        a, b, n = self.a, self.b, self.count
        library = os.path.join(self.root, "library-a")
        make_library(library, n)
        check(a.ui.call("createLibrary", {"BasePath": library}) == 0, "A's library")
        poll(lambda: a.ui.call("photosCounts", {"Items": ["present"]})[0] == n,
             "A lists every photo", self.guard, every=0.5)
        self.b_at_a, _ = link(a.engine, "a", b.engine, "b")
        self.album = a.ui.call("newAlbum", {"Name": "Shared", "Type": "fixed"})
        self.ids = a.ui.call("photos", {"requestedDetails": 0})
        a.ui.call("addPhotosToAlbum", {"ParentId": self.album, "ImageIds": self.ids})
        check(a.ui.call("librarySetState", {"sharing_enable": True})["sharing_enable"] is True,
              "sharing on")
        a.ui.call("albumsSetPermissions", {"AlbumId": self.album, "Allow": [self.b_at_a]})
        shared = time.monotonic()
        check(b.ui.call("setRemoteAccessConfig", {"ParcelynEnabled": True})["ParcelynEnabled"]
              is True, "B's mail receiver on")
        self.b_library = os.path.join(self.root, "library-b")
        os.makedirs(self.b_library)
        check(b.ui.call("createLibrary", {"BasePath": self.b_library}) == 0, "B's library")
        self.lib = listed_library(b.engine, a.engine.id)["LibraryId"]
        self.listing = time.monotonic() - shared
        quiet([a, b])

    # --- the roads ---------------------------------------------------------------------------

    def browse(self):
        ui, lib = self.b.ui, self.lib
        albums = {x["Name"]: x["AlbumId"] for x in ui.call("peerAlbums", {"LibraryId": lib})}
        self.peer_album = albums["Shared"]
        photos = ui.call("peerPhotos", {"LibraryId": lib, "Query": [{"albumid":
                                                                      self.peer_album}],
                                        "requestedDetails": 2})
        check(len(photos) == self.count, f"{len(photos)} photos listed")
        for p in photos:
            reply = ui.call("peerGetThumbnail", {"LibraryId": lib, "FileHash": p["FileHash"]})
            check(reply["Content-Type"] == "image/jpeg", "a thumbnail")

    def copy(self):
        a, b, n = self.a.ui, self.b.ui, self.count
        data = background(b, "transfer.start", {
            "LibraryId": self.lib, "PeerAlbumIds": [self.peer_album], "Name": "From A",
            "Type": "fixed"}, self.guard)
        transfer = data["TransferId"]
        poll(lambda: photo_files(self.b_library) >= n // 4, "a quarter copied", self.guard)
        b.call("transferChangeState", {"RecordIds": [[transfer]], "State": 1})
        time.sleep(HOLD_SECONDS)
        b.call("transferChangeState", {"RecordIds": [[transfer]], "State": 0})
        poll(lambda: photo_files(self.b_library) >= n // 2, "half copied", self.guard)
        # Revoked, A's engine refuses the blocks and, once its library view is sent again,
        # offers nothing; given back, its next view makes B ask again, and the copy goes on.
        a.call("albumsSetPermissions", {"AlbumId": self.album, "Remove": [self.b_at_a]})
        time.sleep(VIEW_SECONDS)
        a.call("albumsSetPermissions", {"AlbumId": self.album, "Allow": [self.b_at_a]})

        def copied():
            albums = b.call("albums", {"ImageCounts": True})
            top = [x["AlbumId"] for x in albums if x["Name"] == "From A"]
            return any(x["ParentId"] in top and x["ImageCount"] == n for x in albums)
        poll(copied, "every photo copied into B's album", self.guard, every=0.5)
        check(photo_files(self.b_library) == n, "each photo copied once")

    def upload(self):
        ui = self.a.ui
        result = ui.call("hollisantUpload", {"ImageIds": self.ids})
        ui.call("hollisantSave", {"hash": result["hash"]})
        wait_event(self.relay, lambda e: e.get("event") == "upload"
                   and e.get("method") == "commitUpload" and e["args"].get("hash") ==
                   result["hash"] and e["committed"], "commitUpload", self.guard)

    def mail_library(self):
        """B's user makes a new library for the mail, which B opens once started again (a
        library made while one is open is switched to at the next start)."""
        b = self.b
        library = os.path.join(self.root, "library-b-mail")
        os.makedirs(library)
        check(b.ui.call("createLibrary", {"BasePath": library}) == 1, "B switches libraries")
        self.b_peak = b.peak()
        status = b.engine.stop()
        check(status == 0, f"B stops: exit status {status} (None: it did not end and was killed)")
        self.engines.remove(b.engine)
        b.started_again(b.engine.again())
        self.engines.append(b.engine)
        b.engine.wait_remote_status(2)
        self.mail_album = b.ui.call("newAlbum", {"Name": "By mail", "Type": "fixed"})
        quiet([self.a, b])

    def mail(self):
        """Mails of MAIL_PHOTOS photos, each pushed once the one before has arrived: the
        receiver lists and decrypts every file of a mail again after each file it fetches, so
        a single mail of thousands of photos costs the square of its size by design."""
        a, b, n, album = self.a.ui, self.b.ui, self.count, self.mail_album
        # B's receiver deletes a mail at the service once it has stored it: the bench waits for
        # that rather than asking B for its whole list of mail again and again.
        seen = len(self.relay.events)
        for first in range(0, n, MAIL_PHOTOS):
            chunk = self.ids[first:first + MAIL_PHOTOS]
            background(a, "vantlersPushPhotos", {"PeerIds": [self.b_at_a], "Subject": "Some",
                                                 "Query": [{"imageids": chunk}]}, self.guard)
            _, seen = wait_event(self.relay, lambda e: e.get("event") == "mail_deleted",
                                 "B's receiver stores the mail", self.guard, seen)
        files = [f for m in b.call("parcelynEmails", {}) for f in m["Files"]]
        check(len(files) == n and all(f["State"] == 1 for f in files), "B lists every file")
        check(b.call("parcelynAcceptFiles", {"AlbumId": album, "FileIds":
                                             [f["FileId"] for f in files]}) is None, "accepted")
        poll(lambda: album_holds(b, album, n), "the accepted photos in B's album", self.guard,
             every=0.5)

    def backup_road(self):
        ui = self.a.ui
        check(ui.call("setBackupConfig", {"Enabled": True}) == {"Enabled": True}, "A's backup")
        self.stored, _ = wait_event(self.backup, lambda e: e.get("event") == "library",
                                    "the library copy", self.guard)
        check(self.stored["ok"], f"library copy {self.stored}")

    def restore(self):
        ui = self.a2.ui
        library = os.path.join(self.root, "library-a2")
        os.makedirs(library)
        check(ui.call("createLibrary", {"BasePath": library}) == 0, "A2's library")
        check(ui.call("setBackupConfig", {"Enabled": True}) == {"Enabled": True}, "A2's backup")
        size = os.path.getsize(self.stored["file"])
        chosen = [c for c in ui.call("getBackupInstances", {}) if c["size"] == size]
        check(len(chosen) == 1, "A's copy is listed")
        check(ui.call("restoreLibraryAndMerge", {"id": str(chosen[0]["id"])}) is None, "restore")
        end = time.monotonic() + self.guard
        while {"data": 0, "kind": "ImagesToRestore"} not in ui.notification("LibraryUpdated"):
            check(time.monotonic() < end, "the restore ends")
        # The count may reach 0 as the last photo is being written.
        poll(lambda: photo_files(library) == self.count, "every photo restored", self.guard)

    def roads(self):
        both, guard = [self.a, self.b], self.guard
        figures = {"listing": self.listing}
        figures["browse"] = road(both, self.browse, guard)
        figures["copy"] = road(both, self.copy, guard)
        figures["upload"] = road(both, self.upload, guard)
        self.mail_library()
        figures["mail"] = road(both, self.mail, guard)
        figures["backup"] = road(both, self.backup_road, guard)
        restore = road([self.a2, self.a], self.restore, guard)
        restore["B"] = restore.pop("A2")  # the restoring engine in B's place of the table
        figures["restore"] = restore
        figures["peak"] = {"A": self.a.peak(), "B": max(self.b_peak, self.b.peak()),
                           "A2": self.a2.peak()}
        return figures


# --- the table ----------------------------------------------------------------------------------

def rows():
    # A's engine holds its library view back while the import still changes the library, up to
    # the longest wait (two_engines.LIBRARY_VIEW_LONGEST).
    out = [("share to B's listing, s", lambda f: f["listing"])]
    for name in ROADS:
        other = "A2" if name == "restore" else "B"
        out += [
            (f"{name}: waited for idle, s", lambda f, r=name: f[r]["waited"]),
            (f"{name}: wall per photo, ms", lambda f, r=name: 1000 * f[r]["wall"] / f["n"]),
            (f"{name}: CPU A per photo, ms", lambda f, r=name: 1000 * f[r]["A"]["cpu"] / f["n"]),
            (f"{name}: CPU {other} per photo, ms",
             lambda f, r=name: 1000 * f[r]["B"]["cpu"] / f["n"]),
            (f"{name}: log lines A / photo", lambda f, r=name: f[r]["A"]["lines"] / f["n"]),
            (f"{name}: log lines {other} / photo",
             lambda f, r=name: f[r]["B"]["lines"] / f["n"]),
        ]
    out += [(f"peak RSS {s}, MiB", lambda f, s=s: f["peak"][s]) for s in ("A", "B", "A2")]
    return out


def table(results):
    sizes = [f["n"] for f in results]
    print(f"{'photos':<36}" + "".join(f"{n:>10}" for n in sizes)
          + (f"{'max/min':>10}" if len(sizes) > 1 else ""))
    smallest = min(range(len(sizes)), key=lambda i: sizes[i])
    largest = max(range(len(sizes)), key=lambda i: sizes[i])
    for name, value in rows():
        values = [value(f) for f in results]
        cells = "".join(f"{v:>10.2f}" for v in values)
        ratio = ""
        if len(values) > 1 and values[smallest]:
            ratio = f"{values[largest] / values[smallest]:>10.2f}"
        print(f"{name:<36}{cells}{ratio}", flush=True)


def size_run(program, root, python, pki, count):
    run = None
    try:
        run = Run(program, root, python, pki, count)
        run.setup()
        figures = run.roads()
    finally:
        codes = run.stop() if run else []
    check(all(code == 0 for code in codes), f"engine exit statuses {codes}")
    figures["n"] = count
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-bench", help="build folder with TDEngine")
    parser.add_argument("--sizes", default="100,2000,10000", help="album sizes")
    parser.add_argument("--keep", help="write the photos and homes here and keep them")
    args = parser.parse_args()
    program = os.path.join(ROOT, args.build, "TDEngine", "TDEngine")
    if not os.access(program, os.X_OK):
        sys.exit(f"no {program}: build the TDEngine target first")
    python = fake_python()
    if not python:
        sys.exit("the fakes need python3 with pyOpenSSL")
    pki = make_pki(program)
    if not pki:
        sys.exit("the test PKI could not be made (the openssl tool)")
    sizes = [int(s) for s in args.sizes.split(",") if s]
    root, program = bench_folder(args.keep, "sharing_scale_", program)
    try:
        print(f"load at start: {' '.join(load())}", flush=True)
        results = []
        for n in sizes:
            folder = os.path.join(root, f"size{n}")
            os.makedirs(folder)
            figures = size_run(program, folder, python, pki, n)
            results.append(figures)
            print(f"{n} photos done, load {' '.join(load())}", flush=True)
            table([figures])
        if len(results) > 1:
            table(results)
        print(f"load at end: {' '.join(load())}")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
