#!/usr/bin/env python3
"""A scripted registration server on 127.0.0.1 for the engine's tests.

Usage: fake_reg_server.py PKI_FOLDER CERT_NAME SCRIPT_JSON

PKI_FOLDER is what make_test_pki.sh made; CERT_NAME picks the server certificate (server,
other, elsewhere, expired).  It speaks the engine's JSON RPC over TLS (one JSON text per line,
deflated both ways once the client's first bytes are a zlib header), checks "authenticate"
against a challenge taken from the session (its master key, or the exporter on TLS 1.3), and mints client certificates
for the engine's key with the issuer CA.

The script is a JSON object:
  "replies": {method: reply or [reply, ...]}   the n-th call of a method gets the n-th reply
      (the last one repeats).  A reply is {"code": n, "error": text, "data": value}, or
      {"hang": true} (never answered) or {"close": true} (the connection closes) or
      {"default": true} (as without an entry); with "wait_file": path it is sent once that file
      exists.  Without an entry: authenticate checks the signature; getIssuerCertificate
      returns the issuer CA; getClientCertificate and setUsername mint a certificate;
      startFileUpload returns a new handle and uploadFileChunk appends "Data" to its upload
      (a startFileUpload that carries "Data" and "Complete" true is a whole file: stored and
      answered null);
      linkGet returns the link list ("links", then as linkSet changed it: an entry replaces the
      one of its "LinkHash"); inviteRequest returns a new invite id "invite-n"; the other known
      methods answer code 0, data null; an unknown method code 2, "method 'm' was not found".
  "links": [entry, ...]   the account's link list as linkGet first returns it
  "account": {"code": c, "taken": [name, ...], "AccountId": a, "AccountSecret": s}   keeps an
      account: emailAdd stores "Email" unconfirmed and answers {"ConfirmSent": true,
      "Confirmed": false}; emailConfirm with "Code" c confirms it and answers {"Confirmed",
      "Primary": true, "Email"}; setUserRegistration answers {"Email", "EmailConfirmed",
      "AccountId", "AccountSecret"}; reserveUsername answers whether the name is not taken.
      Without "account" these answer code 0, data null.
  "accounts": [account, ...]   several users' accounts, each as "account" with its "address":
      an engine key whose emailAdd names that address is the account's from then on (its
      sessions get its answers; an account may have several engines); an engine key without
      one gets {"Email": null, "EmailConfirmed": false} from setUserRegistration and code 1
      from the account calls.
  "server_date": "YYYYMMDDTHHMMSS"   the ServerDate of the authenticate reply, for a test of
      the engine's clock (null: none); absent, the real UTC time, as a real server sends it
  "tls_max": "1.2"   sessions negotiate TLS 1.2 at most (authenticate then checks the challenge
      digested from the master key; on TLS 1.3 it takes the exporter's)
  "cert": {"not_before": "YYYYMMDDHHMMSS", "not_after": ..., "user": name or null,
           "form": "string" | "binary" | "pem-lines"}   how client certificates are minted;
      without "user", as the service mints them: naming the user name the engine's key last
      set with setUsername (none before one)

A connection whose first bytes are "GET " is served as HTTPS: recorded and answered 200.

Every event is one JSON line on standard output (after the first line "PORT n"):
  {"event": "session", "session": k}
  {"event": "call", "session": k, "method": m, "args": a, "challenge": hex, "engine": id}
      (id: the engine logged in on the session, as its minted certificate names it; null
      before the login)
  {"event": "minted", "session": k, "pem": text}
  {"event": "http", "session": k, "path": p, "headers": {...}}
  {"event": "uploaded", "session": k, "handle": h, "filename": f, "size": n, "path": p}
      an upload ended with "Complete" true; its bytes are in p (under "upload_dir")
  {"event": "closed", "session": k}
"""
import base64
import datetime
import hashlib
import json
import os
import time
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.x509.oid import NameOID
from OpenSSL import SSL

sys.dont_write_bytecode = True  # no cache folder in the source tree
from fake_rpc import VERSION_ARGS, RpcSession, emit, serve_session, tls_listener  # noqa: E402

# Shared with the engine: the label and the name mixed into the challenge.
CHALLENGE_LABEL = b"named_secret"
CHALLENGE_NAME = b"registration authenticate"

PKI, CERT_NAME, SCRIPT = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

