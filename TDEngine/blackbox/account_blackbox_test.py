#!/usr/bin/env python3
"""Black-box test of the account methods through the built engine.

Takes the test PKI (TDEngine/testing/make_test_pki.sh), runs the fake registration server with
an account of its own, starts the engine in a throw-away home with `--reg` pointing at it and
`--service-ca` trusting the test CA, and walks the UI's road over its JSON protocol: settings,
the registration, the e-mail address confirmed with a code, a remote user name with its client
certificate, remote access switched on, the account passed on to the server, a support request
sent at once.  After the engine stops, the sqlite3 tool reads what it kept.

Usage: account_blackbox_test.py PATH_TO_TDEngine
Exits 77 (skipped) without pyOpenSSL or the openssl tool.  Waits are on the engine's replies
and the server's events; the time limits are only guards.
"""
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import (GUARD_SECONDS, Client, check, engine_home, throwaway_root,  # noqa: E402
                      ui_port)
from service_fakes import FakeServer, check_no_refusals, fake_python, make_pki  # noqa: E402

SKIPPED = 77


def config_value(database, name):
    out = subprocess.run(["sqlite3", database,
                          f"SELECT val FROM config_vars WHERE name = '{name}';"],
                         check=True, capture_output=True, text=True).stdout.strip()
    return json.loads(out) if out else None


def main(engine):
    python = fake_python()
    if not python:
        print("skipped: no python3 with pyOpenSSL")
        return SKIPPED
    with throwaway_root("td_account_blackbox_") as root:
        pki = make_pki(engine)
        if not pki:
            print("skipped: the test PKI could not be made")
            return SKIPPED
        env, user_dir = engine_home(root)
        uploads = os.path.join(root, "uploads")
        os.makedirs(uploads)

        # On TLS 1.2 the login proves the session's master key, as every registration server
        # checks it (the reg manager's tests cover TLS 1.3).
        server = FakeServer(python, pki, {
            "upload_dir": uploads, "tls_max": "1.2",
            "account": {"code": "2468", "taken": ["bob"], "AccountId": "acc-1",
                        "AccountSecret": "sec-1"}})
        engine_process = subprocess.Popen(
            [engine, "--reg", f"127.0.0.1:{server.port}",
             "--service-ca", os.path.join(pki, "service-ca.pem")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        ui = None
        try:
            ui = Client(ui_port(engine_process))

            # Settings and the log file.
            check(ui.call("getConfig", {"Name": "ViewMode", "Default": "grid"}) == "grid", "default")
            ui.call("setConfig", {"Name": "ViewMode", "Data": "list"})
            check(ui.call("getConfig", {"Name": "ViewMode"}) == "list", "stored setting")
            refused = ui.reply("getConfig", {"Name": "reg/rsakey"})
            check(refused["code"] == 3 and refused["error"] == "not allowed", f"secret {refused}")
            # An id of the right prefix whose number does not convert fails in the conversion
            # itself ("unknown error"); a wrong prefix is an invalid argument.
            for peer, code in (("r1x", 7), ("x1", 5)):
                refused = ui.reply("peerLibraries", {"PeerIds": [peer]})
                check(refused["code"] == code, f"peer id {peer}: {refused}")
            log_name = ui.call("logPath", {})
            check(re.fullmatch(r"tdq\d{8}T\d{6}\.log", log_name)
                  and os.path.isfile(os.path.join(user_dir, log_name)), f"log {log_name}")

            # Registration and the address confirmed with the code the server sent.
            ui.call("setRegistration", {"FirstName": "Ann", "LastName": "Smith"})
            # The domain loses the dot of a sentence it ended.
            state = ui.call("login", {"Email": "Ann Smith <Ann.Smith@Example.COM.>"})
            check(state["CodeSent"] is True and state["Email"] == "ann.smith@example.com"
                  and state["Confirmed"] is False, f"login {state}")
            server.wait(lambda e: e.get("method") == "emailAdd"
                        and e["args"] == {"Email": "ann.smith@example.com"}, "emailAdd")
            state = ui.call("login", {"Code": "2468"})
            check(state["Confirmed"] is True, f"confirmed {state}")
            check(ui.call("getEmailConfirmationStatus", {}) ==
                  {"Email": "ann.smith@example.com", "EmailConfirmed": True}, "status")
            registration = ui.call("getRegistration", {})
            check("AccountSecret" not in registration and registration["FirstName"] == "Ann"
                  and registration["AccountId"] == "acc-1", f"registration {registration}")

            # A remote user name: its certificate names this engine.
            check(ui.call("reserveUsername", {"Username": "bob"})["UsernameValid"] is False,
                  "taken name")
            remote = ui.call("setRemoteAccessConfig", {
                "Username": "alice", "Password": "secret1", "Enabled": True, "Online": False,
                "Name": "Ann"})
            check(remote["UsernameValid"] and remote["PasswordValid"] and remote["Enabled"],
                  f"remote access {remote}")
            minted = [e for e in server.events if e.get("event") == "minted"]
            subject = subprocess.run(["openssl", "x509", "-noout", "-subject"],
                                     input=minted[-1]["pem"], capture_output=True,
                                     text=True).stdout
            check(registration["EngineId"] in subject, f"engine id {registration} {subject}")
            settings = ui.call("getRemoteAccessConfig", {})
            check(settings["Username"] == "alice" and settings["Enabled"] is True
                  and settings["KestrivaneEnabled"] is True and settings["Name"] == "Ann"
                  and settings["ProxyConnectionEstablished"] is False, f"settings {settings}")

            # The account through the server, and a support request sent at once.
            ui.call("regAccountSet", {"Nickname": "annie"})
            server.wait(lambda e: e.get("method") == "accountSet"
                        and e["args"] == {"Nickname": "annie"}, "accountSet")
            check(ui.call("submitSupportRequest", {"WaitForSend": True, "Text": "help",
                                                   "Password": "pw"}) is None, "support")
            upload = server.wait(lambda e: e.get("event") == "uploaded", "support upload")
            with open(upload["path"], encoding="utf-8") as f:
                text = f.read()
            check(re.fullmatch(r"tsr\d{8}T\d{6}\.json", upload["filename"])
                  and '"Text": "help"' in text and "<STRING>" in text and "pw" not in text
                  and "WaitForSend" not in text, f"request {upload} {text}")
        finally:
            engine_process.stdin.close()
            if ui:
                ui.close()  # as a UI leaves an engine that shuts down
            code = engine_process.wait(timeout=GUARD_SECONDS)
            server.stop()
        check(code == 0, f"engine exit status {code}")

        database = os.path.join(user_dir, "tandorelle.db")
        check(config_value(database, "ui/ViewMode") == "list", "setting kept")
        check(config_value(database, "reg/user/Email") == "ann.smith@example.com", "address kept")
        check(config_value(database, "reg/user/EmailConfirmed") is True, "confirmation kept")
        check(config_value(database, "remote/username") == "alice", "user name kept")
        check(config_value(database, "remote/enabled") is True, "remote access kept")
        check(isinstance(config_value(database, "remote/certificate"), str), "certificate kept")
    check_no_refusals()
    print("account black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
