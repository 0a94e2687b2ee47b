"""The peer side of the fake relay: "connect" and "login", and engines it stands in for.

An engine's peer connection calls "connect" {"EngineId", "SessionId", ...} on the relay (AMF3)
and then calls the peer engine on the same session; the remote-UI login calls "connect" and
"login" (JSON).  The relay answers "connect" for any engine id, so it stands in for every engine
(impersonation); its script decides how.  Script members read here:

  "connect": {engine id or "*": [reply, ...]}   the replies to successive "connect" calls for
      that id (the last one repeats).  Default: {"data": {}}.
  "methods": {method: reply}   calls made on a connected session; default {"echo": true}
  "mail": the mail service engine's mail (fake_mail.py answers its calls)
  "upload": the sharing service's upload engine (fake_upload.py answers its calls)
  "transfers": the photos the engines serve (fake_transfers.py answers their calls)
  "login": {"password": P, "code", "error", "confirm"}   checks "login": with "Verifier" V, its
      "Password" must be H(V + H(C + H(S + P))) for the session's last "PasswordChallenge" C and
      "PasswordSalt" S (H: SHA-1 as lower-case hex), and the answer carries "Confirm"
      H(V + H(S + P)) (or the script's "confirm"); otherwise "Password" must be P.  A wrong or
      missing password is refused with code 3.  "code" refuses any login.
  "endpoints": [certificate name, ...]   extra TLS listeners serving engines directly (the
      engine's local session) with that certificate of the PKI folder; "connect" is answered
      there by "direct_connect" (default {"data": {}}), other calls as on the relay.  Each is
      announced as {"event": "endpoint", "name", "port"}.

A reply is {"data": d} (for "connect" the protocol parameters are added to d unless it holds
"protocolVersion"; "SessionId" "session-<n>" is added unless d has the key, null meaning none;
an "EngineDirect" or "EngineFinder" "port" "endpoint:NAME" becomes that endpoint's port),
{"raw": d} (exactly d as data), {"content_bytes": n} (data {"Content": n random bytes}: a
reply larger than a command line holds),
{"code": c, "error": e}, {"echo": true} (data = the call's arguments), {"silence": true} (never
answered), {"hold": true} (answered at {"cmd": "release"}: by echo, a "connect" as by {"data": {}}), {"close": true} (the
connection is closed instead).

Commands on standard input (see fake_relay.py): {"cmd": "release"} answers every held call;
{"cmd": "drop", "session": k} closes session k; {"cmd": "notify_session", "session": k, "name",
"data"} sends a notification on session k.
"""
import hashlib
import os
import socket
import threading

from OpenSSL import SSL

import fake_mail
import fake_upload
import fake_transfers
from fake_rpc import VERSION_ARGS, close_quietly, closed_event, emit, parameters, run_to_end

# The members of the calls an engine makes on a relay session: "connect" of a peer connection
# (with "SessionId") or of a remote-UI login session (with "RW"), and that session's "login".
ARGS = {
    "connect": dict(VERSION_ARGS, EngineId="str", SessionId="?any", RW="?bool"),
    "login": {"EngineId": "str", "Password": "?str", "Verifier": "?str", "RW": "bool"},
}

# What the relay tells the services it stands in for: the addresses an engine is reached at
# (its id and its grants), and a notification to the online engines at some addresses.
RELAY = {"addresses_of": lambda engine: {engine},
         "notify_at": lambda sender, addresses, name, data: None}

_lock = threading.Lock()
_sessions = {}     # number -> session
_connects = {}     # engine id -> number of "connect" calls answered
_held = []         # (session, call id, args)
_script = {}
_endpoint_ports = {}  # certificate name -> port


def configure(script):
    _script.update(script)
    fake_mail.configure(script)
    fake_upload.configure(script)
    fake_transfers.configure(script)


def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest()


def handles(session, method):
    with _lock:
        _sessions.setdefault(session.number, session)
    return method in ("connect", "login") or getattr(session, "peer_connected", False)


def on_call(session, message):
    """Answers one call; False closes the connection."""
    method, args, call_id = message.get("method"), message.get("args") or {}, message.get("id")
    tables = dict(ARGS)
    for name, module in (("mail", fake_mail), ("upload", fake_upload),
                         ("transfers", fake_transfers)):
        if name in _script:
            tables.update(module.ARGS)
    if not session.checked(message, tables):
        return True
    if method == "connect" and getattr(session, "direct", False):
        reply = _script.get("direct_connect", {"data": {}})
    elif method == "connect":
        # The engine this session stands in for from now on.
        session.peer_engine = str(args.get("EngineId"))
        reply = _next_connect(session.peer_engine)
    elif method == "login":
        reply = _login(session, args)
    elif method in fake_mail.METHODS and "mail" in _script:
        reply = fake_mail.on_call(method, args, fake_mail.Caller(
            RELAY["addresses_of"](session.engine), getattr(session, "peer_engine", ""),
            RELAY["notify_at"]))
    elif method in fake_upload.METHODS and "upload" in _script:
        reply = fake_upload.on_call(method, args)
    elif method in fake_transfers.METHODS and "transfers" in _script:
        reply = fake_transfers.on_call(getattr(session, "peer_engine", ""), method, args)
    else:
        reply = _script.get("methods", {}).get(method, {"echo": True})
    if reply.get("close"):
        emit({"event": "dropped", "session": session.number, "method": method})
        return False
    if reply.get("silence"):
        return True
    if reply.get("hold"):
        with _lock:
            _held.append((session, call_id, args, method))
        emit({"event": "held", "session": session.number, "method": method})
        return True
    if "code" in reply and reply["code"] != 0:
        session.reply(call_id, reply["code"], error=reply.get("error", ""))
        return True
    if "raw" in reply:
        session.reply(call_id, data=reply["raw"])
        return True
    if "content_bytes" in reply:
        session.reply(call_id, data={"Content": os.urandom(int(reply["content_bytes"]))})
        return True
    data = args if reply.get("echo") else reply.get("data")
    if method == "connect":
        data = _connect_data(session, data)
    session.reply(call_id, data=data)
    return True


