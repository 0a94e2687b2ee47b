// The photo pool behind a real UI server: its calls of a client that has gone, and the UI
// server's stop while calls wait.  The conversation's photo methods are test handlers that a
// gate holds, so the calls stay queued as long as a test needs.
#include "TDEngine/ui_core/photo_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/tcp_server.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/test_log.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace photo_calls_test {
namespace {

using comm::testing::guard;
using comm::testing::loopback_client;

// Holds every photo call until released; counts the calls that ran, and those that ran off the
// pool's workers (those are not held: the fault shows at once), the conversations made and the
// connections closed.
class photo_gate {
 public:
  struct counts {
    int held = 0, ran = 0, ran_elsewhere = 0, made = 0, closed = 0;
  };

  json::value enter(const json::value& args) {
    std::unique_lock lock(mutex_);
    ++counts_.ran;
    if (!photo_calls::on_worker()) {
      ++counts_.ran_elsewhere;
    } else {
      ++counts_.held;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --counts_.held;
    }
    changed_.notify_all();
    // Large enough to take several writes: a reply cut off shows as a torn line.
    return json::value(std::string(50000, 'x') + std::to_string(args["n"].get_integer()));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void count(int counts::*which) {
    std::lock_guard lock(mutex_);
    ++(counts_.*which);
    changed_.notify_all();
  }
  // Whether the count reaches `n` within the guard.
  bool wait(int counts::*which, int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return counts_.*which >= n; });
  }
  counts now() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  counts counts_;
  bool released_ = false;
};

class gated_ui : public LocalUI {
 public:
  explicit gated_ui(photo_gate& gate) : gate_(gate) { gate_.count(&photo_gate::counts::made); }
  handler find_method(const std::string& method) override {
    if (photo_calls::is_photo_call(method)) {
      return [&gate = gate_](comm::state&, const json::value& args) {
        return json::value_puller(gate.enter(args));
      };
    }
    return comm::state::find_method(method);
  }
  void connection_shutdown() override {
    UI::connection_shutdown();
    gate_.count(&photo_gate::counts::closed);
  }

 private:
  photo_gate& gate_;
};

// The local UI server whose conversations are gated_ui.
class gated_server : public UiServer {
 public:
  gated_server(photo_gate& gate, unsigned threads, std::optional<std::uint16_t> port)
      : gate_(gate), real_(make_comm_ui_server(threads, port)) {}
  std::uint16_t local_port() const override { return real_->local_port(); }
  void set_factory(ConversationFactory factory) override {
    factory.local = [&gate = gate_]() -> std::shared_ptr<LocalUI> {
      return std::make_shared<gated_ui>(gate);
    };
    real_->set_factory(std::move(factory));
  }
  void stop(std::chrono::seconds grace) override { real_->stop(grace); }

 private:
  photo_gate& gate_;
  std::shared_ptr<UiServer> real_;
};

class PhotoPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parse_default_options();
    tcp_server::set_dependencies({[this](unsigned threads, std::optional<std::uint16_t> port) {
      return std::make_shared<gated_server>(gate_, threads, port);
    }, nullptr, nullptr});
    port_ = tcp_server::start(std::nullopt, std::nullopt);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    gate_.release();
    if (tcp_server::running()) tcp_server::stop();
    tcp_server::set_dependencies({});
  }

  // `n` photo calls (ids 1…n, both methods in turn), then "version" (id n + 1), in one write;
  // returns once the reply to "version" says that every photo call has reached the pool.
  static void queue_calls(loopback_client& c, int n) {
    std::string calls;
    for (int i = 1; i <= n; ++i) {
      calls += R"({"type":1,"id":)" + std::to_string(i) + R"(,"method":")" +
               (i % 2 ? "getPhotoThumbnail" : "getPhoto") + R"(","args":{"n":)" +
               std::to_string(i) + "}}\n";
    }
    calls += R"({"type":1,"id":)" + std::to_string(n + 1) +
             R"(,"method":"version","args":{"protocolVersion":1}})" + "\n";
    c.send(calls);
    const json::value reply = json::decode_json(comm::testing::read_line(c));
    ASSERT_EQ(reply["id"], json::value(n + 1)) << json::encode_json(reply);
  }

  photo_gate gate_;
  std::uint16_t port_ = 0;
};

