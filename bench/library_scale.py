#!/usr/bin/env python3
"""The built engine on libraries of the sizes users reach, driven as the UI drives it, with the
figures that show whether a cost grows faster than the work.

For each size the bench writes a folder of photos in folders of year, month and day (JPEGs of
0.3 to 12 MP, most of them 0.3-2 MP, at quality 80: a few base pictures of grain of their own
made once, each photo a copy with an EXIF date of its own), starts the engine in a throw-away
home (no face models, its log at INFO as it ships), makes the library with "createLibrary" and
measures:
- import: wall and CPU until every photo has left the detection queue (listed, processed and
  with its thumbnail), per photo; peak resident memory then;
- idle: resting resident memory and the CPU share once the import has settled;
- "photos" (requestedDetails 1) and "photosCounts": the time to the whole reply (best of 3);
- with a live "photos" query open as the UI's photo grid keeps it (a window of 100), one photo
  added, then removed: the time until the library thread has committed it, the time until the
  query's "QueryUpdate" tells the UI the new count, the query's re-runs and what each took (from
  the engine's log lines around it), and what the change cost until the engine is quiet again:
  CPU, log lines, "finished without face detection" lines, notifications to a connected UI
  (all, and "ImagesInQueue"); then one "photosCounts" checks it is listed / gone, its CPU given
  apart (it reads the whole library);
- restart: the time to "port N" and to the first "photos" answer that lists the library, then
  the work done at the library's open until quiet (wall, CPU, log lines, "finished without face
  detection" lines).
The table so far is printed after each size, so that a long run stopped later keeps the sizes it
finished; each size's photos and home are deleted after its run (unless --keep).

With --faces N a library of N / 4 photos of four planted faces each is made for a copy of the
program beside the planted-faces models (the world planted_faces_tool writes for the tests):
the planted world's upright and turned photos, each in a contrast, brightness and grain of its
own, so that no two faces are the same pixels.  The bench measures the import, the time until
the recognition thread sleeps with every face seen, the CPU / wall of that recognition phase,
and the time "getUnreviewedIdentities" takes.

    python3 bench/library_scale.py [--build build-bench] [--sizes 1000,10000,50000]
                                   [--faces 10000] [--world DIR] [--keep DIR]

"Quiet" is one second without a log line or a notification (a bench rule, not a test's): the
change's costs are counted up to the last of them.  Needs the built TDEngine and cjpeg.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
sys.path.insert(0, os.path.join(ROOT, "TDEngine"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blackbox import GUARD_SECONDS, Client, Folder, check, engine_home, LogTail  # noqa: E402
from import_vs_tools import (bench_folder, cpu_seconds, load, peak_mib,  # noqa: E402
                             photo_like_jpeg)

# The photos' sizes and how often each comes, in hundredths: most of a library is 0.3-2 MP, a
# few photos are of 5 and 12 MP.
SIZES = (((640, 480), 20), ((800, 600), 20), ((1024, 768), 20), ((1280, 960), 17),
         ((1600, 1200), 15), ((2592, 1944), 6), ((4000, 3000), 2))
# Pictures of each size, each of its own grain: thumbnails and decodes differ from photo to photo.
VARIANTS = 3
QUALITY = 80
PER_DAY = 40
PER_FOLDER = 1000
QUIET_SECONDS = 1.0
FINISHED = re.compile(r"FaceDetection\[(\d+)\] finished")
WITHOUT = "finished without face detection"
# The live query the bench keeps open, as the UI's photo grid asks for it.
LIVE_PHOTOS = {"method": "photos", "args": {"requestedDetails": 1}, "start": 0, "end": 100}
RERUN_CALLING = "rerun_query: calling"
RERUN_DONE = "rerun_query: tables to update on:"
LINE_TIME = re.compile(r"^- (\d\d):(\d\d):(\d\d)\.(\d\d\d) ")


# --- photos ---------------------------------------------------------------------------------

def exif_segment(date):
    """An APP1 segment of a little-endian EXIF block whose only tag is DateTimeOriginal."""
    text = date.strftime("%Y:%m:%d %H:%M:%S").encode() + b"\0"
    exif_ifd = 8 + 2 + 12 + 4
    value = exif_ifd + 2 + 12 + 4
    tiff = (b"II*\0" + struct.pack("<I", 8)
            + struct.pack("<HHHII", 1, 0x8769, 4, 1, exif_ifd) + struct.pack("<I", 0)
            + struct.pack("<HHHII", 1, 0x9003, 2, len(text), value) + struct.pack("<I", 0)
            + text)
    body = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


class Photos:
    """Photos of the sizes of SIZES, made once as a few base JPEGs and written as copies that
    each carry an EXIF date of their own (so a hash of their own), in folders of year, month and
    day as a camera's import leaves them."""

    def __init__(self, work):
        self.bases = []
        for (width, height), share in SIZES:
            made = [self.base(work, f"base{width}x{height}-{v}.jpg", width, height)
                    for v in range(VARIANTS)]
            self.bases += [made] * share
        self.start = datetime.datetime(2015, 1, 1)

    @staticmethod
    def base(work, name, width, height):
        path = os.path.join(work, name)
        photo_like_jpeg(path, width, height, QUALITY)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        check(data[:2] == b"\xff\xd8", f"a JPEG: {path}")
        return data

    def date(self, k):
        return self.start + datetime.timedelta(minutes=(24 * 60 // PER_DAY) * k)

    def write(self, path, k):
        # A stride prime to the 100 shares spreads the sizes evenly over the library.
        made = self.bases[(k * 37) % len(self.bases)]
        data = made[(k // len(self.bases)) % len(made)]
        with open(path, "wb") as f:
            f.write(data[:2] + exif_segment(self.date(k)) + data[2:])
        return len(data)

    def library(self, folder, count):
        """`count` photos under `folder`; their bytes in all."""
        total = 0
        for k in range(count):
            day = self.date(k)
            sub = os.path.join(folder, f"{day.year}", f"{day.month:02}", f"{day.day:02}")
            if k % PER_DAY == 0:
                os.makedirs(sub, exist_ok=True)
            total += self.write(os.path.join(sub, f"IMG_{k:06}.jpg"), k)
        return total


def varied(pixels, k):
    """The grey `pixels` seen in another light: contrast and brightness of photo k's own, and a
    grain of up to 4 levels, so that no two photos' faces are the same pixels.  The planted
    faces keep their shape, which is what the planted models find."""
    gain = 0.85 + 0.2 * ((k * 7) % 11) / 10
    offset = (k * 13) % 21 - 10
    # Levels up to 251, so that adding a grain byte of at most 4 never carries into the next.
    light = bytes(min(251, max(0, round(v * gain + offset))) for v in range(256))
    grain = os.urandom(len(pixels)).translate(bytes(v % 5 for v in range(256)))
    lit = int.from_bytes(bytes(pixels).translate(light), "big")
    return (lit + int.from_bytes(grain, "big")).to_bytes(len(pixels), "big")


def face_library(world, folder, photos):
    """`photos` lossless PNGs of the planted world's photos of four faces (upright, and turned
    within the upright model's reach), each in a light and grain of its own."""
    from test_photos import grey_png, pgm_pixels
    pictures = [pgm_pixels(os.path.join(world, name)) for name in ("small.pgm", "rolled.pgm")]
    os.makedirs(folder)
    for k in range(photos):
        sub = os.path.join(folder, f"set{k // PER_FOLDER}")
        if k % PER_FOLDER == 0:
            os.makedirs(sub)
        width, height, pixels = pictures[k % len(pictures)]
        grey_png(os.path.join(sub, f"f{k:06}.png"), width, height, varied(pixels, k))
    return folder


# --- the engine -----------------------------------------------------------------------------

def thread_cpu_seconds(pid):
    """The CPU time of the process's live threads, to the nanosecond (a change costs less than
    the clock tick /proc/PID/stat counts in)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s*(\d+)", f.read()).group(1)) / 1024


class Listener(threading.Thread):
    """A UI connection that counts the notifications it receives, by kind, and may keep one live
    query open: the times and lengths of its "QueryUpdate" notifications are kept."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.lock = threading.Lock()
        self.replied = threading.Condition(self.lock)
        self.replies = {}
        self.counts = {}
        self.updates = []
        self.last = time.monotonic()
        self.start()
        self.call(1, "version", {"protocolVersion": 1, "idString": "library-scale"})

    def call(self, call_id, method, args):
        self.sock.sendall(json.dumps({"type": 1, "id": call_id, "method": method,
                                      "args": args}).encode() + b"\n")
        with self.lock:
            check(self.replied.wait_for(lambda: call_id in self.replies, GUARD_SECONDS),
                  f"a reply to {method}")
            reply = self.replies.pop(call_id)
        check(reply.get("code", 0) == 0, f"{method} failed: {reply}")
        return reply.get("data")

    def open_photos(self):
        """Opens the live "photos" query as the UI's photo grid does; its length."""
        return self.call(2, "queryBegin", LIVE_PHOTOS)["length"]

    def run(self):
        buffer = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            now = time.monotonic()
            with self.lock:
                for line in lines:
                    if not line.strip():
                        continue
                    m = json.loads(line)
                    if m.get("type") == 2:
                        self.replies[m.get("id")] = m
                        self.replied.notify_all()
                    elif m.get("type") == 3:
                        self.counts[m.get("kind")] = self.counts.get(m.get("kind"), 0) + 1
                        self.last = now
                        if m.get("kind") == "QueryUpdate":
                            self.updates.append((now, (m.get("data") or {}).get("length")))
                            self.replied.notify_all()

    def snapshot(self):
        with self.lock:
            return dict(self.counts), self.last

    def seen(self, since, length):
        """Waits until the live query has been told of `length` photos after `since`; that
        time."""
        def told():
            return next((t for t, n in self.updates if t >= since and n == length), None)
        with self.lock:
            check(self.replied.wait_for(lambda: told() is not None, GUARD_SECONDS),
                  f"the live query shows {length} photos")
            return told()

    def close(self):
        self.sock.close()


def line_seconds(line):
    """The time of day of a log line, in seconds."""
    m = LINE_TIME.match(line)
    if not m:
        return None
    h, mi, sec, ms = (int(g) for g in m.groups())
    return h * 3600 + mi * 60 + sec + ms / 1000


def reruns(lines):
    """The times, in seconds, of the live query's re-runs in `lines` (from its call to its
    tables, both logged at INFO with the time in milliseconds)."""
    spent, began = [], None
    for line in lines:
        if RERUN_CALLING in line:
            began = line_seconds(line)
        elif RERUN_DONE in line and began is not None:
            ended = line_seconds(line)
            if ended is not None:
                spent.append((ended - began) % 86400)
            began = None
    return spent


class Engine:
    """One engine process in a home of its own, restartable in the same home."""

    def __init__(self, program, root, name):
        self.program = program
        self.env, self.user_dir = engine_home(root, name)
        self.process = None

    def start(self):
        t0 = time.monotonic()
        self.process = subprocess.Popen([self.program], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=self.env)
        first = self.process.stdout.readline().decode()
        check(first.startswith("port "), f"engine printed {first!r}")
        self.port_seconds = time.monotonic() - t0
        self.port = int(first.split()[1])
        self.client = Client(self.port)
        self.client.call("version", {"protocolVersion": 1, "idString": "library-scale"})
        self.listener = Listener(self.port)
        self.start_time = t0
        if not hasattr(self, "tail"):
            self.tail = LogTail(self.user_dir)
            self.folder = Folder(self.user_dir)
            self.lines = []

    def stop(self):
        self.listener.close()
        self.client.sock.close()
        self.process.stdin.close()
        code = self.process.wait(timeout=600)
        check(code == 0, f"engine exit status {code}")

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def thread_cpu(self):
        return thread_cpu_seconds(self.process.pid)

    def read(self):
        new = self.tail.new_lines()
        self.lines.extend(new)
        return new

    def wait_log(self, done, what):
        """Waits until done(new lines) is true; done sees each line once."""
        state = {"done": False}

        def step():
            if not state["done"]:
                state["done"] = done(self.read())
                if not state["done"]:
                    time.sleep(0.01)  # the log is written a line at a time: read it in runs
            return state["done"]
        self.folder.wait(step, what)

    def quiet(self):
        """Waits for QUIET_SECONDS without a log line or a notification; the time of the last."""
        last = time.monotonic()
        while True:
            if self.read():
                last = time.monotonic()
            _, heard = self.listener.snapshot()
            last = max(last, heard)
            if time.monotonic() - last >= QUIET_SECONDS:
                return last
            time.sleep(0.1)

    def timed(self, method, args, rounds=3):
        best = None
        for _ in range(rounds):
            t0 = time.monotonic()
            self.client.call(method, args)
            spent = time.monotonic() - t0
            best = spent if best is None else min(best, spent)
        return best

    def present(self):
        return self.client.call("photosCounts", {"Items": ["present"]})[0]


def import_library(engine, library, count):
    finished = set()
    cpu0, t0 = engine.cpu(), time.monotonic()
    check(engine.client.call("createLibrary", {"BasePath": library}) == 0, "createLibrary")

    def done(lines):
        for line in lines:
            m = FINISHED.search(line)
            if m:
                finished.add(m.group(1))
        return len(finished) >= count
    engine.wait_log(done, "every photo leaves the detection queue")
    wall, cpu = time.monotonic() - t0, engine.cpu() - cpu0
    check(engine.present() == count, "every photo listed")
    return {"import_wall": wall, "import_cpu": cpu, "peak_mib": peak_mib(engine.process.pid)}


def change_cost(engine, change, listed):
    """Makes one change and counts what the engine does for it until quiet; only then asks
    "photosCounts" whether it is listed / gone.  That call reads the whole images table: it is
    the asking UI's cost, not the change's, so it stays out of the change's CPU and is given
    apart ("check CPU")."""
    mark = len(engine.lines)
    heard0, _ = engine.listener.snapshot()
    cpu0, t0 = engine.thread_cpu(), time.monotonic()
    change()
    taken = {"item": False}

    # The library thread commits the change before it looks for photos due for detection.
    def library_took(lines):
        for line in lines:
            if "LIBRARY" in line and "checking for images that need face detection" in line:
                taken["item"] = True
        return taken["item"]
    engine.wait_log(library_took, "the library takes the change")
    until_listed = time.monotonic() - t0
    seen = engine.listener.seen(t0, listed) - t0
    last = engine.quiet()
    cpu = engine.thread_cpu() - cpu0
    heard, _ = engine.listener.snapshot()
    lines = engine.lines[mark:]
    check_cpu0 = engine.thread_cpu()
    check(engine.present() == listed, f"photosCounts shows {listed} photos after the change")
    check_cpu = engine.thread_cpu() - check_cpu0
    spent = reruns(lines)
    return {"listed": until_listed, "seen": seen, "settled": last - t0, "cpu": cpu,
            "check_cpu": check_cpu, "reruns": len(spent),
            "rerun": sum(spent) / len(spent) if spent else 0.0,
            "rerun_max": max(spent, default=0.0),
            "lines": len(lines), "without": sum(WITHOUT in line for line in lines),
            "notes": sum(heard.values()) - sum(heard0.values()),
            "in_queue": heard.get("ImagesInQueue", 0) - heard0.get("ImagesInQueue", 0)}


def first_photos(engine, count):
    """Asks "photos" until it lists the library's `count` photos, as a UI that has just started
    it does; the seconds since the program was started."""
    while True:
        reply = engine.client.reply("photos", {"requestedDetails": 1})
        data = reply.get("data") if reply.get("code", 0) == 0 else None
        if isinstance(data, list) and len(data) == count:
            return time.monotonic() - engine.start_time
        time.sleep(0.01)


def restart(engine, count):
    engine.stop()
    mark = len(engine.lines)
    t0 = time.monotonic()
    engine.start()
    first = first_photos(engine, count)
    cpu0 = 0.0  # the process's own CPU is all its work since its start

    def reconciled(lines):
        return any("resuming face detection" in line for line in lines)
    engine.wait_log(reconciled, "the library's start-up reconciliation")
    until_reconciled = time.monotonic() - t0
    last = engine.quiet()
    lines = engine.lines[mark:]
    return {"port": engine.port_seconds, "photos": first, "reconciled": until_reconciled,
            "settled": last - t0, "cpu": engine.cpu() - cpu0, "lines": len(lines),
            "without": sum(WITHOUT in line for line in lines)}


def size_run(program, root, photos, count, keep):
    library = os.path.join(root, f"library{count}")
    written = photos.library(library, count)
    engine = Engine(program, root, f"home{count}")
    engine.start()
    try:
        figures = import_library(engine, library, count)
        figures["mib_per_photo"] = written / count / (1 << 20)
        engine.quiet()
        cpu0, t0 = engine.cpu(), time.monotonic()
        time.sleep(5)
        figures["idle_cpu"] = (engine.cpu() - cpu0) / (time.monotonic() - t0)
        figures["rest_mib"] = resident_mib(engine.process.pid)
        check(engine.listener.open_photos() == count, "the live query lists every photo")
        figures["photos"] = engine.timed("photos", {"requestedDetails": 1})
        figures["counts"] = engine.timed("photosCounts", {"Items": ["present", "files"]})
        added = os.path.join(library, "added.jpg")
        figures["add"] = change_cost(engine, lambda: photos.write(added, 1 << 20), count + 1)
        figures["remove"] = change_cost(engine, lambda: os.remove(added), count)
        figures["restart"] = restart(engine, count)
    finally:
        if engine.process and engine.process.poll() is None:
            engine.stop()
        if not keep:
            shutil.rmtree(library, ignore_errors=True)
            shutil.rmtree(os.path.join(root, f"home{count}"), ignore_errors=True)
    return figures


def faces_run(program, world, root, faces):
    from ui_steps import program_beside_models
    count = faces // 4
    library = face_library(world, os.path.join(root, "faces"), count)
    engine = Engine(program_beside_models(program, world, root), root, "faces-home")
    engine.start()
    try:
        figures = import_library(engine, library, count)
        detected_cpu, detected_at = engine.cpu(), time.monotonic()
        t0 = detected_at - figures["import_wall"]
        sleeping = "FaceRecognition: queue empty (sleeping)"
        last = max(i for i, line in enumerate(engine.lines) if FINISHED.search(line))
        # The recognition thread has seen every face once it sleeps after the last detection.
        if not any(sleeping in line for line in engine.lines[last:]):
            engine.wait_log(lambda lines: any(sleeping in line for line in lines),
                            "the recognition thread sleeps")
        recognised, recognised_cpu = time.monotonic(), engine.cpu()
        figures["recognised"] = recognised - t0
        figures["recognition_share"] = ((recognised_cpu - detected_cpu)
                                        / max(recognised - detected_at, 1e-3))
        engine.quiet()
        figures["unreviewed"] = engine.timed("getUnreviewedIdentities", {}, rounds=1)
        found = engine.client.call("getFaceDetails", {"Details": 1})
        figures["faces"] = len(found)
        figures["clustered"] = sum(f.get("ClusterId") is not None for f in found)
        figures["clusters"] = len({json.dumps(f.get("ClusterId"), sort_keys=True)
                                   for f in found if f.get("ClusterId") is not None})
    finally:
        engine.stop()
    return count, figures


# --- the table ------------------------------------------------------------------------------

def table(results):
    rows = [
        ("import wall per photo, ms", lambda f: 1000 * f["import_wall"] / f["n"]),
        ("import CPU per photo, ms", lambda f: 1000 * f["import_cpu"] / f["n"]),
        ("import wall, s", lambda f: f["import_wall"]),
        ("photo file, MiB on average", lambda f: f["mib_per_photo"]),
        ("peak RSS, MiB", lambda f: f["peak_mib"]),
        ("resting RSS, MiB", lambda f: f["rest_mib"]),
        ("idle CPU, % of a core", lambda f: 100 * f["idle_cpu"]),
        ("photos level 1, ms", lambda f: 1000 * f["photos"]),
        ("photosCounts, ms", lambda f: 1000 * f["counts"]),
    ]
    for change in ("add", "remove"):
        rows += [
            (f"{change}: until listed, ms", lambda f, c=change: 1000 * f[c]["listed"]),
            (f"{change}: until the UI's query shows it, ms",
             lambda f, c=change: 1000 * f[c]["seen"]),
            (f"{change}: query re-runs", lambda f, c=change: f[c]["reruns"]),
            (f"{change}: query re-run, ms (mean)", lambda f, c=change: 1000 * f[c]["rerun"]),
            (f"{change}: query re-run, ms (longest)",
             lambda f, c=change: 1000 * f[c]["rerun_max"]),
            (f"{change}: until quiet, ms", lambda f, c=change: 1000 * f[c]["settled"]),
            (f"{change}: CPU, ms", lambda f, c=change: 1000 * f[c]["cpu"]),
            (f"{change}: check CPU, ms", lambda f, c=change: 1000 * f[c]["check_cpu"]),
            (f"{change}: log lines", lambda f, c=change: f[c]["lines"]),
            (f"{change}: 'without face detection'", lambda f, c=change: f[c]["without"]),
            (f"{change}: notifications", lambda f, c=change: f[c]["notes"]),
            (f"{change}: ImagesInQueue", lambda f, c=change: f[c]["in_queue"]),
        ]
    rows += [
        ("restart: to 'port N', ms", lambda f: 1000 * f["restart"]["port"]),
        ("restart: to the first 'photos' answer, ms", lambda f: 1000 * f["restart"]["photos"]),
        ("restart: to reconciled, ms", lambda f: 1000 * f["restart"]["reconciled"]),
        ("restart: to quiet, ms", lambda f: 1000 * f["restart"]["settled"]),
        ("restart: CPU, ms", lambda f: 1000 * f["restart"]["cpu"]),
        ("restart: log lines", lambda f: f["restart"]["lines"]),
        ("restart: 'without face detection'", lambda f: f["restart"]["without"]),
    ]
    sizes = [f["n"] for f in results]
    print(f"{'photos':<44}" + "".join(f"{n:>12}" for n in sizes)
          + (f"{'last/first':>12}" if len(sizes) > 1 else ""))
    for name, value in rows:
        values = [value(f) for f in results]
        cells = "".join(f"{v:>12.1f}" if isinstance(v, float) else f"{v:>12}" for v in values)
        ratio = ""
        if len(values) > 1 and values[0]:
            ratio = f"{values[-1] / values[0]:>12.2f}"
        print(f"{name:<44}{cells}{ratio}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-bench", help="build folder with TDEngine")
    parser.add_argument("--sizes", default="1000,10000,50000", help="library sizes, or empty")
    parser.add_argument("--faces", type=int, default=0, help="faces of the planted set (0: none)")
    parser.add_argument("--world", help="the planted world (default: the build's)")
    parser.add_argument("--keep", help="write the photos and homes here and keep them")
    args = parser.parse_args()
    program = os.path.join(ROOT, args.build, "TDEngine", "TDEngine")
    if not os.access(program, os.X_OK):
        sys.exit(f"no {program}: build the TDEngine target first")
    if shutil.which("cjpeg") is None:
        sys.exit("cjpeg is needed: scripts/install-bench-deps.sh")
    world = args.world or os.path.join(ROOT, args.build, "production", "testing", "planted_world")
    sizes = [int(s) for s in args.sizes.split(",") if s]
    root, program = bench_folder(args.keep, "library_scale_", program)
    try:
        print(f"load at start: {' '.join(load())}", flush=True)
        photos = Photos(root)
        results = []
        for n in sizes:
            figures = size_run(program, root, photos, n, args.keep)
            figures["n"] = n
            results.append(figures)
            # The table so far, so that a run stopped later keeps the sizes it finished.
            print(f"{n} photos done, load {' '.join(load())}", flush=True)
            table(results)
        if args.faces:
            count, f = faces_run(program, world, root, args.faces)
            print(f"faces: {count} photos of 4 planted faces, load {' '.join(load())}")
            print(f"  import {f['import_wall']:.1f} s wall, {f['import_cpu']:.1f} s CPU "
                  f"({1000 * f['import_cpu'] / count:.1f} ms per photo), peak {f['peak_mib']:.0f}"
                  f" MiB")
            print(f"  every face seen by recognition after {f['recognised']:.1f} s; recognition "
                  f"phase CPU / wall {f['recognition_share']:.2f}")
            print(f"  getUnreviewedIdentities {1000 * f['unreviewed']:.0f} ms; {f['faces']} faces,"
                  f" {f['clustered']} in {f['clusters']} clusters")
        print(f"load at end: {' '.join(load())}")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
