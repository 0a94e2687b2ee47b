#!/usr/bin/env python3
"""Lists the include edges between the engine's rooms and fails on one that points up.

The rooms, lowest first (TDEngine/README.md); a room's files may include its own headers and
those of the rooms before it.  Test code (*_test.cpp, the fuzz targets *_fuzz.cpp, and the
headers only they include) may also use higher rooms and the fixtures in TDEngine/testing, which
no product file may include.  Usage: check_engine_rooms.py [-q] (-q prints only the faults).
"""
import os
import re
import sys

ROOMS = ["data", "data/people", "data/albums", "data/libdb", "data/events", "data/media", "base",
         "ui_core", "peers", "sharing", "registration", "backup", "library", "faces", "ui_library",
         "ui_people", "ui_sharing", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"TDEngine/([^"]+)"', re.M)


def room_of(path):
    """The room of a path below TDEngine/ (the longest matching folder), or None."""
    best = None
    for room in ROOMS + ["testing"]:
        if path.startswith(room + "/") and (best is None or len(room) > len(best)):
            best = room
    return best


def main():
    quiet = "-q" in sys.argv[1:]
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "TDEngine")
    texts = {}
    for folder, _, files in os.walk(top):
        for name in files:
            if name.endswith((".cpp", ".hpp", ".h")):
                path = os.path.relpath(os.path.join(folder, name), top)
                with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
                    texts[path] = f.read()
    includers = {}
    for path, text in texts.items():
        for match in INCLUDE.finditer(text):
            includers.setdefault(match.group(1), set()).add(path)
    # Test code: the tests, and every header that only test code includes.
    tests = {p for p in texts
             if p.endswith(("_test.cpp", "_fuzz.cpp")) or room_of(p) == "testing"}
    grown = True
    while grown:
        grown = False
        for path in texts:
            if path not in tests and includers.get(path) and includers[path] <= tests:
                tests.add(path)
                grown = True
    edges = {}
    faults = []
    for path in sorted(texts):
        text = texts[path]
        source = room_of(path)
        if source is None or source == "testing":
            continue
        test = path in tests
        for match in INCLUDE.finditer(text):
            target = room_of(match.group(1))
            if target is None or target == source:
                continue
            line = text.count("\n", 0, match.start()) + 1
            if target == "testing":
                if not test:
                    faults.append(f"TDEngine/{path}:{line}: includes the test fixtures "
                                  f"TDEngine/{match.group(1)}")
                continue
            up = ROOMS.index(target) > ROOMS.index(source)
            if up and test:
                continue
            edges[(source, target)] = edges.get((source, target), 0) + 1
            if up:
                faults.append(f"TDEngine/{path}:{line}: {source} includes "
                              f"TDEngine/{match.group(1)} of the higher room {target}")
    if not quiet:
        for (source, target), count in sorted(
                edges.items(), key=lambda e: (ROOMS.index(e[0][0]), ROOMS.index(e[0][1]))):
            print(f"{source:>12} -> {target:<12} {count}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) point up; move the shared piece down or pass an "
              "interface in", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
