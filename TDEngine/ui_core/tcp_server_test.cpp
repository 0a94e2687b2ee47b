/*
 * Checks starting, port picking, relay set-up and stopping of the process-wide server, mostly with
 * fakes put in through set_dependencies(). The fixture's maker records each request in a ServerLog
 * and returns a FakeServer that writes its own events to the same log, so a test queues ports,
 * calls start() or stop(), then reads the log. Because the server is process-wide, TearDown() has
 * to clear it before the next test. The split test needs no server, and the last test runs the
 * default server on real ports.
 */
#include "TDEngine/ui_core/tcp_server.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "applog/testing.hpp"

namespace tcp_server_test {
namespace {

using Logic::ConversationFactory;

// Records what start-up does with a server.
struct ServerLog {
  std::vector<unsigned> threads;
  // An empty entry means the server was asked to pick a port itself.
  std::vector<std::optional<std::uint16_t>> asked;
  std::vector<std::uint16_t> released;  // ports of destroyed servers, in order
  std::vector<std::uint16_t> stopped;
  bool factory_set = false;
  bool local_ui = false;
  std::shared_ptr<Logic::RelayManager> relay_manager;
  std::deque<std::uint16_t> picked;  // ports the "system" offers, in order
};

class FakeServer : public Logic::UiServer {
 public:
  // Keeps a reference to the log, and the destructor writes to it, so the server must be gone
  // before the fixture that owns the log.
  FakeServer(ServerLog& log, std::uint16_t port) : log_(log), port_(port) {}
  ~FakeServer() override { log_.released.push_back(port_); }
  std::uint16_t local_port() const override { return port_; }
  void set_factory(ConversationFactory f) override {
    log_.factory_set = true;
    log_.local_ui = !f.relay;
    if (f.relay) log_.relay_manager = f.relay->manager;
    factory_ = std::move(f);  // kept like a real server: the relay lives as long as we do
  }
  void stop(std::chrono::seconds grace) override {
    // The grace is spelled out here instead of using k_stop_grace, so changing that constant makes
    // these tests fail.
    EXPECT_EQ(grace, std::chrono::seconds(5));
    log_.stopped.push_back(port_);
  }

 private:
  ServerLog& log_;
  std::uint16_t port_;
  ConversationFactory factory_;
};

struct FakeRelay : Logic::RelayManager {
  std::string user, password;
  int starts = 0, stops = 0;
  bool fail_start = false;
  void start() override {
    // Counted before the throw, so a refused start shows up in `starts` too.
    ++starts;
    if (fail_start) throw std::runtime_error("relay refused");
  }
  void stop() override { ++stops; }
};

class TcpServerStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logic::parse_default_options();
    // The relay maker stays empty here, since set_dependencies() fills in only the other two. A
    // start with a remote UI therefore fails until use_relay() is called.
    tcp_server::set_dependencies({make_server(), nullptr, [this] { ++background_stops_; }});
  }
  void TearDown() override {
    // Stop comes first because it still uses the fixture: the fake server logs its release and the
    // callback counts in background_stops_. Resetting the dependencies then drops the lambdas that
    // hold `this`.
    if (tcp_server::running()) tcp_server::stop();
    tcp_server::set_dependencies({});
  }

  Logic::UiServerMaker make_server() {
    return [this](unsigned threads, std::optional<std::uint16_t> port) {
      // Recorded before the throw below, so failed attempts are logged as well.
      log_.threads.push_back(threads);
      log_.asked.push_back(port);
      // The first test matters: with no port taken and none asked for, two empty optionals compare
      // equal and every pick would throw.
      if (taken_ && port == taken_) throw std::runtime_error("address in use");
      std::uint16_t p = port.value_or(0);
      if (!port) {
        // Each pick uses up one queued port, so a test must queue as many as start() will ask for.
        p = log_.picked.front();
        log_.picked.pop_front();
      }
      return std::make_shared<FakeServer>(log_, p);
    };
  }

