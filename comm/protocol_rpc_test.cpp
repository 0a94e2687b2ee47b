#include "comm/protocol_rpc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/call_context.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/server.hpp"
#include "comm/tcp_connection.hpp"
#include "comm/test_log.hpp"
#include "json/amf3_decoder.hpp"
#include "json/amf3_pull_encoder.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/whole_value.hpp"

namespace comm {
namespace {

using testing::guard;

// Answers "echo" with its arguments, "fail" with not_found_error "nope", "stream" with a pushed
// [1,"x"], "status" with two call statuses and then 0, and leaves "drop" unanswered; records
// calls and notifications.
class test_processor : public message_processor {
 public:
  void set_protocol(const std::shared_ptr<protocol>& p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    protocol_ = std::dynamic_pointer_cast<protocol_rpc>(p);
    changed_.notify_all();
  }
  void call_arrived(const std::string& method, const json::object_pusher& args,
                    const call_context& context) override {
    args.set_final_handler([this, method, context](const json::object_type& a) {
      const json::value value(a);
      record("call " + method + " " + text(value));
      if (method == "echo") {
        context.send_reply(json::value_puller(value));
      } else if (method == "fail") {
        context.send_error(not_found_error("nope"));
      } else if (method == "stream") {
        json::array_pusher out(2u);
        context.send_reply(json::value_pusher(out));
        out(json::value_pusher(json::value(1)));
        out(json::value_pusher(json::value("x")));
        out();
      } else if (method == "pulled" || method == "broken") {
        context.send_reply(json::value_puller(pulled_result(method == "broken")));
      } else if (method == "status") {
        context.send_call_status(json::value(1));
        context.send_call_status(json::value(2));
        context.send_reply(json::value_puller(json::value(0)));
      }
    });
  }
  void notification_arrived(const std::string& name, const json::value_pusher& data) override {
    record("notification " + name + " " + text(data.final_value()));
  }

