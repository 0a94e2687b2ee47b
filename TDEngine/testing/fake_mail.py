"""The photo-by-mail service engine, answered on relay sessions of fake_peer.py.

The relay stands in for every engine (fake_peer.py), so it also stands in for the mail service
engine: the calls below are answered when the script has a "mail" member:

  "mails": [mail, ...]     the waiting mail: {"id", "header", "files"} as the service lists it,
                           and "to": [recipient key, ...] (a mail without "to" is listed to
                           every caller); {"$binary": hex} values are sent as binary (AMF3 byte
                           arrays)
  "files": {sent hash: {"$binary": hex}}   the stored bytes "fileGetBlock" serves
  "list": [reply, ...]     replies to the first "emailsAvailable" calls, one each, before the
                           listing: {"code", "error"}, {"silence": true}, {"close": true}
  "blocks": {sent hash: fault}   how that file's blocks go wrong: "short" (500 bytes at
                           most), "empty", "oversize" (70000 bytes), "wrong" (first byte
                           flipped), "silence", "close", {"code", "error"}, or
                           {"silence_from": offset} (blocks from that offset get no reply)

A recipient is known by the addresses the relay reaches its engine at (its engine id and its
grants): its account address is the key that "to" names.
Calls:
  "emailsAvailable" {}            data: the caller's mails (those whose "to" names one of its
                                  addresses)
  "fileGetBlock" {"hash", "offset", "size"}   data: the bytes (code 2 for an unknown hash)
  "emailsDelete" {"ids"}          the caller's mails of those ids go (others stay); event
                                  {"event": "mail_deleted", "ids"}
Pushed mail (the sender's side), each call reported as an event:
  "fileSend" {"hash", "size"}     data: null when the service holds that ciphertext already,
                                  else a new upload handle "up-<k>"; event {"event": "mail_file",
                                  "hash", "size", "handle"}
  "fileSendBlock" {"handle", "data", "final"}   the next bytes of that upload (code 9 for an
                                  unknown handle, 13 when a final block leaves the bytes short of
                                  or past the size, or bytes come after it); event {"event":
                                  "mail_block", "handle", "size", "final"}, and with "final" the
                                  file is kept (written to the script's "folder" as <handle>.bin
                                  when it names one; the event then has its "path")
  "emailSend" {"from", "from_account", "subject", "files", "meta_link", "to"}   code 4 "files
                                  missing" unless every file is held; else the mail is kept as
                                  the service lists it ({"id": "sent-<k>", "header": {"from",
                                  "from_account", "subject", "meta_link", "udate"}, "files",
                                  "to"}), {"event": "mail_sent", "to", "id", "message"} (the
                                  arguments, binaries as {"$binary": hex}), and the engines
                                  online at "to" get the service's notice: "peer_connect"
                                  {"ids": [the service's engine id], "message": {"type":
                                  "parcelyn"}}.
  Script member "mail" {"folder": path} also names where pushed files are written, and
  {"faults": {method: [reply or null, ...]}} the replies to the first calls of a method (of
  either side), one each (null: answered as usual), in fake_peer.py's reply form ({"code", "error"},
  {"silence": true}, {"close": true}); each is reported as {"event": "mail_fault", "method"}.

Command {"cmd": "mail_put", "mails": [...], "files": {...}} adds mail while the relay runs
(standard input takes files too large for the command line); then {"event": "mail_put"}.
Command {"cmd": "mail_forget"} drops every mail, file and upload; then {"event": "mail_forgot"}.
Command {"cmd": "mail_hold", "method": m} holds the reply to the next call of m (then {"event":
"mail_hold_set", "method"}; each command holds one more call): the call does its work when it
comes ("emailsAvailable" lists the mail held then, "emailsDelete" deletes) and its reply waits,
with the rest of that session's calls, as a reply on its way does; {"event": "mail_held",
"method"} once it waits (a call a scripted fault answers is not held).  {"cmd":
"mail_release"} sends every held reply; then {"event": "mail_released", "count"}.
"""
import os
import threading
import time

from fake_amf3 import from_json, to_json
from fake_rpc import emit

METHODS = ("emailsAvailable", "fileGetBlock", "emailsDelete", "fileSend", "fileSendBlock",
           "emailSend")

# The members of each call: the receiving side's and the pushing side's.
ARGS = {
    "emailsAvailable": {},
    "fileGetBlock": {"hash": "str", "offset": "int", "size": "int"},
    "emailsDelete": {"ids": "list"},
    "fileSend": {"hash": "str", "size": "int"},
    "fileSendBlock": {"handle": "value", "data": "bytes", "final": "bool"},
    # An unset sender setting reads null.
    "emailSend": {"from": "str|null", "from_account": "str|null", "subject": "str",
                  "files": "list", "meta_link": "bytes", "to": "list"},
}

_lock = threading.Lock()
_state = {"mails": [], "files": {}, "list": [], "blocks": {}, "uploads": {}, "folder": None,
          "counter": 0, "faults": {}, "holds": {}, "held": []}


def configure(script):
    mail = script.get("mail")
    if mail is None:
        return False
    _put(mail)
    with _lock:
        _state["list"] = list(mail.get("list", []))
        _state["blocks"] = dict(mail.get("blocks", {}))
        _state["folder"] = mail.get("folder")
        _state["faults"] = {m: list(r) for m, r in mail.get("faults", {}).items()}
    return True


def _put(mail):
    with _lock:
        _state["mails"].extend(from_json(mail.get("mails", [])))
        _state["files"].update(from_json(mail.get("files", {})))


