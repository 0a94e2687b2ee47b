#!/usr/bin/env python3
"""A scripted peer engine for the tests: a JSON client of fake_relay.py with an engine certificate.

Usage: relay_peer.py PKI_FOLDER ENGINE PORT SECRET
       relay_peer.py link-hash OWN_ACCOUNT ACCOUNT LINK    prints the link hash and ends
       relay_peer.py signature SECRET PROFILE_JSON         prints the signature and ends

ENGINE names the engine certificate of the PKI (engine-a ...); SECRET is the account secret
with which profiles are signed and checked ("" for none).  Addresses, link hashes and
signatures come from peer_keys.py (hashlib, independently of the engine).

Standard input takes commands, one JSON object a line; the peer ends when it closes:
  {"cmd": "call", "method": m, "args": a}         any relay call; with "from_account": x,
                                                  args "from" is [the address of x]
  {"cmd": "invite", "to_email": e, "account": a, "email": m, "link": l, "caller": c}
      registers an "invite" for the address of e with "from" = the addresses of a and m
  {"cmd": "profile_reply", "ids": [...], "from_account": x, "profile": {...}, "secret": s}
      sends a "profile_reply" with the members of "profile" and its signature (with "secret"
      when given, else SECRET)
Events, one JSON line each on standard output:
  {"event": "registered"}
  {"event": "reply", "id": n, "code": c}
  {"event": "notification", "name": n, "data": d}, with "signature_ok" for a profile reply
"""
import json
import socket
import sys
import threading

from OpenSSL import SSL

sys.dont_write_bytecode = True  # no cache folder in the source tree
from fake_rpc import RpcSession, close_quietly, emit  # noqa: E402
from peer_keys import account_address, email_address, link_hash, signature  # noqa: E402


class Peer(RpcSession):
    def __init__(self, conn, secret):
        super().__init__(conn)
        self.secret = secret
        self.ids = 0
        self.id_lock = threading.Lock()
        self.register_id = None

    def call(self, method, args):
        with self.id_lock:
            self.ids += 1
            call_id = self.ids
        if method == "register":
            self.register_id = call_id
        self.send_message({"type": 1, "id": call_id, "method": method, "args": args})

    def on_message(self, message):
        if message.get("type") == 2:
            if message.get("id") == self.register_id:
                emit({"event": "registered"})
            else:
                emit({"event": "reply", "id": message.get("id"), "code": message.get("code")})
        elif message.get("type") == 3:
            data = message.get("data")
            event = {"event": "notification", "name": message.get("kind"), "data": data}
            inner = data.get("message") if isinstance(data, dict) else None
            if isinstance(inner, dict) and inner.get("type") == "profile_reply":
                event["signature_ok"] = inner.get("signature") == signature(self.secret, inner)
            emit(event)
        return True


def command(peer, c):
    kind = c.get("cmd")
    if kind == "call":
        args = c.get("args") or {}
        if "from_account" in c:
            args["from"] = [account_address(c["from_account"])]
        peer.call(c["method"], args)
    elif kind == "invite":
        message = {"type": "invite", "account": c["account"], "email": c["email"],
                   "link": c["link"], "caller": c.get("caller"), "message": c.get("message")}
        peer.call("notify_connect", {
            "from": [account_address(c["account"]), email_address(c["email"])],
            "include_online": True,
            "message_map": {email_address(c["to_email"]): message}})
    elif kind == "profile_reply":
        message = dict(c["profile"], type="profile_reply")
        message["signature"] = signature(c.get("secret", peer.secret), c["profile"])
        sent_from = c.get("from") or []
        if "from_account" in c:
            sent_from = [account_address(c["from_account"])]
        peer.call("notify_once", {"ids": c["ids"], "from": sent_from, "message": message})


def main():
    if sys.argv[1] == "link-hash":
        print(link_hash(sys.argv[2], sys.argv[3], sys.argv[4]))
        return
    if sys.argv[1] == "signature":
        print(signature(sys.argv[2], json.loads(sys.argv[3])))
        return
    pki, engine, port, secret = sys.argv[1:5]
    context = SSL.Context(SSL.TLS_CLIENT_METHOD)
    context.load_verify_locations(f"{pki}/service-ca.pem")
    context.use_certificate_file(f"{pki}/{engine}.pem")
    context.use_privatekey_file(f"{pki}/{engine}.key")
    conn = SSL.Connection(context, socket.create_connection(("127.0.0.1", int(port))))
    conn.set_connect_state()
    conn.do_handshake()
    peer = Peer(conn, secret)
    # Registered before the reader starts: a pyOpenSSL connection is not to be written while
    # another thread reads it, and the server's session tickets arrive right after the
    # handshake (read beside the write, they left "register" unsent now and then).
    peer.call("register", {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216,
                           "idString": "relay_peer"})
    reader = threading.Thread(target=peer.run, daemon=True)
    reader.start()
    for line in sys.stdin:
        if line.strip():
            command(peer, json.loads(line))
    close_quietly(conn)
    emit({"event": "closed"})


if __name__ == "__main__":
    main()
