#!/usr/bin/env python3
"""A card of camera-size photos imported by the built engine while the UI's photo grid fetches
the new photos' thumbnails, for one or more builds in one run (an older build beside a newer
one): how long after the import's end the library lists every photo, how many it listed when
the import ended, the longest caption edit beside it, the longest stop of the "LIBRARY" thread
(the longest gap between two of its log lines from the import's start until every photo is
listed), how long it waited for its writer level in all, the time a quit then takes, and the
thumbnail statements written.

    python3 bench/grid_import_figures.py ENGINE[,ENGINE...] PHOTOS MEGAPIXELS QUALITY GRID
                                         copy|folder [alone] [GUARD_SECONDS]

GRID connections each fetch the thumbnail of a listed photo once, newest first (GRID 0: no
grid), half of them by the JSON call and the others by HTTP GET; a caption is edited every 0.5 s
and a new connection asks for "version" every 0.5 s (their average and longest times).  With
"alone" and a grid, the grid then fetches the thumbnails of the photos imported alone (none
stored yet) by itself: the time they take.  "alone" also runs the import without the grid first.
An engine that has not listed every photo GUARD_SECONDS (default 300) after the import's end is
reported as such.  Photos: noise JPEGs made by cjpeg (TDEngine/testing/test_photos.py), each its
own by a comment.
"""
import os
import queue
import re
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
import grid_steps as grid_box  # noqa: E402
from blackbox import Client, http_get, log_text  # noqa: E402
from test_photos import camera_jpeg  # noqa: E402
from ui_steps import engine_environment, start_with_library  # noqa: E402

LINE = re.compile(r"^- (\d\d):(\d\d):(\d\d\.\d+) LIBRARY (.*)$", re.M)


def library_stops(user_dir, begun, ended):
    """The longest gap (s) between two log lines of the LIBRARY thread within [begun, ended]
    (seconds of the day), and the sum of the gaps that end with its "begin unique transaction"
    (the time it waited for the library's writer level)."""
    lines = [(int(h) * 3600 + int(m) * 60 + float(s), rest)
             for h, m, s, rest in LINE.findall(log_text(user_dir))]
    lines = [(t, rest) for t, rest in lines if begun <= t <= ended]
    gaps = [(b[0] - a[0], b[1]) for a, b in zip(lines, lines[1:])]
    return (max((g for g, _ in gaps), default=0.0),
            sum(g for g, rest in gaps if "begin unique transaction" in rest))


def thread_cpu(pid):
    """CPU seconds of the engine's threads so far, summed by thread name."""
    tick = os.sysconf("SC_CLK_TCK")
    spent = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat", encoding="utf-8") as f:
                stat = f.read()
        except OSError:
            continue
        name = re.sub(r"\d+$", "", stat[stat.index("(") + 1:stat.rindex(")")])
        fields = stat[stat.rindex(")") + 2:].split()
        spent[name] = spent.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    return {k: round(v, 1) for k, v in sorted(spent.items(), key=lambda kv: -kv[1]) if v >= 0.1}


