#!/usr/bin/env python3
"""A client that queues many thumbnail calls and goes away, for one or more builds in one run:
how long another client's thumbnail then waits, and how much the log grew meanwhile.

    python3 bench/gone_client_figures.py ENGINE[,ENGINE...] CALLS [ROUNDS]

Each round starts the engine on a new library with one small photo (its thumbnail made once),
then one connection writes CALLS "getPhotoThumbnail" calls of that photo in one go, reads
nothing, and closes 1 s after its last byte was taken; at that close a second connection asks
for the same thumbnail: the time until its reply, and the log's growth before and after the
close.  The engines of one round run one after the
other.
"""
import os
import socket
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "TDEngine", "testing"))
import grid_steps as grid_box  # noqa: E402
from blackbox import Client  # noqa: E402
from ui_steps import engine_environment, start_with_library, stop_engine  # noqa: E402


def log_bytes(user_dir):
    return sum(os.path.getsize(os.path.join(user_dir, n)) for n in os.listdir(user_dir)
               if n.startswith("tdq") and n.endswith(".log"))


def one_run(engine, root, calls):
    env = engine_environment(root)
    user_dir = os.path.join(env["XDG_DATA_HOME"], "Corvantis Inc.", "Tandorelle")
    process, port, client = start_with_library(engine, env, root)
    try:
        _, image = grid_box.first_photo(client, root, "Gone")
        client.call("getPhotoThumbnail", {"ImageId": image})
        before = log_bytes(user_dir)
        line = b'{"type":1,"id":%d,"method":"getPhotoThumbnail","args":{"ImageId":%d}}\n'
        gone = socket.create_connection(("127.0.0.1", port))
        gone.sendall(b"".join(line % (n, image) for n in range(1, calls + 1)))
        time.sleep(1)
        gone.close()
        begun = time.monotonic()
        at_close = log_bytes(user_dir)
        other = Client(port)
        reply = other.reply("getPhotoThumbnail", {"ImageId": image})
        wait = time.monotonic() - begun
        other.close()
        assert reply.get("code") == 0, reply
        time.sleep(2)  # what the engine still logs of the gone client's calls
        return wait, (at_close - before) / 1e6, (log_bytes(user_dir) - at_close) / 1e6
    finally:
        client.close()
        stop_engine(process, engine)


def main():
    engines = sys.argv[1].split(",")
    calls = int(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    for r in range(rounds):
        for engine in engines:
            with tempfile.TemporaryDirectory(prefix="gone-client-") as root:
                wait, before_close, after_close = one_run(engine, root, calls)
            load = open("/proc/loadavg").read().split()[0]
            print(f"round {r + 1} {engine}: {calls} calls of a gone client: other client's "
                  f"thumbnail {wait:.3f} s; log +{before_close:.1f} MB until the close, "
                  f"+{after_close:.1f} MB in the 3 s after it (load {load})",
                  flush=True)


if __name__ == "__main__":
    main()