  // Waits until the protocol is bound.
  std::shared_ptr<protocol_rpc> rpc() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return !protocol_.expired(); });
    return protocol_.lock();
  }
  void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits for `n` events; returns them.
  std::vector<std::string> wait_events(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return events_.size() >= n; });
    return events_;
  }
  static std::string text(const json::value& v) { return json::encode_json(v); }
  // {"z": 1, "bytes": "abc" in three chunks made as they are pulled, "m": "x"}, in this order;
  // `broken` fails after the first chunk.
  static json::object_puller pulled_result(bool broken) {
    json::binary_puller bytes(3u);
    bytes.set_handler([n = 0, broken]() mutable -> std::optional<stdx::binary> {
      if (n == 3) return std::nullopt;
      if (broken && n == 1) throw std::runtime_error("file changed while reading");
      const char c = static_cast<char>('a' + n++);
      return stdx::binary(&c, 1);
    });
    json::object_puller result;
    result.push_back("z", json::value_puller(1));
    result.push_back("bytes", json::value_puller(bytes));
    result.push_back("m", json::value_puller("x"));
    result.push_back(std::nullopt);
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<protocol_rpc> protocol_;
  std::vector<std::string> events_;
};

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_rpc_protocols();
    server_ = tcp_server::create(2, std::nullopt);
    server_->set_factory(0, [this](const std::shared_ptr<connection>&, int) {
      auto p = std::make_shared<test_processor>();
      std::lock_guard<std::mutex> lock(mutex_);
      processors_.push_back(p);
      made_.notify_all();
      return p;
    });
  }
  void TearDown() override {
    server_->stop(0);
    register_protocol_maker(protocol::JSON, {});
    register_protocol_maker(protocol::AMF3, {});
  }
  std::shared_ptr<test_processor> processor(std::size_t i = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!made_.wait_for(lock, guard, [&] { return processors_.size() > i; })) {
      throw std::runtime_error("no conversation");
    }
    return processors_[i];
  }
  testing::loopback_client client() { return testing::loopback_client(server_->local_port()); }
  // A message as the framing sends it: JSON text and a line feed, or AMF3.
  static std::string framed(bool amf3, const std::string& message) {
    if (!amf3) return message + "\n";
    const stdx::binary b = json::encode_amf3(json::decode_json(message));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The conversation of `c` (the test's n-th) once a first call made it, its receive limit set
  // to 256 bytes: the limit applies from the second message on.
  std::shared_ptr<protocol_rpc> limited(testing::loopback_client& c, std::size_t n, bool amf3) {
    c.send(framed(amf3, R"({"type":1,"id":1,"method":"echo","args":{}})"));
    std::shared_ptr<test_processor> seen = processor(n);
    EXPECT_EQ(seen->wait_events(1).size(), 1u);
    std::shared_ptr<protocol_rpc> rpc = seen->rpc();
    if (rpc) rpc->set_receive_limit(256);
    return rpc;
  }

  testing::log_capture log_;
  std::mutex mutex_;
  std::condition_variable made_;
  std::vector<std::shared_ptr<test_processor>> processors_;
  std::shared_ptr<tcp_server> server_;
};

TEST_F(RpcTest, JsonCallsGetRepliesAndErrors) {
  auto c = client();
  // A ping before any reply is not answered; the first line is the reply to the call.
  c.send("{}\n");
  c.send(R"({"type":1,"id":1,"method":"echo","args":{"a":[1,"x"]}})"
         "\n");
  EXPECT_EQ(read_line(c), R"({"type":2,"id":1,"code":0,"data":{"a":[1,"x"]}})"
                          "\n");
  c.send(
      R"({"args":{},"method":"fail","id":"s","type":1}{"type":1,"id":3,"method":"x","args":[1]})");
  EXPECT_EQ(read_line(c), R"({"type":2,"id":"s","code":9,"error":"nope"})"
                          "\n");
  EXPECT_EQ(
      read_line(c),
      R"({"type":2,"id":3,"code":1,"error":"method or args is missing or have incorrect type"})"
      "\n");
  c.send(" \r\n{}\n");
  EXPECT_EQ(read_line(c), "\n");
  c.send(R"({"type":1,"id":4,"method":"status","args":{}})");
  EXPECT_EQ(read_line(c), R"({"type":4,"id":4,"data":1})"
                          "\n");
  EXPECT_EQ(read_line(c), R"({"type":4,"id":4,"data":2})"
                          "\n");
  EXPECT_EQ(read_line(c), R"({"type":2,"id":4,"code":0,"data":0})"
                          "\n");
  c.send(R"({"type":1,"id":5,"method":"drop","args":{}})");
  EXPECT_EQ(read_line(c), R"({"type":2,"id":5,"code":12,"error":"call interrupted"})"
                          "\n");
  c.send(R"({"type":1,"id":"t","method":"stream","args":{}})");
  EXPECT_EQ(read_line(c), R"({"type":2,"id":"t","code":0,"data":[1,"x"]})"
                          "\n");
  c.send(R"({"type":3,"kind":"hello","data":[true]})");
  c.send(R"({"type":1,"id":6,"method":"echo","args":{}})");
  read_line(c);
  const std::vector<std::string> events = processor()->wait_events(7);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[5], "notification hello [true]");
}

TEST_F(RpcTest, BadMessagesCloseAfterTheQueuedReplies) {
  const char* cases[] = {
      R"({"a":1})",                               // no type
      R"({"type":0})",                            // out of range
      R"({"type":5,"id":1})",                     //
      R"({"type":"1","id":1})",                   // wrong kind
      R"({"type":1,"method":"x","args":{}})",     // no id
      R"({"type":2,"id":99,"code":0,"data":1})",  // not pending
      R"([1])",                                   // not an object
      R"({"type":1,"id":1,"method":"echo","args":{"a":)"
      "\x01}}",
  };
  for (const char* bad : cases) {
    auto c = client();
    c.send(std::string(R"({"type":1,"id":1,"method":"echo","args":{}})") + bad + "{}\n");
    EXPECT_EQ(c.read_to_end(), R"({"type":2,"id":1,"code":0,"data":{}})"
                               "\n")
        << bad;
  }
}

