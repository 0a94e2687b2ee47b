/*
 * Checks the RSA and X.509 functions by round trips, against the openssl command line tool and
 * with broken input. One RSA key is generated for the whole suite and shared by the tests, which
 * keeps the slow generation to a single run; its log is captured so that the progress lines can be
 * counted. Certificates are built and signed in memory, so each test chooses its own names and
 * dates. The last test reads the ERROR log back to check the headline of each failure and that
 * entries of the OpenSSL queue come with them.
 */
#include "comm/certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "comm/crypto.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"

namespace comm {
namespace {

using name_ptr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

name_ptr make_name(const std::vector<std::pair<const char*, const char*>>& entries) {
  name_ptr name(X509_NAME_new(), &X509_NAME_free);
  // The first -1 takes the length from the terminating zero, the second appends the entry at the
  // end, and 0 starts a new name component for it.
  for (const auto& [field, value] : entries)
    X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  return name;
}

// A self-signed certificate.  `alt_dir_names` become directoryName entries of subjectAltName
// (an empty text gives an entry without commonName); a DNS name is added among them.
x509_certificate make_certificate(const rsa_key& key, const char* subject_cn,
                                  const std::vector<std::string>& alt_dir_names,
                                  const char* not_before, const char* not_after) {
  X509* cert = X509_new();
  // X.509 versions are encoded from zero, so 2 means version 3, the one that may carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  name_ptr subject = subject_cn ? make_name({{"O", "Example Org"}, {"CN", subject_cn}})
                                : make_name({{"O", "Example Org"}});
  // Both setters copy the name, so `subject` keeps its own and frees it at the end.
  X509_set_subject_name(cert, subject.get());
  X509_set_issuer_name(cert, subject.get());
  ASN1_TIME* t = ASN1_TIME_new();
  // The text's form picks the type: 13 characters with a two-digit year give a UTCTime, 15 with a
  // four-digit year a GeneralizedTime. The set1 calls copy the time, so `t` can serve for both
  // bounds.
  ASN1_TIME_set_string(t, not_before);
  X509_set1_notBefore(cert, t);
  ASN1_TIME_set_string(t, not_after);
  X509_set1_notAfter(cert, t);
  ASN1_TIME_free(t);
  X509_set_pubkey(cert, key.get());
  if (!alt_dir_names.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (std::size_t i = 0; i < alt_dir_names.size(); ++i) {
      GENERAL_NAME* entry = GENERAL_NAME_new();
      name_ptr dir = alt_dir_names[i].empty()
                         ? make_name({{"O", "no common name"}})
                         : make_name({{"O", "x"}, {"CN", alt_dir_names[i].c_str()}});
      // set0 takes the name over, hence release(); a name_ptr that kept it would free it a second
      // time.
      GENERAL_NAME_set0_value(entry, GEN_DIRNAME, dir.release());
      sk_GENERAL_NAME_push(names, entry);
      // The DNS entry goes in second. For {"alt one", "", "alt two"} the list is alt one, DNS, no
      // common name, alt two, so a reader has to skip two entries in the middle and keep the order
      // of the others.
      if (i == 0) {
        GENERAL_NAME* dns = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, "dns.example", -1);
        GENERAL_NAME_set0_value(dns, GEN_DNS, text);
        sk_GENERAL_NAME_push(names, dns);
      }
    }
    // The list is encoded into the certificate and stays owned here, so it is freed next.
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, key.get(), EVP_sha256());
  return x509_certificate(cert, &X509_free);
}

std::string pem_of(const x509_certificate& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

std::string hex_of(const stdx::binary& b) { return hex_encode(b.data(), b.size()); }

class Certificates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The capture has to be in place, and at DEBUG, before the key is made, because the progress
    // lines are logged during generation.
    testing::log_capture log(applog::DEBUG);
    key_ = rsa_generate_key();
    ASSERT_TRUE(key_);
    progress_lines_ = 0;
    for (const std::string& m : log.messages(applog::DEBUG))
      if (m.rfind("rsa keygen ", 0) == 0) ++progress_lines_;
  }
  // Releases the key here rather than during static destruction, when OpenSSL may already have
  // cleaned up.
  static void TearDownTestSuite() { key_.reset(); }

  // Made once in SetUpTestSuite; the tests only read it.
  static rsa_key key_;
  // How many "rsa keygen" lines were logged while key_ was made.
  static int progress_lines_;
};
rsa_key Certificates::key_;
int Certificates::progress_lines_ = 0;

TEST_F(Certificates, KeysAre2048BitAndSurviveTheirDerForm) {
  EXPECT_EQ(EVP_PKEY_get_bits(key_.get()), 2048);
  EXPECT_GT(progress_lines_, 0);
  const stdx::binary private_der = rsa_write_private_key(key_);
  const rsa_key back = rsa_read_private_key(private_der);
  ASSERT_TRUE(back);
  EXPECT_EQ(hex_of(rsa_write_public_key(back)), hex_of(rsa_write_public_key(key_)));
  const stdx::binary public_der = rsa_write_public_key(key_);
  EXPECT_EQ(hex_of(rsa_public_key_sha1(key_)), sha1_hex(public_der.data(), public_der.size()));
}

