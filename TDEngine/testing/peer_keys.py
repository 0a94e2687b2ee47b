"""Addresses, link hashes and profile signatures of the peer protocol, computed with hashlib
independently of the engine (shared by relay_peer.py and the black-box tests; no pyOpenSSL).

  account address  SHA-1 of "@" + account + "@", lower-case hex
  e-mail address   SHA-1 of the e-mail text, lower-case hex
  link hash        the first 18 bytes of SHA-1 of "own account link", base64
  signature        the first 16 base64 characters of MD5 of the JSON texts of the secret,
                   "sn", "name" and "photo" joined by blanks
"""
import base64
import hashlib
import json


def account_address(account):
    return hashlib.sha1(("@" + account + "@").encode()).hexdigest()


def email_address(email):
    return hashlib.sha1(email.encode()).hexdigest()


def link_hash(own, account, link):
    digest = hashlib.sha1(("%s %s %s" % (own, account, link)).encode()).digest()
    return base64.b64encode(digest[:18]).decode()


def json_text(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def signature(secret, profile):
    text = " ".join(json_text(v) for v in
                    (secret, profile.get("sn"), profile.get("name"), profile.get("photo")))
    return base64.b64encode(hashlib.md5(text.encode()).digest()).decode()[:16]
