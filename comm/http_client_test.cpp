/*
 * Drives the HTTP client end to end against real Python server processes, one plain and one with
 * TLS, and checks what reaches the reply callbacks. The fixture starts both servers and a client
 * that trusts the test CA. A case sends requests under a tag, the callback files each reply under
 * that tag from the client's thread, and the case blocks until the first one is in. Teardown stops
 * the client first and only then checks that each tag got exactly one reply, because stopping is
 * what settles callbacks still pending.
 */
#include "comm/http_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "cmake/test_child.hpp"
#include "cmake/test_tree.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/test_ca.hpp"
#include "comm/test_log.hpp"

namespace comm {
namespace http_client_test {

using testing::guard;

// The fake server (http_fake_server.py) in a process of its own, on 127.0.0.1.
class python_server {
 public:
  // The TLS files, when given, follow the script as its arguments. The constructor then blocks
  // until the child prints its "PORT n" line, so the port is known before a request is made. If
  // that line does not come, the port stays 0, which SetUp asserts against.
  explicit python_server(const std::vector<std::string>& tls_files = {}) {
    std::vector<std::string> args{"python3",
                                  td_tree::source_dir() + "/comm/http_fake_server.py"};
    args.insert(args.end(), tls_files.begin(), tls_files.end());
    const td_tree::piped_child child = td_tree::start_piped(std::move(args));
    pid_ = child.pid;
    FILE* from = child.from_stdout;
    unsigned port = 0;
    if (std::fscanf(from, "PORT %u", &port) == 1) port_ = static_cast<std::uint16_t>(port);
    std::fclose(from);
  }
  ~python_server() {
    // A pid of -1 or 0 must not reach kill, which would take it as a whole set of processes
    // instead of one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and reap the same child a second time.
  python_server(const python_server&) = delete;
  python_server& operator=(const python_server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  // A plain GET outside the client under test (blocking).
  void get(const std::string& path) const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), port_});
    // "Connection: close" asks the server to end the connection after its reply; the read loop
    // below finishes only on that end or another error.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(request));
    boost::system::error_code ended;
    std::string ignored(256, '\0');
    while (!ended) s.read_some(boost::asio::buffer(ignored), ended);
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// What the callbacks of a test received: each request's replies, in the order they came.
class replies {
 public:
  struct reply {
    std::uint32_t status = 0;
    std::string body, location;
  };

  http_client::reply_callback callback(const std::string& tag) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Makes the entry before the request goes out, so that a callback that never comes leaves an
      // empty list and fails expect_each_once instead of going unnoticed.
      got_[tag];
    }
    return [this, tag](const http_reply& r) {
      reply seen{r.status(), body_of(r), r.header("Location")};
      std::lock_guard<std::mutex> lock(mutex_);
      got_[tag].push_back(seen);
      changed_.notify_all();
    };
  }
  // Waits for the first reply of `tag`.
  reply wait(const std::string& tag) {
    std::unique_lock<std::mutex> lock(mutex_);
    // After the guard time a default reply is returned. Its status 0 and empty body match none of
    // the statuses the tests expect, so a lost reply shows as a failed comparison and not as a
    // hang.
    if (!changed_.wait_for(lock, guard, [&] { return !got_[tag].empty(); })) return {};
    return got_[tag].front();
  }
  // Every callback was called exactly once.
  void expect_each_once() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [tag, list] : got_) EXPECT_EQ(list.size(), 1u) << tag;
  }

 private:
  static std::string body_of(const http_reply& r) {
    std::string body;
    // The handler writes to a local string, so the recorded body has to be replayed within this
    // call. An empty chunk marks the end of the body.
    r.received_body().set_value_handler([&](const boost::optional<stdx::const_string>& chunk) {
      if (chunk) body.append(chunk->data(), chunk->size());
    });
    return body;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<reply>> got_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::test_ca::make();
    if (!ca_ || !testing::tool_folder::has("python3 --version")) {
      GTEST_SKIP() << "openssl or python3 missing";
    }
    plain_ = std::make_unique<python_server>();
    secure_ = std::make_unique<python_server>(
        std::vector<std::string>{ca_->path("server.pem"), ca_->path("server.key")});
    ASSERT_NE(plain_->port(), 0);
    ASSERT_NE(secure_->port(), 0);
    client_ = client_with({});
  }
  void TearDown() override {
    // The client is empty when SetUp skipped or failed early, since TearDown runs even then.
    // Stopping must come before the members go: the callbacks point into replies_, which is
    // declared last and so destroyed before client_.
    if (client_) http_client::stop(client_);
    replies_.expect_each_once();
  }

  std::shared_ptr<http_client::detail> client_with(http_client::options o) {
    // A case that brings its own CA keeps it; the others get the test CA. The system store is off
    // whatever the case passed, so the certificates installed on the machine cannot change a
    // result.
    if (o.extra_ca_pem.empty()) o.extra_ca_pem = ca_->pem("ca.pem");
    o.system_store = false;
    return http_client::make(std::move(o));
  }
  void get(bool secure, const std::string& path, const std::string& tag, unsigned redirects = 5,
           std::shared_ptr<http_client::detail>* client = nullptr) {
    http_request r;
    r.set_header("Host", (secure ? secure_ : plain_)->host());
    r.set_uri(path);
    // The client pointer is passed on by reference, so an empty one given by the caller is filled
    // in with the process-wide instance.
    http_client::request(secure, client ? *client : client_, r, true, redirects,
                         replies_.callback(tag));
  }

  testing::log_capture log_{applog::INFO};
  std::shared_ptr<testing::test_ca> ca_;
  std::unique_ptr<python_server> plain_, secure_;
  std::shared_ptr<http_client::detail> client_;
  replies replies_;
};

