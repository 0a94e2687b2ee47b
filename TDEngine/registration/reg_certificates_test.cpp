// The certificate replies of a registration connection, fed directly (no server): client
// certificates minted here for the engine's key with the issuer CA of the test PKI
// (TDEngine/testing/make_test_pki.sh, in the source tree).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "comm/tool_runner.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace Logic {
namespace reg_certificates_test {

using testing::test_pki;

// Takes the length from the binary, so zero bytes inside the DER survive and the result can be
// compared with the announced events.
std::string text_of(const stdx::binary& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A certificate for `key` from the issuer CA: validity in OpenSSL's time text (13 characters
// UTCTime, 15 GeneralizedTime), and a subjectAltName of directory names with these CNs.
stdx::binary mint(const comm::rsa_key& key, const char* not_before, const char* not_after,
                  const std::vector<std::string>& alt_cns = {}) {
  const comm::x509_certificate issuer =
      comm::x509_parse_pem(read_file(test_pki::path("issuer-ca.pem")));
  const std::string key_text = read_file(test_pki::path("issuer-ca.key"));
  // The memory BIO reads key_text in place without copying it, so the string must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuer_key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);

  // Counting up gives each certificate different bytes even for equal dates and names, so a second
  // mint is not mistaken for the stored one.
  static long serial = 1;
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, which the extension below requires.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(x.get()), not_before), 1);
  EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(x.get()), not_after), 1);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("engine"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.get()));
  if (!alt_cns.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const std::string& cn : alt_cns) {
      // Ownership passes upwards: the name to g, g to the list, and GENERAL_NAMES_free releases
      // them all. A refused empty CN leaves a directory name without entries, which is still added
      // to the list.
      X509_NAME* dn = X509_NAME_new();
      X509_NAME_add_entry_by_txt(dn, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
      GENERAL_NAME* g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, GEN_DIRNAME, dn);
      sk_GENERAL_NAME_push(names, g);
    }
    // Encodes the list into the certificate without taking it over, so it still has to be freed
    // here.
    X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  EXPECT_GT(X509_sign(x.get(), issuer_key.get(), EVP_sha256()), 0);
  ERR_clear_error();  // an empty name above is refused; later readers must not see it
  return comm::x509_write(comm::x509_certificate(std::move(x)));
}

// Gives each test its own database, an adjustable clock and a connection with no session behind
// it. Tests hand replies straight to the handlers, then inspect the stored values and the captured
// log.
class RegCertificatesTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // A skip leaves SetUp at once but TearDown still runs, so everything it resets must tolerate
    // being null.
    if (test_pki::folder().empty()) GTEST_SKIP() << "no openssl tool";
    Logic::testing::install_user_db(path("tandorelle.db"));
    // Needs the database installed above, because the key is stored there. engine_certificate
    // later loads this same key, which is why certificates minted for key_ match.
    key_ = RegConnection::load_or_create_key();
    timing_ = std::make_shared<RegTiming>();
    // Reads now_ at each call, so a test can move the local clock after the connection has been
    // created.
    timing_->clock = [this] { return now_; };
    now_ = parse_server_date(k_server);
    connection_ = RegConnection::create(std::make_shared<RegConnectionStatus>(), false, timing_,
                                        std::make_shared<boost::asio::io_context>());
    // Stands in for the ServerDate that authenticate_reply would otherwise have stored.
    connection_->set_server_date(json::value(k_server));
    // Capturing starts only now, so log lines from the setup, such as the making of a key, do not
    // enter the counts.
    log_ = std::make_shared<testing::waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  // The sink goes before the connection, whose destructor logs, and the database is released
  // before the base class removes its folder.
  void TearDown() override {
    sink_.reset();
    connection_.reset();
    Data::UserDB::release();
    temp_dir_test::TearDown();
  }

  json::value get(const char* key) { return Data::User::Config(*Data::UserDB::get()).get(key); }
  void store(const char* key, const json::value& value) {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config(*db).set(key, value);
    t.commit();
  }
  static json::value reply(const json::value& data) {
    json::value r = json::value::make_object();
    r["code"] = json::value(0);
    r["data"] = data;
    return r;
  }
  // The round trip through a JSON value gives the base64 text that certificate_reply stores, so
  // results can be compared directly.
  static json::value base64(const stdx::binary& der) {
    return json::value(json::value(der).as_string());
  }

  static constexpr const char* k_server = "20261214T120000";
  comm::rsa_key key_;
  std::shared_ptr<RegTiming> timing_;
  std::chrono::system_clock::time_point now_;
  std::shared_ptr<RegConnection> connection_;
  std::shared_ptr<testing::waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
};

