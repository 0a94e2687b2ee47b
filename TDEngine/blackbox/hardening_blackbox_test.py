#!/usr/bin/env python3
"""Black-box tests of the built engine as a hostile local user would try it.

Usage: hardening_blackbox_test.py PATH_TO_TDEngine CASE
  other_user  a connection from another uid is closed unread (JSON and HTTP), the engine's own
              user is served; a flood of such connections leaves one WARNING, not one each
              (needs root: skipped otherwise)
  closed_other_user
              a connection of another uid whose end was closed before the engine looked is
              refused as of an unknown owner, never as of uid 0 (needs root)
  nul         text with a NUL that would become a path or a name is refused at once (JSON,
              AMF3, HTTP %00) and the engine then stops cleanly on end of input
  secrets     secrets set over HTTP GET, and refused settings of secret configuration keys
              (JSON), leave no trace in a debug log
  modes       every file the engine made in the user and library folders is the user's alone
              (0600, folders 0700), while it runs and after
  logs        starts in quick succession never empty a log: one file per start
  start_errors
              a corrupt or read-only database ends the start with one line on standard error
              that names the file (the read-only cases need root: skipped otherwise)
  part        the engine's own unfinished copies (".tandorelle-<16 hex digits>.part", and
              older builds' ".tandorelle-<photo>.part") are removed when the library opens
              again; every other ".part" file (a browser's download, an older engine's
              "<photo>.part", which cannot be told from it) is kept
  cut         a conversation whose client closed in the middle of a message is let go
  deep        a message nested too deep (JSON whole and a byte at a time, AMF3 a byte at a
              time, an HTTP GET argument) is refused with one line, and each message, also one
              cut off deep inside by a closed connection, names its outermost open value in one
              line (ERROR, or WARNING for an AMF3 value not yet known): the levels it had opened
              leave no line of their own
  killed      an engine killed (SIGKILL) right after it answered a request has that request's
              line in its log, also while other connections keep it logging
  split       odd call messages (keys in another order, a key too many, a real type, a null
              id, a text code before the arguments, an unknown method, array or no arguments)
              are answered alike whether they arrive whole or a byte at a time
Exits 77 (skipped) when the case cannot run here.  Waits are on the engine's replies; the time
limits are only guards.
"""
import glob
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import (GUARD_SECONDS, Amf3Client, Client, Folder, check, engine_home,  # noqa: E402
                      log_text, throwaway_root, ui_port)
import fake_amf3  # noqa: E402

SKIPPED = 77
NOBODY = 65534


class Engine:
    """The engine in a throw-away home; stops on end of its standard input."""

    def __init__(self, engine, env, *options):
        self.process = subprocess.Popen([engine, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env)
        self.port = ui_port(self.process)

    def stop(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=GUARD_SECONDS)
        check(code == 0, f"engine exit status {code}")


def http_get(port, target, as_nobody=False):
    """curl's answer: (HTTP status, 0 without an answer; curl's exit code)."""
    command = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
               str(GUARD_SECONDS), f"http://127.0.0.1:{port}{target}"]
    if as_nobody:
        command = as_nobody_command(command)
    run = subprocess.run(command, capture_output=True, text=True)
    return int(run.stdout or 0), run.returncode


