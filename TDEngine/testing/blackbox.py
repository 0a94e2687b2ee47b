"""What the black-box tests of the built engine share: the UI's JSON client, the port the engine
announces, the throw-away home an engine runs in, its log, grey test photos, and the guard on
every wait.

Waits are on the engine's messages; GUARD_SECONDS only bounds a wait whose message never comes.
"""
import collections
import contextlib
import ctypes
import glob
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import fake_amf3

# ctest reads a test's output through a pipe and, when its time limit cuts the test, keeps only
# what was written: each line goes out as it is printed.
sys.stdout.reconfigure(line_buffering=True)

GUARD_SECONDS = 120
# The whole black box's guard: ctest's limit of a black box is 300 s, and a test that reaches
# this guard still has the time to stop its engines and print their logs, its traceback and
# what it saw before that limit.  A test that passes on two busy cores ends within half of it.
WHOLE_GUARD_SECONDS = 200
# What the test may spend from its whole guard to its end, stopping its engines and printing:
# then it ends at once, whatever it is waiting for.
WHOLE_GUARD_GRACE_SECONDS = 60
# How long a live query's "QueryUpdate" may come after a plain call of its method already reads
# the commit the query lags behind: the engine re-runs a stale query within 5 s of the first
# change; the rest is room for a busy machine.
LIVE_QUERY_LAG_SECONDS = 15
# How often a live query that waits for its update asks the plain call whether it is late.
LIVE_QUERY_CHECK_SECONDS = 1


def check(condition, what):
    if not condition:
        raise AssertionError(what)


# What a failed black box shows of each engine's log: its warnings and errors, and its end.
FAILURE_LOG_LINES = 200


def print_engine_logs(root):
    """Prints to stderr, for each engine that ran under `root`, the warnings and errors of its
    log and its last lines: a black box that fails on a busy machine leaves its folder behind
    nowhere, and its traceback alone rarely says which engine stopped and why."""
    homes = sorted(folder for folder, _, files in os.walk(root)
                   if any(f.startswith("tdq") and f.endswith(".log") for f in files))
    for home in homes:
        lines = log_text(home).splitlines()
        flagged = [line for line in lines if " WARNING: " in line or " ERROR: " in line]
        print(f"=== {os.path.relpath(home, root)}: {len(lines)} log lines, "
              f"{len(flagged)} warnings and errors", file=sys.stderr)
        print("\n".join(flagged[-FAILURE_LOG_LINES:]), file=sys.stderr)
        print(f"=== its last {FAILURE_LOG_LINES} lines", file=sys.stderr)
        print("\n".join(lines[-FAILURE_LOG_LINES:]), file=sys.stderr)


class WholeGuardRanOut(BaseException):
    """Raised in the main thread, wherever it waits, once the whole black box's guard is over
    (not an Exception: a wait that catches its own failures and tries again lets it through)."""


@contextlib.contextmanager
def whole_guard(seconds=None):
    """Fails the test `seconds` (WHOLE_GUARD_SECONDS) after it began: the main thread gets
    WholeGuardRanOut where it waits (its traceback names the wait), and the test's own clean-up
    runs; a clean-up that still runs WHOLE_GUARD_GRACE_SECONDS later ends the process.  Only on
    the main thread, the one a signal handler runs on; elsewhere nothing is guarded."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    seconds = WHOLE_GUARD_SECONDS if seconds is None else seconds
    main = threading.main_thread().ident
    begun = time.monotonic()

    def ran_out(signum, frame):
        raise WholeGuardRanOut(f"the black box's whole guard of {seconds} s ran out "
                               f"({time.monotonic() - begun:.0f} s after it began)")

    def last_resort():
        print(f"the black box's clean-up still ran {WHOLE_GUARD_GRACE_SECONDS} s after its "
              f"whole guard of {seconds} s: ended", file=sys.stderr, flush=True)
        os._exit(1)

    def fire():
        grace.start()
        signal.pthread_kill(main, signal.SIGALRM)

    grace = threading.Timer(WHOLE_GUARD_GRACE_SECONDS, last_resort)
    grace.daemon = True
    timer = threading.Timer(seconds, fire)
    timer.daemon = True
    previous = signal.signal(signal.SIGALRM, ran_out)
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        grace.cancel()
        signal.signal(signal.SIGALRM, previous)


@contextlib.contextmanager
def throwaway_root(prefix):
    """A throw-away folder for a black box's engines and fakes, under the whole black box's
    guard; the engines' logs are printed before it goes when the test fails in it."""
    with whole_guard(), tempfile.TemporaryDirectory(prefix=prefix) as root:
        try:
            yield root
        except BaseException:
            print_engine_logs(root)
            raise