TEST_F(RpcTest, PulledRepliesKeepTheirMemberOrderAndAFailureEndsTheConnection) {
  auto c = client();
  c.send(R"({"type":1,"id":1,"method":"pulled","args":{}})"
         "\n");
  EXPECT_EQ(read_line(c), R"({"type":2,"id":1,"code":0,"data":{"z":1,"bytes":"YWJj","m":"x"}})"
                          "\n");
  // The result fails half-way: the message is never completed and the connection ends.
  c.send(R"({"type":1,"id":2,"method":"broken","args":{}})"
         "\n");
  const std::string rest = c.read_to_end();
  EXPECT_EQ(rest.find(R"("m":"x")"), std::string::npos) << rest;
}

TEST_F(RpcTest, AMessageOverTheReceiveLimitIsRefusedBeforeItsCallRuns) {
  for (const bool amf3 : {false, true}) {
    auto c = client();
    const auto encode = [amf3](const std::string& call) { return framed(amf3, call); };
    ASSERT_TRUE(limited(c, amf3 ? 1 : 0, amf3));
    std::shared_ptr<test_processor> seen = processor(amf3 ? 1 : 0);
    const std::string fits = encode(R"({"type":1,"id":2,"method":"echo","args":{"s":")" +
                                    std::string(150, 'f') + R"("}})");
    const std::string over = encode(R"({"type":1,"id":3,"method":"echo","args":{"s":")" +
                                    std::string(300, 'o') + R"("}})");
    // Both in one chunk: the second is complete in the engine's hands, yet never dispatched.
    c.send(fits + over);
    const std::string replies = c.read_to_end();
    const std::vector<std::string> events = seen->wait_events(2);
    ASSERT_EQ(events.size(), 2u) << amf3;
    EXPECT_EQ(events[1], R"(call echo {"s":")" + std::string(150, 'f') + R"("})") << amf3;
    EXPECT_EQ(replies.find(std::string(300, 'o')), std::string::npos) << amf3;
    EXPECT_NE(replies.find(std::string(150, 'f')), std::string::npos) << amf3;
  }
}

// A reply that a call of ours waits for is taken whatever its size (another engine answers with
// a whole photo); one that no call waits for is bounded as a call is.
TEST_F(RpcTest, TheReceiveLimitBoundsCallsButNotAwaitedReplies) {
  for (const bool amf3 : {false, true}) {
    SCOPED_TRACE(amf3 ? "AMF3" : "JSON");
    auto c = client();
    std::shared_ptr<protocol_rpc> rpc = limited(c, amf3 ? 1 : 0, amf3);
    ASSERT_TRUE(rpc);
    std::mutex m;
    std::condition_variable cv;
    std::optional<json::value> got;
    auto callback =
        std::make_shared<protocol::call_callback<std::function<void(bool, json::object_pusher&)>>>(
            [&](bool, json::object_pusher& message) {
              message.set_final_handler([&](const json::object_type& o) {
                std::lock_guard<std::mutex> lock(m);
                got = json::value(o);
                cv.notify_all();
              });
            });
    rpc->send_call("photo", json::value::make_object(), callback, applog::INFO);
    const std::string big(100000, 'p');
    // Its members in the order an engine sends them (a json::value would sort them).
    const auto reply = [&](std::int64_t id) {
      if (!amf3)
        return R"({"type":2,"id":)" + std::to_string(id) + R"(,"code":0,"data":")" + big + "\"}\n";
      json::object_puller members(4);
      members.push_back(stdx::const_string("type"), json::value_puller(2));
      members.push_back(stdx::const_string("id"), json::value_puller(static_cast<long long>(id)));
      members.push_back(stdx::const_string("code"), json::value_puller(0));
      members.push_back(stdx::const_string("data"), json::value_puller(big.c_str()));
      const stdx::binary b =
          json::pull_encode_amf3(json::value_puller(members), 8192, 512, false).read_all();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };
    c.send(reply(1));
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(cv.wait_for(lock, guard, [&] { return got.has_value(); }));
    }
    EXPECT_EQ((*got)["data"].get_string(), big);
    rpc.reset();
    // No call waits for id 9: its reply over the limit ends the connection, which may close
    // before the rest of the reply is written.
    try {
      c.send(reply(9));
    } catch (const boost::system::system_error&) {
    }
    c.read_to_end();
  }
}