def as_nobody_command(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


def can_be_another_user():
    if os.geteuid() != 0:
        print("skipped: only root can connect as another user")
        return False
    if not shutil.which("setpriv") or not os.path.exists("/usr/bin/python3"):
        print("skipped: no setpriv or /usr/bin/python3")
        return False
    return True


FLOOD = 300


def case_other_user(engine, root):
    if not can_be_another_user():
        return SKIPPED
    env, user_dir = engine_home(root)
    e = Engine(engine, env)
    try:
        # As nobody: the connection is accepted and closed before a byte is read; a call sent
        # gets no answer.
        probe = ("import socket,sys\n"
                 "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=%d)\n"
                 "s.sendall(b'{\"type\":1,\"id\":1,\"method\":\"version\",\"args\":{}}\\n')\n"
                 "try:\n  print(len(s.recv(65536)))\n"
                 "except ConnectionResetError:\n  print(0)\n") % GUARD_SECONDS
        run = subprocess.run(as_nobody_command(["/usr/bin/python3", "-c", probe, str(e.port)]),
                             capture_output=True, text=True, cwd="/")
        check(run.returncode == 0 and run.stdout.strip() == "0",
              f"JSON as nobody: {run.stdout!r} {run.stderr!r}")
        status, _ = http_get(e.port, "/version?protocolVersion=1", as_nobody=True)
        check(status == 0, f"HTTP as nobody answered {status}")
        # A flood, each connection held until the engine has closed it (so that the engine
        # always finds its owner).
        flood = ("import socket,sys\n"
                 "for _ in range(%d):\n"
                 "  s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=%d)\n"
                 "  try:\n    s.recv(1)\n"
                 "  except ConnectionResetError:\n    pass\n"
                 "  s.close()\n") % (FLOOD, GUARD_SECONDS)
        run = subprocess.run(as_nobody_command(["/usr/bin/python3", "-c", flood, str(e.port)]),
                             capture_output=True, text=True, cwd="/")
        check(run.returncode == 0, f"flood as nobody: {run.stderr!r}")

        # The engine's own user is served on both.
        client = Client(e.port)
        check(client.call("version", {"protocolVersion": 1}).get("protocolVersion") == 1, "JSON version")
        status, _ = http_get(e.port, "/version?protocolVersion=1")
        check(status == 200, f"HTTP as the user answered {status}")
    finally:
        e.stop()
    refused = [line for line in log_text(user_dir).splitlines() if "of another user" in line]
    check(len(refused) == 1 and "WARNING" in refused[0]
          and f"refused a connection of another user (uid {NOBODY}, port" in refused[0],
          f"{len(refused)} refusal lines: {refused[:5]}")


def case_closed_other_user(engine, root):
    if not can_be_another_user():
        return SKIPPED
    env, user_dir = engine_home(root)
    e = Engine(engine, env, "-d")
    probe = ("import socket,sys\n"
             "socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=%d).close()\n"
             % GUARD_SECONDS)
    try:
        log = Folder(user_dir)
        # Held still, the engine accepts only after the other user has closed its end: the
        # kernel keeps that end in its time-wait form, with uid 0 (root's, the engine's own here).
        os.kill(e.process.pid, signal.SIGSTOP)
        try:
            run = subprocess.run(as_nobody_command(["/usr/bin/python3", "-c", probe,
                                                    str(e.port)]),
                                 capture_output=True, text=True, cwd="/")
        finally:
            os.kill(e.process.pid, signal.SIGCONT)
        check(run.returncode == 0, f"probe as nobody: {run.stderr!r}")

        def seen():
            text = log_text(user_dir)
            return "of another user" in text or "comm::state destructed" in text
        log.wait(seen, "the closed connection refused or served")
        text = log_text(user_dir)
    finally:
        e.stop()
    check("comm::state destructed" not in text, "the closed connection was served")
    refused = [line for line in text.splitlines() if "of another user" in line]
    # The closed end names nobody once the kernel has its close acknowledged; on a busy machine
    # the engine may look before that and find the other user's own uid, which is right too.
    # Never root's, which made no connection.
    check(len(refused) == 1 and ("(owner unknown, port" in refused[0]
                                 or f"(uid {NOBODY}, port" in refused[0]),
          f"refusal lines: {refused}")


def case_nul(engine, root):
    env, _ = engine_home(root)
    library = os.path.join(root, "library")
    os.makedirs(library)
    source = os.path.join(root, "one.jpg")
    with open(source, "wb") as f:
        f.write(b"\xff\xd8\xff\xd9")
    e = Engine(engine, env)
    try:
        client = Client(e.port)
        client.call("createLibrary", {"BasePath": library})
        album = client.call("newAlbum", {"Name": "Trip", "Type": "fixed"})
        calls = [
            ("newAlbum", {"Name": "a\u0000b", "Type": "fixed"}),
            ("renameAlbum", {"AlbumId": album, "Name": "\u0000"}),
            ("importPhotos", {"AlbumId": album, "SourcePaths": [source],
                              "DestinationFolder": "\u0000"}),
            ("importPhotos", {"AlbumId": album, "SourcePaths": [source],
                              "DestinationFolder": "x/\u0000y"}),
            ("importPhotos", {"AlbumId": album, "SourcePaths": [library + "/\u0000.jpg"]}),
            ("importPhotosFromDirectory", {"AlbumId": album,
                                           "SourcePaths": library + "\u0000"}),
            ("parcelynAcceptFiles", {"AlbumId": album, "FileIds": [],
                                     "DestinationFolder": "\u0000"}),
            ("createLibrary", {"BasePath": library + "\u0000/x"}),
        ]
        for method, args in calls:
            started = time.monotonic()
            reply = client.reply(method, args)
            took = time.monotonic() - started
            check(reply.get("code", 0) != 0, f"{method} {args!r} answered {reply}")
            print(f"JSON {method}: error {reply.get('code')} after {took:.3f} s")

        # AMF3: the same refusal.
        amf3 = Amf3Client(e.port)
        reply = amf3.reply("newAlbum", {"Name": "a\u0000b", "Type": "fixed"})
        check(reply.get("code", 0) != 0, f"AMF3 newAlbum answered {reply}")
        amf3.close()

        # HTTP GET with %00.
        for target in ("/newAlbum?Name=%22a%00b%22&Type=%22fixed%22",
                       f"/importPhotos?AlbumId={album}&SourcePaths=%5B%22{source}%22%5D"
                       "&DestinationFolder=%22%00%22"):
            status, _ = http_get(e.port, target)
            check(status >= 400, f"HTTP {target} answered {status}")

        # Nothing of it was made, and the engine still serves.
        check(sorted(os.listdir(library)) == ["Tandorelle Data"], f"{os.listdir(library)}")
        check(client.call("version", {"protocolVersion": 1}).get("protocolVersion") == 1, "still served")
    finally:
        e.stop()


SECRETS = {  # method: (arguments, the secret in them)
    "emailSetConfig": ("Server=%22mail.example%22&Password=%22mail-secret-1%22",
                       "mail-secret-1"),
    "setRemoteAccessConfig": ("Password=%22remote-secret-2%22", "remote-secret-2"),
    "setBackupConfig": ("Enabled=false&Password=%22backup-secret-3%22", "backup-secret-3"),
    "setConfig": ("Name=%22email/password%22&Data=%22config-secret-4%22", "config-secret-4"),
}
# Refused calls whose secret is known by the name of the configuration key they carry.
REFUSED_SECRETS = (
    ("setConfig", {"Name": "email/password", "Data": "config-secret-5"}),
    ("setConfig", {"Name": "reg/rsakey", "Data": "config-secret-6"}),
    ("getConfig", {"Name": "reg/user/AccountSecret", "Default": "config-secret-7"}),
)


def case_secrets(engine, root):
    env, user_dir = engine_home(root)
    e = Engine(engine, env, "-d")
    try:
        for method, (query, _) in SECRETS.items():
            status, code = http_get(e.port, f"/{method}?{query}")
            check(status != 0, f"{method}: no answer (curl {code})")
        client = Client(e.port)
        for method, args in REFUSED_SECRETS:
            check(client.reply(method, args).get("code", 0) != 0, f"{method} {args} was allowed")
    finally:
        e.stop()
    text = log_text(user_dir)
    for method, (_, secret) in SECRETS.items():
        check(f"/{method}?" in text, f"{method} request line in the log")
        check(secret not in text, f"{secret} of {method} in the log")
    for method, args in REFUSED_SECRETS:
        check(f"{method} {{" in text, f"{method} call line in the log")
        secret = args.get("Data", args.get("Default"))
        check(secret not in text, f"{secret} of {method} {args['Name']} in the log")


def case_cut(engine, root):
    """A client that closes in the middle of a call's message: the engine lets the conversation
    go (its state's end is logged) as it does for one that closed after a whole message."""
    env, user_dir = engine_home(root)
    e = Engine(engine, env, "-d")
    try:
        log = Folder(user_dir)

        def ended():
            return log_text(user_dir).count("comm::state destructed")
        for message, count in ((b'{"type":1,"id":1,"method":"version","args":{}}\n', 1),
                               (b'{"type":1,"id":1,"method":"version","args":{"x":[1,', 2)):
            # Answered first, so served: a client that is gone before the engine looks at
            # it has no owner the engine could check, and is refused unread.
            client = Client(e.port)
            client.call("version", {"protocolVersion": 1})
            client.sock.sendall(message)
            client.sock.close()
            log.wait(lambda: ended() >= count, f"conversation {count}'s end in the log")
    finally:
        e.stop()


DEEP = 600  # levels: more than the engine reads (512)


def sent_until_closed(port, data, piecewise):
    """Sends `data` (a byte at a time when `piecewise`), ends the sending side and reads until
    the engine closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for at in range(0, len(data), 1 if piecewise else len(data)):
                sock.sendall(data[at:at + (1 if piecewise else len(data))])
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # closed by the engine while the message was still on its way
        try:
            while sock.recv(65536):
                pass
        except ConnectionResetError:
            pass


def case_deep(engine, root):
    nest = None
    for _ in range(DEEP):
        nest = [nest]
    call = {"type": 1, "id": 1, "method": "version", "args": {"x": nest}}
    json_text = json.dumps(call).encode() + b"\n"
    messages = (  # what is sent, a byte at a time, the line that refuses it (None: cut off)
        (json_text, False, "exception during process_some: json decoder failed"),
        (json_text, True, "exception during process_some: "),
        (fake_amf3.encode(call), True, "exception during process_some: AMF3 decoder failed"),
        (json_text[:json_text.index(b"[") + 400], True, None),  # 400 levels open
    )
    deep_query = "/version?x=" + "%5B" * DEEP + "%5D" * DEEP
    # As users run it (lines from INFO up), and in debug mode (every level).
    for options in ((), ("-d",)):
        env, user_dir = engine_home(root, "home" + "".join(options))
        e = Engine(engine, env, *options)
        log = Folder(user_dir)

        def unwinding():
            return [line for line in log_text(user_dir).splitlines()
                    if "destructed before" in line]
        try:
            for n, (data, piecewise, _) in enumerate(messages, 1):
                sent_until_closed(e.port, data, piecewise)
                # Written as the conversation ends: the guard only bounds a missing line.
                log.wait(lambda: len(unwinding()) >= n,
                         f"{options}: the line of message {n} naming its outermost value", 30)
            cut = unwinding()[-1]
            check(" ERROR: push_decode_json: destructed before object complete" in cut,
                  f"{options}: the message cut off by a closed connection left {cut!r}")
            status, _ = http_get(e.port, deep_query)
            check(status == 400, f"deep HTTP GET argument answered {status}")
            check(Client(e.port).call("version", {"protocolVersion": 1})["protocolVersion"] == 1,
                  "still served")
        finally:
            e.stop()  # every conversation ends, and with it what it had read
        lines = log_text(user_dir).splitlines()
        flagged = [line for line in lines if " WARNING: " in line or " ERROR: " in line]
        refusals = [refusal for _, _, refusal in messages if refusal] + [
            "exception while parsing http get arguments: json decoder failed (nesting too deep)"]
        for refusal in refusals:
            check(sum(refusal in line for line in flagged) >= 1, f"no line {refusal!r}")
        # Each message names the outermost value it had opened, once, whatever the log's level;
        # the levels inside go quietly.
        unwound = [line for line in lines if "destructed before" in line or "pusher[" in line]
        check(not [line for line in unwound if "pusher[" in line]
              and len(unwound) == len(messages) + 1
              and all(line in flagged for line in unwound),
              f"{options}: {len(unwound)} lines of unwinding for {len(messages) + 1} messages: "
              f"{unwound[:6]}")
        check(len(flagged) == len(refusals) + len(unwound),
              f"{options}: {len(flagged)} warnings and errors for {len(refusals)} refused "
              f"messages and {len(unwound)} lines of unwinding: {flagged[:10]}")
        print(f"{options}: {len(lines)} log lines, {len(flagged)} warnings and errors, "
              f"{len(unwound)} of unwinding")


def keep_asking(port, stop):
    """HTTP GETs on one keep-alive connection until `stop` is set or the engine is gone."""
    request = b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
            while not stop.is_set():
                sock.sendall(request)
                if not sock.recv(65536):
                    return
    except OSError:
        pass  # the engine was killed


def case_killed(engine, root):
    for busy in (0, 4, 8):
        for run in range(3):
            env, user_dir = engine_home(root, f"home-{busy}-{run}")
            e = Engine(engine, env, "-d")
            stop = threading.Event()
            askers = [threading.Thread(target=keep_asking, args=(e.port, stop))
                      for _ in range(busy)]
            for t in askers:
                t.start()
            marker = f"last-request-{busy}-{run}"
            try:
                with socket.create_connection(("127.0.0.1", e.port), timeout=GUARD_SECONDS) as s:
                    s.sendall(f"GET /version?{marker} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Connection: close\r\n\r\n".encode())
                    head = b""
                    while len(head) < 12:
                        chunk = s.recv(65536)
                        check(chunk, "the engine closed the connection unanswered")
                        head += chunk
                    e.process.kill()
                    check(head.startswith(b"HTTP/1.1 "), f"answered: {head[:40]!r}")
            finally:
                stop.set()
                e.process.kill()
                e.process.wait(timeout=GUARD_SECONDS)
                for t in askers:
                    t.join()
            check(marker in log_text(user_dir), f"{marker}: the request's line is not in the log")


ODD_CALLS = (
    b'{"args":{},"method":"version","id":"s","type":1}',
    b'{"type":1,"id":{"n":[1,"x"]},"method":"version","args":{}}',
    b'{"type":1,"id":3,"method":"version","args":{},"extra":1}',
    b'{"type":1,"id":null,"method":"version","args":{}}',
    b'{"type":1.0,"id":5,"method":"version","args":{}}',
    b'{"type":1,"id":6,"code":"c","method":"version","args":{}}',
    b'{"type":1,"id":7,"method":"noSuchMethod","args":{}}',
    b'{"type":1,"id":8,"method":"version","args":[]}',
    b'{"type":1,"id":9,"method":"version"}',
    b'{"type":1 , "id" : 10 ,"method":"version","args":{"protocolVersion":1}}',
)


def answers(port, message, piecewise):
    """What the engine sends for `message` followed by a plain call: the lines it answers with
    until that call's reply, and whether it closed the connection instead."""
    follow = b'{"type":1,"id":"after","method":"version","args":{}}\n'
    data = message + b"\n" + follow
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if piecewise:
                for i in range(len(data)):
                    sock.sendall(data[i:i + 1])
            else:
                sock.sendall(data)
        except OSError:
            pass  # closed by the engine while the message was still on its way
        while b'"id":"after"' not in received:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return received, "closed"
            received += chunk
    return received, "answered"


def case_split(engine, root):
    env, _ = engine_home(root)
    e = Engine(engine, env)
    try:
        for message in ODD_CALLS:
            whole = answers(e.port, message, False)
            piecewise = answers(e.port, message, True)
            check(whole == piecewise, f"{message!r}: whole {whole}, a byte at a time {piecewise}")
            lines = whole[0].count(b"\n")
            print(f"{message.decode()}: {whole[1]}, {lines} lines")
    finally:
        e.stop()


def private_modes(folders, skip=()):
    """Paths under `folders` that others may use: files not 0600, folders not 0700."""
    wrong = []
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(folder):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                if path in skip:
                    continue
                mode = stat.S_IMODE(os.lstat(path).st_mode)
                want = 0o700 if os.path.isdir(path) else 0o600
                if mode != want:
                    wrong.append(f"{oct(mode)} {path}")
    return wrong


def case_modes(engine, root):
    env, user_dir = engine_home(root)
    library = os.path.join(root, "library")
    os.makedirs(library)
    os.chmod(library, 0o755)
    e = Engine(engine, env)
    try:
        client = Client(e.port)
        client.call("createLibrary", {"BasePath": library})
        client.call("newAlbum", {"Name": "Trip", "Type": "fixed"})
        client.call("emailSetConfig", {"Password": "x"})  # writes the user database
        # While the engine runs its journals may exist too.
        wrong = private_modes([user_dir, library])
        check(not wrong, f"while running: {wrong}")
    finally:
        e.stop()
    wrong = private_modes([os.path.dirname(user_dir), library])
    check(not wrong, f"after the run: {wrong}")
    check(stat.S_IMODE(os.stat(library).st_mode) == 0o755, "the user's own folder left alone")


def case_logs(engine, root):
    env, user_dir = engine_home(root)
    starts = 4
    for _ in range(starts):
        Engine(engine, env).stop()
    logs = sorted(glob.glob(os.path.join(user_dir, "tdq*.log")))
    check(len(logs) == starts, f"logs {logs}")
    for name in logs:
        with open(name) as f:
            text = f.read()
        check("Exit TDEngine" in text, f"{name} holds its run: {text[:200]!r}")
    print("logs:", [os.path.basename(name) for name in logs])


def damaged(path, how):
    """Damages `path` ("corrupt": other bytes; "read-only": immutable, which binds root too);
    gives back a function that repairs it, or None when the damage cannot be made here."""
    with open(path, "rb") as f:
        kept = f.read()
    if how == "corrupt":
        with open(path, "wb") as f:
            f.write(b"not a database " * 300)

        def repair():
            with open(path, "wb") as f:
                f.write(kept)
        return repair
    if os.geteuid() != 0 or not shutil.which("chattr") or \
            subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
        return None
    return lambda: subprocess.run(["chattr", "-i", path], check=True)


def case_start_errors(engine, root):
    env, user_dir = engine_home(root)
    library = os.path.join(root, "library")
    os.makedirs(library)
    e = Engine(engine, env)
    try:
        Client(e.port).call("createLibrary", {"BasePath": library})
    finally:
        e.stop()
    data = os.path.join(library, "Tandorelle Data")
    cases = [(os.path.join(data, "library.db"), "corrupt", "startLibrary"),
             (os.path.join(data, "faces.db"), "corrupt", "startLibrary"),
             (os.path.join(data, "library.db"), "read-only", "startLibrary"),
             (os.path.join(user_dir, "tandorelle.db"), "corrupt", "startApplicationDB"),
             (os.path.join(user_dir, "tandorelle.db"), "read-only", "startApplicationDB")]
    for path, how, step in cases:
        repair = damaged(path, how)
        if repair is None:
            print(f"{how} {path}: skipped, cannot be made here")
            continue
        try:
            run = subprocess.run([engine, "--library", library], stdin=subprocess.DEVNULL,
                                 capture_output=True, env=env, timeout=GUARD_SECONDS)
        finally:
            repair()
        err = run.stderr.decode()
        check(run.returncode == 255 and run.stdout == b"", f"{how} {path}: {run.returncode}")
        check(err.startswith(f"TDEngine: {step}: ") and err.count("\n") == 1 and path in err,
              f"{how} {path}: {err!r}")
        print(f"{how} {os.path.basename(path)}: {err.strip()}")


def case_part(engine, root):
    env, user_dir = engine_home(root)
    library = os.path.join(root, "library")
    os.makedirs(os.path.join(library, "Trip"))
    e = Engine(engine, env)
    try:
        Client(e.port).call("createLibrary", {"BasePath": library})
    finally:
        e.stop()
    left = {"Trip/.tandorelle-0123456789abcdef.part": True,
            "Trip/.tandorelle-one.jpg.part": True, ".tandorelle-two.JPEG.part": True,
            "Downloads/holiday.jpg.part": False, "Trip/three.jpg.part": False,
            ".tandorelle-notes.txt.part": False, "Tandorelle Data/.tandorelle-four.jpg.part": False}
    hour_ago = time.time() - 3600
    for name in left:
        path = os.path.join(library, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"\xff\xd8")
        os.utime(path, (hour_ago, hour_ago))
    first_log = set(glob.glob(os.path.join(user_dir, "tdq*.log")))
    e = Engine(engine, env)  # opens the library it had open
    try:
        Client(e.port).call("version", {"protocolVersion": 1})
    finally:
        e.stop()
    for name, removed in left.items():
        check(os.path.exists(os.path.join(library, name)) != removed, f"{name} removed={removed}")
    new_logs = set(glob.glob(os.path.join(user_dir, "tdq*.log"))) - first_log
    text = "".join(open(name).read() for name in new_logs)
    lines = [line for line in text.splitlines() if "removed an unfinished copy" in line]
    check(len(lines) == 3 and all("INFO" in line for line in lines), f"lines {lines}")


CASES = {"killed": case_killed, "other_user": case_other_user,
         "closed_other_user": case_closed_other_user, "nul": case_nul,
         "start_errors": case_start_errors, "secrets": case_secrets,
         "modes": case_modes, "logs": case_logs, "part": case_part, "cut": case_cut,
         "split": case_split, "deep": case_deep}


def main(engine, case):
    with throwaway_root("td_hardening_blackbox_") as root:
        os.chmod(root, 0o755)
        result = CASES[case](engine, root)
    if result == SKIPPED:
        return SKIPPED
    print(f"hardening black-box test {case} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
