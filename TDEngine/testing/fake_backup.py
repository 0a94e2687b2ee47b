#!/usr/bin/env python3
"""A backup server on 127.0.0.1 for the engine's tests: stores encrypted fragments and copies
of library databases, and hands fragments back.

Usage: fake_backup.py PKI_FOLDER CERT_NAME STORE_FOLDER SCRIPT_JSON

TLS with CERT_NAME's certificate (the service CA's); clients must present a certificate of the
issuer CA.  AMF3 RPC (fake_rpc.py, deflate when the client starts it).  Stored fragments are
files STORE_FOLDER/fragments/<cipher hash with "/" made "_">, the library copies
STORE_FOLDER/library-<n>.db.  What is stored lives on across connections of one process.

Calls:
  "authenticate"        the protocol parameters
  "startUploadImage"    {"hash"}: null when the fragment is stored, else a new handle
  "uploadChunk"         {"handle", "data", "complete"}: appended; on "complete" a fragment is
                        stored when the first 24 bytes of its SHA-256 (base64) are its hash,
                        else reported "bad_fragment" (its bytes kept aside in
                        STORE_FOLDER/rejected/, the last of each hash); a library copy is
                        stored as it came
  "startUploadLibrary"  {"hash", "guid", "last_id", "images", ...}: {"handle": null, "missing":
                        [the hashes of "images" not stored, in order]} when any, else
                        {"handle", "guid": "guid-1", "id": n, "date": "2026-01-02T03:04:05"}
  "startDownloadImage"  {"hash"}: {"handle", "size"}, or code 2 "not found"
  "downloadChunk"       {"handle", "offset", "size", "complete"}: the bytes (binary; base64
                        text with the script's "base64_chunks")
  "getLibraryInstances" {}: [{"id": n, "date", "size"}, ...] for every library copy, those stored
                        by uploads (their "id" as given) and the files STORE_FOLDER/instance-<id>.db
                        (a test may put copies there), in id order
  "startDownloadLibrary" {"id"}: {"handle", "size"} of that copy (then "downloadChunk"), or code
                        2 "not found"

The script is a JSON object:
  "replies": {method: [reply, ...]}   replies to that method's successive calls (null, or a list
      ending early: the behaviour above).  A reply is {"code", "error"}, {"silence": true},
      {"close": true} (the connection is cut), {"hold": true} (answered as usual at the
      command {"cmd": "release"}), {"raw": data} (exactly this "data") or
      {"size": n} ("startDownloadImage" announcing n bytes)
  "flip": true            every download has its middle byte flipped
  "chunk_extra": n        each downloaded chunk carries n more bytes (zeros) than the piece has
  "forget": [hash, ...]   fragments forgotten once stored (never kept)
  "missing_always": true  "startUploadLibrary" names the first image as missing every time

Standard input: {"cmd": "forget", "hash": h} drops a stored fragment; {"cmd": "release"} answers
the held calls; {"cmd": "hold_call", "method": m, "skip": n, "count": k, "handle": prefix}
holds the k calls of m (default 1; 0 ends an earlier hold) after the next n (as the reply
{"hold": true}), counting only calls whose "handle" starts with the prefix when one is given
("down-": photo downloads); closing it ends the server.
Events (JSON lines after the first line "PORT n"): {"event": "session", "session": k},
{"event": "call", "session": k, "method", "args"} (binary "data" given as its length),
{"event": "stored", "hash", "file"}, {"event": "library", "file", "size"},
{"event": "bad_fragment", "hash", "file"}, {"event": "closed", "session": k}; a call of a method the
server does not have is answered code 4 with the event {"event": "unknown_method", "method"}
(fake_rpc.py's `refused_args` for bad members).
"""
import base64
import hashlib
import itertools
import json
import os
import sys
import threading

from OpenSSL import SSL

sys.dont_write_bytecode = True  # no cache folder in the source tree
from fake_rpc import (VERSION_ARGS, RpcSession, client_verified_listener, emit,  # noqa: E402
                      parameters, serve_session)

PKI, CERT_NAME, STORE, SCRIPT = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])

# The members of each call, as the engine's backup conversation sends them.
ARGS = {
    "authenticate": VERSION_ARGS,
    "startUploadImage": {"hash": "str"},
    "uploadChunk": {"handle": "value", "data": "bytes", "complete": "bool"},
    "startUploadLibrary": {"hash": "str", "guid": "any", "last_id": "any", "images": "list",
                           "description": "any"},
    "startDownloadImage": {"hash": "str"},
    "downloadChunk": {"handle": "value", "offset": "int", "size": "int", "complete": "bool"},
    "getLibraryInstances": {},
    "startDownloadLibrary": {"id": "str"},
}

