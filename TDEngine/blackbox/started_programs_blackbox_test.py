#!/usr/bin/env python3
"""Black-box test of the programs the built engine starts: "openPath" starts the opener
(xdg-open), "launchOstelyn" the companion's launcher (javaws), both found on PATH.  Here both are
the spawn probe, which tells what it got of the engine and then stays running, as a viewer
opened by the opener does.  What it got is nothing: standard input, output and error on
/dev/null, no other descriptor, no signal ignored or blocked; and the engine's descriptors of its
own beyond those three are all close-on-exec.  After the engine quit (its input closed), while the
probes still run: its port refuses connections, its output has ended, the UI's connection has
ended, and an engine started with -p on the same port serves it.

Usage: started_programs_blackbox_test.py PATH_TO_TDEngine PATH_TO_spawn_probe
Waits are on the engine's and the probes' messages; the time limits are only guards.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
from blackbox import GUARD_SECONDS, Client, check, engine_home, throwaway_root, ui_port  # noqa: E402
from test_photos import tiny_jpeg  # noqa: E402
from ui_steps import stop_engine  # noqa: E402

STARTED = ("xdg-open", "javaws")
O_CLOEXEC = 0o2000000  # in the "flags" line of /proc/PID/fdinfo/FD (octal)


def report_of(pipe):
    """What the probe wrote into its pipe, read until it closed it: {"pid": ..., "ignored": ...,
    "blocked": ..., "fds": {fd: target}, "args": [...]}."""
    text = b""
    deadline = time.monotonic() + GUARD_SECONDS
    while True:
        ready, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
        check(ready, "the started program told nothing within the guard time")
        chunk = os.read(pipe, 4096)
        if not chunk:
            break
        text += chunk
    report = {"fds": {}, "args": []}
    for line in text.decode().splitlines():
        key, _, value = line.partition(" ")
        if key == "fd":
            fd, _, target = value.partition(" ")
            report["fds"][int(fd)] = target
        elif key == "arg":
            report["args"].append(value)
        else:
            report[key] = value
    return report


def inheritable_descriptors(pid):
    """The descriptors above 2 of process `pid` that a program it starts would inherit:
    {fd: target} of those without close-on-exec."""
    found = {}
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        if int(name) <= 2:
            continue
        try:
            target = os.readlink(os.path.join(folder, name))
            with open(f"/proc/{pid}/fdinfo/{name}", encoding="ascii") as f:
                flags = next(line.split()[1] for line in f if line.startswith("flags:"))
        except (FileNotFoundError, ProcessLookupError):
            continue  # closed while we looked
        if int(flags, 8) & O_CLOEXEC == 0:
            found[int(name)] = target
    return found


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECONDS).close()
    except ConnectionRefusedError:
        return True
    return False


def output_ended(process):
    """Whether the engine's standard output (the engine has exited) is at its end now: it is
    not while another process holds its writing end."""
    fd = process.stdout.fileno()
    os.set_blocking(fd, False)
    try:
        while os.read(fd, 65536):
            pass
        return True
    except BlockingIOError:
        return False


def connection_ended(client):
    """Whether the UI's connection ends (what the engine sent before is skipped)."""
    deadline = time.monotonic() + GUARD_SECONDS
    while True:
        ready, _, _ = select.select([client.sock], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        try:
            if client.sock.recv(65536) == b"":
                return True
        except ConnectionResetError:
            return True


def main(engine, probe):
    with throwaway_root("td_started_programs_blackbox_") as root:
        env, _ = engine_home(root)
        bin_dir, out = os.path.join(root, "bin"), os.path.join(root, "out")
        os.makedirs(bin_dir)
        os.makedirs(out)
        pipes = {}
        for name in STARTED:
            os.symlink(os.path.abspath(probe), os.path.join(bin_dir, name))
            os.mkfifo(os.path.join(out, name), 0o600)
            pipes[name] = os.open(os.path.join(out, name), os.O_RDONLY | os.O_NONBLOCK)
        env.update(PATH=bin_dir + os.pathsep + env.get("PATH", ""), FAKE_OUT=out, FAKE_STAY="1")
        photo = os.path.join(root, "photo.jpg")
        with open(photo, "wb") as f:
            f.write(tiny_jpeg("photo"))
        library = os.path.join(root, "library")
        os.makedirs(library)

        # Its own session, so that every probe it started goes with it at the end, whatever
        # failed before.
        first = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                 start_new_session=True)
        try:
            port = ui_port(first)
            ui = Client(port)
            check(ui.call("createLibrary", {"BasePath": library}) == 0, "library created")
            check(ui.call("openPath", {"Path": photo}) is None, "openPath answered null")
            check(ui.call("launchOstelyn", {}) is True, "launchOstelyn started javaws")
            reports = {name: report_of(pipes[name]) for name in STARTED}
            descriptor = os.path.join(os.path.dirname(os.path.realpath(engine)), "launch.jnlp")
            check(reports["xdg-open"]["args"] == [photo], f"xdg-open's arguments {reports}")
            check(reports["javaws"]["args"] == [descriptor], f"javaws's arguments {reports}")
            for name, report in reports.items():
                check(report["fds"] == {0: "/dev/null", 1: "/dev/null", 2: "/dev/null"},
                      f"{name} got descriptors of the engine: {report['fds']}")
                check(int(report["ignored"], 16) == 0,
                      f"{name} ignores signals (SigIgn {report['ignored']})")
                check(int(report["blocked"], 16) == 0,
                      f"{name} blocks signals (SigBlk {report['blocked']})")
            held = inheritable_descriptors(first.pid)
            check(not held, f"descriptors of the engine without close-on-exec: {held}")

            stop_engine(first, "the engine that started them")
            check(refused(port), f"port {port} still accepts connections after the engine quit")
            check(output_ended(first), "the engine's output did not end with it")
            check(connection_ended(ui), "the UI's connection did not end with the engine")
            second = subprocess.Popen([engine, "-p", str(port)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=env)
            announced = second.stdout.readline().decode()
            if announced != f"port {port}\n":
                second.stdin.close()
                code = second.wait(timeout=GUARD_SECONDS)
                check(False, f"an engine started with -p {port} printed {announced!r} and exited "
                             f"with status {code}")
            check("InstalledMemoryMB" in Client(port).call("getSystemInfo", {}),
                  "the engine started on the same port answers")
            stop_engine(second, "the engine started on the same port")
        finally:
            for pipe in pipes.values():
                os.close(pipe)
            try:
                os.killpg(first.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            first.wait()
    print("started programs black-box test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