// Connections at once, each with calls sent in bursts before any reply is read: each
// conversation takes its calls, and its replies leave, in the order of its calls, whichever
// workers read and answer.
TEST_F(RpcTest, PipelinedCallsOfConnectionsAtOnceKeepTheirOrder) {
  constexpr int connections = 6, calls = 200, burst = 10;
  std::latch go(connections);
  std::vector<std::thread> callers;
  for (int k = 0; k < connections; ++k) {
    callers.emplace_back([&, k] {
      auto c = client();
      go.arrive_and_wait();
      for (int i = 1; i <= calls;) {
        std::string bytes;
        for (const int end = i + burst; i < end; ++i) {
          bytes += R"({"type":1,"id":)" + std::to_string(i) + R"(,"method":"echo","args":{"c":)" +
                   std::to_string(k) + R"(,"i":)" + std::to_string(i) + "}}\n";
        }
        c.send(bytes);
      }
      for (int i = 1; i <= calls; ++i) {
        EXPECT_EQ(read_line(c), R"({"type":2,"id":)" + std::to_string(i) +
                                    R"(,"code":0,"data":{"c":)" + std::to_string(k) + R"(,"i":)" +
                                    std::to_string(i) + "}}\n");
      }
    });
  }
  for (std::thread& t : callers) t.join();

  // Each conversation took its calls in the order they were sent.
  for (int k = 0; k < connections; ++k) {
    const std::vector<std::string> events =
        processor(static_cast<std::size_t>(k))->wait_events(calls);
    ASSERT_EQ(events.size(), std::size_t{calls});
    const std::string c = events[0].substr(0, events[0].find(",\"i\""));
    for (int i = 1; i <= calls; ++i)
      EXPECT_EQ(events[static_cast<std::size_t>(i - 1)], c + ",\"i\":" + std::to_string(i) + "}");
  }
}

// The decoder's leniencies make messages: separators missing, doubled, leading, trailing or
// swapped, a key without value, vertical tab and form feed, values back to back.  Each call is
// answered, also when its bytes come one at a time.
TEST_F(RpcTest, LenientMessagesAreAnswered) {
  const struct {
    std::string call, args;
  } cases[] = {
      {R"({"type":1,"id":1,"method":"echo","args":{"a":[1,],}})", R"({"a":[1]})"},
      {R"({,"type":1,,"id",1 "method""echo""args"{"a":[,1,,2]}})", R"({"a":[1,2]})"},
      {R"({"type":1,"id":1,"method":"echo","args":{"a":["x""y"],"b"}})", R"({"a":["x","y"]})"},
      {"{\"type\":1,\"id\":1,\"method\":\"echo\",\"args\":{\"a\":[1,\v2\f3]}}", R"({"a":[1,2,3]})"},
      {R"({"type":1,"id":1,"method":"echo","args":{"a":{"k":},"b":[1 2]}})",
       R"({"a":{},"b":[1,2]})"},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(c.call + (bytewise ? " byte by byte" : ""));
      auto conn = client();
      if (bytewise) {
        for (const char b : c.call + "\n") conn.send(std::string(1, b));
      } else {
        conn.send(c.call + "\n");
      }
      EXPECT_EQ(read_line(conn), R"({"type":2,"id":1,"code":0,"data":)" + c.args + "}\n");
    }
  }
}

// A message that can never be one -- a literal that no byte can make null, true or false, a
// value other than an object at the top -- ends the connection when its bytes arrive, without
// waiting for more bytes that would show it.
TEST_F(RpcTest, AMessageThatCanNeverBeOneClosesWhenItsBytesArrive) {
  for (const char* bad : {R"({"type":1,"id":2,"method":"echo","args":{"a":nulx)", "[1 2",
                          R"({"type":1,"id":2,"method":"echo","args":{"a":[x)"}) {
    auto c = client();
    c.send(std::string(R"({"type":1,"id":1,"method":"echo","args":{}})") + "\n" + bad);
    EXPECT_EQ(c.read_to_end(), R"({"type":2,"id":1,"code":0,"data":{}})"
                               "\n")
        << bad;
  }
}

