#!/usr/bin/env python3
"""A relay server on 127.0.0.1 for the engine's tests: engines leave messages for each other.

Usage: fake_relay.py PKI_FOLDER CERT_NAME SCRIPT_JSON

PKI_FOLDER is what make_test_pki.sh made; CERT_NAME picks the server certificate.  Clients must
present a certificate of the issuer CA (an engine certificate): the engine id of a client is
its certificate's common name.  It speaks the engine's JSON RPC over TLS (fake_rpc.py).

A client is reached at its engine id and at the addresses the test granted it; its "from"
addresses must all be granted to it, or the call is refused (code 3) and changes nothing.
Calls:
  "register"           the client is online: answered {"engine": id} with the protocol
                       parameters (fake_rpc.py) and the members of the script's "register"
                       object, then it receives the "notify_connect" messages already left
                       for its addresses
  "request_ping"       {"interval": minutes}: the relay pings the client (notification "ping",
                       the interval as its value) once that many minutes pass, each minute
                       lasting the script's "ping_scale" seconds (default 60); a new request
                       replaces the one before
  "notify_once"        {"ids", "from", "message"}: every other online client at one of "ids"
                       gets "peer_message" {"ids": [sender, *from], "message"}
  "notify_connect"     {"from", "message_map": {address: message}, "include_online"}: kept per
                       sender and address; every other online client at the address gets
                       "peer_connect" {"ids": [sender, *from], "message"}, now or when it
                       registers
  "notify_cancel"      {"ids", "send_disconnect"}: the sender's kept messages for those
                       addresses go; with "send_disconnect" the clients there get
                       "peer_disconnect" {"ids": [sender]}
  "notify_disconnect"  {"ids", "from"}: when the sender's connection ends, the clients at
                       those addresses get "peer_disconnect" {"ids": [sender, *from]}
  "connect", "login"   answered for any engine id as fake_peer.py says (the relay then stands
                       in for that engine on the session: its calls are answered there too);
                       with the script's "route": true, a "connect" to a registered engine is
                       routed to it instead, and one to another engine refused (below)
  anything else        code 2, "method 'm' was not found" as a relay answers it (or the
                       script's reply)
The relay calls and "connect" are refused (code 1, event "refused_args") when a member is
missing, unknown or of the wrong kind (`ARGS`).

Routing ("route": true): a "connect" {"EngineId": E} to an engine E registered here goes to E's
registered connection as a call with id [S, n] and the caller's arguments plus "SessionId" S
and "endpoint" {"address", "port", "certificate" (DER bytes)} of the caller's connection, S
being "route-<caller's session number>".  E's reply goes back to the caller, with "SessionId" S
added to a successful connect's data.  Every later call of the caller's session goes to E the
same way; E's "notification" {"kind", "data", "dest": [S, ...]} reaches those callers as
notifications "kind"; when the caller's connection ends, E gets the notification "logout" S.
A "connect" to an engine not registered is refused (code 10, "engine not online"), as a real
relay refuses it; with "stand_in": true, one to an engine that never registered here is
answered by fake_peer.py instead (the service engines a test scripts: "mail", "upload"), while
an engine that registered and went away is still refused;
when E's registered connection ends, the connections of its callers are closed (as the session
ends with its engine; event "route_closed" {"session", "to"}).
Events: {"event": "routed", "session": k, "to": E, "method": m, "hash": h, "offset": o} for
each call forwarded (h and o: the call's "FileHash" and "Offset" arguments, null without them),
and {"event": "route_replied", "session": k, "method": m, "code": c} once E's reply to it went back.

Sessions speak JSON or AMF3, whichever the client starts with (fake_rpc.py).

The script is a JSON object: "grants": {engine id: [address, ...]}, "replies": {method: reply}
(a reply {"code", "error", "data"} overrides the behaviour above); "connect", "methods",
"login" and "endpoints" are fake_peer.py's.

Standard input takes commands, one JSON object a line; the relay ends when it closes:
  {"cmd": "grant", "engine": id, "addresses": [...]}   (event "granted" {"engine"} once held)
  {"cmd": "inject", "engine": id, "name": n, "data": d}   a notification to an online client
  {"cmd": "release_register"}   answers the "register" calls held by the script's
                       "hold_register": true (event "released_register" {"count"})
  {"cmd": "release_messages"}   delivers the "notify_once" messages held because their
                       "type" is in the script's "hold_messages" list (event "held_message"
                       {"message", "count"} when held, "released_messages" {"count"} now)
  {"cmd": "drop_engine", "engine": id}   closes that engine's registered connection (event
                       "dropped" {"engine", "found"})
  {"cmd": "hold_routed", "method": m, "skip": n}   of the routed calls of method m, the one
                       after the next n is held: neither forwarded nor answered until released
                       (event "held_routed" {"session", "to", "method", "hash", "offset"});
                       event "hold_set" {"method"} once it is in force
  {"cmd": "release_routed"}   forwards the held routed calls (event "released_routed"
                       {"count"})
  {"cmd": "end_routed", "session": k}   aborts the connection of the caller's routed session
                       k (a TCP reset; both engines stay registered), its held calls dropped
                       unanswered (event "ended_routed" {"session", "found"})
  fake_peer.py's "release", "drop" and "notify_session"
Every event is one JSON line on standard output (after the first line "PORT n"):
  {"event": "notification", "session": k, "name": n, "data": d}   a client's notification
  {"event": "session", "session": k, "engine": id}
  {"event": "call", "session": k, "engine": id, "method": m, "args": a, "direct": b}  (b: on
      a direct endpoint of fake_peer.py; a binary member of a is given as {"size": its length})
  {"event": "refused", "session": k, "engine": id, "method": m, "error": text}
  {"event": "answered", "session": k, "engine": id, "method": m}   a relay call above was
      answered (refused or not); its deliveries went out before
  {"event": "delivered", "to": id, "name": n, "data": d}
  {"event": "closed", "session": k, "engine": id}   with "error" when the session ended because
      the relay wrote to its connection once it was gone (answered or forwarded to it; the same
      reason is a line on standard error)
  {"event": "command_failed", "cmd": c, "error": text}   a command wrote to a connection that
      was gone; the next commands are read as before
"""
import json
import os
import socket
import struct
import sys
import threading

