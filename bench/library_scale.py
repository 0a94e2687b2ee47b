#!/usr/bin/env python3
"""The built engine on libraries of the sizes users reach, driven as the UI drives it, with the
figures that show whether a cost grows faster than the work.

For each size the bench writes a folder of photos (small 320 x 240 JPEGs with EXIF dates, one
in LARGE_EVERY a 12 MP one; all copies of two base JPEGs that differ only in their EXIF date),
starts the engine in a throw-away home (no face models, its log at INFO as it ships), makes the
library with "createLibrary" and measures:
- import: wall and CPU until every photo has left the detection queue (listed, processed and
  with its thumbnail), per photo; peak resident memory then;
- idle: resting resident memory and the CPU share once the import has settled;
- "photos" (requestedDetails 1) and "photosCounts": the time to the whole reply (best of 3);
- one photo added, then removed: the time until the library thread has committed it, and what
  the change cost until the engine is quiet again: CPU, log lines, "finished without face
  detection" lines, notifications to a connected UI (all, and "ImagesInQueue"); then one
  "photosCounts" checks it is listed / gone, its CPU given apart (it reads the whole library);
- restart: the time to "port N", then the work done at the library's open until quiet (wall,
  CPU, log lines, "finished without face detection" lines).

With --faces N a library of N / 4 photos of four planted faces each is made for a copy of the
program beside the planted-faces models (the world planted_faces_tool writes for the tests), and
the bench measures the import, the time until the recognition thread sleeps with every face
seen, the CPU / wall of that recognition phase, and the time "getUnreviewedIdentities" takes.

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
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
sys.path.insert(0, os.path.join(ROOT, "TDEngine"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blackbox import GUARD_SECONDS, Client, Folder, check, engine_home, LogTail  # noqa: E402
from import_vs_tools import cpu_seconds, load, peak_mib, photo_like_jpeg  # noqa: E402

SMALL = (320, 240)
LARGE_EVERY = 200
PER_FOLDER = 1000
QUIET_SECONDS = 1.0
FINISHED = re.compile(r"FaceDetection\[(\d+)\] finished")
WITHOUT = "finished without face detection"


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
    """Copies of base JPEGs, each with an EXIF date of its own (so a hash of its own)."""

    def __init__(self, work):
        self.small = self.base(work, "small.jpg", *SMALL)
        self.large = self.base(work, "large.jpg")
        self.start = datetime.datetime(2015, 1, 1)

    @staticmethod
    def base(work, name, *size):
        path = os.path.join(work, name)
        photo_like_jpeg(path, *size)
        with open(path, "rb") as f:
            data = f.read()
        check(data[:2] == b"\xff\xd8", f"a JPEG: {path}")
        return data

    def write(self, path, k):
        data = self.large if k % LARGE_EVERY == LARGE_EVERY - 1 else self.small
        date = self.start + datetime.timedelta(minutes=37 * k)
        with open(path, "wb") as f:
            f.write(data[:2] + exif_segment(date) + data[2:])

    def library(self, folder, count):
        for k in range(count):
            sub = os.path.join(folder, f"{2015 + k // PER_FOLDER}")
            if k % PER_FOLDER == 0:
                os.makedirs(sub)
            self.write(os.path.join(sub, f"p{k:06}.jpg"), k)
        return folder


def png_chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body
            + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))


def face_library(world, folder, photos):
    """`photos` lossless copies of the planted world's photo of four faces, each made a file of
    its own by a text chunk."""
    from faces_blackbox_test import grey_png, pgm_pixels
    width, height, pixels = pgm_pixels(os.path.join(world, "small.pgm"))
    os.makedirs(folder)
    base = os.path.join(folder, "base.png")
    grey_png(base, width, height, pixels)
    with open(base, "rb") as f:
        data = f.read()
    os.remove(base)
    head = 8 + 8 + 13 + 4  # signature and IHDR
    for k in range(photos):
        sub = os.path.join(folder, f"set{k // PER_FOLDER}")
        if k % PER_FOLDER == 0:
            os.makedirs(sub)
        with open(os.path.join(sub, f"f{k:06}.png"), "wb") as f:
            f.write(data[:head] + png_chunk(b"tEXt", b"Comment\0face photo %d" % k) + data[head:])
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
    """A UI connection that only counts the notifications it receives, by kind."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(json.dumps({"type": 1, "id": 1, "method": "version", "args": {
            "protocolVersion": 1, "idString": "library-scale"}}).encode() + b"\n")
        self.lock = threading.Lock()
        self.counts = {}
        self.last = time.monotonic()
        self.start()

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
            with self.lock:
                for line in lines:
                    if line.strip():
                        m = json.loads(line)
                        if m.get("type") == 3:
                            self.counts[m.get("kind")] = self.counts.get(m.get("kind"), 0) + 1
                            self.last = time.monotonic()

    def snapshot(self):
        with self.lock:
            return dict(self.counts), self.last

    def close(self):
        self.sock.close()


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
    last = engine.quiet()
    cpu = engine.thread_cpu() - cpu0
    heard, _ = engine.listener.snapshot()
    lines = engine.lines[mark:]
    check_cpu0 = engine.thread_cpu()
    check(engine.present() == listed, f"photosCounts shows {listed} photos after the change")
    check_cpu = engine.thread_cpu() - check_cpu0
    return {"listed": until_listed, "settled": last - t0, "cpu": cpu, "check_cpu": check_cpu,
            "lines": len(lines), "without": sum(WITHOUT in line for line in lines),
            "notes": sum(heard.values()) - sum(heard0.values()),
            "in_queue": heard.get("ImagesInQueue", 0) - heard0.get("ImagesInQueue", 0)}


