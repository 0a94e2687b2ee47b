#!/usr/bin/env python3
"""Test of the fake relay itself: a session whose engine left while the relay answered it ends
with an event that says why, and a command aimed at that session fails with a reason while the
relay goes on reading commands.

A client with an engine certificate connects on the relay ("connect", AMF3), calls a method whose
scripted answer is far larger than the socket buffers, never reads, and resets the connection
once the relay has the call: the relay is then writing to a connection that is gone.

Usage: fake_relay_test.py PATH_TO_TDEngine   (its build tree holds the test PKI)
Waits are on the relay's events; their time limits are only guards.
"""
import os
import socket
import struct
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_amf3  # noqa: E402
from blackbox import check  # noqa: E402
from service_fakes import FakeServer, fake_python, make_pki  # noqa: E402

SKIP = 77
try:
    from OpenSSL import SSL
except ImportError:  # the client runs where the fakes run
    if fake_python() in (None, sys.executable):
        print("skipped: no python3 with pyOpenSSL")
        sys.exit(SKIP)
    os.execv(fake_python(), [fake_python(), *sys.argv])
GUARD = 30  # seconds: each wait here is on one event the relay sends at once
# Far more than the relay's send buffer and the client's (small) receive buffer hold.
ANSWER_BYTES = 16 * 1024 * 1024


def client(pki, port):
    """A TLS connection to the relay with engine-a's certificate, whose receive buffer stays
    small (no growth while it is not read)."""
    context = SSL.Context(SSL.TLS_CLIENT_METHOD)
    context.use_certificate_file(f"{pki}/engine-a.pem")
    context.use_privatekey_file(f"{pki}/engine-a.key")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    sock.connect(("127.0.0.1", port))
    conn = SSL.Connection(context, sock)
    conn.set_connect_state()
    conn.do_handshake()
    return conn, sock


def call(conn, call_id, method, args):
    conn.sendall(fake_amf3.encode({"type": 1, "id": call_id, "method": method, "args": args}))


def main(binary):
    python = fake_python()
    pki = make_pki(binary) if python else None
    if not pki:
        print("skipped: no python3 with pyOpenSSL, or no test PKI")
        return SKIP
    relay = FakeServer(python, pki, {"methods": {"big": {"content_bytes": ANSWER_BYTES}}},
                       program="fake_relay.py")
    try:
        conn, sock = client(pki, relay.port)
        call(conn, 1, "connect", {"EngineId": "some-engine", "protocolVersion": 1,
                                  "maxMessageType": 4, "maxMessageSize": 16777216,
                                  "idString": "fake_relay_test"})
        call(conn, 2, "big", {})
        session = relay.wait(lambda e: e.get("event") == "call" and e["method"] == "big",
                             "the large call", GUARD)["session"]
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()  # a reset: the relay's answer now meets a connection that is gone

        closed = relay.wait(lambda e: e.get("event") == "closed" and e["session"] == session,
                            f"session {session} closed", GUARD)
        check("connection was gone" in closed.get("error", ""),
              f"the session's end names no reason: {closed}")

        # The relay still knows the session: a command that writes to it fails, and says so.
        relay.send({"cmd": "notify_session", "session": session, "name": "x", "data": None})
        failed = relay.wait(lambda e: e.get("event") == "command_failed",
                            "the command on the gone session failed", GUARD)
        check(failed["cmd"] == "notify_session" and "connection was gone" in failed["error"],
              f"command_failed {failed}")
        relay.send({"cmd": "grant", "engine": "another", "addresses": ["x@example.org"]})
        relay.wait(lambda e: e.get("event") == "granted", "the next command done", GUARD)
    finally:
        relay.stop()
    print("fake relay test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
