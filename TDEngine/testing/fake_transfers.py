"""Engines serving their photos to a contact's engine, answered on relay sessions of fake_peer.py.

The relay stands in for every engine (fake_peer.py); with a "transfers" member in the script it
answers the calls a downloading engine makes of the engines it connected to ("connect"
"EngineId").  Script member "transfers":

  "files": {hash: {"$binary": hex} | {"path": file}}   the photos every engine serves
  "thumbnails": {hash: {"$binary": hex}}             their thumbnails (others: code 2)
  "faults": {engine id or "*": {hash: fault}}        how one engine's blocks of a photo go
      wrong: fake_mail.py's block faults ("short", "empty", "oversize", "wrong", "silence",
      "close", {"code", "error"}), "hold" (answered, by echo, at {"cmd": "release"}), or
      {"from": offset, "fault": f}: the blocks before that offset are served

Calls:
  "getThumbnail" {"FileHash"}                     data: {"Content": the thumbnail}
  "getPhotoBlock" {"FileHash", "Offset", "Size"}  data: the bytes (code 2 for an unknown hash);
      each reported first as {"event": "block", "engine", "hash", "offset"}
"""
import threading

import fake_mail
from fake_amf3 import from_json
from fake_rpc import emit

METHODS = ("getThumbnail", "getPhotoBlock")

_lock = threading.Lock()
_state = {"files": {}, "thumbnails": {}, "faults": {}}


def configure(script):
    transfers = script.get("transfers")
    if transfers is None:
        return
    files = {}
    for name, source in transfers.get("files", {}).items():
        if isinstance(source, dict) and "path" in source:
            with open(source["path"], "rb") as f:
                files[name] = f.read()
        else:
            files[name] = from_json(source)
    with _lock:
        _state["files"] = files
        _state["thumbnails"] = from_json(transfers.get("thumbnails", {}))
        _state["faults"] = transfers.get("faults", {})


# The members of each call.
ARGS = {
    "getThumbnail": {"FileHash": "str"},
    "getPhotoBlock": {"FileHash": "str", "Offset": "int", "Size": "int"},
}


def on_call(engine, method, args):
    """The reply of `engine` to one call, in fake_peer.py's reply form."""
    name = args.get("FileHash")
    if method == "getThumbnail":
        with _lock:
            thumbnail = _state["thumbnails"].get(name)
        if thumbnail is None:
            return {"code": 2, "error": "unknown file"}
        return {"raw": {"Content": thumbnail}}
    offset, size = int(args.get("Offset", 0)), int(args.get("Size", 0))
    emit({"event": "block", "engine": engine, "hash": name, "offset": offset})
    with _lock:
        data = _state["files"].get(name)
        faults = _state["faults"].get(engine, _state["faults"].get("*", {}))
    fault = faults.get(name)
    if isinstance(fault, dict) and "from" in fault:
        fault = fault["fault"] if offset >= int(fault["from"]) else None
    if data is not None and fault == "hold":
        return {"hold": True}
    return fake_mail.block_reply(data, offset, size, fault)
