#!/usr/bin/env python3
"""Black-box test of the engine program's services as a user meets them, without face models.

Case "library": a library made with "createLibrary" over HTTP on a folder of JPEGs; detection
resumes once the folder is read, and every photo leaves the detection queue processed, with its
thumbnail, though no model can search it; "newFace" tags one by hand; deleting the person reaches
the recognition service through the event pool; "getPhoto" over HTTP embeds XMP that exiftool
reads; "version" names the engine.  The library's files are read with sqlite3 once the engine
has stopped (it holds them exclusively while it runs).

Case "no-library": "--library" on a folder that holds no library ends the start with the failed
step on standard error and nothing on standard output.

Case "no-library-setting": with no library open, "setBackupConfig" stores the user's setting for
the next library and answers it.

Usage: wiring_blackbox_test.py PATH_TO_TDEngine CASE
Waits are on the engine's log (inotify) and its messages; the time limits are only guards.
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import (GUARD_SECONDS, Client, check, engine_home, http_get, log_text,  # noqa: E402
                      throwaway_root, ui_port)
from test_photos import grey_jpeg  # noqa: E402
from ui_steps import SKIP, library_detected, sqlite3  # noqa: E402


def library_case(engine, root):
    for tool in ("sqlite3", "exiftool"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            print(f"{tool} missing")
            return SKIP
    env, user_directory = engine_home(root)
    photos = os.path.join(root, "photos")
    os.makedirs(photos)
    names = ("one.jpg", "two.jpg", "three.jpg")
    for i, name in enumerate(names):
        with open(os.path.join(photos, name), "wb") as f:
            f.write(grey_jpeg(name, 64 + 8 * i, 48))

    process = subprocess.Popen([engine, "-d"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=env)
    try:
        port, log, finished = library_detected(process, user_directory, photos, len(names))
        text = log_text(user_directory)
        check(text.count("pausing face detection") <= 1, "paused once at most for the scan")
        check(text.count("no usable face detection models in") == 1, "one warning")
        check("no event loop" not in text, "the idle analysis is armed")
        image = ["i", int(finished.findall(text)[0])]  # an image id in its explicit form

        client = Client(port)
        version = client.call("version", {"protocolVersion": 1, "idString": "blackbox"})
        check(version["idString"].startswith("TDEngine/"), f"version {version}")

        tagged = client.call("newFace", {"ImageId": image, "Box": [32, 24, 16, 16],
                                         "FirstName": "Ann"})
        check(isinstance(tagged["FaceId"], int) and isinstance(tagged["PersonId"], int),
              f"newFace {tagged}")
        client.call("deletePerson", {"PersonId": tagged["PersonId"]})
        log.wait(lambda: "FaceRecognition: 1 persons deleted" in log_text(user_directory),
                 "recognition hears the deleted person")

        status, kind, jpeg = http_get(port, "getPhoto", {"ImageId": image,
                                                         "EmbedMetadata": True})
        check(status == 200 and kind == "image/jpeg" and jpeg.startswith(b"\xff\xd8"),
              f"getPhoto: {status} {kind} {jpeg[:200]!r}")
        served = os.path.join(root, "served.jpg")
        with open(served, "wb") as f:
            f.write(jpeg)
        xmp = subprocess.run(["exiftool", "-json", "-XMP:All", served], capture_output=True,
                             text=True)
        check(xmp.returncode == 0, f"exiftool: {xmp.stderr}")
        tags = json.loads(xmp.stdout)[0]
        check(len([k for k in tags if k not in ("SourceFile",)]) > 0, f"no XMP read: {tags}")
    finally:
        process.stdin.close()
        code = process.wait(timeout=GUARD_SECONDS)
    check(code == 0, f"engine exit status {code}")

    data = os.path.join(photos, "Tandorelle Data")
    counts = sqlite3(os.path.join(data, "library.db"),
                     "SELECT COUNT(*), SUM(processed <> 0) FROM images;")
    check(counts == "3|3", f"images, processed: {counts}")
    thumbnails = sqlite3(os.path.join(data, "library.db"),
                         f"ATTACH '{os.path.join(data, 'images.db')}' AS images; "
                         "SELECT COUNT(DISTINCT imageid) FROM images.image_thumbnails;")
    check(thumbnails == "3", f"thumbnails: {thumbnails}")
    return 0


def no_library_case(engine, root):
    env, _ = engine_home(root)
    empty = os.path.join(root, "empty")
    os.makedirs(empty)
    run = subprocess.run([engine, "--library", empty], stdin=subprocess.DEVNULL,
                         capture_output=True, env=env, timeout=GUARD_SECONDS)
    check(run.returncode == 255, f"exit status {run.returncode}")
    check(run.stdout == b"", f"standard output {run.stdout!r}")
    err = run.stderr.decode()
    check("startLibrary: exception library not found" in err, f"standard error {err!r}")
    check(err.count("\n") == 1, f"one line: {err!r}")
    return 0


def no_library_setting_case(engine, root):
    """"setBackupConfig" with no library open stores the setting, answers it and logs no
    assertion; the user database holds it after the engine stopped."""
    env, user_directory = engine_home(root)
    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        client = Client(ui_port(process))
        check(client.call("setBackupConfig", {"Enabled": True}) == {"Enabled": True},
              "setBackupConfig's reply")
        check(client.call("getBackupConfig", {}) == {"Enabled": True}, "getBackupConfig's reply")
    finally:
        process.stdin.close()
        code = process.wait(timeout=GUARD_SECONDS)
    check(code == 0, f"engine exit status {code}")
    check("ASSERT FAILED" not in log_text(user_directory), "an assertion failed")
    stored = sqlite3(os.path.join(user_directory, "tandorelle.db"),
                     "SELECT val FROM config_vars WHERE name = 'backup/enabled';")
    check(stored == "true", f"stored setting {stored!r}")
    return 0


def main(engine, case):
    with throwaway_root("td_wiring_blackbox_") as root:
        cases = {"library": library_case, "no-library": no_library_case,
                 "no-library-setting": no_library_setting_case}
        code = cases[case](engine, root)
    if code == 0:
        print(f"wiring black-box test {case} passed")
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
