#!/usr/bin/env python3
"""Black-box test of streamed replies and of the receive limit through the built engine.

Imports one 40 MiB JPEG (a small picture padded with comment segments) into a new library,
then asks for it with "getPhoto" ("NoProcess": the file itself) over JSON text and over AMF3:
the reply's members come in the order the engine builds them ("Content" last), the bytes are
the file's, and the engine's peak memory (VmHWM, reset through /proc/PID/clear_refs before each
call) grows by far less than the file while it sends it.  "arrayOpen" answers "length",
"handle", "data" in that order.  Calls sent back to back on four connections get every reply
once and in order.  Then a conversation that agreed on a "maxMessageSize" of 4096
sends a call over it ("newAlbum", whose effect is visible): the engine closes the connection
without running it, and the album never appears.  Calls written as the engine's lenient JSON
reader takes them (separators missing, doubled, trailing or swapped, a key without value,
vertical tab and form feed) are answered and run.  Last, the library's copy of the photo grows
while HTTP GET serves it (the kernel sends it straight from the file): the body stops at the
announced size and the engine logs the WARNING of a grown file with the counts of its last read.

Usage: streamed_reply_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's messages; the time limits are only guards.
"""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
sys.path.insert(0, HERE)
from blackbox import (GUARD_SECONDS, Client, Folder, check, engine_home, log_text,  # noqa: E402
                      throwaway_root, ui_port)
import fake_amf3  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from ui_steps import albums_query, background_call, wait_album_count  # noqa: E402

# Not a whole number of the 3,072-byte pieces whose reads the grown file's WARNING reports: the
# read of the last, short one sees the file grown.
FILE_BYTES = (40 << 20) + 1000
READ_PIECE = 3072
GROWTH = 5000
# What sending may add to the engine's peak beyond what it held before: buffers and bytes in
# flight, never the file (or its base64 text) whole.
PEAK_BOUND = 16 << 20


def padded_jpeg(size):
    """tiny_jpeg with comment segments after its start marker, `size` bytes in all."""
    small = tiny_jpeg("streamed")
    padding = bytearray()
    left = size - len(small)
    while left > 0:
        body = min(left - 4, 65533)
        if body < 0:
            body = 0
        padding += b"\xff\xfe" + struct.pack(">H", body + 2) + b"p" * body
        left -= body + 4
    return small[:2] + bytes(padding) + small[2:]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} in the status of {pid}")


