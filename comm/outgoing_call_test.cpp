/*
 * Runs the calling side of state over real sockets and checks what callers see: results,
 * exceptions, timeouts and log lines. Most call tests talk to scripted_peer, which answers each
 * line from its own thread with raw JSON, so that malformed, late and missing replies can be
 * produced at will. peer_state records its hooks as text events, and tests wait for those events
 * instead of sleeping. The last test joins two real conversations over TLS.
 */
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "comm/cross_thread_copy.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/state.hpp"
#include "comm/tcp_connection.hpp"
#include "comm/test_ca.hpp"
#include "comm/test_log.hpp"
#include "comm/tls_connection.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace comm {
namespace outgoing_call_test {
namespace {

using testing::guard;

std::string text(const json::value& v) {
  return json::encode_json(v);
}

// A conversation that answers "echo" (its arguments) and "fail" (not_found_error "M"), and
// records its hooks, notifications and children's notifications.
class peer_state : public state {
 public:
  handler find_method(const std::string& method) override {
    if (method == "echo") {
      return [](state&, const json::value& args) { return json::value_puller(args); };
    }
    if (method == "fail") {
      // The return type is spelled out because a body that only throws would be deduced as void
      // and would not fit the handler.
      return [](state&, const json::value&) -> json::value_puller { throw not_found_error("M"); };
    }
    return state::find_method(method);
  }
  void connected() override { record("connected"); }
  void connection_shutdown() override { record("shutdown"); }
  void notification(const std::string& name, const json::value& value) override {
    record("notification " + name + " " + text(value));
  }
  void child_notification(const std::string& name, const json::value& value,
                          std::set<std::shared_ptr<state>>& visited) override {
    // The size of visited is recorded so that a test can tell how many states the notification had
    // passed.
    record("child " + name + " " + text(value) + " " + std::to_string(visited.size()));
  }

  void record(const std::string& event) { log_.record(event); }
  bool wait_event(const std::string& event) { return log_.wait_event(event); }
  std::vector<std::string> events() { return log_.events(); }

 private:
  testing::event_record log_;
};

// A peer on 127.0.0.1 that the engine's conversation connects to; it reads each call line and
// answers it with what `script` returns for it (nothing: no answer; close_marker: the end of the
// connection).  send() writes more.
class scripted_peer {
 public:
  static constexpr const char* close_marker = "CLOSE";
  using script_type = std::function<std::string(const json::value& call)>;

  // The acceptor listens, on a port picked by the system, before the thread starts, so a client
  // may connect at once. The thread serves a single connection and handles its lines strictly in
  // order, which several tests rely on.
  explicit scripted_peer(script_type script)
      : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}),
        socket_(io_),
        script_(std::move(script)) {
    thread_ = std::thread([this] {
      boost::system::error_code error;
      acceptor_.accept(socket_, error);
      boost::asio::streambuf in;
      while (!error) {
        const std::size_t n = boost::asio::read_until(socket_, in, '\n', error);
        if (error) break;
        // read_until may take in bytes beyond the newline; n ends just after the newline, and the
        // rest stays in the buffer for the next round.
        std::string line(boost::asio::buffers_begin(in.data()),
                         boost::asio::buffers_begin(in.data()) + n);
        in.consume(n);
        const std::string answer = script_(json::decode_json(line));
        if (answer == close_marker) {
          close();
          break;
        }
        send(answer);
      }
    });
  }
  // Shutting the socket down first ends the thread's blocking read; otherwise the join would wait
  // for as long as the client stays connected.
  ~scripted_peer() {
    close();
    thread_.join();
  }
  // Valid only until close(), after which the acceptor has no local endpoint.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void send(const std::string& bytes) {
    // The test thread and the script thread both write; the lock keeps their lines from mixing.
    std::lock_guard<std::mutex> lock(write_mutex_);
    boost::system::error_code ignored;
    if (!bytes.empty()) boost::asio::write(socket_, boost::asio::buffer(bytes), ignored);
  }
  void close() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    boost::system::error_code ignored;
    // The socket is shut down but not closed, because the thread may still be reading from it.
    socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    acceptor_.close(ignored);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  script_type script_;
  // Held by send() and close(), so a close cannot fall into the middle of a write.
  std::mutex write_mutex_;
  std::thread thread_;
};

