#!/usr/bin/env python3
"""Black-box test of files and folders the engine's user may not read, through the built engine.

File modes do not bind root: run as root, the test runs itself again, engine and client both,
without the capabilities that pass over them (setpriv), so that it needs no other user and no
access of another user to the build.  It is skipped only without setpriv.

- "importPhotosFromDirectory" of a tree with a folder of mode 000 fails with an error that
  names that folder and the reason.
- A photo of mode 000 written into the watched folder is named, with the reason, in each
  WARNING "Lib[…] exception: file not found …" of its changes.
- A photo in a folder the user may list but not enter (mode 0644) is named with the reason in
  a WARNING, where it used to be taken for a removed file without a line.
- A readable photo written after them is imported: the library goes on.

Usage: unreadable_files_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's messages and its log; the time limits are only guards.
"""
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import (GUARD_SECONDS, Client, check, engine_home, log_text,  # noqa: E402
                      run_in_temp, ui_port)
from test_photos import tiny_jpeg  # noqa: E402
from ui_steps import SKIP, background_call  # noqa: E402

DENIED = "Permission denied"


def write_photo(path, comment, mode=0o644):
    with open(path, "wb") as f:
        f.write(tiny_jpeg(comment))
    os.chmod(path, mode)


def modes_bind():
    """Whether file modes bind this process: a user other than root, or root without the
    capabilities that pass over them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH)."""
    if os.geteuid() != 0:
        return True
    with open("/proc/self/status") as f:
        effective = int(next(line for line in f if line.startswith("CapEff:")).split()[1], 16)
    return not effective & 0b110


def with_modes_binding(engine):
    """Runs this test again, and so the engine and its client, as root without the capabilities
    that pass over file modes: its exit status, or SKIP without setpriv."""
    if shutil.which("setpriv") is None:
        print("no setpriv: skipped")
        return SKIP
    return subprocess.run(["setpriv", "--bounding-set=-dac_override,-dac_read_search",
                           sys.executable, os.path.abspath(__file__), engine]).returncode


def run(engine, root):
    env, user_dir = engine_home(root)
    library = os.path.join(root, "library")
    sources = os.path.join(root, "sources")
    for folder in (library, os.path.join(sources, "readable"), os.path.join(sources, "locked")):
        os.makedirs(folder)
    write_photo(os.path.join(sources, "readable", "a.jpg"), "a")
    write_photo(os.path.join(sources, "locked", "b.jpg"), "b")
    os.chmod(os.path.join(sources, "locked"), 0)

    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        client = Client(ui_port(process))
        check(client.call("createLibrary", {"BasePath": library}) == 0, "library created")
        album = client.call("newAlbum", {"Name": "Imported", "Type": "fixed"})
        _, update = background_call(client, "importPhotosFromDirectory",
                                    {"AlbumId": album, "SourcePaths": sources})
        locked = os.path.join(sources, "locked")
        check(update["code"] != 0 and f"{DENIED} [{locked}]" in update.get("error", ""),
              f"importPhotosFromDirectory names the folder it may not read: {update}")

        # Into the watched folder: a photo of mode 000, a folder that lists but cannot be
        # entered (moved in whole), then a readable photo.
        write_photo(os.path.join(library, "private.jpg"), "private", 0)
        staged = os.path.join(root, "staged")
        os.makedirs(staged)
        write_photo(os.path.join(staged, "e.jpg"), "e")
        os.chmod(staged, 0o644)
        os.rename(staged, os.path.join(library, "closed"))
        write_photo(os.path.join(library, "fine.jpg"), "fine")

        # The library takes the changes in their order: once the last is listed, the lines of
        # the others are written.
        client.wait_photos(1)
        listed = client.call("photos", {"localPathLevel": 1})
        check([os.path.basename(p["Paths"][0]) for p in listed] == ["fine.jpg"],
              f"only the readable photo is listed: {listed}")
        logged = log_text(user_dir)
        for line in (f"WARNING: Lib[{library}] exception: file not found 'private.jpg': {DENIED}",
                     f"WARNING: Lib[{library}] exception: cannot read 'closed/e.jpg': {DENIED}"):
            check(line in logged, f"the log holds {line!r}")
        unnamed = [line for line in logged.splitlines()
                   if line.endswith("exception: file not found")]
        check(not unnamed, f"a hash failure names no file: {unnamed}")
        client.close()
    finally:
        process.stdin.close()
        code = process.wait(timeout=GUARD_SECONDS)
    check(code == 0, f"engine exit status {code}")
    return 0


if __name__ == "__main__":
    if not modes_bind():
        sys.exit(with_modes_binding(sys.argv[1]))
    sys.exit(run_in_temp("unreadable files", run, sys.argv[1]))
