#!/usr/bin/env bash
# Installs what the build needs, builds the engine and starts it.
#
#   bash scripts/run.sh [FOLDER] [TDEngine options]
#
# With a FOLDER, the engine opens the library in that folder; when the folder holds none yet,
# the engine itself makes one there first (the UI method "createLibrary"). While an engine of
# this user already runs, a FOLDER is refused: the script names that engine's port and library,
# changes nothing and exits with status 255 (one engine runs per user, on one library). Every
# other argument goes to TDEngine. Standard output stays the engine's ("port N" only); what the
# script does is said on standard error. TD_ENGINE names an engine binary to run instead of
# building one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "run.sh: $*" >&2; }

engine=${TD_ENGINE:-}
if [ -z "$engine" ]; then
  engine=$(bash "$root/scripts/build-engine.sh" run.sh)
fi

# The engine's single-instance lock file; the running engine holds an exclusive flock() on it
# and keeps its UI port in its first two bytes (little-endian; none while it starts).
lock_file() {
  local dir=${XDG_RUNTIME_DIR:-}
  [[ $dir == /* ]] || dir=/tmp/tdengine-$(id -u)
  echo "$dir/TDEngine.lock"
}

# Prints the process id of the engine that holds the lock; fails when none does. Read from
# /proc/locks rather than by taking the lock, which would make an engine starting at that very
# moment believe that another one runs.
lock_holder() {
  local lock dev inode
  lock=$(lock_file)
  inode=$(stat -c %i "$lock" 2>/dev/null) || return 1
  dev=$((16#$(stat -c %D "$lock")))
  awk -v id="$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) \
    $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$inode")" '
    $2 == "FLOCK" && $4 == "WRITE" && $6 == id { print $5; found = 1; exit }
    END { exit !found }' /proc/locks
}

# Says which engine runs instead: its port and the library it has open (its answer to the UI
# method "getLibraries", which only reads while a library is open).
refuse_running() {
  local folder=$1 port reply library
  port=$(od -An -tu2 --endian=little -N2 "$(lock_file)" | tr -d ' ')
  if [ -z "$port" ] || [ "$port" = 0 ]; then
    say "an engine is already starting; nothing was changed (to open $folder, stop it first)"
    return
  fi
  reply=$(curl -sS --max-time 10 "http://127.0.0.1:$port/getLibraries" 2>/dev/null) || reply=""
  # The reply is [] or [{"BasePath":"…","Handle":0}]: the path is shown with its JSON escapes
  # undone.
  if [ "$reply" = "[]" ]; then
    library="no library open"
  elif library=$(sed -n 's/.*"BasePath":"\(\([^"\\]\|\\.\)*\)".*/\1/p' <<<"$reply") &&
    [ -n "$library" ]; then
    library="the library in $(sed 's/\\\(.\)/\1/g' <<<"$library")"
  else
    library="a library it did not name"
  fi
  say "an engine already runs on port $port with $library; nothing was changed" \
    "(to open $folder, stop that engine first)"
}

has_library() {
  [ -f "$1/Tandorelle Data/library.db" ] || [ -f "$1/.tandorelle/library.db" ]
}

# Starts an engine of its own for as long as it takes to ask it for "createLibrary", then stops
# it: only the engine knows how a library is laid out.
create_library() {
  local folder=$1 line port json reply
  shift
  coproc creator { exec "$engine" "$@" 2>/dev/null; }
  local out=${creator[0]} in=${creator[1]} pid=$creator_PID
  if ! read -r line <&"$out" || [[ $line != "port "* ]]; then
    wait "$pid" || true
    say "the engine did not start; its log is in ${XDG_DATA_HOME:-$HOME/.local/share}/Corvantis Inc./Tandorelle"
    return 1
  fi
  port=${line#port }
  # An engine that started since the script looked answered for this one: the library is not
  # made through it.
  if [ "$(lock_holder)" != "$pid" ]; then
    exec {in}>&-
    wait "$pid" || true
    refuse_running "$folder"
    return 1
  fi
  json=${folder//\\/\\\\}
  json=\"${json//\"/\\\"}\"
  reply=$(curl -sS --get "http://127.0.0.1:$port/createLibrary" --data-urlencode "BasePath=$json") ||
    reply="no answer"
  exec {in}>&-
  wait "$pid" || true
  case $reply in
    0 | 1) say "created a library in $folder" ;;
    *) say "could not create a library in $folder: $reply"; return 1 ;;
  esac
}

if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  folder=$1
  shift
  if [ ! -d "$folder" ]; then
    say "no such folder: $folder"
    exit 255
  fi
  folder=$(cd "$folder" && pwd)
  if lock_holder >/dev/null; then
    refuse_running "$folder"
    exit 255
  fi
  if ! has_library "$folder"; then
    create_library "$folder" "$@" || exit 255
  fi
  say "opening the library in $folder"
  exec "$engine" --library "$folder" "$@"
fi
exec "$engine" "$@"
