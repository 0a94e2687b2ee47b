"""What the fake servers share: the engine's JSON RPC on one TLS connection, and event lines.

Messages are JSON texts, one per line here (the engine reads texts back to back); once the
client's first two bytes are a zlib header, the stream is deflated both ways.  A message is a
call {"type": 1, "id", "method", "args"}, a reply {"type": 2, "id", "code", "data" | "error"},
a notification {"type": 3, "kind", "data"}; an empty object is a ping.  A client whose first
(inflated) byte is 0x0A speaks AMF3 instead: the same messages as AMF3 values back to back
(fake_amf3.py), a ping the empty object and its answer null; replies go back the same way.

A ping is answered only once a reply went either way on the connection, as the engine's own
server does.  The answer to the first call carries the protocol parameters (`parameters`): on AMF3
the two options the real servers offer, "amf3_optimize_decode" and "amf3_stream_extension" true,
so that the engine's stream objects reach the fakes.

Arguments are read strictly: `check_args` refuses a call whose members are missing, unknown or of
the wrong kind against a table of its members, and `RpcSession.refuse` answers it with the
engine's malformed-call error (code 1) and the event {"event": "refused_args", "method", "reason"}
on standard output, so a test sees which member the engine got wrong.  A method the server does
not have is answered as a real server answers it (`RpcSession.unknown`: code 2, "method 'm' was
not found", event `unknown_method`).

A server subclasses RpcSession and answers in on_message; send_message may be called from any
thread (other sessions route notifications through it).
"""
import json
import socket
import sys
import threading
import zlib

from OpenSSL import SSL

import fake_amf3

_out_lock = threading.Lock()


def _bytes_as_json(value):
    if isinstance(value, (bytes, bytearray)):
        return {"$binary": bytes(value).hex()}
    raise TypeError("not JSON: %r" % (value,))


# The kinds a member of an argument table may have, by name; "?" before the kinds makes the
# member optional, "|" separates alternatives.  "bytes" is a binary (AMF3) or its base64 text
# (JSON); "value" is anything but null.
_KINDS = {
    "str": lambda v: isinstance(v, str),
    "int": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "num": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "bool": lambda v: isinstance(v, bool),
    "list": lambda v: isinstance(v, list),
    "dict": lambda v: isinstance(v, dict),
    "bytes": lambda v: isinstance(v, (bytes, bytearray, str)),
    "null": lambda v: v is None,
    "value": lambda v: v is not None,
    "any": lambda v: True,
}

# The members of a first call that carries the protocol parameters ("authenticate", "register").
VERSION_ARGS = {"protocolVersion": "int", "maxMessageType": "int", "maxMessageSize": "int",
                "idString": "str", "amf3_optimize_decode": "?bool",
                "amf3_stream_extension": "?bool", "amf3_chunk_encode": "?bool"}


def check_args(args, table):
    """None when `args` has every member `table` requires, no other, each of its kinds; else the
    reason (the first fault found)."""
    if not isinstance(args, dict):
        return "arguments are not an object"
    for name, kinds in table.items():
        optional = kinds.startswith("?")
        if name not in args:
            if not optional:
                return 'missing "%s"' % name
            continue
        if not any(_KINDS[k](args[name]) for k in kinds.lstrip("?").split("|")):
            return '"%s" is not %s' % (name, kinds.lstrip("?"))
    for name in args:
        if name not in table:
            return 'unexpected "%s"' % name
    return None


def parameters(amf3, **extra):
    """The protocol parameters a server answers the first call with."""
    data = {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216}
    if amf3:
        data.update(amf3_optimize_decode=True, amf3_stream_extension=True)
    data.update(extra)
    return data


def emit(event):
    """One event as a JSON line on standard output."""
    with _out_lock:
        sys.stdout.write(json.dumps(event, default=_bytes_as_json) + "\n")
        sys.stdout.flush()


