/*
 * Wraps OpenSSL's key, signature and certificate calls so that callers get an owning pointer, a
 * binary or a text. Encoders go through der_of, which sizes, fills and checks the buffer, while
 * readers hand the raw OpenSSL pointer to a shared_ptr together with its free function. Failures
 * of key generation, encoding, reading and signing go through report, which logs a headline and
 * then empties the thread's OpenSSL error queue, so that old errors do not turn up under a later
 * failure. Apart from that queue the functions share no state and need no order of calls.
 */
#include "comm/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <stdexcept>

#include "applog/logger.hpp"

namespace comm {

namespace {

constexpr int key_bits = 2048;
constexpr unsigned long key_exponent = 65537;

using pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Logs `what` and the error queue; the callers then return their null value.
void report(const std::string& what) {
  TD_LOG(applog::ERROR) << what;
  log_ssl_errors();
}

// OpenSSL calls this while it searches for primes. Returning 0 instead of 1 would abort the
// generation.
int keygen_callback(EVP_PKEY_CTX* ctx) {
  rsa_keygen_progress(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1));
  return 1;
}

// A binary of an i2d_* encoding; `failure` is logged with its result in parentheses.
template <class Encode>
stdx::binary der_of(const char* failure, Encode encode) {
  // By the i2d convention a null output only asks for the length. The second call writes and moves
  // the pointer past the bytes, so it is given a copy of the buffer's start. A null key makes the
  // callers' lambdas return -1, and the build is skipped.
  const int length = encode(nullptr);
  int written = length;
  stdx::binary out;
  if (length > 0) {
    out = stdx::binary::build(static_cast<std::size_t>(length), [&](std::uint8_t* p) {
      unsigned char* cursor = p;
      written = encode(&cursor);
      return written == length ? static_cast<std::size_t>(length) : 0;
    });
  }
  // Both lengths must agree, otherwise a partial encoding could be handed out. For a null key the
  // logged line ends in "(-1)".
  if (length <= 0 || written != length) {
    report(std::string(failure) + " (" + std::to_string(written) + ")");
    return stdx::binary();
  }
  return out;
}

// The DER encoding of one OCTET STRING holding `length` bytes.
std::string der_octet_string(const void* bytes, std::size_t length) {
  std::string der(1, '\x04');
  if (length < 0x80) {
    // Short form: one byte holds a length below 128, so 27 bytes get the header 04 1b.
    der.push_back(static_cast<char>(length));
  } else {
    // Long form: 0x80 plus the number of length bytes, then the length, high byte first and
    // without leading zeros. 300 is 0x012c, so the header is 04 82 01 2c.
    std::string digits;
    for (std::size_t n = length; n != 0; n >>= 8) digits.insert(digits.begin(), char(n & 0xff));
    der.push_back(static_cast<char>(0x80 | digits.size()));
    der += digits;
  }
  der.append(static_cast<const char*>(bytes), length);
  return der;
}

std::string validity_text(const ASN1_TIME* time) {
  if (time == nullptr || ASN1_STRING_length(time) <= 0) return "";
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         static_cast<std::size_t>(ASN1_STRING_length(time)));
  // Only a UTCTime has a two-digit year. "120101000000Z" starts with 1 and becomes
  // "20120101000000Z"; "500101000000Z" starts with 5 and becomes "19500101000000Z". A UTCTime that
  // does not start with a digit gives "".
  if (ASN1_STRING_type(time) != V_ASN1_UTCTIME) return text;
  if (text[0] >= '0' && text[0] <= '4') return "20" + text;
  if (text[0] >= '5' && text[0] <= '9') return "19" + text;
  return "";
}

}  // namespace

void rsa_keygen_progress(int p, int n) { TD_LOG(applog::DEBUG) << "rsa keygen " << p << " " << n; }

rsa_key rsa_generate_key() {
  pkey_ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  BIGNUM* exponent = BN_new();
  EVP_PKEY* key = nullptr;
  // The first step that fails skips the rest, so each may rely on those before it.
  // EVP_PKEY_CTX_set_cb returns nothing, hence the comma and true.
  const bool ok = ctx && exponent && BN_set_word(exponent, key_exponent) == 1 &&
                  EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), key_bits) == 1 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent) == 1 &&
                  (EVP_PKEY_CTX_set_cb(ctx.get(), &keygen_callback), true) &&
                  EVP_PKEY_keygen(ctx.get(), &key) == 1;
  // The context took a copy of the exponent, so this one is freed on success and failure alike;
  // BN_free accepts null.
  BN_free(exponent);
  if (!ok) {
    report("rsa key gen failed");
    return nullptr;
  }
  return rsa_key(key, &EVP_PKEY_free);
}

stdx::binary rsa_write_private_key(const rsa_key& key) {
  return der_of("rsa write private key failed",
                [&](unsigned char** out) { return key ? i2d_PrivateKey(key.get(), out) : -1; });
}

stdx::binary rsa_write_public_key(const rsa_key& key) {
  return der_of("rsa write public key failed",
                [&](unsigned char** out) { return key ? i2d_PublicKey(key.get(), out) : -1; });
}

stdx::binary rsa_public_key_sha1(const rsa_key& key) {
  const stdx::binary der = rsa_write_public_key(key);
  // der_of has already logged the failure, so the null is only passed on.
  if (der.data() == nullptr) return stdx::binary();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(der.data(), der.size(), md, &size, EVP_sha1(), nullptr) != 1) {
    report("rsa public key sha1 failed");
    return stdx::binary();
  }
  return stdx::binary(md, size);
}

