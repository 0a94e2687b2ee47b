"""The photo-by-mail service engine, answered on relay sessions of fake_peer.py.

The relay stands in for every engine (fake_peer.py), so it also stands in for the mail service
engine: the calls below are answered when the script has a "mail" member:

  "mails": [mail, ...]     the waiting mail: {"id", "header", "files"} as the service lists it;
                           {"$binary": hex} values are sent as binary (AMF3 byte arrays)
  "files": {sent hash: {"$binary": hex}}   the stored bytes "fileGetBlock" serves
  "list": [reply, ...]     replies to the first "emailsAvailable" calls, one each, before the
                           listing: {"code", "error"}, {"silence": true}, {"close": true}
  "blocks": {sent hash: fault}   how that file's blocks go wrong: "short" (500 bytes at
                           most), "empty", "oversize" (70000 bytes), "wrong" (first byte
                           flipped), "silence", "close", {"code", "error"}, or
                           {"silence_from": offset} (blocks from that offset get no reply)

Calls:
  "emailsAvailable" {}            data: the mails
  "fileGetBlock" {"hash", "offset", "size"}   data: the bytes (code 2 for an unknown hash)
  "emailsDelete" {"ids"}          the mails go; event {"event": "mail_deleted", "ids"}
  "fileSend" {"hash", "size"}, "fileSendBlock" {"hash", "offset", "data"}, "emailSend" {"mail",
  "to"}: pushed mail (the sender's side); the mail is kept once its files are complete, and
  {"event": "mail_sent", "to", "id"} asks the test to announce it ("inject" of a "peer_connect"
  "parcelyn" notice to the recipient).

Command {"cmd": "mail_put", "mails": [...], "files": {...}} adds mail while the relay runs
(standard input takes files too large for the command line); then {"event": "mail_put"}.
"""
import threading

from fake_amf3 import from_json
from fake_rpc import emit

METHODS = ("emailsAvailable", "fileGetBlock", "emailsDelete", "fileSend", "fileSendBlock",
           "emailSend")

_lock = threading.Lock()
_state = {"mails": [], "files": {}, "list": [], "blocks": {}, "uploads": {}}


def configure(script):
    mail = script.get("mail")
    if mail is None:
        return False
    _put(mail)
    with _lock:
        _state["list"] = list(mail.get("list", []))
        _state["blocks"] = dict(mail.get("blocks", {}))
    return True


def _put(mail):
    with _lock:
        _state["mails"].extend(from_json(mail.get("mails", [])))
        _state["files"].update(from_json(mail.get("files", {})))


def command(cmd):
    if cmd.get("cmd") != "mail_put":
        return False
    _put(cmd)
    emit({"event": "mail_put"})
    return True


def on_call(method, args):
    """The reply to one call, in fake_peer.py's reply form."""
    return globals()["_" + method](args)


def _emailsAvailable(args):
    with _lock:
        if _state["list"]:
            return _state["list"].pop(0)
        return {"raw": list(_state["mails"])}


def _fileGetBlock(args):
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


def _emailsDelete(args):
    ids = args.get("ids") or []
    with _lock:
        _state["mails"] = [m for m in _state["mails"] if m.get("id") not in ids]
    emit({"event": "mail_deleted", "ids": ids})
    return {"raw": None}


def _fileSend(args):
    with _lock:
        _state["uploads"][args["hash"]] = (int(args["size"]), bytearray())
    return {"raw": {}}


def _fileSendBlock(args):
    with _lock:
        size, data = _state["uploads"][args["hash"]]
        if int(args["offset"]) != len(data):
            return {"code": 4, "error": "wrong offset"}
        data += bytes(args["data"])
        if len(data) >= size:
            _state["files"][args["hash"]] = bytes(data[:size])
    return {"raw": {}}


def _emailSend(args):
    mail = args["mail"]
    with _lock:
        missing = [f.get("hash") for f in mail.get("files", [])
                   if f.get("hash") not in _state["files"]]
        if missing:
            return {"code": 4, "error": "files missing"}
        _state["mails"].append(mail)
    emit({"event": "mail_sent", "to": args.get("to"), "id": mail.get("id")})
    return {"raw": {}}
