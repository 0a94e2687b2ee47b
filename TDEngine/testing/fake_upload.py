"""The sharing service's upload engine, answered on relay sessions of fake_peer.py.

The relay stands in for every engine (fake_peer.py), so also for the upload engine: the calls
below are answered when the script has an "upload" member:

  "folder": path      where received photos are written, as <folder>/<set hash>-<n>.content.jpg
                      and <folder>/<set hash>-<n>.thumbnail.jpg (n counts the set's photos from 1)
  "faults": {method: [reply or null, ...]}   replies to the first calls of that method, one each
                      (null: answered as usual), in fake_peer.py's reply form: {"raw": data} (for
                      instance {"success": 1}, no "hash", a wrong hash), {"code", "error"},
                      {"silence": true}, {"close": true}

Calls (the data of each reply):
  "startSetUpload" {"is_secure", "eid", "uname"}   {"success": true, "hash": "set-<k>"}
  "uploadPhoto" {"hash", "ext", "content", "thumbnail", "caption", "width", "height", "album",
                 "tags"}   {"success": true, "hash": the set's}; an unknown set
                 {"success": false, "type": "unknown_set", "error_msg": ...}
  "sendInvite" {"email", "set_hash"}   {"success": true, "set_hash", "inv_hash": "inv-<k>"}
  "commitUpload", "rollbackUpload" {"hash"}   null for a set this engine started and has not
                 ended (a commit keeps it, a rollback drops it); for any other hash
                 {"success": false, "type": "unknown_set", "error_msg": ...} and nothing changes
Each call kept is reported: {"event": "upload", "method", "args"} with binary members replaced
by their sizes ({"size": n}); commitUpload's event also says whether the set was "committed".
"""
import os
import threading

from fake_rpc import check_args, emit

METHODS = ("startSetUpload", "uploadPhoto", "sendInvite", "commitUpload", "rollbackUpload")

# The members of each call: the set info, photo and invite packets and the set's hash.
ARGS = {
    "startSetUpload": {"is_secure": "bool", "eid": "str", "uname": "str"},
    "uploadPhoto": {"hash": "str", "ext": "str", "content": "bytes", "thumbnail": "bytes",
                    "caption": "str|null", "width": "int|null", "height": "int|null",
                    "album": "str", "tags": "list"},
    "sendInvite": {"email": "str", "set_hash": "str"},
    "commitUpload": {"hash": "str"},
    "rollbackUpload": {"hash": "str"},
}
# One face of a photo packet's "tags".
TAG_ARGS = {"ImageTopLeft": "list|null", "ImageTopRight": "list|null",
            "ImageBottomLeft": "list|null", "ImageBottomRight": "list|null", "ImageTag": "list",
            "name": "str|null"}

_lock = threading.Lock()
_state = {"folder": None, "faults": {}, "sets": {}, "counter": 0}


def configure(script):
    upload = script.get("upload")
    if upload is None:
        return False
    with _lock:
        _state["folder"] = upload.get("folder")
        _state["faults"] = {m: list(r) for m, r in upload.get("faults", {}).items()}
    return True


def _without_binaries(args):
    return {k: ({"size": len(v)} if isinstance(v, (bytes, bytearray)) else v)
            for k, v in args.items()}


def on_call(method, args):
    """The reply to one call, in fake_peer.py's reply form."""
    with _lock:
        faults = _state["faults"].get(method)
        fault = faults.pop(0) if faults else None
    if fault is not None:
        emit({"event": "upload_fault", "method": method})
        return fault
    for tag in args.get("tags", []) if method == "uploadPhoto" else []:
        reason = check_args(tag, TAG_ARGS)
        if reason:
            emit({"event": "refused_args", "method": method, "reason": "tag: " + reason})
            return {"code": 1, "error": "method or args is missing or have incorrect type"}
    reply = globals()["_" + method](args)
    event = {"event": "upload", "method": method, "args": _without_binaries(args)}
    if method == "commitUpload":
        event["committed"] = reply == _DONE
    emit(event)
    return reply


def _next(prefix):
    _state["counter"] += 1
    return "%s-%d" % (prefix, _state["counter"])


def _startSetUpload(args):
    with _lock:
        name = _next("set")
        _state["sets"][name] = {"photos": 0, "info": args}
    return {"raw": {"success": True, "hash": name}}


def _uploadPhoto(args):
    name = args.get("hash")
    with _lock:
        kept = _state["sets"].get(name)
        if kept is None:
            return {"raw": {"success": False, "type": "unknown_set", "error_msg": "no such set"}}
        kept["photos"] += 1
        number, folder = kept["photos"], _state["folder"]
    if folder:
        for member in ("content", "thumbnail"):
            with open(os.path.join(folder, "%s-%d.%s.jpg" % (name, number, member)), "wb") as f:
                f.write(bytes(args.get(member) or b""))
    return {"raw": {"success": True, "hash": name}}


def _sendInvite(args):
    with _lock:
        name = _next("inv")
    return {"raw": {"success": True, "set_hash": args.get("set_hash"), "inv_hash": name}}


_DONE = {"raw": None}
_UNKNOWN_SET = {"raw": {"success": False, "type": "unknown_set", "error_msg": "no such set"}}


def _end_set(name, committed):
    """Ends an open set this engine started (`_DONE`); `_UNKNOWN_SET` for any other hash."""
    with _lock:
        kept = _state["sets"].get(name)
        if kept is None or kept.get("committed"):
            return _UNKNOWN_SET
        if committed:
            kept["committed"] = True
        else:
            del _state["sets"][name]
    return _DONE


def _commitUpload(args):
    return _end_set(args.get("hash"), True)


def _rollbackUpload(args):
    return _end_set(args.get("hash"), False)