class RpcSession:
    def __init__(self, conn):
        self.conn = conn
        self.inflater = None
        self.deflater = None
        self.decided = False
        self.amf3 = None  # the framing, known from the first inflated byte
        self.send_lock = threading.Lock()
        self.ready = False  # a reply went either way: pings are answered from then on

    # Outgoing.
    def send(self, text):
        with self.send_lock:
            data = text if isinstance(text, bytes) else text.encode()
            if self.deflater is not None:
                data = self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
            self.conn.sendall(data)

    def send_message(self, message):
        if isinstance(message, dict) and message.get("type") == 2:
            self.ready = True
        if self.amf3:
            self.send(fake_amf3.encode(message))
        else:
            self.send(json.dumps(message) + "\n")

    def reply(self, call_id, code=0, data=None, error=""):
        message = {"type": 2, "id": call_id, "code": code}
        if code != 0:
            message["error"] = error
        else:
            message["data"] = data
        self.send_message(message)

    def notify(self, kind, data):
        self.send_message({"type": 3, "kind": kind, "data": data})

    def refuse(self, call_id, method, reason):
        """Answers a call whose arguments `check_args` refused."""
        emit({"event": "refused_args", "method": method, "reason": reason})
        sys.stderr.write("refused %s: %s\n" % (method, reason))
        self.reply(call_id, 1, error="method or args is missing or have incorrect type")

    def unknown(self, call_id, method):
        """Answers a call of a method the server does not have, as a real server does: code 2,
        "method '<name>' was not found" (event `unknown_method` {"method"})."""
        emit({"event": "unknown_method", "method": method})
        sys.stderr.write("unknown method %s\n" % (method,))
        self.reply(call_id, 2, error="method '%s' was not found" % (method,))

    def checked(self, message, tables):
        """True when the call's arguments fit its table in `tables` (a method without one is
        not checked); otherwise answers it refused and returns False."""
        table = tables.get(message.get("method"))
        if table is None:
            return True
        reason = check_args(message.get("args"), table)
        if reason is None:
            return True
        self.refuse(message.get("id"), message.get("method"), reason)
        return False

    def ping_received(self):
        if self.ready:
            self.send(b"\x01" if self.amf3 else "\n")

    # Incoming: False from on_message closes the connection.
    def on_message(self, message):
        raise NotImplementedError

    def on_first_bytes(self, data):
        """Whether the bytes were taken by another protocol (the caller then stops)."""
        return False

    def run(self):
        pending = b""
        while True:
            try:
                data = self.conn.recv(65536)
            except (SSL.ZeroReturnError, SSL.SysCallError, SSL.Error):
                return
            if not data:
                return
            if not self.decided and self.on_first_bytes(data):
                return
            if not self.decided and len(data) >= 2:
                self.decided = True
                if data[0] == 0x78 and (data[0] * 256 + data[1]) % 31 == 0:
                    self.inflater = zlib.decompressobj()
                    self.deflater = zlib.compressobj(1)
            if self.inflater is not None:
                data = self.inflater.decompress(data)
            pending += data
            if self.amf3 is None and pending:
                self.amf3 = pending[0] == 0x0A
            if self.amf3:
                pending, go_on = self.receive_amf3(pending)
                if not go_on:
                    return
                continue
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if not line.strip():
                    continue
                message = json.loads(line)
                if message == {}:
                    self.ping_received()
                    continue
                if isinstance(message, dict) and message.get("type") == 2:
                    self.ready = True
                if not self.on_message(message):
                    return


    def receive_amf3(self, pending):
        """The messages complete in `pending`: (the rest, whether to go on)."""
        while pending:
            try:
                message, end = fake_amf3.decode(pending)
            except fake_amf3.Truncated:
                break
            pending = pending[end:]
            if message == {}:
                self.ping_received()
                continue
            if isinstance(message, dict) and message.get("type") == 2:
                self.ready = True
            if not isinstance(message, dict) or not self.on_message(message):
                return pending, False
        return pending, True


def close_quietly(conn):
    try:
        conn.shutdown()
    except SSL.Error:
        pass
    try:
        # Ends the TCP connection now: a close alone waits until a thread still reading this
        # socket returns, and the peer, hearing nothing, may never write what would wake it.
        conn.sock_shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    conn.close()


def tls_listener(pki, cert_name, verify_clients=False):
    """A TLS context with `cert_name`'s certificate (requiring client certificates of the issuer
    CA when `verify_clients`) and a socket listening on 127.0.0.1, its port printed as the line
    "PORT n" once the context is complete."""
    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.set_min_proto_version(SSL.TLS1_2_VERSION)
    context.use_certificate_file(f"{pki}/{cert_name}.pem")
    context.use_privatekey_file(f"{pki}/{cert_name}.key")
    if verify_clients:
        context.load_verify_locations(f"{pki}/issuer-ca.pem")
        context.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *a: a[-1])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Accepted sockets inherit it: a reply's last small TLS record is sent at once, not held
    # (Nagle) until the engine's delayed acknowledgement of the one before, 40 ms later.
    listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    return context, listener


def client_verified_listener(pki, cert_name):
    return tls_listener(pki, cert_name, verify_clients=True)


def run_to_end(session, what):
    """Runs `session` until its connection ends: None, or the reason when writing to a
    connection already gone ended it (the engine left while the fake answered or forwarded).
    A line on standard error says so: the session thread ends with that line, not a traceback.
    """
    try:
        session.run()
        return None
    except (SSL.Error, OSError) as e:
        reason = gone(e)
        sys.stderr.write("%s ended: %s\n" % (what, reason))
        sys.stderr.flush()
        return reason


def gone(error):
    """What writing to a connection that is already gone raised, as a reason."""
    return "the connection was gone when written to: %s %s" % (type(error).__name__, error)


def closed_event(number, error, **members):
    """The event of a session's end, with the reason when an error ended it."""
    event = {"event": "closed", "session": number, **members}
    if error is not None:
        event["error"] = error
    return event


def serve_session(conn, number, make_session):
    """Handshakes, then runs make_session(conn, number) until the connection ends; reports
    {"event": "session"} and {"event": "closed"} with the number (and "error" when writing to
    the connection ended it)."""
    try:
        conn.set_accept_state()
        conn.do_handshake()
    except SSL.Error:
        conn.close()
        return
    emit({"event": "session", "session": number})
    error = None
    try:
        error = run_to_end(make_session(conn, number), "session %d" % number)
    finally:
        close_quietly(conn)
        emit(closed_event(number, error))