def restart(engine):
    engine.stop()
    mark = len(engine.lines)
    t0 = time.monotonic()
    engine.start()
    cpu0 = 0.0  # the process's own CPU is all its work since its start

    def reconciled(lines):
        return any("resuming face detection" in line for line in lines)
    engine.wait_log(reconciled, "the library's start-up reconciliation")
    until_reconciled = time.monotonic() - t0
    last = engine.quiet()
    lines = engine.lines[mark:]
    return {"port": engine.port_seconds, "reconciled": until_reconciled, "settled": last - t0,
            "cpu": engine.cpu() - cpu0, "lines": len(lines),
            "without": sum(WITHOUT in line for line in lines)}


def size_run(program, root, photos, count):
    library = photos.library(os.path.join(root, f"library{count}"), count)
    engine = Engine(program, root, f"home{count}")
    engine.start()
    try:
        figures = import_library(engine, library, count)
        engine.quiet()
        cpu0, t0 = engine.cpu(), time.monotonic()
        time.sleep(5)
        figures["idle_cpu"] = (engine.cpu() - cpu0) / (time.monotonic() - t0)
        figures["rest_mib"] = resident_mib(engine.process.pid)
        figures["photos"] = engine.timed("photos", {"requestedDetails": 1})
        figures["counts"] = engine.timed("photosCounts", {"Items": ["present", "files"]})
        added = os.path.join(library, "added.jpg")
        figures["add"] = change_cost(engine, lambda: photos.write(added, 1 << 20), count + 1)
        figures["remove"] = change_cost(engine, lambda: os.remove(added), count)
        figures["restart"] = restart(engine)
    finally:
        if engine.process and engine.process.poll() is None:
            engine.stop()
    return figures


def faces_run(program, world, root, faces):
    from faces_blackbox_test import program_beside_models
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
        ("peak RSS, MiB", lambda f: f["peak_mib"]),
        ("resting RSS, MiB", lambda f: f["rest_mib"]),
        ("idle CPU, % of a core", lambda f: 100 * f["idle_cpu"]),
        ("photos level 1, ms", lambda f: 1000 * f["photos"]),
        ("photosCounts, ms", lambda f: 1000 * f["counts"]),
    ]
    for change in ("add", "remove"):
        rows += [
            (f"{change}: until listed, ms", lambda f, c=change: 1000 * f[c]["listed"]),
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
        ("restart: to reconciled, ms", lambda f: 1000 * f["restart"]["reconciled"]),
        ("restart: to quiet, ms", lambda f: 1000 * f["restart"]["settled"]),
        ("restart: CPU, ms", lambda f: 1000 * f["restart"]["cpu"]),
        ("restart: log lines", lambda f: f["restart"]["lines"]),
        ("restart: 'without face detection'", lambda f: f["restart"]["without"]),
    ]
    sizes = [f["n"] for f in results]
    print(f"{'photos':<38}" + "".join(f"{n:>12}" for n in sizes)
          + (f"{'last/first':>12}" if len(sizes) > 1 else ""))
    for name, value in rows:
        values = [value(f) for f in results]
        cells = "".join(f"{v:>12.1f}" if isinstance(v, float) else f"{v:>12}" for v in values)
        ratio = ""
        if len(values) > 1 and values[0]:
            ratio = f"{values[-1] / values[0]:>12.2f}"
        print(f"{name:<38}{cells}{ratio}")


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
    root = args.keep or tempfile.mkdtemp(prefix="library_scale_")
    os.makedirs(root, exist_ok=True)
    # A copy, so that a rebuild meanwhile does not change the program between its runs.
    os.makedirs(os.path.join(root, "engine"), exist_ok=True)
    program = shutil.copy2(program, os.path.join(root, "engine", "TDEngine"))
    try:
        print(f"load at start: {' '.join(load())}", flush=True)
        photos = Photos(root)
        results = []
        for n in sizes:
            figures = size_run(program, root, photos, n)
            figures["n"] = n
            results.append(figures)
            print(f"{n} photos done, load {' '.join(load())}", flush=True)
        if results:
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