// The engine's conversation with a scripted peer over plain TCP.
class OutgoingCallTest : public ::testing::Test {
 protected:
  void SetUp() override { register_rpc_protocols(); }
  // Registering an empty maker removes the entry, so the next test starts without these protocols.
  // connection_ is null if the test never connected.
  void TearDown() override {
    if (connection_) connection_->stop();
    register_protocol_maker(protocol::JSON, {});
    register_protocol_maker(protocol::AMF3, {});
  }
  // Waits for the "connected" event, so the returned state can be used for calls right away.
  std::shared_ptr<peer_state> connect(scripted_peer& peer) {
    connection_ = tcp_connection::create(1);
    auto s = std::make_shared<peer_state>();
    connect_client(*connection_, protocol::JSON, s, "127.0.0.1", std::to_string(peer.port()));
    EXPECT_TRUE(s->wait_event("connected"));
    return s;
  }
  // Repeats the id of the call, by which the reply finds its call, and ends with the newline that
  // closes a message. rest holds the remaining members as raw JSON, which allows replies that
  // break the rules.
  static std::string reply(const json::value& call, const std::string& rest) {
    return R"({"type":2,"id":)" + text(call["id"]) + "," + rest + "}\n";
  }

  testing::log_capture log_;
  std::shared_ptr<tcp_connection> connection_;
};

TEST_F(OutgoingCallTest, RepliesBecomeResultsOrTheirExceptions) {
  scripted_peer peer([](const json::value& call) {
    const std::string method(call["method"].get_string().view());
    if (method == "ok") return reply(call, R"("code":0,"data":{"a":[1]})");
    if (method == "no_data") return reply(call, R"("code":0)");
    if (method == "no_error") return reply(call, R"("code":3)");
    if (method == "binary") return reply(call, R"("enc":"AAAA")");
    if (method == "not_found") return reply(call, R"("code":9,"error":"M")");
    if (method == "unknown_kind") return reply(call, R"("code":42,"error":"M")");
    // Three lines go out in one write: two call statuses (type 4) and then the reply (type 2), all
    // with the same id.
    if (method == "statuses") {
      return R"({"type":4,"id":)" + text(call["id"]) + R"(,"data":1})" + "\n" +
             R"({"type":4,"id":)" + text(call["id"]) + R"(,"data":2})" + "\n" +
             reply(call, R"("code":0,"data":3)");
    }
    // A method not listed above stays unanswered.
    return std::string();
  });
  auto s = connect(peer);
  const json::value args = json::value::make_object();
  const std::optional<int> wait = 30;

  EXPECT_EQ(text(s->call_and_wait("ok", args, applog::INFO, wait)), R"({"a":[1]})");
  // A reply without its "data" or "error" is dropped; the call still ends, with an error, and
  // the connection stays.
  try {
    s->call_and_wait("no_data", args, applog::INFO, wait);
    ADD_FAILURE();
  } catch (const unknown_error& e) {
    EXPECT_STREQ(e.what(), "reply without data");
  }
  // Without an error text the code alone still selects the exception: 3 gives permission_denied.
  EXPECT_THROW(s->call_and_wait("no_error", args, applog::INFO, wait), permission_denied);
  EXPECT_EQ(text(s->call_and_wait("ok", args, applog::INFO, wait)), R"({"a":[1]})");
  // This reply carries "enc" and neither "code" nor "data", and the caller sees the failed
  // conversion instead of an exception made from a code.
  EXPECT_THROW(s->call_and_wait("binary", args, applog::INFO, wait), json::bad_get);
  try {
    s->call_and_wait("not_found", args, applog::INFO, wait);
    ADD_FAILURE();
  } catch (const not_found_error& e) {
    EXPECT_STREQ(e.what(), "M");
  }
  try {
    s->call_and_wait("unknown_kind", args, applog::INFO, wait);
    ADD_FAILURE();
  } catch (const unknown_error& e) {
    // A code with no exception type of its own keeps both its number and its text in the message.
    EXPECT_STREQ(e.what(), "unknown error: 42 M");
  }

  // Call statuses are dropped: the completion runs once, with the reply.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> replies;
  // The completion runs on another thread and uses locals by reference, so the test must not leave
  // before it has run.
  s->call("statuses", args, applog::INFO, [&](const json::value& r) {
    std::lock_guard<std::mutex> lock(m);
    replies.push_back(text(r));
    cv.notify_all();
  });
  // The peer answers in order, so the lines for "statuses" arrive before this reply; a completion
  // run for a status would add an entry to replies.
  EXPECT_EQ(text(s->call_and_wait("ok", args, applog::INFO, wait)), R"({"a":[1]})");
  std::unique_lock<std::mutex> lock(m);
  cv.wait_for(lock, guard, [&] { return !replies.empty(); });
  // Ids count up from 1 and seven calls came before this one, hence 8.
  EXPECT_EQ(replies, std::vector<std::string>{R"({"type":2,"id":8,"code":0,"data":3})"});
}

