#!/usr/bin/env python3
"""What the library's commits cost its user, for one or more builds of the engine in one run (an
older build beside a newer one): each measurement is taken of every build in turn before the
next measurement begins, each build in a throw-away home and library of its own.

- syncs: an import by copy ("importPhotos") of SYNC_PHOTOS small photos into a new library,
  the syncs of every thread of the engine counted by strace from the call until every photo is
  listed and has left the detection queue: fdatasync and fsync calls per photo, by file (names
  that differ only in a random part counted as one; "dir" marks a folder), and how many of them
  came before every photo was listed.  The engine runs under strace from its start (only its syncs
  stop it), so its seconds there are not quite the others'.
- quiet, writer: an import by copy of PHOTOS small photos into a library holding one, on a quiet
  disk and beside another program writing to the same disk (dd writing a 256 MB file and
  syncing it, again and again, in the run's temp folder; it begins 2 s before the import and
  ends with the measurement): the seconds "importPhotos" took until its answer, the photos
  listed then, the seconds from the answer until every photo is listed (and the goal beside it:
  half the import's seconds plus 2), and the longest and mean wait of a caption edit and of a
  "photos" call, each made every 0.25 s on a connection of its own from the call until every
  photo is listed.
- made: "createLibrary" on a folder of LIBRARY_PHOTOS small photos: the seconds from the call
  until every photo is listed.
- removed: a library made on a folder of REMOVED small photos beside 20 others in a folder of
  their own, every photo listed and through the detection queue; the engine stopped, the
  REMOVED photos' folder deleted, the engine started on the library as scripts/run.sh starts
  it ("--library"): the seconds from the start until the library lists only the 20.
  removed-writer: the same, the start beside the other program writing to the disk.

    python3 bench/library_commit_figures.py ENGINE[,ENGINE...] [--photos 1000]
        [--sync-photos 200] [--library-photos 5000] [--removed 200]
        [--only syncs,quiet,writer,made,removed,removed-writer] [--guard 120]

One row per build and measurement, printed as soon as it is taken, with /proc/loadavg beside
it.  Every wait ends after GUARD seconds (the row says what was not reached); the engines, dd
and strace started are stopped and the temp folders deleted.  Small photos: noise JPEGs of
112-308 KB made once by cjpeg (TDEngine/testing/test_photos.py), each its own by a comment.
Needs strace for the syncs (scripts/install-bench-deps.sh).
"""
import argparse
import collections
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
import grid_steps as grid_box  # noqa: E402
from blackbox import Client, LogTail, check  # noqa: E402
from test_photos import camera_jpeg  # noqa: E402
from ui_steps import engine_environment, start_engine, stop_engine  # noqa: E402

PACE = 0.25  # seconds between two caption edits, or two "photos" calls
QUALITY = 75
# Noise pictures from 608 x 456 (about 115 KB) to 992 x 744 (about 300 KB).
WIDTHS = range(608, 993, 48)
KEPT = 20  # photos beside the removed folder
WRITER_MB = 256
WRITER_HEAD_START = 2.0  # seconds the writer runs before the import: its first sync under way
FINISHED = re.compile(r"FaceDetection\[(\d+)\] finished")
SYNC = re.compile(r"^\d+\s+(\d+\.\d+) (fdatasync|fsync)\(\d+<([^>]*)>", re.M)


def load():
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def label(engine):
    """The folder an engine was built in (the one above its build tree), or the one it is in."""
    parts = os.path.abspath(engine).split(os.sep)
    builds = [i for i, p in enumerate(parts) if p.startswith("build")]
    return parts[builds[0] - 1] if builds and builds[0] > 0 else parts[-2]


