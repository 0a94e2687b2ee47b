#!/usr/bin/env bash
# The built program under wrk beside nginx: "version" over HTTP keep-alive on the engine's UI port
# (its file log at INFO, as it ships) against nginx (4 workers) serving the same body as a file.
# Three rounds, the two interleaved; prints requests/s of each and their ratio (ours / nginx).
#
#   bash bench/engine_vs_nginx.sh [build dir, default build-bench] [connections, default 64]
#
# Needs wrk and nginx (scripts/install-bench-deps.sh) and the built TDEngine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
connections=${2:-64}
engine=$build/TDEngine/TDEngine
[ -x "$engine" ] || { echo "no $engine: build the TDEngine target first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null ||
  { echo "wrk and nginx are needed: scripts/install-bench-deps.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/engine_vs_nginx.XXXXXX)
engine_pid=""; nginx_pid=""; feeder_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null || true
  [ -n "$engine_pid" ] && wait "$engine_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The engine with a home and a runtime folder of its own (there it takes its single-instance
# lock, so a user's engine or another run's does not stop it); it ends when its standard input
# ends.
mkdir -p "$work/home" "$work/www"
mkdir -m 700 "$work/run"
mkfifo "$work/stdin"
sleep infinity > "$work/stdin" &
feeder_pid=$!
env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
  XDG_RUNTIME_DIR="$work/run" \
  "$engine" < "$work/stdin" > "$work/engine.out" 2> "$work/engine.err" &
engine_pid=$!
for _ in $(seq 1 300); do
  grep -q '^port ' "$work/engine.out" 2>/dev/null && break
  sleep 0.1
done
engine_port=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$work/engine.out" | head -1)
[ -n "$engine_port" ] || { echo "the engine printed no port" >&2; cat "$work/engine.err" >&2; exit 1; }

# nginx serves the engine's own reply body with its content type.
curl -sS -D "$work/headers" -o "$work/www/version" "http://127.0.0.1:$engine_port/version?protocolVersion=1"
type=$(sed -n 's/^[Cc]ontent-[Tt]ype: *\([^;\r]*\).*/\1/p' "$work/headers" | head -1)
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_line=""; [ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<EOF
$user_line
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx_error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /version { default_type ${type:-application/json}; }
  }
}
EOF
nginx -p "$work/" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/version" && break; sleep 0.1; done

rps() {
  local out
  out=$(wrk -t2 -c"$connections" -d3s -H 'Connection: keep-alive' "$1")
  if grep -q 'Non-2xx\|Socket errors' <<< "$out"; then echo "wrk saw errors: $out" >&2; exit 1; fi
  sed -n 's/^Requests\/sec: *//p' <<< "$out"
}
echo "load: $(uptime | sed 's/.*load average: //')   connections: $connections"
for round in 1 2 3; do
  ours=$(rps "http://127.0.0.1:$engine_port/version?protocolVersion=1")
  peer=$(rps "http://127.0.0.1:$nginx_port/version")
  python3 -c "import sys; o,p=float(sys.argv[1]),float(sys.argv[2]); print(f'round $round: engine {o:.0f}/s  nginx {p:.0f}/s  ratio {o/p:.2f}')" "$ours" "$peer"
done
echo "engine log lines: $(find "$work/home" -name 'tdq*.log' -exec cat {} + 2>/dev/null | wc -l)"
