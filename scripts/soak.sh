#!/usr/bin/env bash
# Soak of one engine under the mixed load of a UI: three rounds of five minutes, resident memory,
# open files and threads printed after each; fails when memory still grows after the first round
# (beyond a small tolerance), when open files or threads grow at all, or when a call fails.
#
#   bash scripts/soak.sh [ROUND_SECONDS] [soak.py options: --rounds N --connections C --photos P]
#
# Builds the engine in build/ first (scripts/build-engine.sh); TD_ENGINE names a binary to soak
# instead. On a shared machine run it on the cores it may use (taskset -c 2-7 bash ...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

engine=${TD_ENGINE:-}
if [ -z "$engine" ]; then
  engine=$(bash "$root/scripts/build-engine.sh" soak.sh)
fi
seconds=300
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  seconds=$1
  shift
fi
exec python3 -B "$root/scripts/soak.py" "$engine" --round-seconds "$seconds" "$@"
