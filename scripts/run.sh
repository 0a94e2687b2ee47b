#!/usr/bin/env bash
# Installs what the build needs, builds the engine and starts it.
#
#   bash scripts/run.sh [FOLDER] [TDEngine options]
#
# With a FOLDER, the engine opens the library in that folder; when the folder holds none yet,
# the engine itself makes one there first (the UI method "createLibrary"). Every other argument
# goes to TDEngine. Standard output stays the engine's ("port N" only); what the script does is
# said on standard error. TD_ENGINE names an engine binary to run instead of building one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "run.sh: $*" >&2; }

engine=${TD_ENGINE:-}
if [ -z "$engine" ]; then
  engine=$(bash "$root/scripts/build-engine.sh" run.sh)
fi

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
  if ! has_library "$folder"; then
    create_library "$folder" "$@" || exit 255
  fi
  say "opening the library in $folder"
  exec "$engine" --library "$folder" "$@"
fi
exec "$engine" "$@"