# The members of the calls whose arguments the engine builds itself (those it forwards for the
# UI carry what the UI sent): refused, code 1, when one is missing, unknown or of the wrong kind.
# A method in neither this table nor FREE_ARGS is refused as a server refuses it (code 2).
ARGS = {
    "authenticate": dict(VERSION_ARGS, PublicKey="bytes", Signature="bytes"),
    "getIssuerCertificate": {},
    "getClientCertificate": {},
    "startFileUpload": {"Filename": "str", "Complete": "bool", "Data": "?bytes"},
    "uploadFileChunk": {"Handle": "any", "Data": "bytes", "Complete": "bool"},
    "inviteRequest": {"DisplayName": "str", "Email": "str", "Message": "str|null"},
    "invitePhotos": {"InviteId": "any", "Photos": "list", "URLData": "?any"},
    "linkGet": {},
    "linkSet": {"LinkHash": "str", "Data": "int", "Version": "int"},
    "linkRefresh": {"LinkHashes": "list"},
    # The stored registration: the "reg/user/" entries less "Email" and
    # "RequestConfirmationEmail"; empty when the engine only asks for the confirmation state.
    "setUserRegistration": {"FirstName": "?str|null", "LastName": "?str|null",
                            "AccountId": "?str|null", "AccountSecret": "?str|null",
                            "EmailConfirmed": "?any", "EmailDateSent": "?any"},
    "setVersionDetails": {"TandorelleVersion": "str", "Platform": "str", "EngineIdString": "str",
                          "PartnerId": "?str", "LocalUIString": "?str"},
    "setUsername": {"Username": "str|null"},
    "setLibraryStats": {name: "int" for name in (
        "album_total", "album_images", "image_not_in_album", "image_unique", "image_files",
        "image_offline", "image_hidden", "image_size", "face_unknown", "face_manual",
        "face_confirmed", "face_confirmed_offline", "person_total", "person_not_in_group",
        "group_total", "group_persons")},
    "reserveUsername": {"Username": "str"},
}
# Calls whose arguments are the UI's own, passed on unchanged (any object; "emailAdd" and
# "emailConfirm" come so from "regEmailAdd" and "regEmailConfirm" too), or the usage counters
# by name ("setUsageData"): known methods, their members not fixed.
FREE_ARGS = {"setUsageData", "accountGet", "accountSet", "emailGet", "emailPrimary",
             "emailRemove", "callRadida", "emailAdd", "emailConfirm"}
count_lock = threading.Lock()
call_counts = {}
session_counter = [0]
uploads = {}  # handle -> [filename, bytes]
links = list(SCRIPT.get("links", []))  # the account's link list, in the server's order
invites = [0]
# The scripted accounts, each bound to the engine key that first added its address; a single
# "account" takes any address, so it is the account of every engine.
accounts = [dict(a, Email=None, EmailConfirmed=False)
            for a in SCRIPT.get("accounts", [SCRIPT["account"]] if "account" in SCRIPT else [])]
account_of_key = {}  # engine public key (DER bytes) -> its account
username_of_key = {}  # engine public key (DER bytes) -> the user name it set


def scripted(method):
    replies = SCRIPT.get("replies", {}).get(method)
    if replies is None:
        return None
    with count_lock:
        n = call_counts.get(method, 0)
        call_counts[method] = n + 1
    if isinstance(replies, list):
        return replies[min(n, len(replies) - 1)]
    return replies


def load_pem(name):
    with open(f"{PKI}/{name}", "rb") as f:
        return f.read()


ISSUER_CERT = x509.load_pem_x509_certificate(load_pem("issuer-ca.pem"))
ISSUER_KEY = serialization.load_pem_private_key(load_pem("issuer-ca.key"), None)


def parse_date(text):
    return datetime.datetime.strptime(text, "%Y%m%d%H%M%S")


def mint(public_key_der):
    """A client certificate for the engine's key: CN the SHA-1 of the key's PKCS#1 bytes; the
    user name's SHA-1 as a directory name of its subjectAltName (the script's, else the key's)."""
    spec = SCRIPT.get("cert", {})
    now = datetime.datetime.utcnow().replace(microsecond=0)
    begin = parse_date(spec["not_before"]) if "not_before" in spec else now - datetime.timedelta(days=1)
    end = parse_date(spec["not_after"]) if "not_after" in spec else now + datetime.timedelta(days=30)
    key = serialization.load_der_public_key(_spki_from_pkcs1(public_key_der))
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(
                   NameOID.COMMON_NAME, hashlib.sha1(public_key_der).hexdigest())]))
               .issuer_name(ISSUER_CERT.subject)
               .public_key(key)
               .serial_number(x509.random_serial_number())
               .not_valid_before(begin)
               .not_valid_after(end))
    if "user" in spec:
        user = spec["user"]
    else:
        with count_lock:
            user = username_of_key.get(public_key_der)
    if user is not None:
        digest = hashlib.sha1(user.encode()).hexdigest()
        builder = builder.add_extension(x509.SubjectAlternativeName([
            x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "")])),
            x509.DirectoryName(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, digest)])),
        ]), critical=False)
    return builder.sign(ISSUER_KEY, hashes.SHA256())