TEST_F(RegCertificatesTest, ANewCertificateIsCheckedStoredAndAnnouncedOnceAfterTheCommit) {
  testing::certificate_events events;
  // The start equals the server date to the second, so this also covers the inclusive lower bound.
  const stdx::binary der = mint(key_, "20261214120000Z", "20271214120000Z");
  connection_->certificate_reply(reply(base64(der)));
  EXPECT_EQ(get("remote/certificate"), base64(der));
  EXPECT_EQ(events.wait(1), std::vector<std::string>{text_of(der)});
  EXPECT_EQ(log_->count("certificiate start: 20261214T120000"), 1u);
  EXPECT_EQ(log_->count("certificiate end:   20271214T120000"), 1u);
  EXPECT_EQ(log_->count("local clock:  2026-Dec-14 12:00:00"), 1u);

  // The same text again changes nothing.
  connection_->certificate_reply(reply(base64(der)));
  EXPECT_EQ(log_->count("certificate has not changed"), 1u);
  // The same certificate as a binary reply is the same text; with line breaks it is another.
  connection_->certificate_reply(reply(json::value(der)));
  EXPECT_EQ(log_->count("certificate has not changed"), 2u);
  std::string folded(base64(der).as_string().view());
  // The line break does not change the decoded certificate, but the comparison is on text, so this
  // reply is stored and announced again.
  folded.insert(64, "\n");
  connection_->certificate_reply(reply(json::value(folded)));
  EXPECT_EQ(get("remote/certificate"), json::value(folded));
  // Two events for four replies: the first certificate and the folded one. The two unchanged
  // replies posted none.
  EXPECT_EQ(events.wait(2).size(), 2u);
}

TEST_F(RegCertificatesTest, WhatIsNotTheEnginesCertificateIsNotStored) {
  const comm::rsa_key other = comm::rsa_generate_key();
  // The exception comes from decoding the text, which happens before anything is written.
  EXPECT_THROW(connection_->certificate_reply(reply(json::value("@@ not base64 @@"))),
               json::invalid_base64);
  // Valid base64 that decodes to something other than a certificate stops at the first check of
  // engine_certificate; the next reply passes that one and fails on the key.
  connection_->certificate_reply(reply(base64(stdx::binary("hello", 5))));
  EXPECT_EQ(log_->count("failed to decode certificate"), 1u);
  connection_->certificate_reply(reply(base64(mint(other, "20261214120000Z", "20271214120000Z"))));
  EXPECT_EQ(log_->count("certificate does not match the engine's key"), 1u);
  for (const char* data : {"7", "[1]", "null"}) {
    connection_->certificate_reply(reply(json::decode_json(data)));
  }
  EXPECT_EQ(log_->count("RegConnection: invalid reply from certificate call: "), 3u);
  // The code is tested before the data, so this reply is counted as a failed call and not as a
  // fourth invalid reply.
  connection_->certificate_reply(json::decode_json(R"({"code": 4, "error": "no"})"));
  EXPECT_EQ(log_->count("RegConnection: certificate call failed (4) no"), 1u);
  EXPECT_TRUE(get("remote/certificate").is_null());
}

TEST_F(RegCertificatesTest, AMalformedServerDateFailsBeforeAnyWrite) {
  const json::value good = reply(base64(mint(key_, "20261214120000Z", "20271214120000Z")));
  // The first date has the wrong length, the second has the right length but a blank in place of
  // the T, and the third is null, so there is no string to parse.
  for (const json::value& date :
       {json::value("2026-12-14T12:00:00"), json::value("20261214 120000"), json::value()}) {
    connection_->set_server_date(date);
    EXPECT_ANY_THROW(connection_->certificate_reply(good));
  }
  EXPECT_TRUE(get("remote/certificate").is_null());
}