from OpenSSL import SSL, crypto

sys.dont_write_bytecode = True  # no cache folder in the source tree
from fake_rpc import (VERSION_ARGS, RpcSession, client_verified_listener,  # noqa: E402
                      close_quietly, closed_event, emit, gone, parameters, run_to_end)
import fake_peer  # noqa: E402

PKI, CERT_NAME, SCRIPT = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

# The members of the relay calls an engine makes, and of the "connect" that opens a session.
ARGS = {
    "register": dict(VERSION_ARGS, priority="?any"),
    "request_ping": {"interval": "int"},
    "notify_connect": {"from": "list", "include_online": "bool", "message_map": "dict"},
    "notify_disconnect": {"ids": "list", "from": "list", "message": "null"},
    "notify_cancel": {"ids": "list", "send_disconnect": "bool"},
    "notify_once": {"ids": "list", "from": "?list", "message": "dict"},
    "connect": fake_peer.ARGS["connect"],
}


class Relay:
    """What the relay knows, under one lock."""

    def __init__(self, grants):
        self.lock = threading.Lock()
        self.grants = {engine: set(addresses) for engine, addresses in grants.items()}
        self.online = {}        # engine id -> session
        self.registered = set()  # every engine id that ever registered here
        self.kept = {}          # sender -> {address: (from, message)}
        self.on_disconnect = {}  # sender -> (addresses, from)

    def addresses_of(self, engine):
        return {engine} | self.grants.get(engine, set())

    def at(self, addresses, sender):
        """The online sessions reached at any of `addresses`, the sender's own left out."""
        wanted = set(addresses)
        return [s for e, s in self.online.items()
                if e != sender and self.addresses_of(e) & wanted]


