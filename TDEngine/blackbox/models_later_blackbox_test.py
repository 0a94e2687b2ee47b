#!/usr/bin/env python3
"""Black-box test of a library whose photos were processed without face models, then with them.

Without models (the program as built): a library of PHOTOS JPEGs made with "createLibrary" over
HTTP; every photo leaves the detection queue "finished without face detection".  The engine
starts again and opens the library; then, with detection paused by "pauseProcessing" so that the queue can be seen whole, two photos are
added to the folder; once the library has taken both, "resumeProcessing" lets the queue run
dry.  The two new photos, not the library, are what is processed, logged and announced: two
"finished without face detection" lines and two "ImagesInQueue" notifications (the queue's
length after each photo; the debug log writes each status as it is sent to the UIs), where a
walk of the whole library, at the open or after the change, would give one of each per photo.

Then the engine stops and a copy of the program starts beside the planted-faces models: at the
library's open every photo is detected ("FaceDetection[N] finished"), and once that engine has
stopped sqlite3 reads every photo as detected (processed 2).

Usage: models_later_blackbox_test.py PATH_TO_TDEngine PATH_TO_PLANTED_WORLD
Waits are on the engine's log (inotify) and its messages; the time limits are only guards.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import (GUARD_SECONDS, Client, Folder, check, engine_home, log_text,  # noqa: E402
                      run_in_temp, ui_port)
from test_photos import grey_jpeg  # noqa: E402
from ui_steps import SKIP, library_detected, program_beside_models, sqlite3  # noqa: E402

PHOTOS = 12
WITHOUT = "finished without face detection"
TAKEN = "checking for images that need face detection"


def write_photo(folder, name, k):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(grey_jpeg(name, 64 + 8 * (k % 7), 48 + 8 * (k // 7)))


def lines_after(user_directory, mark, text, start=0):
    """The log lines holding `text` that follow the first line holding `mark` at or after
    `start` in the whole log."""
    log = log_text(user_directory)
    return [line for line in log[log.index(mark, start):].splitlines() if text in line]


def stopped(process):
    process.stdin.close()
    code = process.wait(timeout=GUARD_SECONDS)
    check(code == 0, f"engine exit status {code}")


def added_without_models(engine, root, photos):
    env, user_directory = engine_home(root)
    # Two workers: the two added photos never make the queue longer than the workers, so the
    # queue's length is announced only as each photo leaves it.
    command = [engine, "-d", "--detection_threads=2"]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        library_detected(process, user_directory, photos, PHOTOS)
        check(log_text(user_directory).count(WITHOUT) == PHOTOS, "each photo handled once")
    finally:
        stopped(process)

    # The engine opens the library again at its start.
    start = len(log_text(user_directory))
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        client = Client(ui_port(process))
        log = Folder(user_directory)
        log.wait(lambda: "resuming face detection" in log_text(user_directory)[start:],
                 "the library is open again")
        client.call("version", {"protocolVersion": 1, "idString": "models-later-blackbox"})

        def pause_holds():
            # The library logs "resuming face detection" just before it lets go of its start-up
            # pause: a pause asked for in between finds detection paused by that holder, and
            # takes no hold of its own ("Engine already in Idle state").
            asked = len(log_text(user_directory))
            client.call("pauseProcessing", {})
            outcomes = ("-> Engine Idle", "Engine already in Idle state")

            def said():
                return [o for o in outcomes if o in log_text(user_directory)[asked:]]

            log.wait(said, "the pause's outcome")
            return said()[0] == outcomes[0]

        held_by = time.monotonic() + GUARD_SECONDS
        while not pause_holds():
            check(time.monotonic() < held_by, "the pause never holds")
            client.call("resumeProcessing", {})
        write_photo(photos, "added1.jpg", PHOTOS)
        write_photo(photos, "added2.jpg", PHOTOS + 1)

        def both_taken():
            # The library looks for photos to detect once it has handled a change: after the
            # last change of the second photo, both are rows and queued.
            text = log_text(user_directory)
            last = text.rfind("added2.jpg")
            return "added1.jpg" in text[start:] and last >= 0 and TAKEN in text[last:]

        log.wait(both_taken, "the library takes both photos")
        resumed = len(log_text(user_directory))
        client.call("resumeProcessing", {})
        # The detection queue's length reads 0 again once the last queued photo is done.
        mark = "LocalUI::resumePhotoProcessing()"
        log.wait(lambda: lines_after(user_directory, mark, "SetStatus: ImagesInQueue(0)", resumed),
                 "the detection queue runs dry")
        handled = [line for line in log_text(user_directory)[start:].splitlines()
                   if WITHOUT in line]
        check(len(handled) == 2, f"the two new photos are handled, not the library: {handled}")
        # The debug log writes each status as it is sent to the UIs.
        announced = lines_after(user_directory, mark, "SetStatus: ImagesInQueue(", resumed)
        check([line[line.index("SetStatus"):] for line in announced]
              == ["SetStatus: ImagesInQueue(1)", "SetStatus: ImagesInQueue(0)"],
              f"ImagesInQueue after the two photos: {announced}")
    finally:
        stopped(process)


def detected_with_models(engine, world, root, photos):
    program = program_beside_models(engine, world, root)
    env, user_directory = engine_home(root, "with-models")
    process = subprocess.Popen([program, "--library", photos], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, env=env)
    try:
        first = process.stdout.readline().decode()
        check(first.startswith("port "), f"engine printed {first!r}")
        detected = re.compile(r"FaceDetection\[(\d+)\] finished$", re.MULTILINE)
        Folder(user_directory).wait(
            lambda: len(set(detected.findall(log_text(user_directory)))) == PHOTOS + 2,
            "every photo is detected at the start with models")
        check("no usable face detection models" not in log_text(user_directory),
              "the planted models are read")
    finally:
        stopped(process)
    counts = sqlite3(os.path.join(photos, "Tandorelle Data", "library.db"),
                     "SELECT COUNT(*), SUM(processed = 2) FROM images;")
    check(counts == f"{PHOTOS + 2}|{PHOTOS + 2}", f"images, detected: {counts}")


def run(engine, world, root):
    if subprocess.run(["which", "sqlite3"], capture_output=True).returncode != 0:
        print("sqlite3 missing")
        return SKIP
    photos = os.path.join(root, "photos")
    os.makedirs(photos)
    for k in range(PHOTOS):
        write_photo(photos, f"p{k:02}.jpg", k)
    added_without_models(engine, root, photos)
    detected_with_models(engine, world, root, photos)
    return 0


def main(engine, world):
    return run_in_temp("models-later", run, engine, world)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
