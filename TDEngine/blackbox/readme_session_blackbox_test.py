#!/usr/bin/env python3
"""Black-box test of the README's session by hand, run as the README writes it.

Reads the lines between the README's "readme-session" markers: the first command starts the
engine with scripts/run.sh on ~/Pictures (here a throw-away home's folder of three JPEGs, no
library yet), the others are typed into a second shell. Each command runs as written, except
that the port and the ImageId the README shows are replaced by the ones this run got. What a
command prints must have the shape of what the README shows (the same JSON kind and members).
Then standard input of the first command closes, and it must end with status 0.

Usage: readme_session_blackbox_test.py PATH_TO_TDEngine SOURCE_DIR
"""
import json
import os
import re
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import GUARD_SECONDS, check, engine_home, throwaway_root  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402

MARK = "@@@ status "


def session(readme):
    """The README session's commands, each with the lines the README shows after it."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    begin = text.index("<!-- readme-session")
    end = text.index("<!-- end of readme-session -->")
    commands = []
    for line in text[begin:end].splitlines():
        if not line.startswith("    "):
            continue
        line = line[4:]
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif commands:
            commands[-1][1].append(line)
    return commands


def same_shape(shown, got, where):
    """`got` is JSON of the kind `shown` is, with the same members in every object."""
    if isinstance(shown, dict):
        check(isinstance(got, dict) and set(got) == set(shown),
              f"{where}: members {sorted(got) if isinstance(got, dict) else got!r}, "
              f"the README shows {sorted(shown)}")
        for key, value in shown.items():
            if isinstance(value, (dict, list)):
                same_shape(value, got[key], f"{where}.{key}")
    elif isinstance(shown, list):
        check(isinstance(got, list) and (got or not shown),
              f"{where}: {got!r} where the README shows {shown!r}")
        if shown:
            for item in got:
                same_shape(shown[0], item, f"{where}[]")


def photos(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/photos", timeout=GUARD_SECONDS) as r:
        return json.loads(r.read())


def main(binary, source):
    commands = session(os.path.join(source, "README.md"))
    check(len(commands) >= 4 and "scripts/run.sh" in commands[0][0],
          f"the README session starts with scripts/run.sh: {commands[:1]}")
    with throwaway_root("td_readme_") as root:
        env, _ = engine_home(root)
        pictures = os.path.join(env["HOME"], "Pictures")
        os.makedirs(pictures)
        for n in range(3):
            with open(os.path.join(pictures, f"photo{n}.jpg"), "wb") as f:
                f.write(tiny_jpeg(f"readme photo {n}"))
        env["TD_ENGINE"] = binary

        first, first_shown = commands[0]
        engine = subprocess.Popen(["bash", "-c", first], cwd=source, env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        line = engine.stdout.readline()
        check(line.startswith("port "), f"{first!r} printed {line!r}")
        port = int(line.split()[1])
        check(any(re.fullmatch(r"port \d+", s) for s in first_shown),
              "the README shows the port line")

        # The second terminal: one shell that runs each command and reports its status.
        shell = subprocess.Popen(["bash"], cwd=root, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        shown_port = None
        shown_id = None
        listing = []
        for command, shown in commands[1:]:
            match = re.fullmatch(r"PORT=(\d+)", command)
            if match:
                shown_port = match.group(1)
                command = f"PORT={port}"
            if shown_port:
                check(shown_port not in command.replace(f"PORT={port}", ""),
                      f"{command!r} uses the port by number, not as $PORT")
            if "http://" in command and not listing:
                # A person looks when the photos are there: the folder monitor imports them
                # moments after the library opened.
                deadline = time.monotonic() + GUARD_SECONDS
                while len(listing := photos(port)) < 3:
                    check(time.monotonic() < deadline, f"photos listed: {listing}")
                    time.sleep(0.05)
            if shown_id:
                command = command.replace(f"ImageId={shown_id}",
                                          f"ImageId={listing[0]['ImageId']}")
            shell.stdin.write(f"{command}\nstatus=$?; echo; echo '{MARK}'$status\n")
            shell.stdin.flush()
            output = []
            while not (line := shell.stdout.readline()).startswith(MARK):
                check(line, f"the shell ended during {command!r}")
                output.append(line.rstrip("\n"))
            check(line.strip() == MARK + "0", f"{command!r} ended with {line.strip()}")
            printed = "\n".join(output).strip()
            if shown:
                same_shape(json.loads("\n".join(shown)), json.loads(printed), command)
                if "ImageId" in shown[0]:
                    shown_id = str(json.loads(shown[0])[0]["ImageId"])
        shell.stdin.close()
        shell.wait(timeout=GUARD_SECONDS)

        with open(os.path.join(root, "thumb.jpg"), "rb") as f:
            check(f.read(2) == b"\xff\xd8", "thumb.jpg is a JPEG")
        engine.stdin.close()
        check(engine.wait(timeout=GUARD_SECONDS) == 0, "the engine ends with status 0")
        told = engine.stderr.read()
        for shown in first_shown:
            if shown.startswith("run.sh: "):
                said = shown.replace("/home/me", env["HOME"])
                check(said in told, f"run.sh said {told!r}, the README shows {shown!r}")
    print("ReadmeSessionBlackbox passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