def _spki_from_pkcs1(pkcs1):
    # SubjectPublicKeyInfo = SEQUENCE { AlgorithmIdentifier rsaEncryption NULL, BIT STRING }.
    def der_len(n):
        if n < 0x80:
            return bytes([n])
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        return bytes([0x80 | len(b)]) + b
    algorithm = bytes.fromhex("300d06092a864886f70d0101010500")
    bits = b"\x03" + der_len(len(pkcs1) + 1) + b"\x00" + pkcs1
    body = algorithm + bits
    return b"\x30" + der_len(len(body)) + body


def certificate_data(cert):
    der = cert.public_bytes(serialization.Encoding.DER)
    form = SCRIPT.get("cert", {}).get("form", "string")
    text = base64.b64encode(der).decode()
    if form == "pem-lines":
        return "\n".join(text[i:i + 64] for i in range(0, len(text), 64)) + "\n"
    return text  # a JSON binary travels as base64 text too


class Session(RpcSession):
    def __init__(self, conn, number):
        super().__init__(conn)
        self.number = number
        self.public_key = None

    def challenge(self):
        # Up to TLS 1.2: SHA-1 of "named_secret:", the session's master key and the name; TLS 1.3
        # has no master key, and both ends take the exporter's bytes instead.
        if self.conn.get_protocol_version_name() == "TLSv1.3":
            return self.conn.export_keying_material(CHALLENGE_LABEL, 20, CHALLENGE_NAME)
        return hashlib.sha1(CHALLENGE_LABEL + b":" + self.conn.master_key()
                            + CHALLENGE_NAME).digest()

    def authenticate(self, args):
        try:
            key_der = base64.b64decode(args["PublicKey"])
            signature = base64.b64decode(args["Signature"])
            key = serialization.load_der_public_key(_spki_from_pkcs1(key_der))
            recovered = key.recover_data_from_signature(signature, padding.PKCS1v15(), None)
        except Exception as e:  # noqa: BLE001 - any bad input is a refused login
            return {"code": 1, "error": "authentication failed: %s" % e}
        if recovered != b"\x04\x14" + self.challenge():
            return {"code": 1, "error": "authentication failed"}
        self.public_key = key_der
        data = {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 1 << 20,
                "ServerDate": SCRIPT.get("server_date",
                                         time.strftime("%Y%m%dT%H%M%S", time.gmtime()))}
        return {"code": 0, "data": data}

    def engine_id(self):
        """The id of the engine logged in on this session (the CN `mint` gives its key), or
        None before its login."""
        return hashlib.sha1(self.public_key).hexdigest() if self.public_key else None

    def default_reply(self, method, args):
        if method == "authenticate":
            return self.authenticate(args)
        if method == "getIssuerCertificate":
            der = ISSUER_CERT.public_bytes(serialization.Encoding.DER)
            return {"code": 0, "data": base64.b64encode(der).decode()}
        if method in ("getClientCertificate", "setUsername") and self.public_key:
            # The service keeps the name a key set; a null one asks for the certificate only.
            if method == "setUsername" and args.get("Username") is not None:
                with count_lock:
                    username_of_key[self.public_key] = args["Username"]
            cert = mint(self.public_key)
            emit({"event": "minted", "session": self.number,
                  "pem": cert.public_bytes(serialization.Encoding.PEM).decode()})
            return {"code": 0, "data": certificate_data(cert)}
        if accounts:
            reply = self.account_reply(method, args)
            if reply is not None:
                return reply
        if method == "startFileUpload" and args.get("Complete") and "Data" in args:
            with count_lock:
                handle = "upload-%d" % (len(uploads) + 1)
                uploads[handle] = [args["Filename"], base64.b64decode(args["Data"])]
            self.store_upload(handle)
            return {"code": 0, "data": None}
        if method == "startFileUpload":
            with count_lock:
                handle = "upload-%d" % (len(uploads) + 1)
                uploads[handle] = [args["Filename"], b""]
            return {"code": 0, "data": handle}
        if method == "uploadFileChunk":
            with count_lock:
                upload = uploads[args["Handle"]]
                upload[1] += base64.b64decode(args["Data"])
            if args["Complete"]:
                self.store_upload(args["Handle"])
        if method == "linkGet":
            with count_lock:
                return {"code": 0, "data": list(links)}
        if method == "linkSet":
            with count_lock:
                links[:] = [e for e in links if not isinstance(e, dict) or
                            e.get("LinkHash") != args["LinkHash"]] + [args]
        if method == "inviteRequest":
            with count_lock:
                invites[0] += 1
                return {"code": 0, "data": "invite-%d" % invites[0]}
        return {"code": 0, "data": None}

    def store_upload(self, handle):
        filename, data = uploads[handle]
        path = os.path.join(SCRIPT["upload_dir"], handle)
        with open(path, "wb") as f:
            f.write(data)
        emit({"event": "uploaded", "session": self.number, "handle": handle,
              "filename": filename, "size": len(data), "path": path})

    def account(self, address=None):
        """The account of this session's engine key: the one bound to it, else (binding it) the
        single "account" or the one of the scripted "address" (an account may have several
        engines); None when none fits."""
        found = account_of_key.get(self.public_key)
        if found is None:
            found = next((a for a in accounts if "address" not in a and len(accounts) == 1
                          or address is not None and a.get("address") == address), None)
            if found is not None:
                account_of_key[self.public_key] = found
        return found

    def account_reply(self, method, args):
        """The scripted account's answers, or None for the other methods."""
        with count_lock:
            account = self.account(args.get("Email") if method == "emailAdd" else None)
            if account is None:
                if method == "setUserRegistration":  # a new user: nothing is known yet
                    return {"code": 0, "data": {"Email": None, "EmailConfirmed": False}}
                if method in ("emailAdd", "emailConfirm", "reserveUsername"):
                    return {"code": 1, "error": "no account for this address"}
                return None
            if method == "emailAdd":
                account.update(Email=args.get("Email"), EmailConfirmed=False)
                return {"code": 0, "data": {"ConfirmSent": True, "Confirmed": False}}
            if method == "emailConfirm":
                ok = account["Email"] == args.get("Email") and args.get("Code") == account["code"]
                account["EmailConfirmed"] = account["EmailConfirmed"] or ok
                return {"code": 0, "data": {"Confirmed": ok, "Primary": True,
                                            "Email": account["Email"]}}
            if method == "setUserRegistration":
                return {"code": 0, "data": {k: account.get(k) for k in (
                    "Email", "EmailConfirmed", "AccountId", "AccountSecret")}}
            if method == "reserveUsername":
                return {"code": 0, "data": args["Username"] not in account.get("taken", [])}
        return None

    def on_message(self, message):
        if message.get("type") != 1:
            return True
        method, args = message.get("method"), message.get("args")
        emit({"event": "call", "session": self.number, "method": method, "args": args,
              "challenge": self.challenge().hex(), "engine": self.engine_id()})
        if method not in ARGS and method not in FREE_ARGS:
            self.unknown(message.get("id"), method)
            return True
        if not self.checked(message, ARGS):
            return True
        reply = scripted(method)
        if reply is not None and method == "authenticate" and reply.get("code", 0) == 0:
            checked = self.authenticate(args)  # the script adds to a good login only
            if checked["code"] != 0:
                reply = checked
            else:
                data = dict(checked["data"])
                data.update(reply.get("data") or {})
                reply = {"code": 0, "data": data}
        if reply is not None and reply.get("wait_file"):
            while not os.path.exists(reply["wait_file"]):
                time.sleep(0.01)
        if reply is None or reply.get("default"):
            reply = self.default_reply(method, args)
        if reply.get("hang"):
            return True
        if reply.get("close"):
            return False
        self.reply(message.get("id"), reply.get("code", 0), reply.get("data"),
                   reply.get("error", ""))
        return True

    def serve_get(self, data):
        """A plain HTTPS GET (the first-run notify page): recorded and answered 200."""
        while b"\r\n\r\n" not in data:
            more = self.conn.recv(65536)
            if not more:
                return
            data += more
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in head[1:] if ": " in line)
        emit({"event": "http", "session": self.number, "path": head[0].split(" ")[1],
              "headers": headers})
        self.conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    def on_first_bytes(self, data):
        if not data.startswith(b"GET "):
            return False
        self.serve_get(data)
        return True


def serve(conn):
    with count_lock:
        session_counter[0] += 1
        number = session_counter[0]
    serve_session(conn, number, Session)


def main():
    context, listener = tls_listener(PKI, CERT_NAME)
    if SCRIPT.get("tls_max") == "1.2":
        context.set_max_proto_version(SSL.TLS1_2_VERSION)
    while True:
        sock, _ = listener.accept()
        conn = SSL.Connection(context, sock)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
