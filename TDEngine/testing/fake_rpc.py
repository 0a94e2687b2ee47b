"""What the fake servers share: the engine's JSON RPC on one TLS connection, and event lines.

Messages are JSON texts, one per line here (the engine reads texts back to back); once the
client's first two bytes are a zlib header, the stream is deflated both ways.  A message is a
call {"type": 1, "id", "method", "args"}, a reply {"type": 2, "id", "code", "data" | "error"},
a notification {"type": 3, "kind", "data"}; an empty object is a ping.  A client whose first
(inflated) byte is 0x0A speaks AMF3 instead: the same messages as AMF3 values back to back
(fake_amf3.py), a ping the empty object and its answer null; replies go back the same way.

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

    # Outgoing.
    def send(self, text):
        with self.send_lock:
            data = text if isinstance(text, bytes) else text.encode()
            if self.deflater is not None:
                data = self.deflater.compress(data) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
            self.conn.sendall(data)

    def send_message(self, message):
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
                    self.send("\n")  # ping
                    continue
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
                self.send(b"\x01")  # ping
                continue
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


def serve_session(conn, number, make_session):
    """Handshakes, then runs make_session(conn, number) until the connection ends; reports
    {"event": "session"} and {"event": "closed"} with the number."""
    try:
        conn.set_accept_state()
        conn.do_handshake()
    except SSL.Error:
        conn.close()
        return
    emit({"event": "session", "session": number})
    try:
        make_session(conn, number).run()
    finally:
        close_quietly(conn)
        emit({"event": "closed", "session": number})