_lock = threading.Lock()
_calls = {}      # method -> number of calls so far
_handles = itertools.count(1)
_uploads = {}    # handle -> {"hash", "library", "data"}
_downloads = {}  # handle -> bytes
_libraries = itertools.count(1)
_instances = {}  # library copy id (text) -> stored file
_forgotten = set(SCRIPT.get("forget", []))
_held = []       # (session, message) answered at "release"
_hold_after = {}  # method -> [calls still to answer before holding, handle prefix, to hold]


def backup_hash(data):
    return base64.b64encode(hashlib.sha256(data).digest()[:24]).decode()


def fragment_file(cipher_hash):
    return os.path.join(STORE, "fragments", cipher_hash.replace("/", "_"))


def stored(cipher_hash):
    return os.path.exists(fragment_file(cipher_hash))


def scripted(method, args):
    with _lock:
        n = _calls.get(method, 0)
        _calls[method] = n + 1
        hold = _hold_after.get(method)
        if hold and str(args.get("handle", "")).startswith(hold[1]):
            hold[0] -= 1
            if hold[0] < 0:
                hold[2] -= 1
                if hold[2] <= 0:
                    del _hold_after[method]
                return {"hold": True}
    replies = SCRIPT.get("replies", {}).get(method, [])
    return replies[n] if n < len(replies) and replies[n] is not None else {}


