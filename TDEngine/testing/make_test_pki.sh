#!/usr/bin/env bash
# Makes the certificates the service tests use, with the openssl tool, into folder $1:
#   service-ca.pem/.key   the CA the engine is told to trust (--service-ca)
#   server.pem/.key       127.0.0.1 and localhost, from the service CA
#   other-ca.pem/.key     an unrelated CA; other.pem/.key: 127.0.0.1 and localhost from it
#   elsewhere.pem/.key    from the service CA, for another host (elsewhere.invalid) only
#   expired.pem/.key      127.0.0.1 and localhost from the service CA, expired in 2020
#   issuer-ca.pem/.key    the CA that signs the engine's client certificates
#   engine-a.pem/.key, engine-b.pem/.key, engine-c.pem/.key   engine certificates from the
#                         issuer CA, CN the engine id: the SHA-1 (hex) of the key's PKCS#1 DER
#                         public key, the bytes an engine sends as "PublicKey"; engine-X.id
#                         holds that id
#   engine-b-altname, engine-b-wrongname, engine-b-expired, engine-b-otherca (.pem/.key):
#                         engine-b's key in variants of its certificate: the id only as the CN
#                         of a subjectAltName directory name (the subject CN is something else);
#                         engine-c's id as CN; expired in 2020; signed by the other CA
# Every key is RSA 2048.  Exits non-zero when any step fails.
set -euo pipefail

out=${1:?usage: make_test_pki.sh FOLDER}
mkdir -p "$out"
cd "$out"
quiet() { "$@" >/dev/null 2>&1; }

make_ca() {  # name, common name
  quiet openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$1.key" -out "$1.pem"
}

make_request() {  # name, common name, subjectAltName
  printf 'subjectAltName=%s\n' "$3" >"$1.ext"
  quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr"
}

make_leaf() {  # name, CA, common name, subjectAltName
  make_request "$1" "$3" "$4"
  quiet openssl x509 -req -days 30 -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
    -extfile "$1.ext" -out "$1.pem"
}

# A leaf valid only in the past: `openssl ca` is the tool that takes explicit dates.
make_expired() {  # name, CA, common name, subjectAltName
  make_request "$1" "$3" "$4"
  sign_expired "$1" "$2"
}

sign_expired() {  # name (its .csr and .ext), CA
  mkdir -p "ca-$2"
  : >"ca-$2/index.txt"
  echo 01 >"ca-$2/serial"
  cat >"ca-$2/ca.cnf" <<EOF
[ca]
default_ca = local
[local]
dir = ca-$2
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = any
[any]
commonName = supplied
EOF
  quiet openssl ca -batch -notext -config "ca-$2/ca.cnf" -cert "$2.pem" -keyfile "$2.key" \
    -startdate 20200101000000Z -enddate 20200201000000Z -extfile "$1.ext" -in "$1.csr" \
    -out "$1.pem"
}

make_ca service-ca "service test CA"
make_ca other-ca "other test CA"
make_ca issuer-ca "issuer test CA"
make_leaf server service-ca localhost "DNS:localhost,IP:127.0.0.1"
make_leaf other other-ca localhost "DNS:localhost,IP:127.0.0.1"
make_leaf elsewhere service-ca elsewhere.invalid "DNS:elsewhere.invalid"
make_expired expired service-ca localhost "DNS:localhost,IP:127.0.0.1"

make_engine() {  # name
  quiet openssl genrsa -out "$1.key" 2048
  openssl rsa -in "$1.key" -RSAPublicKey_out -outform DER 2>/dev/null |
    openssl dgst -sha1 -r | cut -c1-40 >"$1.id"
  quiet openssl req -new -key "$1.key" -subj "/CN=$(cat "$1.id")" -out "$1.csr"
  quiet openssl x509 -req -days 30 -in "$1.csr" -CA issuer-ca.pem -CAkey issuer-ca.key \
    -CAcreateserial -out "$1.pem"
}

for engine in engine-a engine-b engine-c; do make_engine "$engine"; done

# Variants of engine-b's certificate, all with its key.
engine_variant() {  # name, CA, subject, extension text
  cp engine-b.key "$1.key"
  printf '%s\n' "$4" >"$1.ext"
  quiet openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
}
id_b=$(cat engine-b.id)
engine_variant engine-b-altname issuer-ca "/CN=engine b by alternative name" \
  "$(printf 'subjectAltName=dirName:engine_dir\n[engine_dir]\nCN=%s' "$id_b")"
engine_variant engine-b-wrongname issuer-ca "/CN=$(cat engine-c.id)" ""
engine_variant engine-b-otherca other-ca "/CN=$id_b" ""
for variant in engine-b-altname engine-b-wrongname engine-b-otherca; do
  ca=issuer-ca
  [ "$variant" = engine-b-otherca ] && ca=other-ca
  quiet openssl x509 -req -days 30 -in "$variant.csr" -CA "$ca.pem" -CAkey "$ca.key" \
    -CAcreateserial -extfile "$variant.ext" -out "$variant.pem"
done
engine_variant engine-b-expired issuer-ca "/CN=$id_b" "basicConstraints=CA:FALSE"
sign_expired engine-b-expired issuer-ca