TEST_F(Certificates, KeysAndSignaturesCheckOutWithTheOpensslTool) {
  // Without the tool there is nothing to compare with, so the test is skipped rather than failed.
  if (!testing::tool_folder::has("openssl version")) GTEST_SKIP() << "no openssl tool";
  testing::tool_folder dir("comm_rsa");
  const stdx::binary private_der = rsa_write_private_key(key_);
  const stdx::binary public_der = rsa_write_public_key(key_);
  dir.write("private.der", private_der.data(), private_der.size());
  dir.write("public.der", public_der.data(), public_der.size());
  // PKCS#1 forms: the tool reads them as "traditional" RSA keys.
  EXPECT_EQ(testing::tool_folder::run("openssl rsa -inform DER -in " + dir.path("private.der") +
                                      " -check -noout > " + dir.path("check")),
            0);
  EXPECT_EQ(dir.read("check"), "RSA key ok\n");
  // pkeyutl reads the public key from this PEM file, so the PKCS#1 DER form is converted first.
  ASSERT_EQ(testing::tool_folder::run("openssl rsa -RSAPublicKey_in -inform DER -in " +
                                      dir.path("public.der") + " -pubout -out " +
                                      dir.path("public.pem") + " 2>/dev/null"),
            0);

  const std::string challenge = "server challenge 0123456789";
  const stdx::binary signature = rsa_sign(key_, challenge.data(), challenge.size());
  // A signature is as long as the modulus: 2048 / 8 = 256 bytes.
  ASSERT_EQ(signature.size(), 256u);
  dir.write("signature", signature.data(), signature.size());
  // -verifyrecover undoes the signature with the public key and strips the padding, so its output
  // is the very bytes that were signed.
  ASSERT_EQ(
      testing::tool_folder::run("openssl pkeyutl -verifyrecover -pubin -inkey " +
                                dir.path("public.pem") + " -pkeyopt rsa_padding_mode:pkcs1" +
                                " -in " + dir.path("signature") + " -out " + dir.path("recovered")),
      0);
  // What was signed is the DER OCTET STRING of the challenge, no digest, no algorithm.
  EXPECT_EQ(dir.read("recovered"), std::string("\x04\x1b", 2) + challenge);
}

TEST_F(Certificates, NamesAndValidityTexts) {
  // Year 49 is the last one that gets "20"; year 50 in the second certificate is the first that
  // gets "19".
  const x509_certificate cert = make_certificate(key_, "engine.example", {"alt one", "", "alt two"},
                                                 "120101000000Z", "491231235959Z");
  EXPECT_EQ(x509_subject_text(cert), "engine.example");
  EXPECT_EQ(x509_alt_names(cert), (std::vector<std::string>{"alt one", "alt two"}));
  EXPECT_EQ(x509_not_before_text(cert), "20120101000000Z");
  EXPECT_EQ(x509_not_after_text(cert), "20491231235959Z");

  // Has neither a commonName nor a subjectAltName, so both name readers take their path for
  // "none".
  const x509_certificate bare =
      make_certificate(key_, nullptr, {}, "500101000000Z", "20510101000000Z");
  EXPECT_EQ(x509_subject_text(bare), "");
  EXPECT_TRUE(x509_alt_names(bare).empty());
  EXPECT_EQ(x509_not_before_text(bare), "19500101000000Z");
  EXPECT_EQ(x509_not_after_text(bare), "20510101000000Z");  // GeneralizedTime as it is

  const stdx::binary der = x509_write(cert);
  // Reading and writing again must give the same bytes, whether the certificate came as DER or as
  // PEM after other text.
  EXPECT_EQ(hex_of(x509_write(x509_read(der))), hex_of(der));
  EXPECT_EQ(hex_of(x509_write(x509_parse_pem("leading text\n" + pem_of(cert)))), hex_of(der));
}

TEST_F(Certificates, BadInputGivesNullAndLogsTheErrorQueue) {
  testing::log_capture log(applog::ERROR);
  const stdx::binary garbage("not der at all", 14);
  EXPECT_FALSE(rsa_read_private_key(garbage));
  EXPECT_FALSE(x509_read(garbage));
  EXPECT_FALSE(x509_parse_pem("no certificate here"));
  EXPECT_EQ(rsa_write_private_key(nullptr).data(), nullptr);
  const std::string challenge(300, 'c');  // longer than a signature can carry
  // 300 bytes and their 4-byte header make 304, more than the 256-byte modulus, so the signing
  // call itself fails.
  EXPECT_EQ(rsa_sign(key_, challenge.data(), challenge.size()).data(), nullptr);

  std::vector<std::string> headlines;
  int queue_lines = 0;
  for (const std::string& m : log.messages(applog::ERROR)) {
    if (m.rfind("ssl error code: ", 0) == 0) {
      ++queue_lines;
      EXPECT_NE(m.find("\n  file: "), std::string::npos);
      EXPECT_NE(m.find("\n  data: "), std::string::npos);
    } else {
      // Cuts off a result in parentheses, so "rsa write private key failed (-1)" loses its "(-1)".
      // Without one, find gives npos and the whole text stays.
      headlines.push_back(m.substr(0, m.find(" (")));
    }
  }
  // One headline for each failing call above, in the order of the calls.
  EXPECT_EQ(headlines,
            (std::vector<std::string>{"rsa read private key failed", "x509 read failed",
                                      "failed to parse X509 cert", "rsa write private key failed",
                                      "rsa sign failed"}));
  // No exact number is expected, since how many entries a failure queues is up to OpenSSL.
  EXPECT_GT(queue_lines, 0);
}

}  // namespace
}  // namespace comm