TEST_F(OutgoingCallTest, ATimedOutCallIsGivenUpAndItsLateReplyIgnored) {
  // Declared before the peer, because its thread uses both until the peer's destructor has joined
  // it.
  std::mutex m;
  std::vector<json::value> unanswered;
  scripted_peer peer([&](const json::value& call) {
    // "ok" calls are answered and not recorded, so unanswered holds just the "slow" ones.
    if (call["method"].get_string().view() == "ok") return reply(call, R"("code":0,"data":1)");
    std::lock_guard<std::mutex> lock(m);
    unanswered.push_back(call);
    return std::string();
  });
  auto s = connect(peer);
  const json::value args = json::value::make_object();
  EXPECT_THROW(s->call_and_wait("slow", args, applog::INFO, 1), call_timeout);
  auto rpc = std::dynamic_pointer_cast<protocol_rpc>(s->protocol());
  // Set between the two timeouts on purpose: call 1 was abandoned under the default grace and call
  // 2 is abandoned under none, which gives the two cases compared below.
  rpc->set_abandon_grace(std::chrono::milliseconds(0));
  EXPECT_THROW(s->call_and_wait("slow", args, applog::INFO, 1), call_timeout);

  // The first call is still marked; the second one's mark expired at once and it was dropped.
  // Their late answers are ignored alike, and the conversation goes on.
  std::vector<json::value> late;
  {
    std::lock_guard<std::mutex> lock(m);
    late = unanswered;
  }
  ASSERT_EQ(late.size(), 2u);
  peer.send(R"({"type":4,"id":)" + text(late[1]["id"]) + R"(,"data":0})" + "\n");
  peer.send(reply(late[1], R"("code":0,"data":"late")"));
  peer.send(reply(late[0], R"("code":0,"data":"later")"));
  // This answer follows the late lines on the same stream, so once it is here they have been dealt
  // with and the log can be read without waiting. The value 1, not "late", shows that no old reply
  // was taken for this call.
  EXPECT_EQ(s->call_and_wait("ok", args, applog::INFO, 30).get_integer(), 1);
  const auto info = log_.messages(applog::INFO);
  const auto warnings = log_.messages(applog::WARNING);
  auto has = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The level tells the cases apart: INFO while the call is still marked as timed out, WARNING
  // once it has been dropped.
  EXPECT_TRUE(has(info, "late reply to timed-out call[1] ignored"));
  EXPECT_TRUE(has(warnings, "late call status to dropped call[2] ignored"));
  EXPECT_TRUE(has(warnings, "late reply to dropped call[2] ignored"));
  EXPECT_EQ(connection_->reason(), connection::ACTIVE);

  // A reply to a call never made still ends the conversation.
  peer.send(R"({"type":2,"id":99,"code":0,"data":0})"
            "\n");
  // Id 99 lies beyond the three ids given out so far, so it cannot be a late reply. LOCAL_REQUEST
  // shows that this side closed the connection.
  EXPECT_EQ(connection_->wait_closed(guard), connection::LOCAL_REQUEST);
}

TEST_F(OutgoingCallTest, PendingCallsEndWithTheConnection) {
  scripted_peer peer([](const json::value&) { return std::string(scripted_peer::close_marker); });
  auto s = connect(peer);
  try {
    // With no time limit, only the end of the connection can finish this wait. It ends as
    // unknown_error and not as call_timeout, because the pending call is completed with an error
    // reply.
    s->call_and_wait("hang", json::value::make_object(), applog::INFO, std::nullopt);
    ADD_FAILURE();
  } catch (const unknown_error& e) {
    EXPECT_STREQ(e.what(), "connection closed");
  }
  // A call made after the end fails at once in the caller's thread, without going through its
  // completion.
  EXPECT_THROW(s->call("again", json::value::make_object(), applog::INFO, [](auto&) {}),
               connection_failure);
}

TEST(CrossThreadCopy, WakesOnAValueOrWhenEveryCallbackIsGone) {
  boostx::cross_thread_copy<int> given;
  auto store = given.callback();
  std::thread producer([store] { store(std::make_shared<int>(5)); });
  // store is still held here, so the wake-up comes from the value and not from the callbacks
  // running out.
  EXPECT_EQ(*given.wait(), 5);
  producer.join();

  boostx::cross_thread_copy<int> abandoned;
  // The lambda holds the only callback; it is mutable so that it can clear it, and the waiter then
  // gets a null pointer.
  std::thread dropper([c = abandoned.callback()]() mutable { c = decltype(c)(nullptr); });
  EXPECT_EQ(abandoned.wait(), nullptr);
  dropper.join();

  boostx::cross_thread_copy<int> silent;
  // As long as kept exists, neither a value nor the loss of the callbacks can end the wait, which
  // leaves the timeout.
  auto kept = silent.callback();
  EXPECT_EQ(silent.timed_wait(std::chrono::milliseconds(1)), nullptr);
}

