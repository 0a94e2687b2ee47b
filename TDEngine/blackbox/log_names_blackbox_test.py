#!/usr/bin/env python3
"""Black-box test of file names that would forge log lines, through the built engine.

Three photos land in the watched library folder, one named with a line break followed by what
reads as an engine's ERROR line, one with a terminal's colour escape, and one whose name holds
the lone byte 0x9B (a terminal's CSI in its 8-bit form, as a FAT card's name may).  Once all are
listed (the first two by their real names), the engine stops and its log is read as bytes: it is
valid UTF-8, no line of it is the forged one, no escape byte reaches it, and the names are
written escaped ("\\n", "\\x1b", "\\x9b") in the library's line of each change.

Usage: log_names_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's messages; the time limits are only guards.
"""
import glob
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import GUARD_SECONDS, Client, check, engine_home, run_in_temp, ui_port  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402

FORGED = "new\nline 2026-12-17 ERROR: forged.jpg"
COLOURED = "\x1b[31mred.jpg"
CSI = b"csi\x9b2J.jpg"  # not UTF-8


def run(engine, root):
    env, user_dir = engine_home(root)
    library = os.path.join(root, "library")
    os.makedirs(library)
    process = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        client = Client(ui_port(process))
        check(client.call("createLibrary", {"BasePath": library}) == 0, "library created")
        for name in (FORGED, COLOURED):
            with open(os.path.join(library, name), "wb") as f:
                f.write(tiny_jpeg(name))
        with open(os.path.join(os.fsencode(library), CSI), "wb") as f:
            f.write(tiny_jpeg("csi"))
        rows = client.wait_photos(3)
        listed = sorted(os.path.basename(r["Paths"][0]) for r in
                        client.call("photos", {"localPathLevel": 1}))
        check(listed == sorted([FORGED, COLOURED, "csi\ufffd2J.jpg"]),
              f"the photos listed: {listed} ({rows})")
        client.close()
    finally:
        process.stdin.close()
        code = process.wait(timeout=GUARD_SECONDS)
    check(code == 0, f"engine exit status {code}")

    log = b"".join(open(name, "rb").read()
                   for name in sorted(glob.glob(os.path.join(user_dir, "tdq*.log"))))
    try:
        log.decode("utf-8")
    except UnicodeDecodeError as e:
        check(False, f"the log is not UTF-8: {e} near {log[max(e.start - 80, 0):e.end + 40]!r}")
    check(b"\x1b" not in log, "an escape byte reached the log")
    check(b"\nline 2026-12-17 ERROR: forged.jpg" not in log, "the forged line is in the log")
    for name in (b"new\\nline 2026-12-17 ERROR: forged.jpg", b"\\x1b[31mred.jpg",
                 b"csi\\x9b2J.jpg"):
        check(b"CREATE_FILE '" + name + b"'" in log, f"the change of {name!r} logged escaped")
    return 0


if __name__ == "__main__":
    sys.exit(run_in_temp("log names", run, sys.argv[1]))