class Engine:
    """One build in a throw-away home under `root`."""

    def __init__(self, program, root):
        self.program = program
        self.root = root
        self.env = engine_environment(root)
        self.user_dir = os.path.join(self.env["XDG_DATA_HOME"], "Corvantis Inc.", "Tandorelle")
        self.process = None

    def start(self, *options):
        self.process, self.port, self.client = start_engine(self.program, self.env, *options)
        return self.client

    def start_traced(self, trace):
        """Starts the engine under strace, which writes each fdatasync and fsync of every thread,
        with the file it syncs, to `trace`.  Started so, only those calls stop the engine
        (seccomp); attached later, strace would stop it at every system call, and so change how
        its changes queue up."""
        self.process, self.port, self.client = start_engine(
            "strace", self.env, "-f", "--seccomp-bpf", "-ttt", "-y", "-e",
            "trace=fdatasync,fsync", "-o", trace, self.program)
        return self.client

    def stop(self, out):
        """Stops the engine (its input closed); a quit that fails is told in `out`."""
        process, self.process = self.process, None
        if process is None:
            return
        self.client.close()
        try:
            stop_engine(process, "quit")
        except AssertionError as e:
            out["quit"] = str(e)


class Editor(grid_box.Editor):
    pace = PACE


class Lister(grid_box.Timed):
    """A "photos" call every PACE seconds on a connection of its own: each reply's moment and
    count (None for an error reply, as before a library is open); `full` is set at the first
    count that `done(count)` accepts, or when the lister ends."""
    pace = PACE

    def __init__(self, port, done):
        super().__init__()
        self.client = Client(port)
        self.accept = done
        self.counts = []
        self.full = threading.Event()
        self.full_at = None

    def step(self):
        reply = self.client.reply("photos", {"requestedDetails": 0})
        now = time.monotonic()
        count = len(reply.get("data") or []) if reply.get("code", 0) == 0 else None
        self.counts.append((now, count))
        if self.full_at is None and count is not None and self.accept(count):
            self.full_at = now
            self.full.set()

    def end(self):
        self.full.set()
        self.client.close()

    def wait_full(self, since, guard, what):
        """Seconds from `since` until the listing was full, or a text saying how far it got."""
        self.full.wait(max(0.0, since + guard - time.monotonic()))
        if self.full_at is not None:
            return round(self.full_at - since, 2)
        last = next((c for _, c in reversed(self.counts) if c is not None), None)
        if self.failure:
            return f"lister failed ({self.failure!r}); last listing {last} {what}"
        return f"over {guard} s (last listing {last} {what})"


def waits(out, name, timed):
    """The longest and mean wait of `timed`'s steps, and their number."""
    timed.stop()
    out[f"{name} longest s"] = round(timed.longest(), 2)
    out[f"{name} mean s"] = round(timed.average(), 3)
    out[f"{name}s"] = len(timed.times)
    if timed.failure:
        out[f"{name} failed"] = repr(timed.failure)


@contextlib.contextmanager
def listing(engine, done, out):
    """A Lister of `engine` (full at `done(count)`) through the block; the waits of its calls go
    to `out` at its end."""
    lister = Lister(engine.port, done)
    lister.start()
    try:
        yield lister
    finally:
        waits(out, "photos call", lister)


def settled(engine, tail, count, guard):
    """Waits until `count` photos are listed and have left the detection queue (their
    "FaceDetection[N] finished" lines in the log since `tail` began)."""
    finished = set()
    deadline = time.monotonic() + guard
    while True:
        finished.update(m.group(1) for m in map(FINISHED.search, tail.new_lines()) if m)
        listed = len(grid_box.listed(engine.client))
        if listed >= count and len(finished) >= count:
            return
        check(time.monotonic() < deadline, f"{listed} of {count} photos listed and "
                                           f"{len(finished)} through detection after {guard} s")
        time.sleep(PACE)