TEST_F(RpcTest, MessagesSplitAtEveryByteAreReadWhole) {
  const std::string stream = R"({"type":1,"id":1,"method":"echo","args":{"s":"a\"b","n":-12.5}})"
                             R"({"type":3,"kind":"k","data":{"x":"yz"}})"
                             "\n";
  service_pool pool(1, "TEST");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto processor = std::make_shared<test_processor>();
    auto conn = tcp_connection::create(pool);
    std::shared_ptr<protocol> p =
        protocol_rpc::make(protocol::JSON, conn, processor, pool.make_strand());
    processor->set_protocol(p);
    std::string first = stream.substr(0, cut), second = stream.substr(cut);
    protocol::process_input(p, first);
    protocol::process_input(p, second);
    const std::vector<std::string> events = processor->wait_events(1);
    ASSERT_EQ(events.size(), 1u) << cut;
    EXPECT_EQ(events[0], R"(call echo {"n":-12.5,"s":"a\"b"})") << cut;
  }
  pool.join();  // the last reply may still be on its way, using what the program's exit frees
}

// A call read in one piece is dispatched without a reader filing its members one by one; what it
// gives -- the call, the lines from WARNING up, the refusal -- is what that reader gives.
TEST_F(RpcTest, CallsReadWholeAreTakenAsTheReaderTakesThem) {
  const struct {
    const char* message;
    std::vector<std::string> taken;  // the calls, then the WARNING lines without their prefix
  } cases[] = {
      {R"({"type":1,"id":1,"method":"echo","args":{"a":[1,"x"],"b":{}}})",
       {R"(call echo {"a":[1,"x"],"b":{}})"}},
      {R"({"args":{"k":"v"},"method":"echo","id":"s","type":1})", {R"(call echo {"k":"v"})"}},
      {R"({"type":1,"id":{"n":[1]},"method":"echo","args":{}})", {"call echo {}"}},
      {R"({"type":1,"id":5,"method":"echo","args":{},"extra":1})",
       {"call echo {}", "unexpected key 'extra'"}},
      {R"({"type":1,"id":null,"method":"echo","args":{}})",
       {"exception during process_some: null call id"}},
      {R"({"type":1.0,"id":7,"method":"echo","args":{}})",
       {"exception during process_some: json::bad_get: expected integer but found real"}},
      {R"({"type":1,"id":9,"method":"echo","args":{},"code":"c"})",
       {"exception during process_some: json::bad_get: expected integer but found string"}},
  };
  service_pool pool(1, "TEST");
  for (const auto& c : cases) {
    const std::size_t calls = static_cast<std::size_t>(
        std::count_if(c.taken.begin(), c.taken.end(),
                      [](const std::string& t) { return t.rfind("call ", 0) == 0; }));
    testing::log_capture log(applog::WARNING);
    auto processor = std::make_shared<test_processor>();
    std::shared_ptr<protocol> p = protocol_rpc::make(protocol::JSON, tcp_connection::create(pool),
                                                     processor, pool.make_strand());
    processor->set_protocol(p);
    std::string input = c.message;
    protocol::process_input(p, input);
    std::vector<std::string> taken;
    if (calls > 0) taken = processor->wait_events(calls);
    if (calls < c.taken.size()) log.wait_for(c.taken.back());
    for (const std::string& line : log.messages(applog::WARNING))
      taken.push_back(line.substr(line.find("] ") + 2));  // "TCP[n] "
    EXPECT_EQ(taken, c.taken) << c.message;
  }
  pool.join();
}

