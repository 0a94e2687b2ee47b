// RSA keys, signatures and X.509 certificates, over OpenSSL's EVP and X509 interfaces.
//
// Keys are std::shared_ptr<EVP_PKEY> and certificates std::shared_ptr<X509>, released by
// OpenSSL's own free functions.  Every OpenSSL failure is logged at ERROR with the function's
// line and the thread's OpenSSL error queue (log_ssl_errors), and the function returns its null
// value (null pointer, null binary, empty text); nothing is thrown, except by
// x509_name_common_name in the one case it names.
//
// Keys are 2048-bit RSA with public exponent 65537.  rsa_sign is the raw octet-string signature
// the registration server verifies: the bytes are wrapped as one DER OCTET STRING, padded with
// PKCS#1 v1.5 block type 1 and transformed with the private key, with no digest and no
// algorithm identifier.
//
// Thread-safety: every function may be called from any thread; the error queue is per thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "stdext/binary.hpp"

namespace comm {

using rsa_key = std::shared_ptr<EVP_PKEY>;
using x509_certificate = std::shared_ptr<X509>;

// A new key; reports progress to rsa_keygen_progress.
rsa_key rsa_generate_key();
// Logs "rsa keygen P N" at DEBUG.
void rsa_keygen_progress(int p, int n);
// DER PKCS#1 RSAPrivateKey / RSAPublicKey.
stdx::binary rsa_write_private_key(const rsa_key& key);
stdx::binary rsa_write_public_key(const rsa_key& key);
// The 20-byte SHA-1 digest of rsa_write_public_key.
stdx::binary rsa_public_key_sha1(const rsa_key& key);
rsa_key rsa_read_private_key(const stdx::binary& der);
// The signature (the key's modulus size long) of exactly `length` bytes.
stdx::binary rsa_sign(const rsa_key& key, const void* bytes, std::size_t length);

x509_certificate x509_read(const stdx::binary& der);
stdx::binary x509_write(const x509_certificate& certificate);
// The first PEM certificate of `text`.
x509_certificate x509_parse_pem(const std::string& text);
// The common name of the subject ("" when none).
std::string x509_subject_text(const x509_certificate& certificate);
// The common names of the directory-name entries of subjectAltName, in order, empty ones left
// out (DNS names and other kinds are not listed).
std::vector<std::string> x509_alt_names(const x509_certificate& certificate);
// The validity bounds as text: a UTCTime gets its century ("20" before years 00-49, "19" before
// 50-99), a GeneralizedTime is given as it is ("" when missing).
std::string x509_not_before_text(const x509_certificate& certificate);
std::string x509_not_after_text(const x509_certificate& certificate);
// The first commonName of `name` ("" when none).  Throws std::runtime_error "X509_NAME get text
// failed" when the text's length changes between its two reads.
std::string x509_name_common_name(const X509_NAME* name);

// Logs and clears every pending OpenSSL error of the calling thread, oldest first.
void log_ssl_errors();

}  // namespace comm