def command(cmd):
    if cmd.get("cmd") == "mail_hold":
        method = cmd.get("method")
        with _lock:
            _state["holds"][method] = _state["holds"].get(method, 0) + 1
        emit({"event": "mail_hold_set", "method": method})
        return True
    if cmd.get("cmd") == "mail_release":
        with _lock:
            held, _state["held"] = _state["held"], []
        for released in held:
            released.set()
        emit({"event": "mail_released", "count": len(held)})
        return True
    if cmd.get("cmd") == "mail_forget":
        with _lock:
            _state.update({"mails": [], "files": {}, "uploads": {}})
        emit({"event": "mail_forgot"})
        return True
    if cmd.get("cmd") != "mail_put":
        return False
    _put(cmd)
    emit({"event": "mail_put"})
    return True


class Caller:
    """Who calls the service: the addresses its engine is reached at, the service's own engine
    id (the one the caller connected to), and the relay's delivery to engines at addresses."""

    def __init__(self, addresses, service, notify_at):
        self.addresses, self.service, self.notify_at = set(addresses), service, notify_at

    def receives(self, mail):
        return "to" not in mail or bool(self.addresses & set(mail.get("to") or []))


def on_call(method, args, caller):
    """The reply to one call of `caller`, in fake_peer.py's reply form."""
    with _lock:
        faults = _state["faults"].get(method)
        fault = faults.pop(0) if faults else None
    if fault is not None:
        emit({"event": "mail_fault", "method": method})
        return fault
    reply = globals()["_" + method](args, caller)
    released = None
    with _lock:
        if _state["holds"].get(method, 0) > 0:
            _state["holds"][method] -= 1
            released = threading.Event()
            _state["held"].append(released)
    if released is not None:
        emit({"event": "mail_held", "method": method})
        released.wait()  # the relay ends by os._exit: a hold never released goes with it
    return reply


def _emailsAvailable(args, caller):
    with _lock:
        if _state["list"]:
            return _state["list"].pop(0)
        return {"raw": [m for m in _state["mails"] if caller.receives(m)]}


def _fileGetBlock(args, caller):
    name, offset, size = args.get("hash"), int(args.get("offset", 0)), int(args.get("size", 0))
    with _lock:
        data = _state["files"].get(name)
        fault = _state["blocks"].get(name)
    return block_reply(data, offset, size, fault)


def block_reply(data, offset, size, fault):
    """The reply to a block call of `size` bytes at `offset` of `data` (None: unknown), gone
    wrong as `fault` says (None: served as asked); also fake_transfers.py's."""
    if data is None:
        return {"code": 2, "error": "unknown file"}
    block = data[offset:offset + size]
    if isinstance(fault, dict) and "silence_from" in fault:
        fault = "silence" if offset >= fault["silence_from"] else None
    if isinstance(fault, dict):
        return fault
    if fault in ("silence", "close"):
        return {fault: True}
    if fault == "short":
        block = data[offset:offset + min(size, 500)]
    elif fault == "empty":
        block = b""
    elif fault == "oversize":
        block = bytes(70000)
    elif fault == "wrong" and block:
        block = bytes([block[0] ^ 0xFF]) + block[1:]
    return {"raw": block}


def _emailsDelete(args, caller):
    ids = args.get("ids") or []
    with _lock:
        _state["mails"] = [m for m in _state["mails"]
                           if m.get("id") not in ids or not caller.receives(m)]
    emit({"event": "mail_deleted", "ids": ids})
    return {"raw": None}


def _next(prefix):
    _state["counter"] += 1
    return "%s-%d" % (prefix, _state["counter"])


def _fileSend(args, caller):
    name, size = args["hash"], int(args["size"])
    with _lock:
        handle = None if name in _state["files"] else _next("up")
        if handle is not None:
            _state["uploads"][handle] = {"hash": name, "size": size, "data": bytearray(),
                                         "done": False}
    emit({"event": "mail_file", "hash": name, "size": size, "handle": handle})
    return {"raw": handle}


def _fileSendBlock(args, caller):
    handle, final = args.get("handle"), bool(args.get("final"))
    data = bytes(args.get("data") or b"")
    event = {"event": "mail_block", "handle": handle, "size": len(data), "final": final}
    with _lock:
        upload = _state["uploads"].get(handle) if isinstance(handle, str) else None
        if upload is None:
            return {"code": 9, "error": "unknown upload"}
        upload["data"] += data
        if upload["done"] or (final and len(upload["data"]) != upload["size"]):
            return {"code": 13, "error": "size mismatch"}
        if final:
            upload["done"] = True
            _state["files"][upload["hash"]] = bytes(upload["data"])
            if _state["folder"]:
                event["path"] = os.path.join(_state["folder"], handle + ".bin")
                with open(event["path"], "wb") as f:
                    f.write(upload["data"])
    emit(event)
    return {"raw": None}


def _emailSend(args, caller):
    files = list(args.get("files") or [])
    with _lock:
        if any(f.get("hash") not in _state["files"] for f in files):
            return {"code": 4, "error": "files missing"}
        mail = {"id": _next("sent"), "files": files, "to": args.get("to"),
                "header": {k: args.get(k) for k in ("from", "from_account", "subject",
                                                     "meta_link")}}
        mail["header"]["udate"] = int(time.time())
        _state["mails"].append(mail)
    emit({"event": "mail_sent", "to": args.get("to"), "id": mail["id"], "message": to_json(args)})
    caller.notify_at(caller.service, args.get("to") or [], "peer_connect",
                     {"ids": [caller.service], "message": {"type": "parcelyn"}})
    return {"raw": None}
