#!/usr/bin/env python3
"""Soak of one engine under the mixed load of a UI, looking for growth that a warm-up does not
explain.

Usage: soak.py PATH_TO_TDEngine [--round-seconds S] [--rounds N] [--connections C] [--photos P]

Makes a library of P photos through the UI ("createLibrary", "newAlbum", "importPhotos"), then
runs N rounds of S seconds. In a round C connections at a time (half JSON, half AMF3, each
opened, used for a few calls and closed) list photos, counts and albums, follow live queries
(some left open when the connection closes), fetch thumbnails over HTTP GET, rotate photos and
turn them back, set captions, rename albums and place photos with the undo of each; meanwhile
files are added to and removed from the library folder that the engine watches. After each
round, once the load has stopped and the engine is quiet, its resident memory, open files and
threads are read from /proc and printed. Fails when resident memory after a later round exceeds
the first round's by more than the tolerance, when open files or threads grow at all after the
first round, or when a call fails.
"""
import argparse
import http.client
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # no cache folder in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
sys.path.insert(0, os.path.join(ROOT, "TDEngine"))
from blackbox import (GUARD_SECONDS, Amf3Client, Client, check,  # noqa: E402
                      engine_home, grey_jpeg, ui_port)
from ui_steps import background_call  # noqa: E402

# Resident memory may end a later round this much above the first round's, for what settles
# only slowly (allocator arenas trimmed at different moments, SQLite's page cache filling to its
# bound): the larger of a fraction and a fixed amount.
RSS_TOLERANCE_FRACTION = 0.03
RSS_TOLERANCE_KIB = 2048
WIDTH, HEIGHT = 320, 240
IMPORT_POOL = 8  # photos the importer adds to the watched folder and removes again, in turns
QUIET_SAMPLES = 4  # equal /proc samples in a row that make a quiet moment
QUIET_INTERVAL = 0.5


def make_photos(folder, count, seed):
    """`count` grey photos of noise, each its own bytes."""
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"p{seed}-{i:04d}.jpg")
        grey_jpeg(path, WIDTH, HEIGHT, rng.randbytes(WIDTH * HEIGHT), 80)
        paths.append(path)
    return paths


