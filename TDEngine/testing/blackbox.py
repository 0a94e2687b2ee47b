"""What the black-box tests of the built engine share: the UI's JSON client, the throw-away
home an engine runs in, its log, and the guard on every wait.

Waits are on the engine's messages; GUARD_SECONDS only bounds a wait whose message never comes.
"""
import ctypes
import glob
import json
import os
import select
import socket

GUARD_SECONDS = 120


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Client:
    """JSON text messages, one per line, over the engine's UI port."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)
        self.buffer = b""
        self.pending = []
        self.last_id = 0

    def message(self):
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.sock], [], [], GUARD_SECONDS)
            if not ready:
                raise AssertionError("no message from the engine within the guard time")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the engine closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line) if line.strip() else self.message()

    def reply(self, method, args):
        """The whole reply message of one call (an error reply too)."""
        self.last_id += 1
        request = {"type": 1, "id": self.last_id, "method": method, "args": args}
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            m = self.message()
            if m.get("type") == 2 and m.get("id") == self.last_id:
                return m
            self.pending.append(m)

    def call(self, method, args):
        m = self.reply(method, args)
        if m.get("code", 0) != 0:
            raise AssertionError(f"{method} failed: {m}")
        return m.get("data")

    def notification(self, kind):
        """The next notification of `kind` (earlier ones of other kinds are dropped)."""
        while True:
            m = self.pending.pop(0) if self.pending else self.message()
            if m.get("type") == 3 and m.get("kind") == kind:
                return m.get("data")


def engine_home(root, name="home"):
    """A throw-away home for one engine under `root`: (its environment, its user folder)."""
    home = os.path.join(root, name)
    runtime = os.path.join(root, name + "-run")
    for d in (home, runtime):
        os.makedirs(d)
    os.chmod(runtime, 0o700)
    env = {k: v for k, v in os.environ.items() if k != "HOME" and not k.startswith("XDG_")}
    data_home = os.path.join(home, ".local", "share")
    env.update(HOME=home, XDG_DATA_HOME=data_home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime)
    return env, os.path.join(data_home, "Corvantis Inc.", "Tandorelle")


def log_text(user_dir):
    """Every log file of the engine in `user_dir`, oldest first, as one text."""
    text = ""
    for name in sorted(glob.glob(os.path.join(user_dir, "tdq*.log"))):
        with open(name, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


class Folder:
    """Waits for a condition again whenever a file in a folder is created or written."""
    IN_MODIFY, IN_CREATE = 0x2, 0x100

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        check(self.fd >= 0, "inotify")
        check(self.libc.inotify_add_watch(self.fd, path.encode(),
                                          self.IN_MODIFY | self.IN_CREATE) >= 0, "watch")

    def wait(self, done, what):
        while not done():
            ready, _, _ = select.select([self.fd], [], [], GUARD_SECONDS)
            check(ready, f"not within the guard time: {what}")
            os.read(self.fd, 65536)