class DiskWriter(threading.Thread):
    """Another program writing to the same disk: dd writes a WRITER_MB file in `folder` and
    syncs it, again and again, until stopped or `guard` seconds have passed; the file goes at the
    end."""

    def __init__(self, folder, guard):
        super().__init__(daemon=True)
        self.path = os.path.join(folder, "writer.bin")
        self.deadline = time.monotonic() + guard
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.dd = None
        self.files = 0

    def run(self):
        while time.monotonic() < self.deadline:
            with self.lock:
                if self.done.is_set():
                    return
                self.dd = subprocess.Popen(
                    ["dd", "if=/dev/zero", f"of={self.path}", "bs=1M", f"count={WRITER_MB}",
                     "conv=fsync"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                code = self.dd.wait(timeout=max(0.0, self.deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                return
            if code == 0:
                self.files += 1

    def stop(self):
        """Stops dd: the files it wrote and synced whole."""
        with self.lock:
            self.done.set()
            dd = self.dd
        if dd is not None and dd.poll() is None:
            dd.kill()
        if dd is not None:
            dd.wait()
        self.join(grid_box.JOIN_SECONDS)
        if os.path.exists(self.path):
            os.remove(self.path)
        return self.files


@contextlib.contextmanager
def beside_writer(root, guard, out, writing):
    """Runs the block beside a DiskWriter in `root` (begun WRITER_HEAD_START before the block,
    ended with it or after three guards) when `writing`; the MB/s it wrote and synced go to
    `out`."""
    if not writing:
        yield
        return
    disk = DiskWriter(root, guard * 3)
    begun = time.monotonic()
    disk.start()
    time.sleep(WRITER_HEAD_START)
    try:
        yield
    finally:
        files = disk.stop()
        out["writer MB/s"] = round(files * WRITER_MB / (time.monotonic() - begun), 1)


def file_kind(path):
    name = re.sub(r"[0-9A-Fa-f]{8,}", "*", os.path.basename(path))
    return f"dir {name}" if os.path.isdir(path) else name


def per_photo(counter, photos):
    return " ".join(f"{k} {v / photos:.2f}" for k, v in counter.most_common())


def syncs(program, root, pictures, args):
    """fdatasync and fsync per photo of an import by copy of args.sync_photos photos."""
    photos = args.sync_photos
    trace = os.path.join(root, "syncs.strace")
    engine = Engine(program, root)
    out = {}
    try:
        client = engine.start_traced(trace)
        check(client.call("createLibrary", {"BasePath": os.path.join(root, "library")}) == 0,
              "library created")
        paths = grid_box.write_card(os.path.join(root, "sources", "card"), pictures, "s", photos)
        album = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        os.sync()
        tail = LogTail(engine.user_dir)
        tail.new_lines()
        begun_at, begun = time.time(), time.monotonic()
        ended = grid_box.import_card(client, album, paths, False)
        out["import s"] = round(ended - begun, 1)
        out["lag s"] = round(grid_box.lag_until_listed(client, photos, ended, args.guard,
                                                       photos), 1)
        listed_at = time.time()
        settled(engine, tail, photos, args.guard)
        settled_at = time.time()
        out["listed and detected s"] = round(time.monotonic() - begun, 1)
    finally:
        engine.stop(out)
    with open(trace, encoding="utf-8", errors="replace") as f:
        calls = [(float(t), call, path) for t, call, path in SYNC.findall(f.read())
                 if begun_at <= float(t) <= settled_at]
    kinds = collections.Counter(call for _, call, _ in calls)
    out["fdatasync/photo"] = round(kinds["fdatasync"] / photos, 2)
    out["fsync/photo"] = round(kinds["fsync"] / photos, 2)
    out["of them until listed"] = round(sum(t <= listed_at for t, _, _ in calls) / photos, 2)
    out["by file"] = per_photo(collections.Counter(file_kind(p) for _, _, p in calls), photos)
    return out


def imported(program, root, pictures, args, writer):
    """An import by copy of args.photos photos, with an editor and a lister beside it; with
    `writer`, beside a DiskWriter."""
    photos = args.photos
    engine = Engine(program, root)
    out = {}
    try:
        client = engine.start()
        check(client.call("createLibrary", {"BasePath": os.path.join(root, "library")}) == 0,
              "library created")
        album, first = grid_box.first_photo(client, root, "First")
        paths = grid_box.write_card(os.path.join(root, "sources", "card"), pictures, "c", photos)
        album = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        os.sync()
        with beside_writer(root, args.guard, out, writer):
            editor = Editor(engine.port, first)
            with listing(engine, lambda n: n >= photos + 1, out) as lister:
                try:
                    editor.start()
                    begun = time.monotonic()
                    ended = grid_box.import_card(client, album, paths, False)
                    out["import s"] = round(ended - begun, 1)
                    out["listed at answer"] = len(grid_box.listed(client)) - 1
                    out["lag s"] = lister.wait_full(ended, args.guard, f"of {photos + 1}")
                    out["goal s"] = round((ended - begun) / 2 + 2, 1)
                finally:
                    waits(out, "edit", editor)
    finally:
        engine.stop(out)
    return out


def made(program, root, pictures, args):
    """A library made on a folder of args.library_photos photos."""
    photos = args.library_photos
    folder = os.path.join(root, "photos")
    grid_box.write_card(folder, pictures, "m", photos)
    os.sync()
    engine = Engine(program, root)
    out = {}
    try:
        engine.start()
        with listing(engine, lambda n: n >= photos, out) as lister:
            begun = time.monotonic()
            check(engine.client.call("createLibrary", {"BasePath": folder}) == 0,
                  "library created")
            out["createLibrary answer s"] = round(time.monotonic() - begun, 2)
            out["all listed s"] = lister.wait_full(begun, args.guard, f"of {photos}")
    finally:
        engine.stop(out)
    return out


def removed(program, root, pictures, args, writer):
    """A folder of args.removed photos deleted while the engine was stopped; with `writer`, the
    start beside a DiskWriter."""
    folder = os.path.join(root, "photos")
    grid_box.write_card(os.path.join(folder, "kept"), pictures, "k", KEPT)
    grid_box.write_card(os.path.join(folder, "gone"), pictures, "g", args.removed)
    os.sync()
    engine = Engine(program, root)
    out = {}
    try:
        client = engine.start()
        tail = LogTail(engine.user_dir)
        check(client.call("createLibrary", {"BasePath": folder}) == 0, "library created")
        settled(engine, tail, KEPT + args.removed, args.guard)
        engine.stop(out)
        shutil.rmtree(os.path.join(folder, "gone"))
        os.sync()
        with beside_writer(root, args.guard, out, writer):
            begun = time.monotonic()
            engine.start("--library", folder)
            out["port s"] = round(time.monotonic() - begun, 2)
            with listing(engine, lambda n: n == KEPT, out) as lister:
                out["gone s"] = lister.wait_full(begun, args.guard, f"against {KEPT} left")
    finally:
        engine.stop(out)
    return out


MEASUREMENTS = {
    "syncs": syncs,
    "quiet": lambda *a: imported(*a, writer=False),
    "writer": lambda *a: imported(*a, writer=True),
    "made": made,
    "removed": lambda *a: removed(*a, writer=False),
    "removed-writer": lambda *a: removed(*a, writer=True),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("engines", help="ENGINE[,ENGINE...]: paths of built TDEngine programs")
    parser.add_argument("--photos", type=int, default=1000)
    parser.add_argument("--sync-photos", type=int, default=200)
    parser.add_argument("--library-photos", type=int, default=5000)
    parser.add_argument("--removed", type=int, default=200)
    parser.add_argument("--only", default=",".join(MEASUREMENTS))
    parser.add_argument("--guard", type=int, default=120)
    args = parser.parse_args()
    engines = args.engines.split(",")
    chosen = args.only.split(",")
    check(all(m in MEASUREMENTS for m in chosen), f"measurements: {', '.join(MEASUREMENTS)}")
    if "syncs" in chosen:
        check(shutil.which("strace"), "strace is missing: bash scripts/install-bench-deps.sh")
    pictures = [camera_jpeg(w, w * 3 // 4, QUALITY) for w in WIDTHS]
    print(f"photos of {min(map(len, pictures)) // 1000}-{max(map(len, pictures)) // 1000} KB; "
          f"engines: " + ", ".join(f"{label(e)} = {e}" for e in engines)
          + f"; load {load()}", flush=True)
    for name in chosen:
        for engine in engines:
            with tempfile.TemporaryDirectory(prefix="commit-figures-") as root:
                try:
                    out = MEASUREMENTS[name](engine, root, pictures, args)
                except AssertionError as e:
                    out = {"failed": str(e)}
            print(f"{label(engine)} {name}: " + ", ".join(f"{k} {v}" for k, v in out.items())
                  + f" | load {load()}", flush=True)


if __name__ == "__main__":
    main()