def run_in_temp(name, run, *args):
    """Runs `run(*args, root)` in a throw-away folder; prints "<name> black-box test passed" when
    it returns 0, and returns its code (the SKIP code of a test that cannot run here passes through)."""
    with throwaway_root(f"td_{name.replace('-', '_').replace(' ', '_')}_blackbox_") as root:
        code = run(*args, root)
    if code == 0:
        print(f"{name} black-box test passed")
    return code


def ui_port(process):
    """The UI port the engine started as `process` announces on its first line of output."""
    first = process.stdout.readline().decode()
    check(first.startswith("port "), f"engine printed {first!r}")
    return int(first.split()[1])


def http_get(port, method, args):
    """(status, content type, body) of one UI method called over HTTP (each argument's value
    is JSON text)."""
    query = urllib.parse.urlencode({k: json.dumps(v) for k, v in args.items()})
    url = f"http://127.0.0.1:{port}/{method}?{query}"
    try:
        with urllib.request.urlopen(url, timeout=GUARD_SECONDS) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()


def grey_jpeg(path, width, height, pixels, quality):
    """Writes `pixels` (grey, row by row) as a JPEG with cjpeg."""
    pgm = path + ".pgm"
    with open(pgm, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (width, height) + bytes(pixels))
    with open(path, "wb") as out:
        subprocess.run(["cjpeg", "-quality", str(quality), pgm], stdout=out, check=True)
    os.remove(pgm)


def turned_grey_jpeg(path, width, height, pixels, quality):
    """A JPEG of the photo a quarter turn anticlockwise (`height` x `width`), tagged with EXIF
    orientation 6 so that the viewer turns it a quarter clockwise, back to the photo."""
    rows = bytearray()
    for y in range(width):
        for x in range(height):
            rows.append(pixels[x * width + (width - 1 - y)])
    grey_jpeg(path, height, width, rows, quality)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", path],
                   check=True)


class Late(AssertionError):
    """No message came from the engine before the wait's deadline."""


