#!/usr/bin/env python3
"""Black-box test of scripts/run.sh on a second folder while an engine runs.

In a throw-away home, `run.sh ~/Pictures` starts an engine on a new library there. Then
`run.sh ~/Other` (a folder without a library) and `run.sh ~/Pictures` again must each say that
an engine already runs, with its port and library, print nothing on standard output, end with
status 255 and change nothing: ~/Other gets no library, the running engine keeps ~/Pictures, and
so does the next start.

Usage: run_script_blackbox_test.py PATH_TO_TDEngine SOURCE_DIR
Waits are on the engine's and the script's output; the time limits are only guards.
"""
import json
import os
import subprocess
import sys
import urllib.request

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import GUARD_SECONDS, check, engine_home, throwaway_root, ui_port  # noqa: E402


def libraries(port):
    """The engine's answer to "getLibraries" over HTTP GET."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/getLibraries",
                                timeout=GUARD_SECONDS) as reply:
        return json.loads(reply.read())


def stop(process):
    process.stdin.close()
    check(process.wait(timeout=GUARD_SECONDS) == 0, "the engine ends with status 0")


def main(binary, source):
    run_sh = os.path.join(source, "scripts", "run.sh")
    with throwaway_root("td_run_script_") as root:
        env, _ = engine_home(root)
        env["TD_ENGINE"] = binary
        pictures = os.path.join(env["HOME"], "Pictures")
        other = os.path.join(env["HOME"], "Other")
        for folder in (pictures, other):
            os.makedirs(folder)

        first = subprocess.Popen(["bash", run_sh, pictures], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            port = ui_port(first)
            check(libraries(port) == [{"BasePath": pictures, "Handle": 0}],
                  "the first engine opened ~/Pictures")
            for folder in (other, pictures):
                second = subprocess.run(["bash", run_sh, folder], env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        text=True, timeout=GUARD_SECONDS)
                said = second.stderr
                check(second.returncode == 255 and second.stdout == "",
                      f"run.sh {folder}: status {second.returncode}, printed "
                      f"{second.stdout!r}, said {said!r}")
                check(said == f"run.sh: an engine already runs on port {port} with the library "
                      f"in {pictures}; nothing was changed (to open {folder}, stop that engine "
                      "first)\n", f"run.sh {folder} said {said!r}")
                check(libraries(port) == [{"BasePath": pictures, "Handle": 0}],
                      "the running engine keeps ~/Pictures")
            check(os.listdir(other) == [], f"~/Other holds {os.listdir(other)}")
        finally:
            stop(first)

        # The next start opens the library the first engine had open.
        again = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            check(libraries(ui_port(again)) == [{"BasePath": pictures, "Handle": 0}],
                  "the next start opens ~/Pictures")
        finally:
            stop(again)
    print("RunScriptBlackbox passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
