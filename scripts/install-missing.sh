# Sourced by scripts that need Debian packages of their own.
# install_missing NAME PACKAGE...: installs the packages not installed yet, under the apt lock
# that other installs on the machine take too (flock comes with util-linux).
install_missing() {
  local name=$1
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  local lock=()
  command -v flock >/dev/null && lock=(flock /tmp/apt.lock)
  echo "$name: installing ${missing[*]}"
  $sudo "${lock[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo "${lock[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
}
