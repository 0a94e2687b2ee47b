#!/usr/bin/env python3
"""Black-box test of the photo calls' own workers through the built engine.

A library of camera-like photos (2 MP of noise each, so that a full-size "getPhoto" costs a real
decode and encode):
- pipelined: thumbnail, "version", thumbnail, a caption edit and an unknown method sent over HTTP
  in one write get five answers in order, each with its own status, and the edit is applied;
- a gone client: one connection writes thousands of "getPhoto" calls and closes at once; the
  engine runs only the few its workers had taken (the log counts them), says the rest were
  dropped in one line, and another client's thumbnail is answered;
- a stop: a JSON connection with more "getPhoto" calls queued than there are workers, and an HTTP
  one with pipelined ones, when the engine gets SIGTERM: every JSON call is answered once, whole
  (every line decodes) or "call interrupted" (code 12), an interrupted HTTP request gets 504, and
  the engine exits 0.

Usage: photo_pool_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's replies and log; the time limits are only guards.
"""
import json
import os
import signal
import socket
import sys
import threading

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import (GUARD_SECONDS, Folder, check, engine_home, log_text,  # noqa: E402
                      run_in_temp)
from grid_steps import import_card, write_card  # noqa: E402
from test_photos import camera_jpeg  # noqa: E402
from ui_steps import start_with_library, stop_engine  # noqa: E402

PHOTOS = 6
GONE_CALLS = 3000
STOP_CALLS = 24
KEEP = " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)


def read_http(sock, buffered):
    """(status, body, rest) of one whole response; buffered holds bytes read before it."""
    data = bytearray(buffered)
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1 << 16)
        check(chunk, f"the connection ended inside a response head: {bytes(data[:80])}")
        data += chunk
    head, _, rest = bytes(data).partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = bytearray(rest)
    while len(body) < length:
        chunk = sock.recv(1 << 16)
        check(chunk, f"the connection ended inside a body ({len(body)} of {length} bytes)")
        body += chunk
    return int(head[9:12]), bytes(body[:length]), bytes(body[length:])


def json_calls(calls):
    return b"".join(json.dumps({"type": 1, "id": i, "method": m, "args": a}).encode() + b"\n"
                    for i, (m, a) in enumerate(calls, 1))


def check_pipelined(port, client, images):
    with connect(port) as sock:
        sock.sendall((f"GET /getPhotoThumbnail?ImageId={images[0]}{KEEP}"
                      f"GET /version?protocolVersion=1{KEEP}"
                      f"GET /getPhotoThumbnail?ImageId={images[1]}{KEEP}"
                      f"GET /editPhotoCaption?ImageId={images[0]}&Caption=%22piped%22{KEEP}"
                      f"GET /noSuchMethod{KEEP}").encode())
        statuses, rest = [], b""
        for _ in range(5):
            status, body, rest = read_http(sock, rest)
            statuses.append(status)
            if len(statuses) in (1, 3):
                check(body[:2] == b"\xff\xd8", f"thumbnail {len(statuses)} is no JPEG")
    check(statuses == [200, 200, 200, 200, 405], f"pipelined statuses {statuses}")
    captions = {p["ImageId"]: p["Caption"] for p in client.call("photos", {})}
    check(captions[images[0]] == "piped", f"caption after the pipelined edit: {captions}")
    print("pipelined over HTTP:", statuses)


def check_gone_client(port, user_dir, images):
    log = Folder(user_dir)
    with connect(port) as sock:
        sock.sendall(json_calls([("getPhoto", {"ImageId": images[i % len(images)]})
                                 for i in range(GONE_CALLS)]))
    # Another client's thumbnail comes while the gone one's calls would still be decoding.
    with connect(port) as sock:
        sock.sendall(f"GET /getPhotoThumbnail?ImageId={images[0]}{KEEP}".encode())
        status, body, _ = read_http(sock, b"")
        check(status == 200 and body[:2] == b"\xff\xd8", f"the next client's thumbnail: {status}")
    log.wait(lambda: "photo calls: dropped " in log_text(user_dir),
             "the line of the gone client's dropped calls")
    ran = sum(1 for line in log_text(user_dir).splitlines()
              if "received call[" in line and ": getPhoto " in line)
    check(ran < GONE_CALLS // 10, f"{ran} of the gone client's {GONE_CALLS} calls were run")
    print(f"gone client: {ran} of {GONE_CALLS} calls run, the rest dropped")


def read_to_end(sock, into):
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return
        into += chunk


def check_stop(process, port, images):
    rpc, http = connect(port), connect(port)
    try:
        rpc.sendall(json_calls([("getPhoto", {"ImageId": images[i % len(images)]})
                                for i in range(STOP_CALLS)]))
        http.sendall("".join(f"GET /getPhoto?ImageId={images[i % len(images)]}{KEEP}"
                             for i in range(STOP_CALLS)).encode())
        # The first answer shows the workers busy, with the rest queued behind them.
        received = bytearray()
        while b"\n" not in received:
            chunk = rpc.recv(1 << 20)
            check(chunk, "the engine closed before its first photo reply")
            received += chunk
        # Both clients go on reading, as a UI does, while the engine stops.
        http_received = bytearray()
        readers = [threading.Thread(target=read_to_end, args=args)
                   for args in ((rpc, received), (http, http_received))]
        process.send_signal(signal.SIGTERM)
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join(GUARD_SECONDS)
        stop_engine(process, "SIGTERM beside queued photo calls", lambda p: None)
    finally:
        rpc.close()
        http.close()
    codes = {}
    for line in bytes(received).split(b"\n"):
        if not line:
            continue
        message = json.loads(line)  # a reply cut inside would not decode
        if message.get("type") == 2:
            check(message["id"] not in codes, f"call {message['id']} answered twice")
            codes[message["id"]] = message["code"]
    check(sorted(codes) == list(range(1, STOP_CALLS + 1)),
          f"answered {sorted(codes)} of {STOP_CALLS} calls")
    check(set(codes.values()) <= {0, 12} and 12 in codes.values(), f"codes {codes}")
    statuses, rest = [], bytes(http_received)
    while rest:
        head, _, rest = rest.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        check(len(rest) >= length, f"an HTTP response cut inside its body: {head[:12]}")
        statuses.append(int(head[9:12]))
        rest = rest[length:]
    check(statuses and 504 in statuses and set(statuses) <= {200, 504},
          f"HTTP statuses at the stop {statuses}")
    print(f"stop: JSON {list(codes.values()).count(0)} whole, "
          f"{list(codes.values()).count(12)} interrupted; HTTP {statuses}")


def run(engine, root):
    env, user_dir = engine_home(root)
    os.makedirs(os.path.join(root, "library"))
    paths = write_card(os.path.join(root, "sources", "card"), camera_jpeg(2000, 1500), "pool",
                       PHOTOS)
    process, port, client = start_with_library(engine, env, root)
    try:
        album = client.call("newAlbum", {"Name": "Pool", "Type": "fixed"})
        import_card(client, album, paths, False)
        images = [p["ImageId"] for p in client.wait_photos(PHOTOS)]
        check_pipelined(port, client, images)
        check_gone_client(port, user_dir, images)
        check_stop(process, port, images)
        return 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


if __name__ == "__main__":
    sys.exit(run_in_temp("photo pool", run, sys.argv[1]))