// A call whose arguments never end (the stream is cut, or the message passes the receive limit)
// leaves nothing behind once its protocol goes: what the arguments' handler holds is released.
TEST_F(RpcTest, UnfinishedCallReleasesItsHandlersWithTheProtocol) {
  // Records each call as it begins and keeps `token` in the handler of its arguments.
  class holding_processor : public test_processor {
   public:
    explicit holding_processor(std::shared_ptr<int> token) : token_(std::move(token)) {}
    void call_arrived(const std::string& method, const json::object_pusher& args,
                      const call_context& context) override {
      args.set_final_handler([token = token_, context](const json::object_type&) { (void)token; });
      record("call " + method);
    }

   private:
    std::shared_ptr<int> token_;
  };
  const std::string call = R"({"type":1,"id":1,"method":"m","args":{"long":")";
  const struct {
    std::string input;
    std::uint32_t limit;
  } cases[] = {{call + "xx", 0}, {call + std::string(100, 'x') + "\"}}\n", 64}};
  service_pool pool(1, "TEST");
  for (const auto& c : cases) {
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = token;
    auto processor = std::make_shared<holding_processor>(std::move(token));
    auto conn = tcp_connection::create(pool);
    auto strand = pool.make_strand();
    std::shared_ptr<protocol_rpc> rpc = protocol_rpc::make(protocol::JSON, conn, processor, strand);
    if (c.limit) rpc->set_receive_limit(c.limit);
    std::shared_ptr<protocol> p = rpc;
    std::string input = c.input;
    protocol::process_input(p, input);
    ASSERT_EQ(processor->wait_events(1), std::vector<std::string>{"call m"}) << c.limit;
    // Every task on the strand, the reading one included, is over once this one runs.
    std::promise<void> drained;
    strand->post([&] { drained.set_value(); });
    drained.get_future().wait();
    p.reset();
    rpc.reset();
    processor.reset();
    conn.reset();
    EXPECT_TRUE(watched.expired()) << c.limit;
  }
}

TEST_F(RpcTest, EngineCallsCompleteOnceWithStatusesReplyOrClose) {
  auto c = client();
  c.send("{}\n");
  std::shared_ptr<protocol_rpc> rpc = processor()->rpc();
  ASSERT_TRUE(rpc);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto callback =
      std::make_shared<protocol::call_callback<std::function<void(bool, json::object_pusher&)>>>(
          [&](bool final, json::object_pusher& message) {
            message.set_final_handler([&, final](const json::object_type& o) {
              std::lock_guard<std::mutex> lock(m);
              seen.push_back((final ? "final " : "status ") + test_processor::text(json::value(o)));
              cv.notify_all();
            });
          });
  EXPECT_FALSE(rpc->notify("early", json::value(1), applog::INFO, false));
  EXPECT_FALSE(rpc->ping(true));
  rpc->send_call("m", json::decode_json(R"({"z":1,"a":2})"), callback, applog::INFO);
  EXPECT_EQ(read_line(c), R"({"type":1,"id":1,"method":"m","args":{"a":2,"z":1}})"
                          "\n");
  EXPECT_THROW(rpc->send_call_raw(json::value(1), "m", json::value::make_object(), callback,
                                  applog::INFO, false),
               std::logic_error);
  c.send(R"({"type":4,"id":1,"data":"a"}{"type":4,"id":1,"data":"b"})");
  c.send(R"({"type":2,"id":1,"code":0,"data":[]})");
  // The reply made the conversation ready: notifications go out; a ping travels before a call.
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, guard, [&] { return seen.size() >= 3; }));
  }
  EXPECT_TRUE(rpc->notify("n", json::value(5), applog::INFO, false));
  EXPECT_EQ(read_line(c), R"({"type":3,"kind":"n","data":5})"
                          "\n");
  rpc->send_call_raw(json::value(2), "n", json::value::make_object(), callback, applog::INFO, true);
  EXPECT_EQ(read_line(c), "{}\n");
  EXPECT_EQ(read_line(c), R"({"type":1,"id":2,"method":"n","args":{}})"
                          "\n");
  c.close();
  rpc.reset();
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, guard, [&] { return seen.size() >= 4; }));
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                R"(status {"data":"a","id":1,"type":4})", R"(status {"data":"b","id":1,"type":4})",
                R"(final {"code":0,"data":[],"id":1,"type":2})",
                R"(final {"code":7,"error":"connection closed","id":2,"type":2})"}));
}