  // Hands out the same relay_ every time, so its counters add up over several starts. The empty
  // last member becomes BackgroundCall::stop_all, so background_stops_ no longer counts after
  // this.
  void use_relay() {
    tcp_server::set_dependencies({make_server(),
                                  [this](const std::string& user, const std::string& password) {
                                    relay_->user = user;
                                    relay_->password = password;
                                    return relay_;
                                  },
                                  nullptr});
  }

  ServerLog log_;
  std::optional<std::uint16_t> taken_;
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  int background_stops_ = 0;
};

// The messages of the lines logged at `level` or more urgent while `f` runs, prefixes cut off.
template <class F>
std::vector<std::string> logged(applog::log_level level, F&& f) {
  auto sink = std::make_shared<applog::testing::recording_sink>(level);
  {
    applog::testing::scoped_sink registered(sink);
    f();
  }
  std::vector<std::string> messages;
  for (const std::string& line : sink->lines()) {
    // Only the first ": " ends the logger's prefix; the message's own "tcp_server: " stays in the
    // result.
    const auto colon = line.find(": ");
    std::string message = line.substr(colon + 2);
    message.erase(0, message.find_first_not_of('\t'));
    message.pop_back();  // the line end
    messages.push_back(message);
  }
  return messages;
}

// 6000 and 2049 are in k_unusable_ports and 6001 is not, so the search makes three servers, each
// asked for without a port. 6001 is missing from the released ports because that server is still
// running.
TEST_F(TcpServerStartTest, PickedPortSkipsUnusablePortsAndFreesThemAfterwards) {
  log_.picked = {6000, 2049, 6001};
  EXPECT_EQ(
      logged(applog::DEBUG, [] { EXPECT_EQ(tcp_server::start(std::nullopt, std::nullopt), 6001); }),
      (std::vector<std::string>{"tcp_server: port 6000", "tcp_server: not using port 6000",
                                "tcp_server: port 2049", "tcp_server: not using port 2049",
                                "tcp_server: port 6001", "tcp_server: started on port 6001"}));
  // The refused servers held their ports until the search ended, then were released unused.
  EXPECT_EQ(log_.released, (std::vector<std::uint16_t>{6000, 2049}));
  EXPECT_EQ(log_.asked.size(), 3u);
  EXPECT_TRUE(log_.factory_set);
  EXPECT_TRUE(log_.local_ui);
  EXPECT_EQ(log_.threads, (std::vector<unsigned>{4, 4, 4}));
  EXPECT_TRUE(tcp_server::running());
}

TEST_F(TcpServerStartTest, GivenPortIsUsedEvenWhenUnusableForPicking) {
  // The value must be stored as unsigned short, the type thread_count() reads it back as; another
  // type would make that read throw.
  app_options.insert_or_assign(
      "comm_threads",
      boost::program_options::variable_value(boost::any(static_cast<unsigned short>(2)), false));
  EXPECT_EQ(tcp_server::start(6000, std::nullopt), 6000);
  EXPECT_EQ(log_.asked, (std::vector<std::optional<std::uint16_t>>{6000}));
  EXPECT_EQ(log_.threads, (std::vector<unsigned>{2}));
}

TEST_F(TcpServerStartTest, SecondStartOnlyReportsThePort) {
  log_.picked = {7000};
  ASSERT_EQ(tcp_server::start(std::nullopt, std::nullopt), 7000);
  // The running server wins: 8000 is never requested, and 7000 is returned again.
  EXPECT_EQ(tcp_server::start(8000, std::nullopt), 7000);
  EXPECT_EQ(log_.asked.size(), 1u);
}

TEST_F(TcpServerStartTest, TakenPortGivesZeroAndLeavesNothingRunning) {
  taken_ = 5000;
  // The maker throws before a server is stored, so there is nothing to stop and only one error
  // line appears.
  EXPECT_EQ(logged(applog::ERROR, [] { EXPECT_EQ(tcp_server::start(5000, std::nullopt), 0); }),
            (std::vector<std::string>{"tcp_server: while starting: address in use"}));
  EXPECT_FALSE(tcp_server::running());
}

