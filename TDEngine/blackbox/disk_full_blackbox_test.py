#!/usr/bin/env python3
"""Black-box test of a photo written while the library's disk is full.

The library folder (its database with it) lives on a small tmpfs.  With the disk filled, a
folder of two photos is moved in: the files fit, the database's records of them do not.  The
engine keeps both and tries them again after its back-off, which fails too; space is then freed
outside the library folder, so no change of the folder tells the engine.  The photos must still
be listed, without a restart; the failure leaves one WARNING and a line per failed round of
retries, not one per retried change (a retry that never waited flooded the log).

Usage: disk_full_blackbox_test.py PATH_TO_TDEngine
Needs root to mount the tmpfs: exits 77 (skipped) when the mount is refused.  Waits are on the
engine's log and replies; the time limits are only guards.
"""
import errno
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import (Client, Folder, LogTail, check, engine_home, log_text,  # noqa: E402
                      throwaway_root, ui_port)
from test_photos import tiny_jpeg  # noqa: E402

SKIPPED = 77
DISK_SIZE = "4m"
NO_SPACE = "no space for the library database"
FIRST_BACK_OFF = 5  # seconds
STILL_NO_SPACE = "still no space for the library database, changes kept: "


def seconds_of(line):
    """The time of day of a log line ("- 03:52:24.751 LIBRARY ..."), in seconds."""
    hours, minutes, seconds = line.split()[1].split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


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
        client.wait_photos(0)
        log = Folder(user_dir)

        # Written beside the library and moved in: one change of the folder, then its files.
        photos = os.path.join(fillers, "photos")
        os.makedirs(photos)
        made = fill(fillers)
        for _ in range(2):
            os.remove(made.pop())  # room for the photos' bytes, none for the database's
        for name in ("one", "two"):
            with open(os.path.join(photos, name + ".jpg"), "wb") as f:
                f.write(tiny_jpeg("written on a full disk: " + name))
        os.rename(photos, os.path.join(library, "photos"))
        # Two rounds of retries fail too, a back-off apart (by the log's own clock).
        tail = LogTail(user_dir)
        retries = []
        log.wait(lambda: retries.extend(line for line in tail.new_lines()
                                        if STILL_NO_SPACE in line) or len(retries) >= 2,
                 "two rounds of retries failing for lack of space")
        apart = seconds_of(retries[1]) - seconds_of(retries[0])
        check(apart % 86400 >= FIRST_BACK_OFF - 0.5, f"retries {apart:.3f} s apart: {retries[:2]}")

        for path in made:
            os.remove(path)
        photos = client.wait_photos(2)
        print("listed after space was freed:", [p.get("ImageId") for p in photos])
    finally:
        process.stdin.close()
        code = process.wait()
    check(code == 0, f"engine exit status {code}")
    text = log_text(user_dir)
    warnings = [line for line in text.splitlines() if "WARNING" in line and NO_SPACE in line]
    check(len(warnings) == 1, f"lines: {warnings}")
    # Logged once, naming the file and the reason; the savepoints SQLite rolled back with the
    # transaction are no further failure.
    check("library.db: SQLITE_FULL" in warnings[0], f"the file or the reason missing: {warnings}")
    for beside in ("no such savepoint", "rollback exception", "no transaction is active",
                   "table closed with non-committed values"):
        check(beside not in text, f"logged beside the failure: {beside}")
    # The two rounds waited for, and one more if freeing the space took longer than a back-off.
    rounds = text.count(STILL_NO_SPACE)
    check(2 <= rounds <= 3, f"{rounds} lines of retries that failed")
    check("space for the library database again" in text, "the recovery in the log")


def main(engine):
    with throwaway_root("td_disk_full_blackbox_") as root:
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
