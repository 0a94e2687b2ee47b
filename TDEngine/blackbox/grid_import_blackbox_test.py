#!/usr/bin/env python3
"""Black-box test of a photo grid open while a card of camera-size photos is imported by copy.

The engine imports cards of PHOTOS photos of 12 MP: first alone, which gives the lag of the
library behind the import (from the import's end until every photo is listed), then beside a
grid of GRID connections that fetch the thumbnail of each listed photo once, newest first, while
another connection edits a caption every EDIT_PACE seconds.  With the grid, every photo must be
listed within LAG_FACTOR times the lag without it plus LAG_SLACK seconds (when it is not, the
lag alone is taken again after it, and the larger one counts: the machine's load may have
changed), and no edit may take more than EDIT_LIMIT seconds: thumbnails made from the photos'
files must not stop the library's writers.

Usage: grid_import_blackbox_test.py PATH_TO_TDEngine copy|folder
  copy: "importPhotos" of the photos' paths; folder: "importPhotosFromDirectory".
Waits are on the engine's replies; time limits are only guards.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from blackbox import GUARD_SECONDS, check, run_in_temp  # noqa: E402
from grid_steps import (Editor, Grid, first_photo, import_card, lag_until_listed,  # noqa: E402
                        listed, write_card)
from test_photos import camera_jpeg  # noqa: E402
from ui_steps import engine_environment, start_with_library, stop_engine  # noqa: E402

PHOTOS = 100
GRID = 6  # connections of the grid
EDIT_LIMIT = 4.0  # seconds an edit may take
LAG_FACTOR = 1.5
LAG_SLACK = 5.0  # seconds: the grid's own decodes take a share of two busy cores


def run(engine, root, folder_import):
    env = engine_environment(root)
    picture = camera_jpeg()
    process, port, client = start_with_library(engine, env, root)
    try:
        album, first = first_photo(client, root, "Alone")
        count = 1

        def import_alone(tag):
            """The lag of the library behind an import nobody watches."""
            nonlocal count
            paths = write_card(os.path.join(root, "sources", tag), picture, tag, PHOTOS)
            os.sync()  # no writing left over from the card's own
            ended = import_card(client, album, paths, folder_import)
            count += PHOTOS
            lag = lag_until_listed(client, count, ended, GUARD_SECONDS, PHOTOS)
            shutil.rmtree(os.path.dirname(paths[0]))
            print(f"alone ({tag}): every photo listed {lag:.1f} s after the import ended")
            return lag

        # The lag alone is taken before and after the import beside the grid: the machine's load
        # may change while the test runs, and the larger one is the fair measure.
        lag_before = import_alone("a")

        card = write_card(os.path.join(root, "sources", "card"), picture, "c", PHOTOS)
        album_card = client.call("newAlbum", {"Name": "Card", "Type": "fixed"})
        grid = Grid(port, listed(client), GRID)
        editor = Editor(port, first)
        os.sync()
        grid.start()
        editor.start()
        try:
            ended = import_card(client, album_card, card, folder_import)
            count += PHOTOS
            lag = lag_until_listed(client, count, ended, GUARD_SECONDS, PHOTOS)
        finally:
            editor.stop()
            longest = editor.longest_edit()
            grid.stop()
        check(editor.failure is None, f"the editor failed: {editor.failure!r}")
        shutil.rmtree(os.path.dirname(card[0]))
        print(f"with a grid of {GRID}: every photo listed {lag:.1f} s after the import ended, "
              f"{grid.fetched} thumbnails fetched; {editor.edits} edits, the longest "
              f"{longest:.2f} s")
        check(longest <= EDIT_LIMIT,
              f"an edit beside the grid took {longest:.2f} s (limit {EDIT_LIMIT} s)")
        limit = LAG_FACTOR * lag_before + LAG_SLACK
        if lag > limit:
            lag_after = import_alone("b")
            limit = LAG_FACTOR * max(lag_before, lag_after) + LAG_SLACK
        check(lag <= limit, f"beside the grid every photo was listed {lag:.1f} s after the import "
                            f"ended, more than {limit:.1f} s ({LAG_FACTOR} times the lag without "
                            f"it plus {LAG_SLACK} s)")
    finally:
        stop_engine(process, "the stop")
    return 0


CASES = {
    "copy": lambda engine, root: run(engine, root, folder_import=False),
    "folder": lambda engine, root: run(engine, root, folder_import=True),
}

if __name__ == "__main__":
    case = sys.argv[2]
    sys.exit(run_in_temp(f"grid import {case}", CASES[case], sys.argv[1]))
