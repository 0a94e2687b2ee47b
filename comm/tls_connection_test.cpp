#include "comm/tls_connection.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "applog/assert.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/test_ca.hpp"
#include "comm/test_log.hpp"

namespace comm {
namespace {

using testing::guard;

// An echo server over TLS on 127.0.0.1 and TLS clients of it; both ends see each other's
// connection.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::test_ca::make();
    if (!ca_) GTEST_SKIP() << "openssl tool missing";
  }
  void TearDown() override {
    for (auto& c : clients_) c->stop();
    if (server_) server_->shutdown(0);
    pool_.release_work();
    pool_.interrupt();
    pool_.join();
  }

  void serve(std::shared_ptr<tls_context> ctx) {
    server_ = ssl_server::create(pool_, true, std::move(ctx), std::nullopt,
                                 boost::asio::ip::address_v4::loopback());
    server_->set_factory(0, accepted_.factory());
  }
  // A client conversation that sends "{}": true when the echo came back, false when the
  // conversation ended first.
  bool round_trip(std::shared_ptr<tls_context> ctx, const std::string& host,
                  bool check_host = true) {
    auto c = ssl_connection::create_with_pool(1, std::move(ctx));
    clients_.push_back(c);
    auto p = std::make_shared<testing::recording_processor>();
    connect_client(*c, protocol::JSON, p, host, std::to_string(server_->local_port()), check_host);
    auto has = [](const std::vector<std::string>& events, const char* event) {
      return std::find(events.begin(), events.end(), event) != events.end();
    };
    p->wait_until([&](const auto& events, const std::string&) {
      return has(events, "connected") || has(events, "shutdown");
    });
    if (auto protocol = p->get_protocol(); protocol && has(p->events(), "connected")) {
      if (auto conn = protocol->try_connection()) {
        conn->write(false, make_binary_writer(stdx::binary("{}", 2)));
      }
    }
    EXPECT_TRUE(p->wait_until([&](const auto& events, const std::string& data) {
      return data == "{}" || has(events, "shutdown");
    }));
    return p->wait_data(0) == "{}";
  }

  testing::echo_registration echo_;
  std::shared_ptr<testing::test_ca> ca_;
  service_pool pool_{2, "TLS"};
  testing::accepted_connections accepted_{true, true};
  std::shared_ptr<ssl_server> server_;
  std::vector<std::shared_ptr<ssl_connection>> clients_;
};