def reset_peak(pid):
    """Makes VmHWM start again from the current resident size (Linux 4.0 and later)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def raw_json_reply(port, method, args):
    """The reply line of one call, as the bytes arrived."""
    with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
        sock.sendall(json.dumps({"type": 1, "id": 1, "method": method, "args": args}).encode()
                     + b"\n")
        data = bytearray()
        while b"\n" not in data:
            chunk = sock.recv(1 << 20)
            check(chunk, "the engine closed the connection")
            data += chunk
        return bytes(data[:data.index(b"\n")])


def amf3_reply(port, method, args):
    """The decoded reply of one call over AMF3 (members in their order on the wire)."""
    with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
        sock.sendall(fake_amf3.encode({"type": 1, "id": 1, "method": method, "args": args}))
        data = bytearray()
        while True:
            try:
                message, _ = fake_amf3.decode(data)
                return message
            except fake_amf3.Truncated:
                chunk = sock.recv(1 << 20)
                check(chunk, "the engine closed the connection")
                data += chunk


def check_member_order(port):
    client = Client(port)
    r = client.reply("arrayOpen", {"method": "albums", "args": {}, "start": 0})
    check(r.get("code") == 0 and list(r["data"]) == ["length", "handle", "data"],
          f"arrayOpen reply {r}")
    raw = raw_json_reply(port, "arrayOpen", {"method": "albums", "args": {}, "start": 0})
    check(raw.startswith(b'{"type":2,"id":1,"code":0,"data":{"length":'), raw)
    check(raw.index(b'"handle":') < raw.index(b'"data":['), raw)


def check_photo(pid, port, image, original):
    args = {"ImageId": image, "NoProcess": True}
    order = ["Cache-Control", "Content-Type", "Content-Length", "Content"]
    rises = {}
    for framing in ("json", "amf3"):
        before = status_kib(pid, "VmRSS")
        reset_peak(pid)
        if framing == "json":
            raw = raw_json_reply(port, "getPhoto", args)
            message = json.loads(raw)
            data = message["data"]
            check(raw.index(b'"Content-Length":') < raw.index(b'"Content":"'),
                  "Content after Content-Length on the wire")
            content = base64.b64decode(data["Content"])
        else:
            message = amf3_reply(port, "getPhoto", args)
            data = message["data"]
            content = bytes(data["Content"])
        rises[framing] = status_kib(pid, "VmHWM") - before
        check(message.get("code") == 0, f"{framing} getPhoto code {message.get('code')}")
        check(list(data) == order, f"{framing} members {list(data)}")
        check(data["Content-Length"] == len(original), f"{framing} length")
        check(content == original, f"{framing} content differs")
    print("peak rise while sending %d MiB: JSON %d KiB, AMF3 %d KiB"
          % (len(original) >> 20, rises["json"], rises["amf3"]))
    if os.environ.get("TD_SANITIZE"):
        # A sanitizer's allocator and shadow memory inflate the resident size.
        print("peak bound not checked: built with a sanitizer")
        return
    for framing, rise in rises.items():
        check(rise * 1024 < PEAK_BOUND, f"{framing} peak rose by {rise} KiB")


def check_receive_limit(port):
    """A message over the agreed size is refused before it is run: no album, no reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
        def send(message):
            sock.sendall(json.dumps(message).encode() + b"\n")

        send({"type": 1, "id": 1, "method": "version",
              "args": {"protocolVersion": 1, "maxMessageSize": 4096, "idString": "limit"}})
        received = bytearray()
        while b"\n" not in received:  # the size is agreed once the answer is out
            chunk = sock.recv(65536)
            check(chunk, "the engine closed the connection before answering version")
            received += chunk
        send({"type": 1, "id": 2, "method": "newAlbum",
              "args": {"Name": "Over", "Type": "fixed", "Padding": "x" * 8192}})
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    lines = [json.loads(line) for line in received.split(b"\n") if line.strip()]
    check([m.get("id") for m in lines if m.get("type") == 2] == [1], f"replies {lines}")
    names = [a["Name"] for a in Client(port).call("albums", {})]
    check("Over" not in names, f"albums {names}")


def check_pipelined_calls(port, connections=4, calls=200):
    """Calls sent back to back on several connections at once: every reply comes once, in the
    order of its connection's calls, whichever worker read, ran and sent it."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS)
             for _ in range(connections)]
    try:
        for sock in socks:
            sock.sendall(b"".join(json.dumps({"type": 1, "id": i, "method": "albums",
                                              "args": {}}).encode() + b"\n"
                                  for i in range(1, calls + 1)))
        for sock in socks:
            received = b""
            while received.count(b"\n") < calls:
                chunk = sock.recv(65536)
                check(chunk, "the engine closed a pipelining connection")
                received += chunk
            replies = [json.loads(line) for line in received.split(b"\n") if line.strip()]
            check([m.get("id") for m in replies] == list(range(1, calls + 1)),
                  f"reply ids {[m.get('id') for m in replies][:20]}...")
            check(all(m.get("type") == 2 and m.get("code", 0) == 0 and m.get("data")
                      and m.get("data") == replies[0].get("data") for m in replies),
                  f"replies {replies[:3]}")
    finally:
        for sock in socks:
            sock.close()


def check_lenient_calls(port):
    """Calls as the engine's JSON reader takes them, leniencies and all, are answered and run."""
    calls = [
        b'{"type":1,"id":1,"method":"albums","args":{},}',
        b'{,"type":1,,"id",2 "method""albums""args"{}}',
        b'{"type":1,"id":3,"method":"albums","args":{"ignored"}}',
        b'{"type":1,\v"id":4,\f"method":"albums","args":{"x":[1,,2,]}}',
        b'{"type":1,"id":5,"method":"newAlbum","args":{"Name":"Lenient""Type":"fixed",}}',
    ]
    with socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS) as sock:
        sock.sendall(b"".join(call + b"\n" for call in calls))
        received = b""
        while received.count(b"\n") < len(calls):
            chunk = sock.recv(65536)
            check(chunk, f"the engine closed the connection after {received!r}")
            received += chunk
    replies = [json.loads(line) for line in received.split(b"\n") if line.strip()]
    check([(m.get("type"), m.get("id"), m.get("code")) for m in replies]
          == [(2, i, 0) for i in range(1, len(calls) + 1)], f"replies {replies}")
    names = [a["Name"] for a in Client(port).call("albums", {})]
    check("Lenient" in names, f"albums {names}")