// A client queues many calls and goes: a worker that takes one drops them all unrun, with one
// log line, and the next client's call is the next to run.
TEST_F(PhotoPoolTest, CallsOfAClosedConnectionAreDroppedUnrun) {
  const int workers = static_cast<int>(photo_calls::worker_count());
  const int calls = 300;
  comm::testing::log_capture log(applog::INFO);
  {
    loopback_client gone(port_);
    queue_calls(gone, calls);
    ASSERT_TRUE(gate_.wait(&photo_gate::counts::held, workers));
  }
  ASSERT_TRUE(gate_.wait(&photo_gate::counts::closed, 1));
  gate_.release();
  loopback_client next(port_);
  next.send(R"({"type":1,"id":1,"method":"getPhotoThumbnail","args":{"n":7}})" "\n");
  const json::value reply = json::decode_json(comm::testing::read_line(next));
  EXPECT_EQ(reply["code"], json::value(0));
  // The gone client's running calls, then the next client's: nothing of the queue ran.
  ASSERT_EQ(gate_.now().ran, workers + 1);
  EXPECT_EQ(gate_.now().ran_elsewhere, 0);
  ASSERT_TRUE(log.wait_for("photo calls: dropped"));
  std::vector<std::string> drops;
  for (const std::string& m : log.messages(applog::INFO)) {
    if (m.find("photo calls: dropped") != std::string::npos) drops.push_back(m);
  }
  EXPECT_EQ(drops, std::vector<std::string>{"photo calls: dropped " +
                                            std::to_string(calls - workers) +
                                            " calls of closed connections"});
  const auto lines = log.messages(applog::INFO);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) {
                            return m.find("received call") != std::string::npos &&
                                   m.find(": getPhoto") != std::string::npos;
                          }),
            workers + 1);
}

// At the stop, the queued calls are answered "call interrupted" (504 over HTTP) before the
// server even tells its clients to go, while the running ones still decode; those then answer
// whole, and the stop ends as soon as the clients leave.
TEST_F(PhotoPoolTest, StopAnswersQueuedCallsAtOnceAndRunningOnesWhole) {
  const int workers = static_cast<int>(photo_calls::worker_count());
  const int calls = workers + 3;
  loopback_client rpc(port_);
  queue_calls(rpc, calls);
  ASSERT_TRUE(gate_.wait(&photo_gate::counts::held, workers));
  loopback_client http(port_);
  const std::string get = " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  http.send("GET /getPhotoThumbnail?n=101" + get + "GET /getPhoto?n=102" + get);
  // Accepted before the stop: the server asks it to go instead of cutting it off.  Its call
  // then waits in the queue or comes once the stop has begun: either way it is interrupted.
  ASSERT_TRUE(gate_.wait(&photo_gate::counts::made, 2));

  std::thread stopper([] { tcp_server::stop(); });
  // A failed check ends the test at once: the clients leave, so the stop needs no grace.
  struct joined {
    photo_gate& gate;
    std::thread& t;
    loopback_client& rpc;
    loopback_client& http;
    ~joined() {
      gate.release();
      rpc.close();
      http.close();
      if (t.joinable()) t.join();
    }
  } join_stopper{gate_, stopper, rpc, http};

  std::map<std::int64_t, std::int64_t> codes;  // id → code
  for (;;) {
    const json::value m = json::decode_json(comm::testing::read_line(rpc));
    if (m["type"] == json::value(3)) {
      EXPECT_EQ(m["kind"], json::value("ShutdownNow"));
      break;
    }
    codes[m["id"].get_integer()] = m["code"].get_integer();
  }
  ASSERT_EQ(codes.size(), static_cast<std::size_t>(calls - workers))
      << "queued calls answered before the clients were told to go";
  for (const auto& [id, code] : codes) EXPECT_EQ(code, 12) << id;
  for (int i = 0; i < 2; ++i) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) head += http.read(1);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 504") << head;
    const std::size_t at = head.find("Content-Length: ") + 16;
    http.read(std::stoul(head.substr(at, head.find("\r\n", at) - at)));
  }

  gate_.release();
  for (int i = 0; i < workers; ++i) {
    const std::string line = comm::testing::read_line(rpc);
    const json::value m = json::decode_json(line);  // a torn line would not decode
    EXPECT_EQ(m["code"], json::value(0)) << line.substr(0, 80);
    EXPECT_TRUE(codes.emplace(m["id"].get_integer(), 0).second) << line.substr(0, 80);
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(calls));
  rpc.close();
  http.close();
  stopper.join();  // at once: the clients have left
  EXPECT_FALSE(tcp_server::running());
  EXPECT_EQ(gate_.now().ran, workers);
  EXPECT_EQ(gate_.now().ran_elsewhere, 0);
}

}  // namespace
}  // namespace photo_calls_test
}  // namespace Logic
