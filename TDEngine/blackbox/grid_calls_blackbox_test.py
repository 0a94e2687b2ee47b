#!/usr/bin/env python3
"""Black-box test of the UI's other calls while a photo grid fetches the thumbnails of a card of
camera-size photos being imported.

The engine imports a card of PHOTOS photos of 12 MP twice: first alone, then beside a grid of
GRID requests in flight (half of them by the JSON call, half by HTTP GET), each fetching the
thumbnail of a new photo once, newest first.  Meanwhile a user edits a caption and a UI connects
anew and asks for "version", each every half second, until every photo is listed (and, beside
the grid, until the grid has fetched every thumbnail).  Beside the grid, the edits and the
versions must wait on average at most FACTOR times what they waited without it plus
AVERAGE_SLACK, and at worst at most FACTOR times plus WORST_SLACK: the grid's decodes must not
keep the UI server's threads from the other calls.  When a limit does not hold, the import
alone is taken again after it and the larger figures count: the machine's load may have changed.

Usage: grid_calls_blackbox_test.py PATH_TO_TDEngine
Waits are on the engine's replies; time limits are only guards.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import GUARD_SECONDS, check, run_in_temp  # noqa: E402
from grid_steps import (Editor, Grid, Newcomer, first_photo, import_card,  # noqa: E402
                        lag_until_listed, listed, write_card)
from test_photos import camera_jpeg  # noqa: E402
from ui_steps import engine_environment, start_with_library, stop_engine  # noqa: E402

PHOTOS = 150
GRID = 8  # requests of the grid in flight
FACTOR = 2.0
AVERAGE_SLACK = 0.05  # seconds
WORST_SLACK = 0.5  # seconds


def import_watched(client, port, root, picture, tag, shown, grid):
    """Imports a card of PHOTOS photos while the user edits and a UI connects anew, beside a
    grid of `grid` requests (none: 0); {"edit": (average, longest), "version": (…)} in seconds."""
    paths = write_card(os.path.join(root, "sources", tag), picture, tag, PHOTOS)
    album = client.call("newAlbum", {"Name": tag, "Type": "fixed"})
    count = len(listed(client))
    viewer = Grid(port, listed(client), grid, grid // 2) if grid else None
    users = {"edit": Editor(port, shown), "version": Newcomer(port)}
    os.sync()  # no writing left over from the card's own
    if viewer:
        viewer.start()
    for u in users.values():
        u.start()
    try:
        ended = import_card(client, album, paths, folder_import=False)
        lag = lag_until_listed(client, count + PHOTOS, ended, GUARD_SECONDS, PHOTOS)
        if viewer:
            viewer.wait_fetched(PHOTOS, GUARD_SECONDS)
    finally:
        for u in users.values():
            u.stop()
        if viewer:
            viewer.stop()
    for what, u in users.items():
        check(u.failure is None, f"the {what} user failed: {u.failure!r}")
    shutil.rmtree(os.path.dirname(paths[0]))
    figures = {what: (u.average(), u.longest()) for what, u in users.items()}
    print(f"{tag}: grid of {grid}, {viewer.fetched if viewer else 0} thumbnails fetched, listed "
          f"{lag:.1f} s after the import; " +
          ", ".join(f"{what} {len(u.times)} times, average {figures[what][0]:.3f} s, longest "
                    f"{figures[what][1]:.2f} s" for what, u in users.items()), flush=True)
    return figures


def over_limits(alone, beside):
    """The figures beside the grid over their limits, as text."""
    over = []
    for what, (average, longest) in beside.items():
        average_limit = FACTOR * alone[what][0] + AVERAGE_SLACK
        worst_limit = FACTOR * alone[what][1] + WORST_SLACK
        if average > average_limit:
            over.append(f"{what}: average {average:.3f} s over {average_limit:.3f} s")
        if longest > worst_limit:
            over.append(f"{what}: longest {longest:.2f} s over {worst_limit:.2f} s")
    return over


def run(engine, root):
    env = engine_environment(root)
    picture = camera_jpeg()
    process, port, client = start_with_library(engine, env, root)
    try:
        _, shown = first_photo(client, root, "First")
        alone = import_watched(client, port, root, picture, "a", shown, 0)
        beside = import_watched(client, port, root, picture, "g", shown, GRID)
        if over_limits(alone, beside):
            again = import_watched(client, port, root, picture, "b", shown, 0)
            alone = {what: (max(alone[what][0], again[what][0]), max(alone[what][1],
                                                                     again[what][1]))
                     for what in alone}
        over = over_limits(alone, beside)
        check(not over, "beside the grid the other calls waited longer than their limits "
                        f"({FACTOR} times without it plus {AVERAGE_SLACK} s on average, "
                        f"{WORST_SLACK} s at worst): " + "; ".join(over))
    finally:
        stop_engine(process, "the stop")
    return 0


if __name__ == "__main__":
    sys.exit(run_in_temp("grid calls", run, sys.argv[1]))
