#!/usr/bin/env python3
"""Black-box test of a photo written while the library's disk is full.

The library folder (its database with it) lives on a small tmpfs.  With the disk filled, a
photo is copied in: the file fits, the database's record of it does not.  Space is then freed
outside the library folder, so no change of the folder tells the engine; the photo must still
be listed, without a restart, and the failure leaves one WARNING.

Usage: disk_full_blackbox_test.py PATH_TO_TDEngine
Needs root to mount the tmpfs: exits 77 (skipped) when the mount is refused.  Waits are on the
engine's log and replies; the time limits are only guards.
"""
import errno
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "testing"))
from blackbox import Client, Folder, check, engine_home, log_text, ui_port  # noqa: E402
from import_blackbox_test import tiny_jpeg  # noqa: E402

SKIPPED = 77
DISK_SIZE = "4m"
NO_SPACE = "no space for the library database"


def fill(folder):
    """Fills the file system of `folder` with files of a page each: their paths."""
    made = []
    page = b"\0" * 4096
    while True:
        path = os.path.join(folder, f"filler{len(made)}")
        try:
            with open(path, "wb") as f:
                f.write(page)
        except OSError as e:
            check(e.errno == errno.ENOSPC, f"filling: {e}")
            if os.path.exists(path):
                os.remove(path)
            return made
        made.append(path)


def wait_photos(client, count):
    """Follows the "photos" listing as a live query until it holds `count` photos."""
    live = client.call("queryBegin", {"method": "photos", "args": {}, "start": 0, "end": 100})
    while True:
        page = client.call("queryPage", {"handle": live["handle"], "start": 0, "end": 100})
        rows = page["data"] if isinstance(page, dict) else page
        if len(rows) == count:
            client.call("queryEnd", {"handle": live["handle"]})
            return rows
        client.notification("QueryUpdate")


def run(engine, root, disk):
    env, user_dir = engine_home(root)
    library = os.path.join(disk, "library")
    fillers = os.path.join(disk, "fillers")  # beside the library folder, not in it
    os.makedirs(library)
    os.makedirs(fillers)
    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        client = Client(ui_port(process))
        client.call("createLibrary", {"BasePath": library})
        wait_photos(client, 0)
        log = Folder(user_dir)

        # Written beside the library and moved in: one change of the folder, not several.
        photo = os.path.join(fillers, "one.jpg")
        made = fill(fillers)
        os.remove(made.pop())  # room for the photo's bytes, none for the database's
        with open(photo, "wb") as f:
            f.write(tiny_jpeg("written on a full disk"))
        os.rename(photo, os.path.join(library, "one.jpg"))
        log.wait(lambda: NO_SPACE in log_text(user_dir), "the write failing for lack of space")

        for path in made:
            os.remove(path)
        photos = wait_photos(client, 1)
        print("listed after space was freed:", photos[0].get("ImageId"))
    finally:
        process.stdin.close()
        code = process.wait()
    check(code == 0, f"engine exit status {code}")
    text = log_text(user_dir)
    warnings = [line for line in text.splitlines() if "WARNING" in line and NO_SPACE in line]
    check(len(warnings) == 1, f"lines: {warnings}")
    check("space for the library database again" in text, "the recovery in the log")


def main(engine):
    with tempfile.TemporaryDirectory(prefix="td_disk_full_blackbox_") as root:
        disk = os.path.join(root, "disk")
        os.makedirs(disk)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE},mode=0700",
                                "tmpfs", disk], capture_output=True, text=True)
        if mount.returncode != 0:
            print(f"skipped: cannot mount a tmpfs here: {mount.stderr.strip()}")
            return SKIPPED
        try:
            run(engine, root, disk)
        finally:
            subprocess.run(["umount", "-l", disk], check=True)
    print("disk-full black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