TEST_F(HttpClientTest, BodiesOfEveryKindOverHttpAndHttps) {
  struct body_case {
    const char* path;
    std::uint32_t status;
    const char* body;
  };
  const body_case cases[] = {
      {"/plain", 200, "hello"},          {"/chunked", 200, "abcdef"},
      {"/close", 200, "until the end"},  {"/not-modified", 304, ""},
      {"/missing", 404, "no such path"},
  };
  for (bool secure : {false, true}) {
    for (const body_case& c : cases) {
      const std::string tag = std::string(secure ? "https " : "http ") + c.path;
      get(secure, c.path, tag);
      const replies::reply r = replies_.wait(tag);
      EXPECT_EQ(r.status, c.status) << tag;
      EXPECT_EQ(r.body, c.body) << tag;
    }
  }
}

TEST_F(HttpClientTest, ConnectionsPerHostAreOpenedTwiceThenTakenInTurn) {
  std::string ports[3];
  for (int i = 0; i < 3; ++i) {
    const std::string tag = "peer " + std::to_string(i);
    get(false, "/peer", tag);
    ports[i] = replies_.wait(tag).body;
  }
  // The second request opens a new connection although the first one is idle again; the third goes
  // back to the first, hence the same port.
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_EQ(ports[2], ports[0]);
}

TEST_F(HttpClientTest, AHeadOnlyCallbackStillLeavesTheBodyRead) {
  // Two rounds, so that each of the two connections per host carries one head-only request.
  for (int i = 0; i < 2; ++i) {
    http_request r;
    r.set_header("Host", plain_->host());
    r.set_uri("/chunked");
    const std::string tag = "head " + std::to_string(i);
    http_client::request(false, client_, r, false, 5, replies_.callback(tag));
    EXPECT_EQ(replies_.wait(tag).status, 200u);
  }
  // Both connections read their chunked bodies to the end: the next replies match.
  for (int i = 0; i < 2; ++i) {
    const std::string tag = "after " + std::to_string(i);
    get(false, "/plain", tag);
    EXPECT_EQ(replies_.wait(tag).body, "hello");
  }
}

TEST_F(HttpClientTest, RedirectChainsAreFollowedFiveTimes) {
  get(false, "/redirect/5", "five");
  // Five redirects lead from /redirect/5 through 4, 3, 2 and 1 to /redirect/0, just within the
  // limit.
  EXPECT_EQ(replies_.wait("five").body, "landed");
  get(false, "/redirect/6", "six");
  const replies::reply six = replies_.wait("six");
  EXPECT_EQ(six.status, 302u);
  EXPECT_EQ(six.location,
            "/redirect/0");  // the sixth redirect, to /redirect/1, is followed no more
  get(false, "/redirect/1", "none", 0);
  // With no redirects allowed, the first 302 itself goes to the callback.
  EXPECT_EQ(replies_.wait("none").status, 302u);

  // To another host over TLS, verified and with its name checked; a location that is no
  // http(s) URL comes back as it is.
  get(false, "/to?url=https://" + secure_->host() + "/plain", "to https");
  EXPECT_EQ(replies_.wait("to https").body, "hello");
  get(false, "/to?url=ftp://example.invalid/x", "to ftp");
  const replies::reply ftp = replies_.wait("to ftp");
  EXPECT_EQ(ftp.status, 302u);
  EXPECT_EQ(ftp.location, "ftp://example.invalid/x");
}

TEST_F(HttpClientTest, BodiesWaitForTheServersContinue) {
  for (const char* path : {"/echo", "/refuse"}) {
    http_request r;
    r.set_header("Host", plain_->host());
    r.set_uri(path);
    r.set_header("Expect", "100-continue");
    // Setting content adds Content-Type and Content-Length, which makes the method POST. With the
    // Expect header the body is held back as a second stage: a 100 status line starts it, any
    // other status, such as the 417 of /refuse, cancels it.
    r.set_content(stdx::const_string("payload"), std::string("text/plain"));
    http_client::request(false, client_, r, true, 5, replies_.callback(path));
  }
  const replies::reply echoed = replies_.wait("/echo");
  EXPECT_EQ(echoed.status, 200u);
  EXPECT_EQ(echoed.body, "payload");
  EXPECT_EQ(replies_.wait("/refuse").status, 417u);
}