TEST_F(TlsTest, VerifiedPeersExchangeBytesAndShareNamedSecrets) {
  testing::log_capture log(applog::INFO);
  serve(ca_->context("server"));
  ASSERT_TRUE(round_trip(ca_->context("client"), "localhost"));

  auto mine = clients_[0];
  auto theirs = std::dynamic_pointer_cast<ssl_connection>(accepted_.wait(0).held);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(x509_name_common_name(X509_get_subject_name(mine->peer_certificate().get())),
            "localhost");
  EXPECT_EQ(x509_name_common_name(X509_get_subject_name(theirs->peer_certificate().get())),
            "test client");
  EXPECT_FALSE(mine->transport_compressed());

  const stdx::binary secret = mine->named_secret("relay");
  EXPECT_EQ(secret.size(), 20u);
  EXPECT_EQ(secret, theirs->named_secret("relay"));
  EXPECT_NE(secret, mine->named_secret("backup"));
  EXPECT_EQ(mine->named_secret("").size(), 20u);
  EXPECT_EQ(ssl_connection::create(pool_, nullptr)->named_secret("relay").data(), nullptr);

  // Raw counts include the handshake: far more than the four bytes each way.
  EXPECT_GT(mine->stats().raw_in, 1000u);
  EXPECT_EQ(mine->stats().cooked_in, 2u);
  const auto info = log.messages(applog::INFO);
  auto logged = [&](const std::string& text) {
    return std::any_of(info.begin(), info.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("ssl peer certificate verify result: 0"));
  EXPECT_TRUE(logged("ssl peer certificate subject: /CN=localhost"));
  EXPECT_TRUE(logged("ssl compression method: 0"));
}

// The key log lines of the client's handshakes (the form network analysers read).
std::vector<std::string> tls_test_key_log;
std::mutex tls_test_key_log_mutex;

// Up to TLS 1.2 both ends digest the session's master key: SHA-1 of "named_secret:", the key and
// the name.  TLS 1.3 (the test above) has no such key and uses the exporter.
TEST_F(TlsTest, UpToTls12TheSecretDigestsTheMasterKey) {
  std::shared_ptr<tls_context> server = ca_->context("server");
  ASSERT_EQ(SSL_CTX_set_max_proto_version(server->native_handle(), TLS1_2_VERSION), 1);
  serve(server);
  std::shared_ptr<tls_context> client = ca_->context("client");
  SSL_CTX_set_keylog_callback(client->native_handle(), [](const SSL*, const char* line) {
    const std::lock_guard lock(tls_test_key_log_mutex);
    tls_test_key_log.emplace_back(line);
  });
  ASSERT_TRUE(round_trip(client, "localhost"));
  auto mine = clients_[0];
  auto theirs = std::dynamic_pointer_cast<ssl_connection>(accepted_.wait(0).held);
  ASSERT_TRUE(theirs);

  // "CLIENT_RANDOM <client random> <master key>", in hexadecimal: only TLS 1.2 logs this line.
  std::string master_hex;
  {
    const std::lock_guard lock(tls_test_key_log_mutex);
    ASSERT_EQ(tls_test_key_log.size(), 1u);
    std::istringstream words(tls_test_key_log[0]);
    std::string kind, random;
    words >> kind >> random >> master_hex;
    ASSERT_EQ(kind, "CLIENT_RANDOM");
  }
  std::string master;
  for (std::size_t i = 0; i + 1 < master_hex.size(); i += 2)
    master.push_back(static_cast<char>(std::stoi(master_hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(master.size(), 48u);
  for (const std::string name : {"registration authenticate", ""}) {
    const std::string text = "named_secret:" + master + name;
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), expected, &size, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(mine->named_secret(name), stdx::binary(expected, size)) << name;
    EXPECT_EQ(theirs->named_secret(name), stdx::binary(expected, size)) << name;
  }
}

// A processor that takes the session's secret in connected(), as an authenticating client does.
class secret_taking_processor : public testing::recording_processor {
 public:
  void connected() override {
    std::shared_ptr<protocol> p = get_protocol();
    std::shared_ptr<connection> c = p ? p->try_connection() : nullptr;
    record("secret " + std::to_string(c ? c->named_secret("challenge").size() : 0));
  }
};

TEST_F(TlsTest, TheSecretIsThereInConnectedWhileTheServersTicketsArrive) {
  // The server's session tickets follow its handshake at once; reading them beside the
  // exporter left the client's TLS state mid-handshake, and the secret empty.
  serve(ca_->context("server"));
  for (int i = 0; i < 8; ++i) {
    auto c = ssl_connection::create_with_pool(2, ca_->context(""));
    clients_.push_back(c);
    auto p = std::make_shared<secret_taking_processor>();
    connect_client(*c, protocol::JSON, p, "localhost", std::to_string(server_->local_port()));
    ASSERT_TRUE(p->wait_until([](const auto& events, const std::string&) {
      return !events.empty();
    }));
    EXPECT_EQ(p->events().front(), "secret 20");
  }
}

TEST_F(TlsTest, HandshakeNeedsTheTrustedCaAndTheHostName) {
  struct handshake_case {
    const char* what;
    const char* client_trusts;
    const char* client_presents;
    const char* server_presents;
    const char* host;
    bool check_host;
    bool connects;
  };
  const handshake_case cases[] = {
      {"by name", "ca", "", "server", "localhost", true, true},
      {"by address", "ca", "", "server", "127.0.0.1", true, true},
      {"server under another CA", "ca", "", "wrong", "localhost", true, false},
      {"client trusts another CA", "other", "", "server", "localhost", true, false},
      {"certificate for another host", "ca", "", "elsewhere", "localhost", true, false},
      {"host check off", "ca", "", "elsewhere", "localhost", false, true},
      {"client under another CA", "ca", "wrong", "server", "localhost", true, false},
  };
  for (const handshake_case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(ca_->context(c.server_presents));
    EXPECT_EQ(round_trip(ca_->context(c.client_presents, c.client_trusts), c.host, c.check_host),
              c.connects);
    if (!c.connects) { EXPECT_NE(clients_.back()->wait_closed(guard), connection::ACTIVE); }
    server_->shutdown(0);
  }
}

TEST_F(TlsTest, OpensslClientInteroperates) {
  if (!testing::tool_folder::has("openssl version")) GTEST_SKIP();
  serve(ca_->context("server"));
  testing::tool_folder dir("tls_s_client");
  const std::string port = std::to_string(server_->local_port());
  // The echo server answers and then ends the stream ("BYE"), which ends s_client.
  auto s_client = [&](const std::string& options) {
    dir.write("in", "HELLO BYE\n");
    const int status = testing::tool_folder::run(
        "openssl s_client -connect 127.0.0.1:" + port + " -servername localhost -quiet " +
        "-ign_eof -verify_return_error " + options + " <" + dir.path("in") + " >" +
        dir.path("out") + " 2>" + dir.path("err"));
    return std::make_pair(status, dir.read("out"));
  };
  auto ok = s_client("-CAfile " + ca_->path("ca.pem"));
  // (s_client's status reports the stream's end without a close notification: not looked at.)
  EXPECT_EQ(ok.second, "HELLO BYE\n") << dir.read("err");
  // With its own certificate, the server sees and verifies it.
  auto with_cert = s_client("-CAfile " + ca_->path("ca.pem") + " -cert " + ca_->path("client.pem") +
                            " -key " + ca_->path("client.key"));
  EXPECT_EQ(with_cert.second, "HELLO BYE\n");
  // Refused: a server the client cannot verify, and protocol versions below TLS 1.2.
  EXPECT_EQ(s_client("-CAfile " + ca_->path("other.pem")).second, "");
  EXPECT_EQ(s_client("-CAfile " + ca_->path("ca.pem") + " -tls1_1").second, "");
}

TEST_F(TlsTest, ContextConfigurationChecksItsInput) {
  using applog::assertion_failure;
  auto failed = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const assertion_failure& e) {
      return e.what();
    }
    return "";
  };
  testing::log_capture quiet;
  auto ctx = make_tls_context(false);
  add_verify_certificate_pem(*ctx, ca_->pem("ca.pem"));
  EXPECT_NE(failed([&] {
              add_verify_certificate_pem(*ctx, ca_->pem("ca.pem"));
            }).find("X509_STORE_add_cert failed"),
            std::string::npos);
  EXPECT_NE(failed([&] { add_verify_certificate_pem(*ctx, "no certificate"); }).find("cert"),
            std::string::npos);
  EXPECT_NE(failed([&] { use_certificate(*ctx, nullptr); }).find("cert"), std::string::npos);
  use_certificate(*ctx, x509_parse_pem(ca_->pem("server.pem")));
  EXPECT_NE(failed([&] {
              use_rsa_private_key(*ctx, ca_->key("client"));
            }).find("X509_CTX_use_RSAPrivateKey failed"),
            std::string::npos);
  EXPECT_EQ(failed([&] { use_rsa_private_key(*ctx, ca_->key("server")); }), "");
}

TEST_F(TlsTest, ServerNamesItsPortAndClientsRefuseUnknownKinds) {
  serve(ca_->context("server"));
  EXPECT_EQ(server_->name(), "SSL_SERVER[" + std::to_string(server_->local_port()) + "] ");
  auto c = ssl_connection::create(pool_, nullptr);
  auto p = std::make_shared<testing::recording_processor>();
  testing::log_capture quiet;
  EXPECT_THROW(connect_client(*c, 4, p, "localhost", "1"), std::logic_error);
  EXPECT_EQ(c->reason(), connection::CONNECT_FAILED);
  EXPECT_TRUE(p->events().empty());
}

// A blocking TLS client of the fixture's server.
class tls_client {
 public:
  tls_client(const std::shared_ptr<tls_context>& ctx, std::uint16_t port)
      : ctx_(ctx), stream_(io_, *ctx_) {
    stream_.lowest_layer().connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }
  void send(const std::string& bytes) { boost::asio::write(stream_, boost::asio::buffer(bytes)); }
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    boost::asio::read(stream_, boost::asio::buffer(out));
    return out;
  }
  // Ends the TCP stream with a reset, unread bytes left behind.
  void reset() {
    stream_.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0));
    stream_.lowest_layer().close();
  }

 private:
  std::shared_ptr<tls_context> ctx_;
  boost::asio::io_context io_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

