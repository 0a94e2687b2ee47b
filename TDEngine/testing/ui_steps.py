"""Steps the black-box tests take on a running engine: background calls, the live album listing,
an engine started with a new library and photos imported one at a time, a library made over
HTTP and its photos' detection awaited, the sqlite3 tool on a stopped engine's files, and a copy
of the program beside a models folder.
"""
import json
import os
import re
import shutil
import subprocess

from blackbox import (GUARD_SECONDS, Client, Folder, LiveQuery, check, engine_home, http_get,
                      log_text, ui_port)

SKIP = 77  # the exit status of a skipped test


def background_call(client, method, args):
    """Runs `method` as an async background call ("bgAsync"): (its progress reports, the
    "CallUpdate" that ended it)."""
    started = client.call("bgAsync", {"method": method, "args": args})
    reports = []
    while True:
        update = client.notification("CallUpdate")
        check(update["id"] == started, f"update of another call: {update}")
        if update.get("code") is not None:
            return reports, update
        reports.append(update["data"])


def albums_query(client):
    """A live "albums" query with image counts (a LiveQuery)."""
    return LiveQuery(client, "albums", {"ImageCounts": True}, 100)


def wait_album_count(client, live, name, count):
    """Waits (on the live query `live`'s updates) until album `name` holds `count` photos: the
    library's folder monitor has imported them."""
    live.wait(lambda rows: any(a["Name"] == name and a["ImageCount"] == count for a in rows))


def engine_environment(root):
    """engine_home's environment; also makes `root`/library and `root`/sources."""
    env, _ = engine_home(root)
    for d in ("library", "sources"):
        os.makedirs(os.path.join(root, d))
    return env


def stop_engine(process, what, end=lambda p: p.stdin.close()):
    """Ends the engine by `end` (by default its input closed, as a UI leaving it) and checks that
    it exits with status 0 within the guard; one that does not end is killed."""
    end(process)
    try:
        code = process.wait(timeout=GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        code = None
    check(code == 0, f"{what}: the engine's exit status is {code} (None: it did not end)")


def start_engine(engine, env, *options):
    """The engine started in `env` with `options`, its UI connected: (process, port, client)."""
    process = subprocess.Popen([engine, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=env)
    port = ui_port(process)
    return process, port, Client(port)


def start_with_library(engine, env, root, library=None):
    """The engine started in `env` with a new library in `library` (by default `root`/library):
    (process, port, client)."""
    process, port, client = start_engine(engine, env)
    library = library or os.path.join(root, "library")
    check(client.call("createLibrary", {"BasePath": library}) == 0, "library created")
    return process, port, client


def import_each(client, paths, imported=lambda count: None):
    """Imports the photos into a new album one at a time, so that each id is known: {name: id}.
    imported(count) runs after each."""
    album = client.call("newAlbum", {"Name": "Thumbs", "Type": "fixed"})
    live = albums_query(client)
    ids = {}
    for name, path in paths.items():
        _, update = background_call(client, "importPhotos",
                                    {"AlbumId": album, "SourcePaths": [path]})
        check(update["code"] == 0, f"import of {name}: {update}")
        wait_album_count(client, live, "Thumbs", len(ids) + 1)
        listed = client.call("photos", {"Query": [{"albumid": album}], "requestedDetails": 0})
        ids[name] = next(i for i in listed if i not in ids.values())
        imported(len(ids))
    return ids


def sqlite3(database, sql):
    return subprocess.run(["sqlite3", database, sql], check=True, capture_output=True,
                          text=True).stdout.strip()


def library_detected(process, user_directory, photos, count):
    """Makes a library of `photos` with "createLibrary" over HTTP on the started engine
    `process`, and waits until its `count` photos have left the detection queue.  Returns the
    engine's port, its log folder and the pattern of the log line of a photo's detection."""
    port = ui_port(process)
    log = Folder(user_directory)
    status, _, body = http_get(port, "createLibrary", {"BasePath": photos})
    check(status == 200 and json.loads(body) == 0, f"createLibrary: {status} {body!r}")
    finished = re.compile(r"FaceDetection\[(\d+)\] finished")
    log.wait(lambda: "resuming face detection" in log_text(user_directory)
             and len(set(finished.findall(log_text(user_directory)))) == count,
             "every photo leaves the detection queue")
    return port, log, finished


def program_beside_models(engine, world, root):
    """A copy of the program in a folder whose "models" is the planted models folder: the
    engine reads its models beside itself."""
    folder = os.path.join(root, "program")
    os.makedirs(folder)
    copy = os.path.join(folder, os.path.basename(engine))
    shutil.copy2(engine, copy)
    os.symlink(os.path.join(world, "models"), os.path.join(folder, "models"))
    return copy
