#!/usr/bin/env python3
"""Black-box test of remote access through the relay: two engines and the fake relay.

Makes the test PKI, gives two engines (A and B) throw-away homes whose user databases the
sqlite3 tool fills with an engine certificate and key of the PKI, the issuer certificate and
remote access switched on, and starts them with `--proxy` at the fake relay
(TDEngine/testing/fake_relay.py, routing between engines) and `--service-ca` trusting the test
CA.  Both register by themselves and report "RemoteStatus" 2 to their UIs; when the relay drops
A's connection, A reports 1, waits one second ("sleeping for 00:00:01" in its log), registers
again and reports 2.

Usage: relay_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL, sqlite3 or the openssl tool.  Waits are on the engines'
notifications and the relay's events; the time limits are only guards.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from account_blackbox_test import FakeServer, engine_home, fake_python  # noqa: E402
from import_blackbox_test import GUARD_SECONDS, Client, check  # noqa: E402

SKIPPED = 77


def der_base64(pki, name, kind):
    """The base64 text of a PKI certificate's DER bytes, or of a key's PKCS#1 DER bytes."""
    path = os.path.join(pki, name)
    command = (["openssl", "x509", "-in", path + ".pem", "-outform", "DER"] if kind == "cert"
               else ["openssl", "rsa", "-in", path + ".key", "-outform", "DER", "-traditional"])
    return base64.b64encode(subprocess.run(command, check=True, capture_output=True).stdout
                            ).decode()


class Engine:
    """One engine process in its own home; its UI client on the port it printed."""

    def __init__(self, binary, env, args=()):
        self.process = subprocess.Popen([binary, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env)
        first = self.process.stdout.readline().decode()
        check(first.startswith("port "), f"engine printed {first!r}")
        self.ui = Client(int(first.split()[1]))

    def remote_status(self):
        return self.ui.call("ProcessingStatus", {}).get("RemoteStatus", 0)

    def wait_remote_status(self, value):
        """Waits until "RemoteStatus" is `value` (the notification of each change)."""
        if self.remote_status() == value:
            return
        while self.ui.notification("RemoteStatus") != value:
            pass

    def stop(self):
        """The exit status; None when the engine did not end within the guard (it is killed)."""
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=GUARD_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


def make_pki(root):
    """The test PKI in `root`/pki and the ids of engines a and b; (None, None) when it cannot
    be made."""
    pki = os.path.join(root, "pki")
    if subprocess.run(["bash", os.path.join(HERE, "testing", "make_test_pki.sh"), pki],
                      capture_output=True).returncode != 0:
        return None, None
    ids = {}
    for engine in ("engine-a", "engine-b"):
        with open(os.path.join(pki, engine + ".id"), encoding="ascii") as f:
            ids[engine] = f.read().strip()
    return pki, ids


def prepare(binary, root, name, pki, engine):
    """A home whose user database holds `engine`'s identity with remote access on."""
    env, user_dir = engine_home(root, name)
    check(Engine(binary, env).stop() == 0, f"first run of {name}")  # makes the database
    database = os.path.join(user_dir, "tandorelle.db")
    values = {
        "remote/online": True,
        "remote/certificate": der_base64(pki, engine, "cert"),
        "reg/rsakey": der_base64(pki, engine, "key"),
        "remote/issuer_certificate": der_base64(pki, "issuer-ca", "cert"),
    }
    statements = "".join(
        "INSERT OR REPLACE INTO config_vars(name, val) VALUES('%s', '%s');" % (k, json.dumps(v))
        for k, v in values.items())
    subprocess.run(["sqlite3", database, statements], check=True)
    return env, user_dir


def main(binary):
    python = fake_python()
    if not python or not shutil.which("sqlite3"):
        print("skipped: no python3 with pyOpenSSL, or no sqlite3")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="td_relay_blackbox_") as root:
        pki, ids = make_pki(root)
        if pki is None:
            print("skipped: the test PKI could not be made")
            return SKIPPED
        env_a, dir_a = prepare(binary, root, "a", pki, "engine-a")
        env_b, _ = prepare(binary, root, "b", pki, "engine-b")

        relay = FakeServer(python, pki, {"route": True, "register": {"protocolVersion": 1}},
                           program="fake_relay.py")
        args = ["--proxy", f"127.0.0.1:{relay.port}",
                "--service-ca", os.path.join(pki, "service-ca.pem")]
        a = b = None
        try:
            a = Engine(binary, env_a, args)
            b = Engine(binary, env_b, args)
            for engine in ("engine-a", "engine-b"):
                relay.wait(lambda e, i=ids[engine]: e.get("event") == "call"
                           and e.get("method") == "register" and e.get("engine") == i,
                           f"{engine} registers")
            a.wait_remote_status(2)
            b.wait_remote_status(2)

            # The relay drops A: A waits a second and registers again.
            relay.send({"cmd": "drop_engine", "engine": ids["engine-a"]})
            relay.wait(lambda e: e.get("event") == "dropped" and e.get("found"), "drop")
            a.wait_remote_status(1)
            a.wait_remote_status(2)
            # The fake's events are read on another thread: its line of the second "register"
            # may still be on its way when A already reports the reply.
            registers = relay.wait_count(
                lambda e: e.get("event") == "call" and e.get("method") == "register"
                and e.get("engine") == ids["engine-a"], 2, "A registers again")
            check(len(registers) == 2, f"A registered {len(registers)} times")
            check(b.remote_status() == 2, "B stays registered")
            log_name = a.ui.call("logPath", {})
        finally:
            codes = [e.stop() for e in (a, b) if e is not None]
            relay.stop()
        check(codes == [0, 0], f"engine exit statuses {codes}")
        with open(os.path.join(dir_a, log_name), encoding="utf-8", errors="replace") as f:
            log = f.read()
        check("sleeping for 00:00:01" in log, "A's log holds the one-second wait")
        check("with key '<hidden>'" in log, "A's finder key is hidden")
    print("relay black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