// `bytes` written `step` bytes a batch, each batch handed over from inside the writer's call.
writer batched(std::shared_ptr<const std::string> bytes, std::size_t step) {
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes, step, offset](const write_callback& callback) {
    const std::size_t n = std::min(step, bytes->size() - *offset);
    connection::batch b{stdx::binary(bytes->data() + *offset, n)};
    *offset += n;
    if (*offset == bytes->size()) b.emplace_back();
    callback(b);
  };
}

std::shared_ptr<const std::string> pattern(std::size_t size, int seed) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<char>(i * 31 + i / 4093 + seed);
  return bytes;
}

// Replies started by inline_writes on a pool worker, as a call's are: their records go out from
// that worker and their completions wait for it, across a socket that fills, in order; a peer
// that goes away in the middle ends the connection, and the pool serves on.
TEST_F(TlsTest, InlineRepliesOfAWorkerLeaveInOrderAcrossAFullSocketAndStopWithTheirPeer) {
  serve(ca_->context("server"));
  // Far more than loopback's socket buffers hold: the writes wait for the reader.
  const std::vector<std::pair<std::shared_ptr<const std::string>, std::size_t>> replies = {
      {pattern(24u << 20, 1), 65536}, {pattern(5, 2), 5}, {pattern(300000, 3), 100000}};
  std::string expected;
  for (const auto& r : replies) expected += *r.first;
  for (const bool reader_stays : {true, false}) {
    SCOPED_TRACE(reader_stays ? "read whole" : "reader leaves");
    testing::log_capture quiet;
    tls_client client(ca_->context("client"), server_->local_port());
    client.send("{}");
    ASSERT_EQ(client.read(2), "{}");
    const std::shared_ptr<connection> conn = accepted_.wait(reader_stays ? 0 : 1).held;
    std::promise<bool> queued;
    boost::asio::post(pool_.get_io_service(), [&] {
      connection::inline_writes scope;
      bool all = true;
      for (const auto& [bytes, step] : replies)
        all = conn->write(false, batched(bytes, step)) && all;
      scope.run();
      queued.set_value(all);
    });
    ASSERT_TRUE(queued.get_future().get());
    if (reader_stays) {
      const std::string got = client.read(expected.size());
      EXPECT_TRUE(got == expected) << "the replies' bytes differ";
      EXPECT_EQ(conn->reason(), connection::ACTIVE);
    } else {
      EXPECT_EQ(client.read(1u << 20), expected.substr(0, 1u << 20));
      client.reset();
      EXPECT_NE(conn->wait_closed(testing::guard), connection::ACTIVE);
    }
  }
  EXPECT_TRUE(round_trip(ca_->context("client"), "localhost"));
}

TEST(EmbeddedCertificate, EntriesGiveTheSameTextInAnyOrder) {
  const char* const sorted[] = {"0AAAA\n", "1BBBB\n", "2CC==\n", nullptr};
  const char* const shuffled[] = {"2CC==\n", "0AAAA\n", "1BBBB\n", nullptr};
  const char* const none[] = {nullptr};
  const std::string pem = detail::pem_from_entries(sorted);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\nAAAA\nBBBB\nCC==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(detail::pem_from_entries(shuffled), pem);
  EXPECT_EQ(detail::pem_from_entries(none), "");
  // The build's own certificate, when it has one, parses.
  const std::string built_in = embedded_certificate_pem();
  if (!built_in.empty()) { EXPECT_TRUE(x509_parse_pem(built_in)); }
}

}  // namespace
}  // namespace comm
