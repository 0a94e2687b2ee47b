#!/usr/bin/env bash
# Times what CI runs, `taskset -c 0,1 bash .ci/run`, on fresh clones of one commit:
#   cold  a clone in a new folder with an empty compiler cache;
#   warm  a second clone in another folder, with the cache the cold run filled (the same
#         compiles a developer's build of that commit makes: the cache settings live in the
#         build, not in anyone's environment).
# Prints wall and cpu (user + sys) seconds of each run, the cache hits of the warm run and the
# slowest compiles of the cold run (from ninja's log).
#
# Usage: scripts/ci-time.sh [commit, default HEAD] [cpu list for taskset, default 0,1]
# CI_TIME_KEEP=1 keeps the clones, logs and cache (their folder is printed).
# A failed run (build or test) is named with its failed tests and kept, and timed all the same;
# the script then exits 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
cpus=${2:-0,1}
work=$(mktemp -d "${TMPDIR:-/tmp}/ci-time.XXXXXX")
if [ -z "${CI_TIME_KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; fi

# CI has none of the caller's cache settings, only its own empty cache.
while read -r var; do unset "$var"; done < <(compgen -e | grep '^CCACHE_' || true)
export CCACHE_DIR=$work/ccache

# run_ci <name>: clones the commit to $work/<name>/src and times CI there.
run_ci() {
  local name=$1 src=$work/$1/src
  mkdir -p "$work/$name"
  git clone --quiet --no-checkout "$root" "$src"
  git -C "$src" checkout --quiet --detach "$commit"
  /usr/bin/time -o "$work/$name/time" -f "%e %U %S" \
    taskset -c "$cpus" bash "$src/.ci/run" >"$work/$name/log" 2>&1 || {
    # Still timed, and the warm run still made: one failing test does not void the figures.
    echo "ci-time: the $name run failed; its output is in $work/$name/log" >&2
    grep -A20 '^The following tests FAILED:' "$work/$name/log" | sed -n '2,/^Errors/p' >&2 || true
    failed=1
    CI_TIME_KEEP=1
    trap - EXIT
  }
  read -r wall user sys < <(tail -n 1 "$work/$name/time")  # after a failure's status line
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
    printf "%-5s wall %7.1f s   cpu %7.1f s (user %.1f + sys %.1f)\n", n, w, u + s, u, s }'
  sed -n 's/^Total Test time (real) = *\([0-9.]*\) sec$/      of which the tests \1 s (wall)/p' "$work/$name/log"
}

echo "ci-time: commit $(git -C "$root" log -1 --format='%h %s' "$commit")"
echo "ci-time: cpus $cpus, $(nproc --all) on the machine, load $(cut -d' ' -f1-3 /proc/loadavg)"
run_ci cold
ccache --zero-stats >/dev/null
run_ci warm
ccache --print-stats | awk -F'\t' '
  $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
  $1 == "cache_miss" { misses = $2 }
  $1 == "could_not_use_precompiled_header" { pch = $2 }
  END { printf "warm  compiler cache: %d hits, %d misses, %d not cacheable (precompiled header)\n",
               hits, misses, pch }'

echo "slowest compiles of the cold run (seconds):"
awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' \
  "$work/cold/src/build-test/.ninja_log" | sort -rn | head -n "${CI_TIME_TOP:-5}"
if [ -n "${CI_TIME_KEEP:-}" ]; then echo "ci-time: kept $work"; fi
exit "${failed:-0}"