RELAY = Relay(SCRIPT.get("grants", {}))


def notify_at(sender, addresses, name, data):
    """A service's notification to the online engines at `addresses` (fake_peer.RELAY)."""
    with RELAY.lock:
        targets = RELAY.at(addresses, sender)
    for target in targets:
        deliver(target, name, data)


fake_peer.RELAY.update(addresses_of=lambda engine: RELAY.addresses_of(engine),
                       notify_at=notify_at)
HELD_REGISTERS = []  # (session, call id) of "register" calls held by the script
HELD_MESSAGES = []  # (session, data) of "notify_once" messages held by the script


def deliver(session, name, data):
    try:
        session.notify(name, data)
    except (SSL.Error, OSError):
        return
    emit({"event": "delivered", "to": session.engine, "name": name, "data": data})


class RelaySession(RpcSession):
    def __init__(self, conn, number, engine):
        super().__init__(conn)
        self.number = number
        self.engine = engine
        self.call_id = None
        self.ping_timer = None

    def check_from(self, args):
        sent_from = args.get("from") or []
        if not isinstance(sent_from, list):
            return None, "\"from\" is not an array"
        granted = RELAY.grants.get(self.engine, set())
        for address in sent_from:
            if address not in granted:
                return None, "address not granted: %s" % address
        return sent_from, None

    def on_message(self, message):
        if message.get("type") == 3:
            emit({"event": "notification", "session": self.number, "name": message.get("kind"),
                  "data": message.get("data")})
        if message.get("type") == 2 and route_reply(message):
            return True
        if message.get("type") == 3 and route_notification(message):
            return True
        if message.get("type") != 1:
            return True
        if getattr(self, "routed_to", None) is None and not self.checked(message, ARGS):
            return True
        if SCRIPT.get("route") and route_call(self, message):
            return True
        method, args, call_id = message.get("method"), message.get("args") or {}, message.get("id")
        shown = args
        if isinstance(args, dict):
            shown = {k: ({"size": len(v)} if isinstance(v, (bytes, bytearray)) else v)
                     for k, v in args.items()}
        emit({"event": "call", "session": self.number, "engine": self.engine, "method": method,
              "args": shown, "direct": getattr(self, "direct", False)})
        if fake_peer.handles(self, method):
            return fake_peer.on_call(self, message)
        scripted = SCRIPT.get("replies", {}).get(method)
        if scripted is not None:
            self.reply(call_id, scripted.get("code", 0), scripted.get("data"),
                       scripted.get("error", ""))
            return True
        handler = getattr(self, "call_" + str(method), None)
        if handler is None:
            self.unknown(call_id, method)
            return True
        self.call_id = call_id
        error = handler(args)
        if error:
            emit({"event": "refused", "session": self.number, "engine": self.engine,
                  "method": method, "error": error})
            self.reply(call_id, 3, error=error)
        elif method != "register":
            self.reply(call_id)
        emit({"event": "answered", "session": self.number, "engine": self.engine,
              "method": method})
        return True

    def call_register(self, args):
        if SCRIPT.get("hold_register"):
            with RELAY.lock:
                HELD_REGISTERS.append((self, self.call_id))
            emit({"event": "held", "session": self.number, "method": "register"})
            return None
        return self.finish_register(self.call_id)

    def finish_register(self, call_id):
        with RELAY.lock:
            RELAY.online[self.engine] = self
            RELAY.registered.add(self.engine)
            mine = RELAY.addresses_of(self.engine)
            waiting = [(sender, sent_from, message)
                       for sender, kept in RELAY.kept.items() if sender != self.engine
                       for address, (sent_from, message) in kept.items() if address in mine]
        self.reply(call_id, data={**parameters(self.amf3), **SCRIPT.get("register", {}),
                                  "engine": self.engine})
        for sender, sent_from, message in waiting:
            deliver(self, "peer_connect", {"ids": [sender] + sent_from, "message": message})
        return None

    def call_request_ping(self, args):
        minutes = args["interval"]
        timer = threading.Timer(minutes * float(SCRIPT.get("ping_scale", 60)), self.ping,
                                (minutes,))
        timer.daemon = True
        with RELAY.lock:
            if self.ping_timer is not None:
                self.ping_timer.cancel()
            self.ping_timer = timer
        timer.start()
        return None

    def ping(self, minutes):
        deliver(self, "ping", minutes)

    def call_notify_once(self, args):
        sent_from, error = self.check_from(args)
        if error:
            return error
        message = args.get("message")
        data = {"ids": [self.engine] + sent_from, "message": message}
        with RELAY.lock:
            targets = RELAY.at(args.get("ids") or [], self.engine)
            kind = message.get("type") if isinstance(message, dict) else None
            if kind in SCRIPT.get("hold_messages", []):
                HELD_MESSAGES.extend((target, data) for target in targets)
                emit({"event": "held_message", "message": message, "count": len(targets)})
                return None
        for target in targets:
            deliver(target, "peer_message", data)
        return None

    def call_notify_connect(self, args):
        sent_from, error = self.check_from(args)
        if error:
            return error
        messages = args.get("message_map") or {}
        deliveries = []
        with RELAY.lock:
            kept = RELAY.kept.setdefault(self.engine, {})
            for address, message in messages.items():
                kept[address] = (sent_from, message)
                deliveries += [(t, message) for t in RELAY.at([address], self.engine)]
        for target, message in deliveries:
            deliver(target, "peer_connect", {"ids": [self.engine] + sent_from, "message": message})
        return None

    def call_notify_cancel(self, args):
        addresses = args.get("ids") or []
        with RELAY.lock:
            kept = RELAY.kept.get(self.engine, {})
            for address in addresses:
                kept.pop(address, None)
            targets = RELAY.at(addresses, self.engine) if args.get("send_disconnect") else []
        for target in targets:
            deliver(target, "peer_disconnect", {"ids": [self.engine]})
        return None

    def call_notify_disconnect(self, args):
        sent_from, error = self.check_from(args)
        if error:
            return error
        with RELAY.lock:
            RELAY.on_disconnect[self.engine] = (args.get("ids") or [], sent_from)
        return None

    def ended(self):
        with RELAY.lock:
            if self.ping_timer is not None:
                self.ping_timer.cancel()
        route_ended(self)
        callers, targets, sent_from = [], [], []
        with RELAY.lock:
            # Only the registered connection's end counts: an engine's other connections (its
            # sessions with other engines) come and go on their own.
            if RELAY.online.get(self.engine) is self:
                del RELAY.online[self.engine]
                callers = [c for c in ROUTES.values()
                           if getattr(c, "routed_to", None) == self.engine]
                addresses, sent_from = RELAY.on_disconnect.pop(self.engine, ([], []))
                targets = RELAY.at(addresses, self.engine)
        for target in targets:
            deliver(target, "peer_disconnect", {"ids": [self.engine] + sent_from})
        for caller in callers:
            close_quietly(caller.conn)
            emit({"event": "route_closed", "session": caller.number, "to": self.engine})