def fetch_all(port, images, requests):
    """Seconds the thumbnails of `images` take with `requests` in flight at once (half by the
    JSON call, half by HTTP GET)."""
    wanted = queue.Queue()
    for i in images:
        wanted.put(i)
    failures = []

    def fetcher(by_call):
        client = Client(port) if by_call else None
        try:
            while True:
                try:
                    image = wanted.get_nowait()
                except queue.Empty:
                    return
                if client:
                    ok = client.reply("getPhotoThumbnail", {"ImageId": image}).get("code") == 0
                else:
                    ok = http_get(port, "getPhotoThumbnail", {"ImageId": image})[0] == 200
                if not ok:
                    failures.append(image)
        finally:
            if client:
                client.close()

    threads = [threading.Thread(target=fetcher, args=(n < requests // 2,))
               for n in range(requests)]
    begun = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise AssertionError(f"thumbnails failed: {failures[:5]}")
    return time.monotonic() - begun


def of_day():
    t = time.time()
    lt = time.localtime(t)
    return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + (t % 1)


def one_run(engine, root, picture, photos, grid, folder_import, alone, guard):
    env = engine_environment(root)
    user_dir = os.path.join(env["XDG_DATA_HOME"], "Corvantis Inc.", "Tandorelle")
    process, port, client = start_with_library(engine, env, root)
    out = {}
    try:
        album, first = grid_box.first_photo(client, root, "Alone")
        shown = [first]
        total = 1
        if alone:
            paths = grid_box.write_card(os.path.join(root, "sources", "alone"), picture, "a",
                                        photos)
            os.sync()
            begun = time.monotonic()
            ended = grid_box.import_card(client, album, paths, folder_import)
            total += photos
            out["alone import s"] = round(ended - begun, 1)
            out["alone listed at end"] = len(grid_box.listed(client)) - 1
            out["alone lag s"] = round(grid_box.lag_until_listed(client, total, ended, guard,
                                                                     photos), 1)
            if grid:
                # The new photos' thumbnails, none stored yet, fetched by the grid alone.
                fresh = [i for i in grid_box.listed(client) if i not in shown]
                out[f"grid of {len(fresh)} new thumbnails s"] = round(
                    fetch_all(port, fresh, grid), 2)
        paths = grid_box.write_card(os.path.join(root, "sources", "card"), picture, "c", photos)
        album = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        before = len(grid_box.listed(client))
        viewer = (grid_box.Grid(port, grid_box.listed(client), grid, grid // 2)
                  if grid else None)
        editor = grid_box.Editor(port, shown[0])
        newcomer = grid_box.Newcomer(port)
        if viewer:
            viewer.start()
        editor.start()
        newcomer.start()
        os.sync()
        day_begun = of_day()
        begun = time.monotonic()
        try:
            ended = grid_box.import_card(client, album, paths, folder_import)
            out["import s"] = round(ended - begun, 1)
            out["listed at end"] = len(grid_box.listed(client)) - before
            total += photos
            try:
                out["lag s"] = round(
                    grid_box.lag_until_listed(client, total, ended, guard, photos), 1)
            except AssertionError as e:
                out["lag s"] = f"over {guard} ({e})"
        finally:
            editor.stop()
            newcomer.stop()
            out["longest edit s"] = round(editor.longest_edit(), 2)
            out["average edit s"] = round(editor.average(), 3)
            out["longest version s"] = round(newcomer.longest(), 2)
            out["average version s"] = round(newcomer.average(), 3)
            if viewer:
                viewer.done.set()
                for t in viewer.threads:
                    t.join(grid_box.JOIN_SECONDS)
                out["thumbnails fetched"] = viewer.fetched
        stop, waited = library_stops(user_dir, day_begun, of_day())
        out["library longest stop s"] = round(stop, 2)
        out["library waited for its writer level s"] = round(waited, 1)
        if os.environ.get("GRID_FIGURES_THREADS"):
            out["cpu s by thread"] = thread_cpu(process.pid)
    finally:
        process.stdin.close()
        began_quit = time.monotonic()
        try:
            process.wait(timeout=guard)
        except Exception:  # noqa: BLE001
            process.kill()
        out["quit s"] = round(time.monotonic() - began_quit, 1)
    text = log_text(user_dir)
    out["thumbnail UPDATEs"] = len(re.findall(r"EXEC UPDATE images\.image_thumbnails", text))
    out["thumbnail INSERTs"] = len(re.findall(r"EXEC INSERT[A-Z ]* INTO images\.image_thumbnails",
                                              text))
    if os.environ.get("GRID_FIGURES_KEEP"):
        with open(os.environ["GRID_FIGURES_KEEP"], "w", encoding="utf-8") as f:
            f.write(text)
    return out


def main():
    engines = sys.argv[1].split(",")
    photos, mp, quality, grid = (int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]),
                                 int(sys.argv[5]))
    folder_import = sys.argv[6] == "folder"
    alone = "alone" in sys.argv[7:]
    guard = next((int(a) for a in sys.argv[7:] if a.isdigit()), 300)
    width = int((mp * 1e6 * 4 / 3) ** 0.5) // 16 * 16
    height = width * 3 // 4
    picture = camera_jpeg(width, height, quality)
    print(f"{photos} photos of {width}x{height} ({len(picture) / 1e6:.1f} MB), grid of {grid}, "
          f"{'importPhotosFromDirectory' if folder_import else 'importPhotos'}; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for engine in engines:
        with tempfile.TemporaryDirectory(prefix="grid-figures-") as root:
            out = one_run(engine, root, picture, photos, grid, folder_import, alone, guard)
        print(f"{engine}: " + ", ".join(f"{k} {v}" for k, v in out.items()), flush=True)


if __name__ == "__main__":
    main()