def check_grown_file_served(port, image, path, original, user_dir):
    """The file grows while HTTP GET sends it: the body is its announced size, and the log has
    the WARNING of the read that would have found the file longer."""
    grown = re.compile(r"WARNING: read (\d+) bytes but only expected (\d+)")
    check(not grown.search(log_text(user_dir)), "a grown file before the test")
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Until the test reads, the engine can have sent no more than its socket's send buffer (a few
    # MiB) and the window: the file grows while most of it is still to be sent.  A small window
    # makes that margin wider still.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(GUARD_SECONDS)
    sock.connect(("127.0.0.1", port))
    with sock:
        sock.sendall(f"GET /getPhoto?ImageId={image}&NoProcess=true HTTP/1.1\r\n"
                     "Host: 127.0.0.1\r\n\r\n".encode())
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = sock.recv(4096)
            check(chunk, f"the engine closed the connection after {received!r}")
            received += chunk
        head, start = received.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        check(length == len(original), f"announced {length} bytes")
        with open(path, "ab") as f:
            f.write(b"g" * GROWTH)
        # Received in place: the small window hands the body over a few KiB at a time, and
        # joining that many pieces into one bytes object would copy the file thousands of times.
        body = bytearray(length)
        body[:len(start)] = start
        got = len(start)
        view = memoryview(body)
        while got < length:
            n = sock.recv_into(view[got:])
            check(n, f"the engine closed the connection after {got} bytes")
            got += n
        # Asked without keep-alive, the engine closes the connection after its reply.
        after = sock.recv(65536)
        check(after == b"", f"{len(after)} bytes after the announced body")
    check(body == original, f"a body of {len(body)} bytes, not the announced file")
    last = len(original) % READ_PIECE
    check(last != 0, "the file ends on a piece's end")
    Folder(user_dir).wait(lambda: grown.search(log_text(user_dir)), "the grown file's WARNING")
    counts = tuple(int(n) for n in grown.search(log_text(user_dir)).groups())
    check(counts == (min(READ_PIECE, last + GROWTH), last), f"counts {counts}")


def main(engine):
    with throwaway_root("td_streamed_blackbox_") as root:
        env, user_dir = engine_home(root)
        library = os.path.join(root, "library")
        sources = os.path.join(root, "sources")
        for d in (library, sources):
            os.makedirs(d)
        original = padded_jpeg(FILE_BYTES)
        source = os.path.join(sources, "big.jpg")
        with open(source, "wb") as f:
            f.write(original)

        engine_process = subprocess.Popen([engine], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, env=env)
        try:
            port = ui_port(engine_process)
            client = Client(port)
            check(client.call("createLibrary", {"BasePath": library}) == 0, "library created")
            album = client.call("newAlbum", {"Name": "Big", "Type": "fixed"})
            live = albums_query(client)
            _, update = background_call(client, "importPhotos",
                                        {"AlbumId": album, "SourcePaths": [source]})
            check(update["code"] == 0, f"import outcome {update}")
            wait_album_count(client, live, "Big", 1)
            images = client.call("photos", {"Query": [{"albumid": album}], "requestedDetails": 0})
            check(len(images) == 1, f"photos {images}")
            # The import copies the photo into the album's folder: that copy is what is served.
            served = os.path.join(library, "Big", "big.jpg")
            with open(served, "rb") as f:
                check(f.read() == original, f"{served} is not the imported photo")

            check_member_order(port)
            check_photo(engine_process.pid, port, images[0], original)
            check_receive_limit(port)
            check_pipelined_calls(port)
            check_lenient_calls(port)
            check_grown_file_served(port, images[0], served, original, user_dir)
        finally:
            engine_process.stdin.close()
            code = engine_process.wait(timeout=GUARD_SECONDS)
        check(code == 0, f"engine exit status {code}")
    print("streamed reply black-box test passed")


if __name__ == "__main__":
    main(sys.argv[1])