# ---- routing between registered engines ----

ROUTES = {}   # route session id -> caller session
PENDING = {}  # JSON text of a forwarded call's id pair -> (caller, caller's call id, method)
ROUTE_CALLS = [0]
HOLD_ROUTED = {}  # method -> routed calls of it still to forward before one is held
HELD_ROUTED = []  # (caller session, call) of the routed calls held


def route_call(session, message):
    """Forwards a call of `session` to the engine it routes to; False when it routes nowhere."""
    method, args = message.get("method"), message.get("args") or {}
    sid = "route-%d" % session.number
    with RELAY.lock:
        target_id = getattr(session, "routed_to", None)
        wanted = None
        if target_id is None and method == "connect":
            wanted = str(args.get("EngineId"))
            if wanted in RELAY.online and wanted != session.engine:
                target_id = wanted
        target = RELAY.online.get(target_id) if target_id else None
        if target is None:
            if target_id is not None:  # the routed engine went away
                session.reply(message.get("id"), 10, error="engine not online")
                return True
            # As a real relay does, an engine that is not there is refused; fake_peer.py stands
            # in only for the service engines a test asks for, which never register here.
            stands_in = SCRIPT.get("stand_in") and wanted not in RELAY.registered
            if method == "connect" and not stands_in:
                session.reply(message.get("id"), 10, error="engine not online")
                return True
            return False
        session.routed_to = target_id
        ROUTES[sid] = session
        held = HOLD_ROUTED.get(method) == 0
        if method in HOLD_ROUTED:
            HOLD_ROUTED[method] -= 1
            if held:
                del HOLD_ROUTED[method]
        if held:
            HELD_ROUTED.append((session, message))
    if held:
        emit({"event": "held_routed", "session": session.number, "to": target_id,
              "method": method, "hash": args.get("FileHash"), "offset": args.get("Offset")})
        return True
    forward(session, message, target_id, target)
    return True


