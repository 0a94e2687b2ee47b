#!/usr/bin/env python3
"""How long the library database's SQLite transaction stayed open, read from an engine log
written with --debug (for example one kept by grid_import_figures.py's GRID_FIGURES_KEEP, with
ENGINE a script that starts the engine with --debug): the longest span from a BEGIN to its
COMMIT, ROLLBACK or END TRANSACTION, where it began and ended, and how many spans there were.

    python3 bench/transaction_spans.py LOG [DATABASE_FILE_NAME]   (default library.db)

Nothing a reader or writer commits is in the file before the span that holds it ends, so the
longest span is the longest window in which a crash loses work already answered.
"""
import re
import sys

LINE = re.compile(r"^- (\d\d):(\d\d):(\d\d\.\d+) (\S+)\s+\w+:\s*DB\[([^\]]+)\]: (.*)$", re.M)
BEGIN = re.compile(r"^BEGIN\b")
END = re.compile(r"^(COMMIT|ROLLBACK|END TRANSACTION)$")


def spans(text, database):
    """(seconds, begun at, ended at, thread that ended it) of every transaction of `database`."""
    out = []
    opened = None
    for h, m, s, thread, name, rest in LINE.findall(text):
        if name != database:
            continue
        t = int(h) * 3600 + int(m) * 60 + float(s)
        if BEGIN.match(rest) and opened is None:
            opened = (t, f"{h}:{m}:{s}")
        elif END.match(rest) and opened is not None:
            out.append((t - opened[0], opened[1], f"{h}:{m}:{s}", thread))
            opened = None
    return out


def main():
    database = sys.argv[2] if len(sys.argv) > 2 else "library.db"
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        found = spans(f.read(), database)
    if not found:
        print(f"no transaction of {database} in the log (was it written with --debug?)")
        return 1
    longest = max(found)
    print(f"{len(found)} transactions of {database}; the longest stayed open {longest[0]:.2f} s "
          f"({longest[1]} to {longest[2]}, ended by {longest[3]})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