TEST_F(HttpClientTest, FailuresAnswerWithStatus500) {
  // Nobody listens on the port any more.
  std::uint16_t closed_port;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; the acceptor closes at the end of the block, so
    // connecting to that port is then refused.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed_port = a.local_endpoint().port();
  }
  http_request r;
  r.set_header("Host", "127.0.0.1:" + std::to_string(closed_port));
  http_client::request(false, client_, r, true, 5, replies_.callback("refused"));
  EXPECT_EQ(replies_.wait("refused").status, 500u);

  // A server this client cannot verify, and one whose certificate names another host.
  auto untrusting = client_with({.extra_ca_pem = ca_->pem("other.pem")});
  get(true, "/plain", "untrusted", 5, &untrusting);
  EXPECT_EQ(replies_.wait("untrusted").status, 500u);
  python_server elsewhere({ca_->path("elsewhere.pem"), ca_->path("elsewhere.key")});
  http_request named;
  named.set_header("Host", elsewhere.host());
  http_client::request(true, client_, named, true, 5, replies_.callback("wrong name"));
  EXPECT_EQ(replies_.wait("wrong name").status, 500u);
  // TearDown stops only client_, so a case stops its further clients itself, while replies_ is
  // still there for their callbacks.
  http_client::stop(untrusting);

  // Bytes after a complete reply, with nothing asked: the reply is delivered, the connection
  // then fails.
  get(false, "/extra", "extra");
  EXPECT_EQ(replies_.wait("extra").body, "x");
}

TEST_F(HttpClientTest, StopWaitsForPendingRepliesWithinItsGrace) {
  // Two connections up, so that the next request goes out at once on the older one.
  auto warm_up = [&](std::shared_ptr<http_client::detail>& client, const std::string& tag) {
    get(false, "/plain", tag + " 1", 5, &client);
    get(false, "/plain", tag + " 2", 5, &client);
    // Both requests are out before the first wait. Once both replies are in, the two connections
    // are idle.
    replies_.wait(tag + " 1");
    replies_.wait(tag + " 2");
  };
  // Not answered within the grace: status 500.
  auto impatient = client_with({"", false, std::chrono::milliseconds(1), nullptr});
  // The empty PEM text in the options is replaced by the test CA in client_with.
  warm_up(impatient, "impatient");
  get(false, "/slow", "cut off", 5, &impatient);
  http_client::stop(impatient);
  EXPECT_EQ(replies_.wait("cut off").status, 500u);

  // Answered while the stop waits: the reply is delivered.
  std::size_t waited_for = 0;
  // The grace is as long as the guard, so it is the reply that ends the wait. The hook runs before
  // stop starts waiting and releases the slow reply over a socket of its own, since the client is
  // already stopping.
  auto patient = client_with({"", false, guard, [&](std::size_t n) {
                                waited_for = n;
                                plain_->get("/release");
                              }});
  warm_up(patient, "patient");
  get(false, "/slow", "released", 5, &patient);
  http_client::stop(patient);
  // Of the two connections only the one with /slow pending is waited for; the idle one closes at
  // once.
  EXPECT_EQ(waited_for, 1u);
  const replies::reply released = replies_.wait("released");
  EXPECT_EQ(released.status, 200u);
  EXPECT_EQ(released.body, "slow");
  const auto warnings = log_.messages(applog::WARNING);
  // One warning from each of the two stops above; client_ is not stopped until TearDown.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "waiting for 1 pending queries"), 2);
}

TEST_F(HttpClientTest, TheProcessWideClientIsMadeOnFirstUseAndStoppedForGood) {
  std::shared_ptr<http_client::detail> unset;
  get(false, "/plain", "process-wide", 5, &unset);
  EXPECT_EQ(replies_.wait("process-wide").body, "hello");
  EXPECT_EQ(unset, http_client::instance());
  std::weak_ptr<http_client::detail> first = unset;
  // The test's own reference has to go first, or the instance would outlive stop_instance and the
  // weak pointer would not expire.
  unset.reset();
  http_client::stop_instance();
  EXPECT_TRUE(first.expired());
  auto second = http_client::instance();
  EXPECT_TRUE(second);
  // The second instance is released and stopped as well, so that none is left running after this
  // test.
  second.reset();
  http_client::stop_instance();
}

TEST(HttpUrl, HttpsSchemeInAnyCase) {
  EXPECT_TRUE(is_https_url("HTTPS://x"));
  // Only the prefix counts, so a URL with no host passes, while "https:/" is one character short.
  EXPECT_TRUE(is_https_url("https://"));
  EXPECT_FALSE(is_https_url("http://x"));
  EXPECT_FALSE(is_https_url("https:/"));
}

}  // namespace http_client_test
}  // namespace comm