def forward(session, message, target_id, target):
    """Sends a call of `session` on to engine `target_id` (its registered session `target`)."""
    method, args = message.get("method"), message.get("args") or {}
    sid = "route-%d" % session.number
    with RELAY.lock:
        ROUTE_CALLS[0] += 1
        pair = [sid, ROUTE_CALLS[0]]
        PENDING[json.dumps(pair)] = (session, message.get("id"), method)
    if method == "connect":
        address, port = session.conn.getpeername()[:2]
        certificate = session.conn.get_peer_certificate()
        args = dict(args, SessionId=sid, endpoint={
            "address": address, "port": port,
            "certificate": crypto.dump_certificate(crypto.FILETYPE_ASN1, certificate)})
    emit({"event": "routed", "session": session.number, "to": target_id, "method": method,
          "hash": args.get("FileHash"), "offset": args.get("Offset")})
    try:
        target.send_message({"type": 1, "id": pair, "method": method, "args": args})
    except (SSL.Error, OSError):
        session.reply(message.get("id"), 10, error="engine not online")


def release_routed():
    """Forwards the held routed calls to their engines, if still online."""
    with RELAY.lock:
        held, HELD_ROUTED[:] = list(HELD_ROUTED), []
    for session, message in held:
        target_id = session.routed_to
        with RELAY.lock:
            target = RELAY.online.get(target_id)
        if target is None:
            session.reply(message.get("id"), 10, error="engine not online")
        else:
            forward(session, message, target_id, target)
    emit({"event": "released_routed", "count": len(held)})


def end_routed(number):
    """Aborts the connection of routed session `number` as a network fault would: a TCP reset."""
    with RELAY.lock:
        session = ROUTES.get("route-%d" % number)
        HELD_ROUTED[:] = [(s, m) for s, m in HELD_ROUTED if s is not session]
    if session is not None:
        try:
            session.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Wakes the session's reader without a FIN; the close then sends the reset.
            session.conn.sock_shutdown(socket.SHUT_RD)
            session.conn.close()
        except OSError:
            pass
    emit({"event": "ended_routed", "session": number, "found": session is not None})


def route_reply(message):
    with RELAY.lock:
        pending = PENDING.pop(json.dumps(message.get("id")), None)
    if pending is None:
        return False
    caller, call_id, method = pending
    code, data = message.get("code", 0), message.get("data")
    if method == "connect" and code == 0 and isinstance(data, dict):
        data = dict(data, SessionId=message["id"][0])
    try:
        caller.reply(call_id, code, data, message.get("error", ""))
    except (SSL.Error, OSError):
        pass
    emit({"event": "route_replied", "session": caller.number, "method": method, "code": code})
    return True