TEST(ChildNotifications, GoToLiveParentsWhenTheChildMayNotify) {
  testing::log_capture log;
  auto parent = std::make_shared<peer_state>();
  auto child = std::make_shared<peer_state>();
  state::set_parent(child, parent);
  // Neither state has a connection, so notify takes the way through the parents.
  EXPECT_TRUE(child->notify("n", json::value(1)));
  // The event reads: name n, value 1, and one visited state, the child itself.
  EXPECT_TRUE(parent->wait_event("child n 1 1"));
  EXPECT_THROW(child->notify_on_strand("n", json::value(1)), std::runtime_error);

  parent.reset();  // every parent gone: nothing to send through
  EXPECT_FALSE(child->notify("n", json::value(2)));
  child->notify_on_strand("n", json::value(2));

  auto old_parent = std::make_shared<peer_state>();
  // The limit of 2 is negotiated on the parent, while notify looks at the child's own parameters,
  // so this also checks that set_parent passes the limit on.
  old_parent->negotiate_version(json::decode_json(R"({"protocolVersion":1,"maxMessageType":2})"));
  auto old_child = std::make_shared<peer_state>();
  state::set_parent(old_child, old_parent);
  EXPECT_FALSE(old_child->notify("n", json::value(3)));
  EXPECT_TRUE(old_parent->events().empty());
  const auto debug = log.messages(applog::DEBUG);
  // The three lines come from both attempts with value 2 and the one with value 3; the successful
  // notify and the one that threw log none.
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& l) {
                            return l.find("n not sending notification") != l.npos;
                          }),
            3);
}

// Two conversations of this process over TLS with verification on: each calls the other and
// waits for the reply; notifications travel both ways.
TEST(TlsConversations, CallAndWaitBothWays) {
  // The certificates are made with the openssl tool, so a machine without it skips the test.
  auto ca = testing::test_ca::make();
  if (!ca) GTEST_SKIP() << "openssl tool missing";
  register_rpc_protocols();
  testing::log_capture log(applog::INFO);
  service_pool pool(2, "TLSRPC");
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<peer_state> server_side;
  auto server = ssl_server::create(pool, true, ca->context("server"), std::nullopt,
                                   boost::asio::ip::address_v4::loopback());
  // The factory runs on a thread of the pool, so server_side is handed over under the lock and
  // announced through cv.
  server->set_factory(0, [&](const std::shared_ptr<connection>&, int) {
    auto s = std::make_shared<peer_state>();
    std::lock_guard<std::mutex> lock(m);
    server_side = s;
    cv.notify_all();
    return s;
  });
  auto c = ssl_connection::create_with_pool(1, ca->context("client"));
  auto client_side = std::make_shared<peer_state>();
  connect_client(*c, protocol::JSON, client_side, "localhost",
                 std::to_string(server->local_port()));
  ASSERT_TRUE(client_side->wait_event("connected"));

  const json::value args = json::decode_json(R"({"x":"y"})");
  EXPECT_EQ(client_side->call_and_wait("echo", args, applog::INFO, 30), args);
  // The exception thrown in the server's handler travels as a code and a text and is rebuilt as
  // the same type on the client.
  EXPECT_THROW(client_side->call_and_wait("fail", args, applog::INFO, 30), not_found_error);
  {
    std::unique_lock<std::mutex> lock(m);
    // The client may be connected before this thread has seen the server's state, so wait for the
    // pointer before using it.
    ASSERT_TRUE(cv.wait_for(lock, guard, [&] { return server_side != nullptr; }));
  }
  // Either end of a connection can make calls, whichever end opened it.
  EXPECT_EQ(server_side->call_and_wait("echo", args, applog::INFO, 30), args);
  EXPECT_TRUE(server_side->notify("hello", json::value(1)));
  server_side->notify_on_strand("later", json::value(2));
  client_side->notify("back", json::value(3));
  EXPECT_TRUE(client_side->wait_event("notification hello 1"));
  EXPECT_TRUE(client_side->wait_event("notification later 2"));
  EXPECT_TRUE(server_side->wait_event("notification back 3"));

  c->stop();
  // Wait for the hook before taking the pool down, since its threads are what run the hooks.
  EXPECT_TRUE(client_side->wait_event("shutdown"));
  server->shutdown(0);
  // The pool's threads can finish only when its work is released, so this comes before the join.
  pool.release_work();
  pool.interrupt();
  pool.join();
  register_protocol_maker(protocol::JSON, {});
  register_protocol_maker(protocol::AMF3, {});
}

}  // namespace
}  // namespace outgoing_call_test
}  // namespace comm
