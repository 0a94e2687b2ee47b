#!/usr/bin/env bash
# Tests and benchmarks only: makes the test CA of test_ca.hpp in the folder given: a CA ("ca")
# with a server certificate (localhost, 127.0.0.1) and client certificates, and a second,
# unrelated CA ("other") that signs "wrong".  The build makes it once for every test
# (comm_test_ca); each RSA key costs up to a second of CPU.  Fails when openssl is missing.
set -euo pipefail
dir=$1
command -v openssl >/dev/null
mkdir -p "$dir"
cd "$dir"
# Ten years: a build tree's CA outlives any tree.
days=3650
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days $days -subj "/CN=$1 test CA" \
    -keyout "$1.key" -out "$1.pem"
}
# make_leaf <name> <ca> <common name> <subject alternative names>
make_leaf() {
  printf 'subjectAltName=%s\n' "$4" >"$1.ext"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$3" -keyout "$1.key" -out "$1.csr"
  openssl x509 -req -days $days -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
    -extfile "$1.ext" -out "$1.pem"
}
{
  make_ca ca
  make_ca other
  make_leaf server ca localhost DNS:localhost,IP:127.0.0.1
  make_leaf client ca "test client" DNS:client.invalid
  make_leaf elsewhere ca elsewhere DNS:elsewhere.invalid
  make_leaf wrong other localhost DNS:localhost,IP:127.0.0.1
} >/dev/null 2>&1