TEST_F(RegCertificatesTest, ClockAndValidityChecksOnlyLog) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // local_offset is added to the server date to set the local clock. Both time forms appear in the
  // rows; the end in 2051 needs the longer one, as UTCTime reaches only 2049. begin is the start
  // as the log should show it, in the server's form.
  struct {
    const char* name;
    std::chrono::seconds local_offset;
    const char* not_before;
    const char* not_after;
    bool clock_ok;
    bool valid;
    const char* begin;
  } cases[] = {
      {"48 h ahead", hours(48), "261214120000Z", "271214120000Z", true, true, "20261214T120000"},
      {"48 h and 1 s behind", -hours(48) - seconds(1), "20261201000000Z", "20281214120000Z", false,
       true, "20261201T000000"},
      {"ends 1 s before", seconds(0), "261201000000Z", "261214115959Z", true, false,
       "20261201T000000"},
      {"begins 1 s after", seconds(0), "20261214120001Z", "20511214120000Z", true, false,
       "20261214T120001"},
  };
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = parse_server_date(k_server) + c.local_offset;
    // The log accumulates over the cases, so each case compares against the counts taken before
    // its reply.
    const std::size_t clock_errors = log_->count("invalid local clock");
    const std::size_t invalid = log_->count("invalid certificate");
    const json::value text = base64(mint(key_, c.not_before, c.not_after));
    connection_->certificate_reply(reply(text));
    // Holds for every row, including those whose clock or validity check logs an error.
    EXPECT_EQ(get("remote/certificate"), text);
    ++stored;
    EXPECT_EQ(log_->count("invalid local clock") - clock_errors, c.clock_ok ? 0u : 1u);
    EXPECT_EQ(log_->count("invalid certificate") - invalid, c.valid ? 0u : 1u);
    EXPECT_GE(log_->count(c.begin), 1u);
  }
  EXPECT_EQ(stored, 4);
}

TEST_F(RegCertificatesTest, TheUserNameMustBeNamedByItsDigest) {
  comm::testing::tool_folder dir("reg_user");
  // The digest comes from the openssl tool, independently of comm::sha1_hex. printf adds no
  // newline that would change it, and -r prints the 40 hex digits first.
  ASSERT_EQ(dir.run("printf %s ann | openssl dgst -sha1 -r > " + dir.path("digest")), 0);
  const std::string digest = dir.read("digest").substr(0, 40);

  store("remote/username", json::value("ann"));
  // The empty name stands before the digest, so the search must get past an entry without a CN.
  connection_->certificate_reply(
      reply(base64(mint(key_, "20261214120000Z", "20271214120000Z", {"", digest}))));
  EXPECT_EQ(get("remote/username"), json::value("ann"));

  // This certificate differs from the stored one, so the unchanged shortcut is not taken and the
  // names are checked again.
  connection_->certificate_reply(
      reply(base64(mint(key_, "20261214120000Z", "20271214120001Z", {"someone else"}))));
  EXPECT_EQ(log_->count("username 'ann' not found in new certificate"), 1u);
  // Only the name is dropped; the certificate that failed to name the user is still kept.
  EXPECT_TRUE(get("remote/username").is_null());
  EXPECT_FALSE(get("remote/certificate").is_null());
}

TEST_F(RegCertificatesTest, TheIssuerCertificateIsStoredOnlyWhenItIsOne) {
  RegConnection::issuer_certificate_reply(reply(json::value("bm90IGEgY2VydGlmaWNhdGU=")));
  EXPECT_EQ(log_->count("failed to decode issuer certificate"), 1u);
  RegConnection::issuer_certificate_reply(reply(json::value(std::int64_t{3})));
  EXPECT_EQ(log_->count("RegConnection: invalid reply from issuer certificate call: 3"), 1u);
  EXPECT_TRUE(get("remote/issuer_certificate").is_null());
  // A binary reply this time, to show that it is stored as base64 text.
  const stdx::binary der =
      comm::x509_write(comm::x509_parse_pem(read_file(test_pki::path("issuer-ca.pem"))));
  RegConnection::issuer_certificate_reply(reply(json::value(der)));
  EXPECT_EQ(get("remote/issuer_certificate"), base64(der));
}

TEST_F(RegCertificatesTest, AHoldOnAShutConnectionFailsAtOnce) {
  // The connection shares this timing object instead of copying it, so the change reaches it after
  // creation.
  timing_->authentication_wait = 1'000'000;  // a wait would outlast every guard
  connection_->connection_shutdown();
  // Closing already satisfies the wait condition, so the call returns null without waiting for
  // authentication.
  EXPECT_FALSE(connection_->hold_connection_open());
  EXPECT_EQ(log_->count("RegConnection: connection shutdown"), 1u);
}

}  // namespace reg_certificates_test
}  // namespace Logic
