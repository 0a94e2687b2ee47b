#!/usr/bin/env python3
"""Tests of scripts/failed_tests.py on a ctest log of three tests: a GoogleTest failure with its
values, a black box's exception after its engines' log lines, and a passing test between them.

Usage: failed_tests_test.py
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

FAILED = "3:Pair.Adds\n7:RelayBlackbox.Auto\n"
LOG = """Start testing: Dec 17 16:08 UTC
----------------------------------------------------------
3/9 Testing: Pair.Adds
3/9 Test: Pair.Adds
Output:
----------------------------------------------------------
[ RUN      ] Pair.Adds
./a/pair_test.cpp:12: Failure
Expected equality of these values:
  add(1, 2)
    Which is: 4
  3
[  FAILED  ] Pair.Adds (0 ms)
[  FAILED  ] 1 test, listed below:
<end of output>
Test Failed.
5/9 Testing: Other.Passes
Output:
----------------------------------------------------------
AssertionError: printed by a test that passed
<end of output>
7/9 Testing: RelayBlackbox.Auto
Output:
----------------------------------------------------------
- 16:13:26.238 PEER1    WARNING: PeerConnection: connect call failed
Traceback (most recent call last):
  File "relay_blackbox_test.py", line 3, in <module>
AssertionError: not within 120 s: linked with acc-c
<end of output>
"""
EXPECTED = """== why 2 tests failed
== Pair.Adds
   ./a/pair_test.cpp:12: Failure
   Expected equality of these values:
     add(1, 2)
       Which is: 4
     3
== RelayBlackbox.Auto
   AssertionError: not within 120 s: linked with acc-c
"""


def main():
    with tempfile.TemporaryDirectory() as tree:
        temporary = os.path.join(tree, "Testing", "Temporary")
        os.makedirs(temporary)
        for name, text in (("LastTestsFailed.log", FAILED), ("LastTest.log", LOG)):
            with open(os.path.join(temporary, name), "w") as f:
                f.write(text)
        out = subprocess.run([sys.executable, os.path.join(HERE, "failed_tests.py"), tree],
                             capture_output=True, text=True, check=True).stdout
    if out != EXPECTED:
        print(f"failed_tests.py printed:\n{out}\nexpected:\n{EXPECTED}")
        return 1
    print("failed_tests.py names each failed test's reasons")
    return 0


if __name__ == "__main__":
    sys.exit(main())