TEST_F(TcpServerStartTest, StopStopsTheServerThenBackgroundCalls) {
  log_.picked = {7000};
  ASSERT_EQ(tcp_server::start(std::nullopt, std::nullopt), 7000);
  tcp_server::stop();
  EXPECT_EQ(log_.stopped, (std::vector<std::uint16_t>{7000}));
  EXPECT_EQ(log_.released, (std::vector<std::uint16_t>{7000}));
  EXPECT_EQ(background_stops_, 1);
  EXPECT_FALSE(tcp_server::running());
  tcp_server::stop();  // not running: only a warning
  EXPECT_EQ(background_stops_, 1);
}

TEST_F(TcpServerStartTest, RemoteUiRelayIsStartedAndStoppedWithTheServer) {
  use_relay();
  log_.picked = {7000};
  // The colons are at 5 and 8, so the password is the two characters from 6, "pw", and "extra" is
  // dropped.
  ASSERT_EQ(tcp_server::start(std::nullopt, std::string("alice:pw:extra")), 7000);
  EXPECT_EQ(relay_->user, "alice");
  EXPECT_EQ(relay_->password, "pw");
  EXPECT_EQ(relay_->starts, 1);
  EXPECT_EQ(log_.relay_manager, relay_);
  // The log holds the manager but not the stop_guard, so letting go of it stops nothing.
  log_.relay_manager.reset();
  EXPECT_EQ(relay_->stops, 0);
  tcp_server::stop();  // the server's copy of the relay goes with the server
  EXPECT_EQ(relay_->stops, 1);
}

// The server is made before the relay, so each failed start uses up a queued port: 7000 first,
// then 7001. The server is stopped in both cases.
TEST_F(TcpServerStartTest, RelayFailureOrAbsenceFailsTheStartAndReleasesTheServer) {
  log_.picked = {7000, 7001};
  EXPECT_EQ(tcp_server::start(std::nullopt, std::string("alice:pw")), 0);  // no relay built in
  EXPECT_FALSE(tcp_server::running());
  EXPECT_EQ(log_.stopped, (std::vector<std::uint16_t>{7000}));

  use_relay();
  relay_->fail_start = true;
  EXPECT_EQ(tcp_server::start(std::nullopt, std::string("alice:pw")), 0);
  EXPECT_FALSE(tcp_server::running());
  // The guard is set up before the manager's start() is called, so it also runs when start()
  // throws.
  EXPECT_EQ(relay_->stops, 1);  // the guard stopped what was made
}

// In "::x" the colons are at 0 and 1, which leaves a password of length 0; the "x" belongs to the
// ignored third piece.
TEST(RemoteUiSplitTest, PiecesAtEachColon) {
  const struct {
    const char* text;
    const char* user;
    const char* password;
  } cases[] = {
      {"", "", ""},        {"bob", "bob", ""}, {"bob:", "bob", ""}, {"bob:pw", "bob", "pw"},
      {"a:b:c", "a", "b"}, {"::x", "", ""},    {":pw", "", "pw"}};
  for (const auto& c : cases) {
    const auto [user, password] = tcp_server::split_remote_ui(c.text);
    EXPECT_EQ(user, c.user) << c.text;
    EXPECT_EQ(password, c.password) << c.text;
  }
}

TEST(UiServerPortTest, PicksARealPortAndRefusesATakenOne) {
  tcp_server::set_dependencies({});
  // This test has no fixture, so it loads the options that start() reads for the thread count
  // itself.
  Logic::parse_default_options();
  const std::uint16_t port = tcp_server::start(std::nullopt, std::nullopt);
  ASSERT_NE(port, 0);
  // A second server on the same port cannot bind while the first listens.
  EXPECT_THROW(Logic::make_comm_ui_server(1, port), std::exception);
  tcp_server::stop();
  auto again = Logic::make_comm_ui_server(1, port);  // free again once stopped
  EXPECT_EQ(again->local_port(), port);
}

}  // namespace
}  // namespace tcp_server_test
