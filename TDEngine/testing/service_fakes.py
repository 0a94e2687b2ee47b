"""The fakes of the service servers as the black-box tests run them: `FakeServer` (a fake of this
folder in a process of its own, its events gathered), `check_no_refusals` (the teardown check
that no fake refused a call the test did not provoke), `fake_python` (an interpreter the fakes
run on) and `make_pki` (the test PKI, made once per build tree).
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

from blackbox import GUARD_SECONDS, check

HERE = os.path.dirname(os.path.abspath(__file__))


def fake_python():
    """An interpreter with pyOpenSSL and cryptography for the fake server, or None."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([candidate, "-c", "import OpenSSL, cryptography"],
                          capture_output=True).returncode == 0:
            return candidate
    return None


# The events of a fake's refusals: a call with bad members, of a method the server does not
# have, or from a sender not granted its addresses.  A call the engine gets wrong but does not
# depend on shows only here.
REFUSALS = ("refused_args", "unknown_method", "refused")


class FakeServer:
    """A fake of TDEngine/testing (fake_reg_server.py unless `program` names another) in a
    process of its own, commands on its standard input; its event lines gathered by a thread.
    `arguments` go between the certificate name and the script (fake_backup.py's store).

    Every fake started is kept (`started`) so that `check_no_refusals` can tell, once a test
    has run, whether any refused a call the test did not provoke (`provoke`)."""

    started = []

    def __init__(self, python, pki, script, program="fake_reg_server.py", arguments=()):
        self.program = program
        self.process = subprocess.Popen(
            [python, os.path.join(HERE, program), pki, "server", *arguments,
             json.dumps(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.events = []
        self.provoked = []  # predicates of the refusal events the test provokes
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        FakeServer.started.append(self)

    def provoke(self, match):
        """Declares that the test provokes the refusals for which `match(event)` is true."""
        self.provoked.append(match)

    def unprovoked_refusals(self):
        with self.changed:
            return [e for e in self.events if e.get("event") in REFUSALS
                    and not any(match(e) for match in self.provoked)]

    def read(self):
        for line in self.process.stdout:
            with self.changed:
                self.events.append(json.loads(line))
                self.changed.notify_all()

    def ended_badly(self):
        """What the sessions that an error ended say ("closed" events with "error"): a wait
        that fails names them, as the event it waited for may have been one of theirs."""
        with self.changed:
            return "; ".join(f"session {e.get('session')} of {e.get('engine', 'a client')}: "
                             f"{e['error']}" for e in self.events
                             if e.get("event") == "closed" and "error" in e)

    def wait(self, match, what, within=GUARD_SECONDS):
        with self.changed:
            found = self.changed.wait_for(
                lambda: next((e for e in self.events if match(e)), None), within)
        check(found, f"server event: {what} (not within {within} s"
              + (f"; sessions ended by an error: {self.ended_badly()})" if self.ended_badly()
                 else ")"))
        return next(e for e in self.events if match(e))

    def wait_count(self, match, count, what):
        """Waits until `count` events match; returns all that match."""
        with self.changed:
            found = self.changed.wait_for(
                lambda: sum(1 for e in self.events if match(e)) >= count, GUARD_SECONDS)
            matching = [e for e in self.events if match(e)]
        check(found, f"server events: {what} ({len(matching)} of {count} within {GUARD_SECONDS} s"
              + (f"; sessions ended by an error: {self.ended_badly()})" if self.ended_badly()
                 else ")"))
        return matching

    def send(self, command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def stop(self):
        """Ends the fake; its events are all read when this returns."""
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=GUARD_SECONDS)
        self.reader.join(GUARD_SECONDS)


def hold_routed(relay, method, skip):
    """Has the fake relay hold the routed call of `method` after the next `skip`, and waits until
    the hold is in force: a call the engine makes once this returns is counted."""
    def hold_set(e):
        return e.get("event") == "hold_set" and e.get("method") == method
    before = sum(1 for e in list(relay.events) if hold_set(e))
    relay.send({"cmd": "hold_routed", "method": method, "skip": skip})
    relay.wait_count(hold_set, before + 1, f"the hold of {method} in force")


def check_no_refusals():
    """The teardown check of every test that ran fakes: none of them (stopped here if the test
    left them running) refused a call the test did not provoke."""
    fakes, FakeServer.started[:] = list(FakeServer.started), []
    for fake in fakes:
        fake.stop()
    refused = [(fake.program, e) for fake in fakes for e in fake.unprovoked_refusals()]
    check(not refused, f"calls the fakes refused: {refused}")


def make_pki(binary):
    """The test PKI (TDEngine/testing/make_test_pki.sh) of the build tree that holds `binary`, or
    None when it could not be made.  Its RSA keys cost seconds, so the first test that needs it
    makes it in TDEngine/testing/pki there for all, as the unit tests' test_pki does
    (testing/reg_test_support.hpp), and the same way: a set under a week old (its certificates
    live a month), renamed into place whole."""
    build = os.path.dirname(os.path.abspath(binary))
    while not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        if os.path.dirname(build) == build:
            return None
        build = os.path.dirname(build)
    pki = os.path.join(build, "TDEngine", "testing", "pki")

    def fresh():
        try:
            age = time.time() - os.path.getmtime(os.path.join(pki, "ready"))
        except OSError:
            return False
        return os.path.exists(os.path.join(pki, "engine-b-otherca.pem")) and age < 7 * 24 * 3600

    if fresh():
        return pki
    work = f"{pki}.tmp{os.getpid()}"
    if subprocess.run(["bash", os.path.join(HERE, "make_test_pki.sh"), work],
                      capture_output=True).returncode == 0:
        open(os.path.join(work, "ready"), "w").close()
        if not fresh():
            if os.path.exists(os.path.join(pki, "ready")):
                shutil.rmtree(pki, ignore_errors=True)  # a stale set
            try:
                os.rename(work, pki)
            except OSError:
                pass  # another test won: its set serves as well
    shutil.rmtree(work, ignore_errors=True)
    return pki if fresh() else None