def _next_connect(engine):
    table = _script.get("connect", {})
    replies = table.get(engine, table.get("*", [{"data": {}}]))
    with _lock:
        n = _connects.get(engine, 0)
        _connects[engine] = n + 1
    return replies[min(n, len(replies) - 1)]


def _connect_data(session, data):
    data = dict(data or {})
    for record in ("EngineDirect", "EngineFinder"):
        if isinstance(data.get(record), dict):
            port = data[record].get("port")
            if isinstance(port, str) and port.startswith("endpoint:"):
                data[record] = dict(data[record], port=_endpoint_ports[port[len("endpoint:"):]])
    if "redirect" not in data:
        if "protocolVersion" not in data:
            data = {**parameters(session.amf3), **data}
        if "SessionId" not in data:
            data["SessionId"] = "session-%d" % session.number
        if data["SessionId"] is None:
            del data["SessionId"]
        session.peer_connected = True
    session.connect_data = data
    return data


def _login(session, args):
    script = _script.get("login", {})
    if script.get("code"):
        return {"code": script["code"], "error": script.get("error", "login refused")}
    password = script.get("password", "")
    sent = args.get("Password")
    data = getattr(session, "connect_data", {})
    if "Verifier" in args:
        verifier = str(args["Verifier"])
        salt, challenge = data.get("PasswordSalt", ""), data.get("PasswordChallenge", "")
        if sent != sha1(verifier + sha1(challenge + sha1(salt + password))):
            return {"code": 3, "error": "login refused"}
        return {"data": {"Confirm": script.get("confirm", sha1(verifier + sha1(salt + password)))}}
    if sent != password:
        return {"code": 3, "error": "login refused"}
    return {"data": {}}


def command(cmd):
    if fake_mail.command(cmd):
        return
    kind = cmd.get("cmd")
    if kind == "release":
        with _lock:
            held, _held[:] = list(_held), []
        for session, call_id, args, method in held:
            try:
                data = _connect_data(session, {}) if method == "connect" else args
                session.reply(call_id, data=data)
            except (SSL.Error, OSError):
                pass
        emit({"event": "released", "count": len(held)})
        return
    with _lock:
        session = _sessions.get(cmd.get("session"))
    if session is None:
        return
    if kind == "drop":
        close_quietly(session.conn)
    elif kind == "notify_session":
        session.notify(cmd["name"], cmd.get("data"))
        emit({"event": "notified", "session": session.number, "name": cmd["name"]})


def start_endpoints(pki, names, session_class, next_number):
    """The listeners of "endpoints"; each accepted connection becomes a session_class."""
    for name in names:
        context = SSL.Context(SSL.TLS_SERVER_METHOD)
        context.set_min_proto_version(SSL.TLS1_2_VERSION)
        context.use_certificate_file(f"{pki}/{name}.pem")
        context.use_privatekey_file(f"{pki}/{name}.key")
        context.load_verify_locations(f"{pki}/issuer-ca.pem")
        context.set_verify(SSL.VERIFY_PEER, lambda *a: a[-1])
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        _endpoint_ports[name] = listener.getsockname()[1]
        emit({"event": "endpoint", "name": name, "port": listener.getsockname()[1]})
        threading.Thread(target=_accept, args=(listener, context, session_class, next_number),
                         daemon=True).start()


def _accept(listener, context, session_class, next_number):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=_serve, args=(SSL.Connection(context, sock), session_class,
                                              next_number()), daemon=True).start()


def _serve(conn, session_class, number):
    try:
        conn.set_accept_state()
        conn.do_handshake()
        certificate = conn.get_peer_certificate()
        engine = (certificate.get_subject().CN if certificate is not None else None) or ""
    except SSL.Error as e:
        emit({"event": "handshake_failed", "session": number, "error": str(e)})
        conn.close()
        return
    emit({"event": "session", "session": number, "engine": engine, "direct": True})
    session = session_class(conn, number, engine)
    session.direct = True
    error = None
    try:
        error = run_to_end(session, "direct session %d of %s" % (number, engine))
    finally:
        close_quietly(conn)
        emit(closed_event(number, error, engine=engine))