rsa_key rsa_read_private_key(const stdx::binary& der) {
  const unsigned char* p = der.data();
  // d2i moves the pointer it is given, so it gets a local one. A null binary is refused before
  // OpenSSL sees it.
  EVP_PKEY* key = p ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, der.size()) : nullptr;
  if (key == nullptr) {
    report("rsa read private key failed");
    return nullptr;
  }
  return rsa_key(key, &EVP_PKEY_free);
}

stdx::binary rsa_sign(const rsa_key& key, const void* bytes, std::size_t length) {
  if (!key) {
    report("rsa sign failed (-1)");
    return stdx::binary();
  }
  const std::string der = der_octet_string(bytes, length);
  pkey_ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  int result = ctx ? EVP_PKEY_sign_init(ctx.get()) : 0;
  if (result == 1) result = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  // 256 for a 2048-bit key. PKCS#1 v1.5 padding needs at least 11 of these bytes, leaving 245 for
  // the DER form, which is 242 bytes of input after a 3-byte header. Longer input makes
  // EVP_PKEY_sign fail.
  std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  stdx::binary out;
  if (result == 1) {
    out = stdx::binary::build(size, [&](std::uint8_t* p) -> std::size_t {
      // `size` goes in as the room available and comes back as the bytes written. `result` is
      // captured by reference so that the check after the build sees a failure.
      result = EVP_PKEY_sign(ctx.get(), p, &size,
                             reinterpret_cast<const unsigned char*>(der.data()), der.size());
      return result == 1 ? size : 0;
    });
  }
  if (result != 1) {
    report("rsa sign failed (" + std::to_string(result) + ")");
    return stdx::binary();
  }
  return out;
}

x509_certificate x509_read(const stdx::binary& der) {
  const unsigned char* p = der.data();
  X509* cert = p ? d2i_X509(nullptr, &p, der.size()) : nullptr;
  if (cert == nullptr) {
    report("x509 read failed");
    return nullptr;
  }
  return x509_certificate(cert, &X509_free);
}

stdx::binary x509_write(const x509_certificate& certificate) {
  return der_of("x509 write failed", [&](unsigned char** out) {
    return certificate ? i2d_X509(certificate.get(), out) : -1;
  });
}

x509_certificate x509_parse_pem(const std::string& text) {
  // BIO_new_mem_buf takes an int, and a negative length would mean "up to the terminating zero",
  // so an oversized text is refused before the cast.
  if (text.size() > INT_MAX) {
    report("bio read x509 cert failed");
    return nullptr;
  }
  // The BIO reads `text` in place without copying it, so it must not outlive this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) {
    report("bio read x509 cert failed");
    return nullptr;
  }
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    report("failed to parse X509 cert");
    return nullptr;
  }
  return x509_certificate(cert, &X509_free);
}

std::string x509_name_common_name(const X509_NAME* name) {
  if (name == nullptr) return "";
  X509_NAME* n = const_cast<X509_NAME*>(name);
  // A null buffer asks for the length alone, without the terminating zero; a negative result means
  // there is no commonName.
  const int length = X509_NAME_get_text_by_NID(n, NID_commonName, nullptr, 0);
  if (length < 0) return "";
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  // The size passed includes the terminator, the result does not: "engine.example" needs 15 bytes
  // and returns 14. The resize below then drops the zero.
  if (X509_NAME_get_text_by_NID(n, NID_commonName, text.data(), length + 1) != length)
    throw std::runtime_error("X509_NAME get text failed");
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string x509_subject_text(const x509_certificate& certificate) {
  if (!certificate) return "";
  return x509_name_common_name(X509_get_subject_name(certificate.get()));
}

std::vector<std::string> x509_alt_names(const x509_certificate& certificate) {
  std::vector<std::string> names;
  if (!certificate) return names;
  // The decoded list is a new object owned here. Null stands both for a missing extension and for
  // one that does not decode, and either gives an empty list.
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> general(
      static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)),
      &GENERAL_NAMES_free);
  if (!general) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general.get(), i);
    // `d` is a union, so directoryName may be read only after this check.
    if (entry->type != GEN_DIRNAME) continue;
    std::string cn = x509_name_common_name(entry->d.directoryName);
    if (!cn.empty()) names.push_back(std::move(cn));
  }
  return names;
}

// The time still belongs to the certificate; validity_text copies it into the returned string.
std::string x509_not_before_text(const x509_certificate& certificate) {
  return certificate ? validity_text(X509_get0_notBefore(certificate.get())) : "";
}

std::string x509_not_after_text(const x509_certificate& certificate) {
  return certificate ? validity_text(X509_get0_notAfter(certificate.get())) : "";
}

void log_ssl_errors() {
  const char* file = nullptr;
  int line = 0;
  const char* data = nullptr;
  int flags = 0;
  // Each call takes the oldest entry off the queue; 0 means that it is empty and ends the loop.
  while (const unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
    TD_LOG(applog::ERROR) << "ssl error code: " << code << applog::line_break
                          << "  file: " << (file ? file : "") << "  line: " << line
                          << applog::line_break
                          << "  data: " << ((flags & ERR_TXT_STRING) && data ? data : "");
  }
}

}  // namespace comm