def route_notification(message):
    data = message.get("data")
    if message.get("kind") != "notification" or not isinstance(data, dict):
        return False
    with RELAY.lock:
        callers = [ROUTES[d] for d in data.get("dest") or [] if d in ROUTES]
    for caller in callers:
        deliver(caller, data.get("kind"), data.get("data"))
    return bool(callers)


def route_ended(session):
    sid = "route-%d" % session.number
    with RELAY.lock:
        if ROUTES.pop(sid, None) is None:
            return
        target = RELAY.online.get(getattr(session, "routed_to", None))
    if target is not None:
        deliver(target, "logout", sid)


def serve(conn, number):
    try:
        conn.set_accept_state()
        conn.do_handshake()
        engine = conn.get_peer_certificate().get_subject().CN or ""
    except SSL.Error:
        conn.close()
        return
    emit({"event": "session", "session": number, "engine": engine})
    session = RelaySession(conn, number, engine)
    error = None
    try:
        error = run_to_end(session, "session %d of %s" % (number, engine))
    finally:
        session.ended()
        close_quietly(conn)
        emit(closed_event(number, error, engine=engine))


def commands():
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        try:
            run_command(command)
        except (SSL.Error, OSError) as e:
            # A command that wrote to a session whose engine has left: the relay goes on.
            sys.stderr.write("command %s failed: %s\n" % (command.get("cmd"), gone(e)))
            emit({"event": "command_failed", "cmd": command.get("cmd"), "error": gone(e)})
    os._exit(0)  # the test closed standard input: the relay ends


def run_command(command):
    """One command of standard input (the list in the module's documentation)."""
    if command.get("cmd") == "grant":
        with RELAY.lock:
            RELAY.grants.setdefault(command["engine"], set()).update(command["addresses"])
        emit({"event": "granted", "engine": command["engine"]})
    elif command.get("cmd") == "inject":
        with RELAY.lock:
            target = RELAY.online.get(command["engine"])
        if target is not None:
            deliver(target, command["name"], command["data"])
    elif command.get("cmd") == "release_register":
        with RELAY.lock:
            held, HELD_REGISTERS[:] = list(HELD_REGISTERS), []
        for session, call_id in held:
            try:
                session.finish_register(call_id)
            except (SSL.Error, OSError):
                pass
        emit({"event": "released_register", "count": len(held)})
    elif command.get("cmd") == "release_messages":
        with RELAY.lock:
            held, HELD_MESSAGES[:] = list(HELD_MESSAGES), []
        for target, data in held:
            deliver(target, "peer_message", data)
        emit({"event": "released_messages", "count": len(held)})
    elif command.get("cmd") == "drop_engine":
        with RELAY.lock:
            target = RELAY.online.get(command["engine"])
        if target is not None:
            close_quietly(target.conn)
        emit({"event": "dropped", "engine": command["engine"], "found": target is not None})
    elif command.get("cmd") == "hold_routed":
        with RELAY.lock:
            HOLD_ROUTED[command["method"]] = int(command.get("skip", 0))
        emit({"event": "hold_set", "method": command["method"]})
    elif command.get("cmd") == "release_routed":
        release_routed()
    elif command.get("cmd") == "end_routed":
        end_routed(int(command["session"]))
    else:
        fake_peer.command(command)


def main():
    context, listener = client_verified_listener(PKI, CERT_NAME)
    counter, counter_lock = [0], threading.Lock()

    def next_number():
        with counter_lock:
            counter[0] += 1
            return counter[0]

    fake_peer.configure(SCRIPT)
    fake_peer.start_endpoints(PKI, SCRIPT.get("endpoints", []), RelaySession, next_number)
    threading.Thread(target=commands, daemon=True).start()
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(SSL.Connection(context, sock), next_number()),
                         daemon=True).start()


if __name__ == "__main__":
    main()
