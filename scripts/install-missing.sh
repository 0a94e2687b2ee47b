# Sourced by the scripts that need Debian packages (install-deps.sh, install-bench-deps.sh and
# the scripts with packages of their own).

# missing_packages PACKAGE...: prints, one a line, the packages that are not installed. One query
# for them all: each query reads the whole package database, and one per package cost seconds at
# every start of run.sh.
missing_packages() {
  local -A installed=()
  local package status
  # A package dpkg has never heard of is reported on standard error and prints no line.
  while read -r package status; do
    [ "$status" = installed ] && installed[$package]=1
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true)
  for package in "$@"; do
    [ -n "${installed[$package]:-}" ] || echo "$package"
  done
}

# Seconds between two tries while another package manager holds one of apt's locks.
apt_lock_retry_seconds=5

# apt_get ARGUMENTS...: apt-get that waits while another package manager holds its locks (a
# fresh desktop's updater often holds them for minutes at first boot) instead of failing. apt
# waits for dpkg's lock itself (DPkg::Lock::Timeout) but not for the package lists' or the
# downloads' lock, so a try that failed on a lock is made again.
apt_get() {
  local - sudo=() lock=() said="" err status
  set -o pipefail
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  # Installs started by other scripts on this machine take this lock too (flock: util-linux).
  command -v flock >/dev/null && lock=(flock /tmp/apt.lock)
  err=$(mktemp)
  while true; do
    status=0
    # apt's messages reach the terminal as they come, its once-a-second "Waiting for cache lock"
    # once; a copy is kept to tell a lock from a fault.
    # (env: sudo would drop the variable.)
    { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${lock[@]}" apt-get \
        -o DPkg::Lock::Timeout=-1 "$@" 2>&1 1>&3 | tee "$err" |
        awk '/^Waiting for cache lock/ && seen++ { next } { print; fflush() }' >&2; } 3>&1 ||
      status=$?
    if [ "$status" -eq 0 ] || ! grep -q "Could not get lock" "$err"; then break; fi
    if [ -z "$said" ]; then
      echo "install: another package manager is at work; waiting for it to finish" >&2
      said=1
    fi
    sleep "$apt_lock_retry_seconds"
  done
  rm -f "$err"
  return "$status"
}

# install_missing NAME PACKAGE...: installs the packages not installed yet.
install_missing() {
  local name=$1
  shift
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$name: installing ${missing[*]}" >&2
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
}
