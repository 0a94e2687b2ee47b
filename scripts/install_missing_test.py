#!/usr/bin/env python3
"""Tests of scripts/install-missing.sh: the one package query, and apt-get waiting for a lock.

The real dpkg-query answers (through a shim that counts its calls); apt-get is a fake that
fails on a held lock as often as a case says, so nothing is ever installed.

Usage: install_missing_test.py
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "install-missing.sh")
# On every Debian system; the third exists on none.
PRESENT = ["bash", "coreutils"]
ABSENT = "td-no-such-package"
LOCK_HELD = ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 "
             "(apt-get)\nE: Unable to lock directory /var/lib/apt/lists/\n")

FAKES = {
    # Each call is one line of the log; the real query answers.
    "dpkg-query": 'echo "dpkg-query $*" >> "$TD_LOG"\nexec /usr/bin/dpkg-query "$@"\n',
    # Fails on a held lock while the count in $TD_LOCKED is above 0, then as $TD_APT_FAILS says.
    "apt-get": """echo "apt-get $*" >> "$TD_LOG"
left=$(cat "$TD_LOCKED")
if [ "$left" -gt 0 ]; then
  echo $((left - 1)) > "$TD_LOCKED"
  printf '%s' "$TD_LOCK_HELD" >&2
  exit 100
fi
if [ -n "$TD_APT_FAILS" ]; then echo "$TD_APT_FAILS" >&2; exit 100; fi
""",
    "sudo": 'exec "$@"\n',
    "flock": 'shift\nexec "$@"\n',  # flock FILE COMMAND...: the machine's installs are not held
}


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)


def run(root, packages, locked=0, apt_fails=""):
    """install_missing on `packages`: (exit status, standard error, the calls made)."""
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name, body in FAKES.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/bash\n" + body)
        os.chmod(path, 0o755)
    log = os.path.join(root, "calls")
    open(log, "w").close()
    with open(os.path.join(root, "locked"), "w") as f:
        f.write(str(locked))
    env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", TD_LOG=log,
               TD_LOCKED=os.path.join(root, "locked"), TD_LOCK_HELD=LOCK_HELD,
               TD_APT_FAILS=apt_fails)
    script = ('set -euo pipefail; source "$1"; shift; apt_lock_retry_seconds=0; '
              'install_missing test "$@"')
    done = subprocess.run(["bash", "-c", script, "bash", SCRIPT] + packages, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=120)
    with open(log) as f:
        return done.returncode, done.stderr, f.read().splitlines()


def main():
    with tempfile.TemporaryDirectory(prefix="td_install_") as root:
        # Everything present: one query for all, nothing else.
        status, err, calls = run(os.path.join(root, "present"), PRESENT)
        check(status == 0 and err == "", f"all present: status {status}, said {err!r}")
        check(len(calls) == 1 and calls[0].startswith("dpkg-query") and
              calls[0].endswith(" ".join(PRESENT)), f"all present: calls {calls}")

        # One missing: the lists are read, then only the missing one is installed.
        status, err, calls = run(os.path.join(root, "missing"), PRESENT + [ABSENT])
        check(status == 0, f"one missing: status {status}, said {err!r}")
        check(calls[1:] == ["apt-get -o DPkg::Lock::Timeout=-1 update",
                            "apt-get -o DPkg::Lock::Timeout=-1 install -y "
                            f"--no-install-recommends {ABSENT}"], f"one missing: calls {calls}")
        check(f"test: installing {ABSENT}" in err, f"one missing: said {err!r}")

        # The lists' lock held for two tries: the third runs, and the wait is said once.
        status, err, calls = run(os.path.join(root, "locked"), [ABSENT], locked=2)
        check(status == 0, f"locked: status {status}, said {err!r}")
        check([c.split()[-1] for c in calls[1:]] == ["update", "update", "update", ABSENT],
              f"locked: calls {calls}")
        check(err.count("another package manager is at work") == 1, f"locked: said {err!r}")

        # Any other failure is apt's answer: no second try, its status and its words.
        status, err, calls = run(os.path.join(root, "failing"), [ABSENT],
                                 apt_fails="E: Unable to locate package " + ABSENT)
        check(status == 100 and len(calls) == 2, f"failing: status {status}, calls {calls}")
        check("Unable to locate package" in err and "another package manager" not in err,
              f"failing: said {err!r}")
    print("InstallMissing passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
