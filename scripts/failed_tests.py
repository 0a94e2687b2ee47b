#!/usr/bin/env python3
"""Prints, after a failed ctest run, why each failed test failed: the lines of its output that
say so (a GoogleTest failure with its values, a black box's exception, a sanitizer's summary),
else its last lines.  ctest prints a failed test's output where that test ends, among thousands
of lines of others, and CI shows only the end of a run: this puts the reasons there.

Usage: failed_tests.py BUILD_TREE [LINES]   (LINES: at most that many lines a test, 12)
"""
import os
import re
import sys

# A GoogleTest failure ("file:line: Failure") is followed by its values.
GTEST_FAILURE = re.compile(r":\d+: Failure$")
GTEST_VALUES = 5
# A Python exception's last line ("AssertionError: not within 120 s: ..."), a sanitizer's
# report and summary, a test killed by ctest's timeout.
REASON = re.compile(r"^([A-Za-z_][\w.]*(Error|Exception|Expired)\b|SUMMARY: |==\d+==ERROR: |"
                    r"WARNING: ThreadSanitizer|terminate called|Segmentation fault)")
WIDEST = 400


def outputs(log):
    """{test name: its output} of ctest's LastTest.log."""
    found, name, lines, inside = {}, None, [], False
    for line in log:
        line = line.rstrip("\n")
        testing = re.match(r"^\d+/\d+ Testing: (.+)$", line)
        if testing:
            name, lines, inside = testing.group(1), [], False
        elif line == "Output:":
            inside = None  # the rule line comes first
        elif inside is None:
            inside = True
        elif line == "<end of output>":
            if name is not None:
                found[name] = lines
            inside = False
        elif inside:
            lines.append(line)
    return found


def reasons(lines, most):
    """The lines of one test's output that say why it failed: at most `most`, the last ones."""
    picked = []
    follow = 0
    for line in lines:
        if GTEST_FAILURE.search(line):
            picked.append(line)
            follow = GTEST_VALUES
        elif follow and line.strip() and not line.startswith("["):
            picked.append(line)
            follow -= 1
        else:
            follow = 0
            if REASON.search(line):
                picked.append(line)
    if not picked:
        picked = [line for line in lines if line.strip()]
    return [line if len(line) <= WIDEST else line[:WIDEST] + " …" for line in picked[-most:]]


def main(tree, most=12):
    temporary = os.path.join(tree, "Testing", "Temporary")
    try:
        with open(os.path.join(temporary, "LastTestsFailed.log")) as f:
            failed = [line.strip().split(":", 1)[1] for line in f if ":" in line]
        with open(os.path.join(temporary, "LastTest.log"), errors="replace") as f:
            found = outputs(f)
    except OSError as e:
        print(f"failed tests: no ctest logs in {tree} ({e})")
        return 1
    print(f"== why {len(failed)} test{'s' if len(failed) != 1 else ''} failed")
    for name in failed:
        print(f"== {name}")
        for line in reasons(found.get(name, ["(no output)"]), most):
            print("   " + line)
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(main(sys.argv[1], *(int(a) for a in sys.argv[2:])))