def sample(pid):
    """(resident KiB, open files, threads) of the process."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def quiet_sample(pid):
    """A sample once open files and threads have held still for a while (connections the load
    closed are let go by the engine after the client's close); the guard bounds the wait."""
    deadline = time.monotonic() + GUARD_SECONDS
    history = []
    while True:
        history.append(sample(pid))
        last = history[-QUIET_SAMPLES:]
        if len(last) == QUIET_SAMPLES and len({s[1:] for s in last}) == 1:
            return last[-1]
        if time.monotonic() > deadline:
            return history[-1]
        time.sleep(QUIET_INTERVAL)


def present_count(client):
    return client.call("photosCounts", {"Items": ["present"]})[0]


def wait_present(client, count):
    """Polls the photo count until the folder monitor has caught up (bounded by the guard)."""
    deadline = time.monotonic() + GUARD_SECONDS
    while present_count(client) != count:
        check(time.monotonic() < deadline, f"{count} photos not present within the guard time")
        time.sleep(0.1)


class Load:
    """One worker's share of the UI's load: its own album and photos to edit, every call
    checked."""

    def __init__(self, port, album, photos, all_photos, seed):
        self.port, self.album, self.photos, self.all_photos = port, album, photos, all_photos
        self.rng = random.Random(seed)
        self.calls = 0

    def call(self, client, method, args):
        self.calls += 1
        return client.call(method, args)

    def listing(self, client):
        choice = self.rng.randrange(4)
        if choice == 0:
            self.call(client, "photos", {"requestedDetails": self.rng.randrange(3),
                                         "Order": ["-date"], "Limit": 100})
        elif choice == 1:
            self.call(client, "photos", {"AlbumId": self.album, "requestedDetails": 2,
                                         "localPathLevel": 1, "albumMembership": 1})
        elif choice == 2:
            self.call(client, "photosCounts", {"Items": ["present", "files"]})
        else:
            self.call(client, "albums", {"ImageCounts": True, "AlbumCounts": True})

    def live_query(self, client):
        live = self.call(client, "queryBegin", {"method": "photos",
                                                "args": {"requestedDetails": 1},
                                                "start": 0, "end": 50})
        self.call(client, "queryPage", {"handle": live["handle"], "start": 50, "end": 100})
        # Half are ended, half left to the connection's close.
        if self.rng.randrange(2):
            self.call(client, "queryEnd", {"handle": live["handle"]})

    def edit(self, client):
        photo = self.rng.choice(self.photos)
        choice = self.rng.randrange(4)
        if choice == 0:
            self.call(client, "setPhotoManipulation", {"ImageId": photo, "Rotate": 90})
            self.call(client, "setPhotoManipulation", {"ImageId": photo, "Rotate": -90})
        elif choice == 1:
            self.call(client, "editPhotoCaption", {"ImageId": photo, "Caption": "soak"})
            self.call(client, "editPhotoCaption", {"ImageId": photo, "Caption": None})
        elif choice == 2:
            undo = self.call(client, "renameAlbum", {"AlbumId": self.album,
                                                     "Name": f"Renamed {self.album}"})
            self.call(client, "undo", {"Handle": undo})
        else:
            undo = self.call(client, "addItemsToAlbum",
                             {"ImageIds": self.rng.sample(self.all_photos, 5),
                              "ParentId": self.album})
            self.call(client, "undo", {"Handle": undo})

    def thumbnails(self):
        """Thumbnails over HTTP GET, on one connection kept alive for a few."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GUARD_SECONDS)
        try:
            for _ in range(self.rng.randrange(1, 6)):
                photo = self.rng.choice(self.all_photos)
                connection.request("GET", "/getPhotoThumbnail?ImageId="
                                   + urllib.parse.quote(str(photo)),
                                   headers={"Connection": "keep-alive"})
                reply = connection.getresponse()
                body = reply.read()
                self.calls += 1
                check(reply.status == 200 and body[:2] == b"\xff\xd8",
                      f"thumbnail of {photo}: {reply.status} {body[:32]!r}")
        finally:
            connection.close()

    def session(self, amf3):
        client = (Amf3Client if amf3 else Client)(self.port)
        try:
            for _ in range(self.rng.randrange(3, 16)):
                step = self.rng.randrange(10)
                if step < 5:
                    self.listing(client)
                elif step < 7:
                    self.edit(client)
                elif step < 8:
                    self.live_query(client)
                else:
                    self.thumbnails()
        finally:
            client.close()


def worker_process(port, shares, all_photos, stop, results, first_seed):
    """Runs one thread per share until `stop`; puts (calls, failures) on `results`."""
    loads = [Load(port, album, photos, all_photos, first_seed + i)
             for i, (album, photos) in enumerate(shares)]
    failures = []

    def run(index, load):
        amf3 = bool(index % 2)
        while not stop.is_set():
            try:
                load.session(amf3)
            except Exception as e:  # reported by the parent, which fails the soak
                failures.append(f"{type(e).__name__}: {e}")
                if len(failures) > 20:
                    return
            amf3 = not amf3

    threads = [threading.Thread(target=run, args=(i, load)) for i, load in enumerate(loads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put((sum(load.calls for load in loads), failures))


class Importer(threading.Thread):
    """Adds a photo to the watched library folder, waits until the engine lists it, removes it
    and waits until it is gone; in turns over a small pool, so the library keeps its size."""

    def __init__(self, port, pool, folder, base_count):
        super().__init__()
        self.port, self.pool, self.folder, self.base = port, pool, folder, base_count
        self.stop = threading.Event()
        self.cycles = 0
        self.failure = None

    def run(self):
        client = Client(self.port)
        try:
            while not self.stop.is_set():
                source = self.pool[self.cycles % len(self.pool)]
                target = os.path.join(self.folder, os.path.basename(source))
                shutil.copyfile(source, target + ".tmp")
                os.rename(target + ".tmp", target)
                wait_present(client, self.base + 1)
                os.remove(target)
                wait_present(client, self.base)
                self.cycles += 1
        except Exception as e:
            self.failure = f"{type(e).__name__}: {e}"
        finally:
            client.close()


def make_library(client, root, library, photo_count, workers):
    """The library, its photos imported by the UI, one album per worker; gives (album ids,
    photo ids)."""
    check(client.call("createLibrary", {"BasePath": library}) == 0, "library created")
    sources = make_photos(os.path.join(root, "sources"), photo_count, 1)
    album = client.call("newAlbum", {"Name": "Soak", "Type": "fixed"})
    _, update = background_call(client, "importPhotos", {"AlbumId": album,
                                                         "SourcePaths": sources})
    check(update["code"] == 0, f"import: {update}")
    wait_present(client, photo_count)
    photos = client.call("photos", {"requestedDetails": 0})
    albums = [client.call("newAlbum", {"Name": f"Worker {i}", "Type": "fixed"})
              for i in range(workers)]
    return albums, photos


def run_round(port, albums, photos, processes, seconds, importer_args):
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    # Each worker edits photos of its own, or shares one when there are fewer photos.
    shares = [(album, photos[i::len(albums)] or [photos[i % len(photos)]])
              for i, album in enumerate(albums)]
    per_process = [shares[p::processes] for p in range(processes)]
    children = [multiprocessing.Process(target=worker_process,
                                        args=(port, share, photos, stop, results, 1000 * p))
                for p, share in enumerate(per_process)]
    importer = Importer(port, *importer_args)
    for child in children:
        child.start()
    importer.start()
    stop.wait(seconds)
    stop.set()
    importer.stop.set()
    reports = [results.get(timeout=GUARD_SECONDS) for _ in children]
    for child in children:
        child.join(timeout=GUARD_SECONDS)
    importer.join(timeout=GUARD_SECONDS)
    calls = sum(r[0] for r in reports)
    failures = [f for r in reports for f in r[1]]
    if importer.failure:
        failures.append("importer: " + importer.failure)
    return calls, importer.cycles, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("engine")
    parser.add_argument("--round-seconds", type=float, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=128)
    parser.add_argument("--photos", type=int, default=300)
    options = parser.parse_args()
    check(options.rounds >= 2, "a soak needs two rounds at least")
    check(64 <= options.connections <= 256, "64 to 256 connections")
    processes = max(1, min(8, options.connections // 16))

    with tempfile.TemporaryDirectory(prefix="td_soak_") as root:
        env, _ = engine_home(root)
        library = os.path.join(root, "library")
        os.makedirs(library)
        engine = subprocess.Popen([options.engine], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env)
        failed = []
        try:
            port = ui_port(engine)
            client = Client(port)
            started = time.monotonic()
            albums, photos = make_library(client, root, library, options.photos,
                                          options.connections)
            watched = os.path.join(library, "Incoming")
            os.makedirs(watched)
            pool = make_photos(os.path.join(root, "pool"), IMPORT_POOL, 2)
            client.close()
            print(f"library of {len(photos)} photos made in {time.monotonic() - started:.0f} s; "
                  f"{options.connections} connections, {options.rounds} rounds of "
                  f"{options.round_seconds:g} s", flush=True)
            rss, fds, threads = quiet_sample(engine.pid)
            print(f"before:  rss {rss / 1024:7.1f} MiB  fds {fds:4d}  threads {threads:3d}",
                  flush=True)
            samples = []
            for n in range(1, options.rounds + 1):
                calls, imports, failures = run_round(
                    port, albums, photos, processes, options.round_seconds,
                    (pool, watched, len(photos)))
                samples.append(quiet_sample(engine.pid))
                rss, fds, threads = samples[-1]
                print(f"round {n}: rss {rss / 1024:7.1f} MiB  fds {fds:4d}  threads {threads:3d}"
                      f"  ({calls} calls, {imports} imports, {len(failures)} failures)",
                      flush=True)
                failed += [f"round {n}: {f}" for f in failures[:5]]
        finally:
            engine.stdin.close()
            try:
                code = engine.wait(timeout=GUARD_SECONDS)
            except subprocess.TimeoutExpired:
                engine.kill()
                engine.wait()
                code = "none: it did not stop on the end of its input and was killed"
        if code != 0:
            failed.append(f"engine exit status {code}")

    first = samples[0]
    tolerance = max(RSS_TOLERANCE_KIB, int(first[0] * RSS_TOLERANCE_FRACTION))
    for n, (rss, fds, threads) in enumerate(samples[1:], start=2):
        if rss > first[0] + tolerance:
            failed.append(f"round {n}: resident memory {rss} KiB, above round 1's {first[0]} KiB "
                          f"by more than {tolerance} KiB")
        if fds > first[1]:
            failed.append(f"round {n}: {fds} open files, round 1 {first[1]}")
        if threads > first[2]:
            failed.append(f"round {n}: {threads} threads, round 1 {first[2]}")
    print(f"tolerance: {tolerance / 1024:.1f} MiB of resident memory above round 1; "
          "no growth of open files or threads")
    for line in failed:
        print("FAILED " + line)
    print("soak failed" if failed else "soak passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