class Client:
    """JSON text messages, one per line, over the engine's UI port."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)
        self.buffer = b""
        self.pending = []
        self.last_id = 0
        # The end of the wait under way (time.monotonic()), when it has one of its own: a stream
        # of other messages must not keep it waiting for good.
        self.deadline = None
        # "QueryUpdate"s received per live query handle (handle_key) and not yet taken by its
        # LiveQuery, whichever wait read them.
        self.updates = collections.Counter()

    def close(self):
        self.sock.close()

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def receive(self):
        wait = GUARD_SECONDS if self.deadline is None else self.deadline - time.monotonic()
        ready, _, _ = select.select([self.sock], [], [], max(0.0, wait))
        if not ready:
            raise Late("no message from the engine within the guard time")
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("the engine closed the connection")
        self.buffer += chunk

    def message(self):
        while b"\n" not in self.buffer:
            self.receive()
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line) if line.strip() else self.message()

    def incoming(self):
        """The next message from the engine, a live query's update counted."""
        m = self.message()
        if m.get("type") == 3 and m.get("kind") == "QueryUpdate":
            self.updates[handle_key((m.get("data") or {}).get("handle"))] += 1
        return m

    def await_message(self, until):
        """The next message, when one comes before `until` (time.monotonic()), or None.  A
        notification goes as it does in the wait of `notification` (an update counted); any
        other message is kept for later."""
        self.deadline = until
        try:
            m = self.incoming()
        except Late:
            return None
        finally:
            self.deadline = None
        if m.get("type") != 3:
            self.pending.append(m)
        return m

    def reply(self, method, args):
        """The whole reply message of one call (an error reply too)."""
        self.last_id += 1
        self.send({"type": 1, "id": self.last_id, "method": method, "args": args})
        while True:
            m = self.incoming()
            if m.get("type") == 2 and m.get("id") == self.last_id:
                return m
            self.pending.append(m)

    def call(self, method, args):
        m = self.reply(method, args)
        if m.get("code", 0) != 0:
            raise AssertionError(f"{method} failed: {m}")
        return m.get("data")

    def notification(self, kind, within=GUARD_SECONDS):
        """The next notification of `kind` (earlier ones of other kinds are dropped); fails,
        naming `kind` and what came instead, when none has come within `within` seconds."""
        others = collections.Counter()
        self.deadline = time.monotonic() + within
        try:
            while True:
                m = self.pending.pop(0) if self.pending else self.incoming()
                if m.get("type") == 3 and m.get("kind") == kind:
                    return m.get("data")
                others[m.get("kind") if m.get("type") == 3 else f"type {m.get('type')}"] += 1
        except Late:
            raise AssertionError(f"no {kind} notification within {within:.0f} s; came instead: "
                                 f"{dict(others) or 'nothing'}") from None
        finally:
            self.deadline = None

    def follow(self, method, args, done, end=1000):
        """Follows `method` (with `args`) as a live query until `done(rows)` (LiveQuery.wait):
        its rows."""
        live = LiveQuery(self, method, args, end)
        rows = live.wait(done)
        live.end()
        return rows

    def wait_photos(self, count):
        """The rows of the "photos" listing, followed as a live query until it holds `count`
        photos (at most 100)."""
        return self.follow("photos", {}, lambda rows: len(rows) == count, 100)


def handle_key(handle):
    """A live query's handle as a key (handles are objects in some id forms)."""
    return json.dumps(handle, sort_keys=True)


def rows_of(data):
    """The rows of an array reply, bare or in {"data"}."""
    return data["data"] if isinstance(data, dict) else data


class LiveQuery:
    """A live query as a UI keeps one: rows read with "queryBegin", then again with "queryPage"
    only once its "QueryUpdate" told that they changed.  ("queryPage" re-runs a stale query
    itself, so a read without the update would hide an engine that never sends it.)"""

    def __init__(self, client, method, args, end=1000):
        self.client, self.method, self.args, self.end_index = client, method, args, end
        begun = client.call("queryBegin", {"method": method, "args": args, "start": 0,
                                           "end": end})
        self.handle = begun["handle"]
        self.rows = begun.get("data", [])

    def take_updates(self):
        """How many updates of this query came since the last page read (counted by the client
        whichever wait read them); those kept for later go."""
        key = handle_key(self.handle)
        self.client.pending = [m for m in self.client.pending if not (
            m.get("type") == 3 and m.get("kind") == "QueryUpdate"
            and handle_key((m.get("data") or {}).get("handle")) == key)]
        return self.client.updates.pop(key, 0)

    def wait(self, done):
        """Reads the query on each of its updates until `done(rows)`: the rows.  A plain call
        of the method is asked now and then whether the live query lags behind it: once it
        reads `done`, the query's update must come within LIVE_QUERY_LAG_SECONDS, else the wait
        fails naming the missing notification; without any update it fails after
        GUARD_SECONDS."""
        client = self.client
        quiet_until = time.monotonic() + GUARD_SECONDS
        check_at = time.monotonic()
        late_at = None  # set once the plain call reads done
        self.read_by_call = None
        others = collections.Counter()
        while not done(self.rows):
            if self.take_updates():
                self.rows = rows_of(client.call("queryPage", {
                    "handle": self.handle, "start": 0, "end": self.end_index}))
                quiet_until = time.monotonic() + GUARD_SECONDS
                late_at = None
                continue
            now = time.monotonic()
            if late_at is None and now >= check_at:
                check_at = now + LIVE_QUERY_CHECK_SECONDS
                now_rows = rows_of(client.call(self.method, self.args))
                if done(now_rows):
                    late_at = time.monotonic() + LIVE_QUERY_LAG_SECONDS
                    self.read_by_call = len(now_rows)
                continue
            if late_at is not None and now >= late_at:
                raise AssertionError(
                    f"no QueryUpdate notification of the live {self.method} query within "
                    f"{LIVE_QUERY_LAG_SECONDS} s of a call of {self.method} reading what the "
                    f"wait is for ({self.read_by_call} rows; the query shows {len(self.rows)}): "
                    f"it missed a commit; came instead: {dict(others) or 'nothing'}")
            if now >= quiet_until:
                raise AssertionError(
                    f"no QueryUpdate notification of the live {self.method} query within "
                    f"{GUARD_SECONDS} s, nor a call that reads what it waits for; it shows "
                    f"{len(self.rows)} rows; came instead: {dict(others) or 'nothing'}")
            m = client.await_message(min(late_at or check_at, quiet_until))
            if m is not None and not (m.get("type") == 3 and m.get("kind") == "QueryUpdate"):
                others[m.get("kind") if m.get("type") == 3 else f"type {m.get('type')}"] += 1
        return self.rows

    def end(self):
        self.client.call("queryEnd", {"handle": self.handle})