TEST_F(RpcTest, OutgoingLoginArgumentsGoOnTheWireButNotInTheLog) {
  auto c = client();
  c.send("{}\n");
  std::shared_ptr<protocol_rpc> rpc = processor()->rpc();
  ASSERT_TRUE(rpc);
  auto callback =
      std::make_shared<protocol::call_callback<std::function<void(bool, json::object_pusher&)>>>(
          [](bool, json::object_pusher&) {});
  rpc->send_call("authenticate", json::decode_json(R"({"user":"ann","token":"tok-1"})"), callback,
                 applog::INFO);
  EXPECT_EQ(read_line(c),
            R"({"type":1,"id":1,"method":"authenticate","args":{"token":"tok-1","user":"ann"}})"
            "\n");
  std::string logged;
  for (const std::string& m : log_.messages(applog::INFO)) logged += m + "\n";
  EXPECT_NE(logged.find("outgoing call[1]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("authenticate"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tok-1"), std::string::npos) << logged;
}

// Secrets are found by the argument's name and, in a configuration call, by the key's name;
// nothing else changes.
TEST(CallLogForm, HidesSecretsByArgumentAndByKeyName) {
  static constexpr std::string_view extra[] = {"reg/rsakey"};
  add_secret_key_names(extra);
  const struct {
    const char* args;
    const char* shown;
  } cases[] = {
      {R"({"Password":"p1","Server":"s"})", R"({"Password":"<not logged>","Server":"s"})"},
      {R"({"Name":"email/password","Data":"p2"})",
       R"({"Data":"<not logged>","Name":"email/password"})"},
      {R"({"Name":"reg/user/AccountSecret","Default":{"k":"p3"}})",
       R"({"Default":"<not logged>","Name":"reg/user/AccountSecret"})"},
      {R"({"Name":"reg/rsakey","Data":"p4"})", R"({"Data":"<not logged>","Name":"reg/rsakey"})"},
      {R"({"Name":"email/provider","Data":"gmail","Default":"x"})",
       R"({"Data":"gmail","Default":"x","Name":"email/provider"})"},
      {R"({"Name":7,"Data":"d"})", R"({"Data":"d","Name":7})"},
      {R"([{"Name":"remote/password","Data":5}])",
       R"([{"Data":"<not logged>","Name":"remote/password"}])"},
      {R"({"HTTP-Headers":{"Name":"password","Data":"h"}})",
       R"({"HTTP-Headers":{"Data":"h","Name":"password"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::encode_json(without_secrets(json::decode_json(c.args))), c.shown) << c.args;
}

// Connections log calls while key names are still being added: a name given before is hidden
// on every reader throughout, and every name given is hidden once added.
TEST(CallLogForm, KeyNamesAddedWhileCallsAreLogged) {
  static constexpr std::string_view before[] = {"reg/before"};
  add_secret_key_names(before);
  static const std::vector<std::string> later = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("reg/later" + std::to_string(i));
    return names;
  }();
  const json::value keyed = json::decode_json(R"({"Name":"reg/before","Data":"p"})");
  std::latch start(5);
  std::atomic<int> shown{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i)
        if (without_secrets(keyed)["Data"] != json::value("<not logged>")) ++shown;
    });
  }
  start.arrive_and_wait();
  for (const std::string& name : later) {
    const std::string_view one[] = {name};
    add_secret_key_names(one);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(shown.load(), 0);
  for (const std::string& name : later) {
    json::value o = json::value::make_object();
    o["Name"] = name;
    o["Data"] = "p";
    EXPECT_EQ(without_secrets(o)["Data"], json::value("<not logged>")) << name;
  }
}

TEST_F(RpcTest, Amf3CallsAndPings) {
  auto c = client();
  json::value call = json::decode_json(R"({"type":1,"id":7,"method":"echo","args":{"b":"x"}})");
  const stdx::binary bytes = json::encode_amf3(call);
  c.send(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_EQ(read_amf3(c), json::decode_json(R"({"type":2,"id":7,"code":0,"data":{"b":"x"}})"));
  c.send(std::string("\x0a\x0b\x01\x01", 4));
  EXPECT_EQ(c.read(1), std::string("\x01", 1));
}

}  // namespace
}  // namespace comm