class BackupSession(RpcSession):
    def __init__(self, conn, number):
        super().__init__(conn)
        self.number = number

    def on_message(self, message):
        if message.get("type") != 1:
            return True
        method, args, call_id = message.get("method"), message.get("args") or {}, message.get("id")
        shown = dict(args) if isinstance(args, dict) else args
        if isinstance(shown, dict) and isinstance(shown.get("data"), (bytes, bytearray)):
            shown["data"] = len(shown["data"])
        emit({"event": "call", "session": self.number, "method": method, "args": shown})
        if not self.checked(message, ARGS):
            return True
        reply = scripted(method, args if isinstance(args, dict) else {})
        if reply.get("hold"):
            with _lock:
                _held.append((self, message))
            emit({"event": "held", "session": self.number, "method": method})
            return True
        return self.answer(method, args, call_id, reply)

    def answer(self, method, args, call_id, reply):
        if reply.get("close"):
            return False
        if reply.get("silence"):
            return True
        if reply.get("code"):
            self.reply(call_id, reply["code"], error=reply.get("error", "refused"))
            return True
        if "raw" in reply:
            self.reply(call_id, data=reply["raw"])
            return True
        handler = getattr(self, "call_" + str(method), None)
        if handler is None:
            emit({"event": "unknown_method", "method": method})
            self.reply(call_id, 4, error="unknown method")
            return True
        code, data = handler(args, reply)
        if code:
            self.reply(call_id, code, error=data)
        else:
            self.reply(call_id, data=data)
        return True

    def call_authenticate(self, args, reply):
        return 0, parameters(self.amf3)

    def call_startUploadImage(self, args, reply):
        cipher_hash = args.get("hash")
        if stored(cipher_hash):
            return 0, None
        handle = "up-%d" % next(_handles)
        with _lock:
            _uploads[handle] = {"hash": cipher_hash, "library": False, "data": b""}
        return 0, handle

    def call_uploadChunk(self, args, reply):
        with _lock:
            upload = _uploads.get(args.get("handle"))
        if upload is None:
            return 2, "unknown handle"
        upload["data"] += bytes(args.get("data") or b"")
        if not args.get("complete"):
            return 0, None
        with _lock:
            _uploads.pop(args.get("handle"), None)
        if upload["library"]:
            path = os.path.join(STORE, "library-%d.db" % next(_libraries))
            with open(path, "wb") as out:
                out.write(upload["data"])
            with _lock:
                _instances[str(upload["id"])] = path
            emit({"event": "library", "file": path, "size": len(upload["data"]),
                  "ok": backup_hash(upload["data"]) == upload["hash"]})
            return 0, None
        if backup_hash(upload["data"]) != upload["hash"]:
            # Kept aside, so that a test can say what went up in place of the fragment.
            path = os.path.join(STORE, "rejected", upload["hash"].replace("/", "_"))
            with open(path, "wb") as out:
                out.write(upload["data"])
            emit({"event": "bad_fragment", "hash": upload["hash"], "file": path})
            return 0, None
        if upload["hash"] in _forgotten:
            return 0, None
        path = fragment_file(upload["hash"])
        with open(path, "wb") as out:
            out.write(upload["data"])
        emit({"event": "stored", "hash": upload["hash"], "file": path})
        return 0, None

    def call_startUploadLibrary(self, args, reply):
        images = args.get("images") or []
        missing = [h for h in images if not stored(h)]
        if SCRIPT.get("missing_always") and images:
            missing = missing or images[:1]
        if missing:
            return 0, {"handle": None, "missing": missing}
        handle = "lib-%d" % next(_handles)
        with _lock:
            n = next(_handles)
            _uploads[handle] = {"hash": args.get("hash"), "library": True, "data": b"", "id": n}
        return 0, {"handle": handle, "guid": "guid-1", "id": n, "date": "2026-01-02T03:04:05"}

    def call_startDownloadImage(self, args, reply):
        cipher_hash = args.get("hash")
        if not isinstance(cipher_hash, str) or not stored(cipher_hash):
            return 2, "not found"
        with open(fragment_file(cipher_hash), "rb") as f:
            data = f.read()
        if SCRIPT.get("flip") and data:
            data = bytearray(data)
            data[len(data) // 2] ^= 0x01
            data = bytes(data)
        return start_download("down-", data, reply)

    def call_getLibraryInstances(self, args, reply):
        found = library_instances()
        key = lambda item: (0, int(item[0]), "") if item[0].isdigit() else (1, 0, item[0])
        return 0, [{"id": int(i) if i.isdigit() else i, "date": "2026-01-02T03:04:05",
                    "size": os.path.getsize(path)} for i, path in sorted(found.items(), key=key)]

    def call_startDownloadLibrary(self, args, reply):
        path = library_instances().get(str(args.get("id")))
        if path is None:
            return 2, "not found"
        with open(path, "rb") as f:
            data = f.read()
        return start_download("lib-down-", data, reply)

    def call_downloadChunk(self, args, reply):
        with _lock:
            data = _downloads.get(args.get("handle"))
        if data is None:
            return 2, "unknown handle"
        offset, size = int(args.get("offset", 0)), int(args.get("size", 0))
        chunk = data[offset:offset + size] + b"\0" * SCRIPT.get("chunk_extra", 0)
        if SCRIPT.get("base64_chunks"):
            return 0, base64.b64encode(chunk).decode()
        return 0, chunk


def start_download(kind, data, reply):
    """A new download handle ("kind" and a number) serving `data` by "downloadChunk"; the start
    reply announces its size unless the script's reply names another."""
    handle = "%s%d" % (kind, next(_handles))
    with _lock:
        _downloads[handle] = data
    return 0, {"handle": handle, "size": reply.get("size", len(data))}


def library_instances():
    """Library copy id (text) -> file, the uploaded ones and those put into the store."""
    with _lock:
        found = dict(_instances)
    for name in os.listdir(STORE):
        if name.startswith("instance-") and name.endswith(".db"):
            found.setdefault(name[len("instance-"):-len(".db")], os.path.join(STORE, name))
    return found


def commands():
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        if command.get("cmd") == "forget":
            try:
                os.remove(fragment_file(command["hash"]))
            except FileNotFoundError:
                pass
            emit({"event": "forgotten", "hash": command["hash"]})
        elif command.get("cmd") == "hold_call":
            with _lock:
                if int(command.get("count", 1)) > 0:
                    _hold_after[command["method"]] = [int(command.get("skip", 0)),
                                                      command.get("handle", ""),
                                                      int(command.get("count", 1))]
                else:
                    _hold_after.pop(command["method"], None)
        elif command.get("cmd") == "release":
            with _lock:
                held = list(_held)
                _held.clear()
            for session, message in held:
                # A session the client closed meanwhile takes no answer; the command loop must
                # live on, or the end of standard input would never end the server.
                try:
                    session.answer(message.get("method"), message.get("args") or {},
                                   message.get("id"), {})
                except (OSError, SSL.Error):
                    emit({"event": "release_failed", "session": session.number})
    os._exit(0)  # the test closed standard input: the server ends


def main():
    for folder in ("fragments", "rejected"):
        os.makedirs(os.path.join(STORE, folder), exist_ok=True)
    context, listener = client_verified_listener(PKI, CERT_NAME)
    threading.Thread(target=commands, daemon=True).start()
    for number in itertools.count(1):
        sock, _ = listener.accept()
        threading.Thread(target=serve_session,
                         args=(SSL.Connection(context, sock), number, BackupSession),
                         daemon=True).start()


if __name__ == "__main__":
    main()