class Amf3Client(Client):
    """The same conversation in AMF3 messages, which the engine tells apart by their first byte."""

    def send(self, message):
        self.sock.sendall(fake_amf3.encode(message))

    def message(self):
        while True:
            try:
                value, used = fake_amf3.decode(self.buffer)
                self.buffer = self.buffer[used:]
                return value
            except fake_amf3.Truncated:
                self.receive()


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
    """Waits for a condition again whenever a file in a folder is created, written or moved in
    (as the engine publishes each copy it lands)."""
    IN_MODIFY, IN_MOVED_TO, IN_CREATE = 0x2, 0x80, 0x100

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        check(self.fd >= 0, "inotify")
        check(self.libc.inotify_add_watch(self.fd, path.encode(),
                                          self.IN_MODIFY | self.IN_MOVED_TO | self.IN_CREATE)
              >= 0, "watch")

    def wait(self, done, what, seconds=None):
        """Until `done()`; fails naming `what` after the guard time without a write, or after
        `seconds` in all when given (for what comes at once, in a folder that keeps changing)."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while not done():
            timeout = GUARD_SECONDS if deadline is None else max(0, deadline - time.monotonic())
            ready, _, _ = select.select([self.fd], [], [], timeout)
            check(ready, f"not within {'the guard time' if deadline is None else f'{seconds} s'}: "
                         f"{what}")
            os.read(self.fd, 65536)


class LogTail:
    """Follows the engine's log files in `user_dir` as they grow (a full file is followed by a new
    one, never renamed): each call of new_lines() gives the whole lines written since the last,
    so that a wait on a long run reads each line once."""

    def __init__(self, user_dir):
        self.user_dir = user_dir
        self.offsets = {}
        self.partial = {}

    def new_lines(self):
        lines = []
        for name in sorted(glob.glob(os.path.join(self.user_dir, "tdq*.log"))):
            try:
                with open(name, "rb") as f:
                    f.seek(self.offsets.get(name, 0))
                    data = f.read()
            except FileNotFoundError:
                continue
            self.offsets[name] = self.offsets.get(name, 0) + len(data)
            text = self.partial.pop(name, b"") + data
            whole, _, rest = text.rpartition(b"\n")
            if rest:
                self.partial[name] = rest
            if whole:
                lines.extend(whole.decode("utf-8", "replace").split("\n"))
        return lines
