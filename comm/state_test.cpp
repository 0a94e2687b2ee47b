/*
 * Exercises RPC dispatch in two ways. The StateTest cases send JSON lines over a loopback
 * connection to a running server whose factory gives connections a test_state, then compare the
 * reply lines byte for byte. The StateAlone cases call a state directly, without a connection, to
 * check timing and parent/child behaviour. Engine id, protocol makers and log capture are shared
 * by the process, so the tests set them up and put them back.
 */
#include "comm/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/thread/exceptions.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "comm/echo_protocol.hpp"
#include "comm/http_object.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/server.hpp"
#include "comm/test_log.hpp"
#include "json/decode_json.hpp"

namespace comm {
namespace {

// Knows "version" and a few test methods.
class test_state : public state {
 public:
  // Names are tried in order, and whatever is left goes to the base class. That is where "version"
  // is answered and where "nope" gets its "was not found" error.
  handler find_method(const std::string& method) override {
    if (method == "add") {
      return [](state&, const json::value& a) {
        return json::value_puller(json::value(a["a"].get_integer() + a["b"].get_integer()));
      };
    }
    if (method == "runtime") {
      return [](state&, const json::value&) -> json::value_puller {
        throw std::runtime_error("disk gone");
      };
    }
    if (method == "missing") {
      return [](state&, const json::value&) -> json::value_puller {
        throw not_found_error("no such photo");
      };
    }
    // boost::thread_interrupted does not derive from std::exception, so a handler for
    // std::exception alone would miss it. The expected reply has a code of its own, 12.
    if (method == "interrupted") {
      return [](state&, const json::value&) -> json::value_puller {
        throw boost::thread_interrupted();
      };
    }
    // The bool from send_call_status becomes the call's result, so the client can see whether the
    // status message went out.
    if (method == "status") {
      return [](state&, const json::value&) {
        return json::value_puller(json::value(send_call_status(json::value("half"))));
      };
    }
    if (is_credential_method(method)) {
      return [](state&, const json::value&) { return json::value_puller(json::value(true)); };
    }
    return state::find_method(method);
  }
};

class StateTest : public ::testing::Test {
 protected:
  // The protocols are registered before the server exists, so the first connection already finds
  // them.
  void SetUp() override {
    register_rpc_protocols();
    server_ = tcp_server::create(2, std::nullopt);
    server_->set_factory(
        0, [](const std::shared_ptr<connection>&, int) { return std::make_shared<test_state>(); });
  }
  // The server stops first; only then are the makers replaced by empty ones, so no connection of
  // this test is served without them.
  void TearDown() override {
    server_->stop(0);
    register_protocol_maker(protocol::JSON, {});
    register_protocol_maker(protocol::AMF3, {});
  }
  // Reads byte by byte so that nothing after the line feed is consumed. The "status" call is
  // answered with two lines, and the second must still be there for the next read.
  static std::string read_line(testing::loopback_client& c) {
    std::string line;
    while (line.empty() || line.back() != '\n') line += c.read(1);
    return line;
  }
  // With an empty message this only reads the next line, which is how a table row can expect a
  // second reply to the previous call.
  std::string call(testing::loopback_client& c, const std::string& message) {
    c.send(message);
    return read_line(c);
  }

  // Declared before server_ and therefore destroyed after it, so the capture covers the whole life
  // of the server.
  testing::log_capture log_;
  std::shared_ptr<tcp_server> server_;
};

// The rows share one connection and their order matters. The status call with id 8 runs under the
// default parameters and yields a type 4 message, then true. The version call with id 9 lowers
// maxMessageType to 3, so the same method with id 10 sends no status and returns false.
TEST_F(StateTest, CallsAreAnsweredWithResultsOrMappedErrors) {
  // The version reply quotes this process-wide string as idString, so it is fixed here and set
  // again at the end of the test.
  set_engine_id_string("engine");
  testing::loopback_client c(server_->local_port());
  const struct {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"({"type":1,"id":1,"method":"add","args":{"a":2,"b":3}})",
       R"({"type":2,"id":1,"code":0,"data":5})"},
      {R"({"type":1,"id":2,"method":"nope","args":{}})",
       R"({"type":2,"id":2,"code":2,"error":"method 'nope' was not found"})"},
      {R"({"type":1,"id":3,"method":"runtime","args":{}})",
       R"x({"type":2,"id":3,"code":6,"error":"runtime error (was: disk gone)"})x"},
      {R"({"type":1,"id":4,"method":"missing","args":{}})",
       R"({"type":2,"id":4,"code":9,"error":"no such photo"})"},
      {R"({"type":1,"id":5,"method":"add","args":{"a":"2","b":3}})",
       R"x({"type":2,"id":5,"code":5,"error":"logic error; probably an invalid argument (was: json::bad_get: expected integer but found string)"})x"},
      {R"({"type":1,"id":6,"method":"interrupted","args":{}})",
       R"({"type":2,"id":6,"code":12,"error":"call interrupted"})"},
      {R"({"type":1,"id":7,"method":"version","args":{}})",
       R"x({"type":2,"id":7,"code":5,"error":"logic error; probably an invalid argument (was: must specify protocolVersion)"})x"},
      {R"({"type":1,"id":8,"method":"status","args":{}})", R"({"type":4,"id":8,"data":"half"})"},
      {"", R"({"type":2,"id":8,"code":0,"data":true})"},
      {R"({"type":1,"id":9,"method":"version","args":{"protocolVersion":3,"maxMessageType":3}})",
       R"({"type":2,"id":9,"code":0,"data":{"idString":"engine","maxMessageSize":16777216,"maxMessageType":3,"protocolVersion":1}})"},
      {R"({"type":1,"id":10,"method":"status","args":{}})",
       R"({"type":2,"id":10,"code":0,"data":false})"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(call(c, k.message), std::string(k.reply) + "\n") << k.message;
  }
  // With maxMessageType 3, an incoming call status is a protocol error: the connection closes.
  c.send(R"({"type":4,"id":1,"data":1})");
  // An empty remainder shows that the connection ended without an error reply being sent first.
  EXPECT_EQ(c.read_to_end(), "");
  set_engine_id_string(http_default_user_agent);
}

// Each token contains its method's name, for example "tok-login", so a leaked argument can be
// traced to the call that leaked it.
TEST_F(StateTest, CredentialCallArgumentsNeverReachTheLog) {
  testing::loopback_client c(server_->local_port());
  // Member names the masked form does not recognise: only the method name protects them.
  const char* methods[] = {"login", "registerDevice", "Authenticate", "userLogin"};
  int id = 0;
  for (const char* method : methods) {
    const std::string message = R"({"type":1,"id":)" + std::to_string(++id) + R"(,"method":")" +
                                method + R"(","args":{"user":"ann","pin":"tok-)" + method +
                                R"("}})";
    EXPECT_EQ(call(c, message), R"({"type":2,"id":)" + std::to_string(id) +
                                    R"(,"code":0,"data":true})"
                                    "\n");
  }
  EXPECT_EQ(call(c, R"({"type":1,"id":9,"method":"add","args":{"a":2,"b":3,"pin":"tok-add"}})"),
            R"({"type":2,"id":9,"code":0,"data":5})"
            "\n");
  // Read after all replies have arrived. The method names must be present, otherwise a missing
  // token could simply mean that the call was not logged at all.
  const std::string logged = log_.all_messages();
  for (const char* method : methods) {
    EXPECT_NE(logged.find(method), std::string::npos) << method;
    EXPECT_EQ(logged.find(std::string("tok-") + method), std::string::npos) << logged;
  }
  // Other calls keep their arguments in the log.
  EXPECT_NE(logged.find("tok-add"), std::string::npos) << logged;
}

// A state whose clock moves only when its "wait" method says how far.
class clocked_state : public test_state {
 public:
  handler find_method(const std::string& method) override {
    if (method != "wait") return test_state::find_method(method);
    // The cast relies on the handler being run with the clocked_state that supplied it, as
    // dispatch_call does in the test below.
    return [](state& s, const json::value& a) {
      static_cast<clocked_state&>(s).at_ += std::chrono::milliseconds(a["ms"].get_integer());
      return json::value_puller(json::value(true));
    };
  }
  std::chrono::steady_clock::time_point now() const override { return at_; }

 private:
  // Starts at the clock's epoch. Only differences between two readings count, so the starting
  // point does not matter.
  std::chrono::steady_clock::time_point at_;
};

// The rows sit on both sides of each limit: 99 ms is still DEBUG without a duration, 100 ms is
// INFO, 999 ms is still INFO and 1000 ms is WARNING.
TEST(StateAlone, SlowCallsAreLoggedWithTheirDurationByHowSlow) {
  const struct {
    int ms;
    applog::log_level level;
    const char* line;
  } cases[] = {
      {0, applog::DEBUG, "call 'wait' complete"},
      {99, applog::DEBUG, "call 'wait' complete"},
      {100, applog::INFO, "call 'wait' complete (100ms)"},
      {999, applog::INFO, "call 'wait' complete (999ms)"},
      {1000, applog::WARNING, "call 'wait' complete (1000ms)"},
      {61000, applog::WARNING, "call 'wait' complete (61000ms)"},
  };
  auto s = std::make_shared<clocked_state>();
  for (const auto& k : cases) {
    // A new capture for each row keeps the lines of earlier rows out of the counts.
    testing::log_capture log;
    s->dispatch_call("wait", json::decode_json(R"({"ms":)" + std::to_string(k.ms) + "}"), {});
    const std::vector<std::string> lines = log.messages(k.level);
    // Compares only the tail, because a message may begin with a prefix. The size check comes
    // first, since the unsigned subtraction would wrap for a message shorter than the expected
    // text.
    const auto ends_with_line = [&](const std::string& m) {
      return m.size() >= std::strlen(k.line) &&
             m.compare(m.size() - std::strlen(k.line), std::string::npos, k.line) == 0;
    };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), ends_with_line), 1) << k.ms;
    // Never a timing line at another level.
    for (applog::log_level other : {applog::DEBUG, applog::INFO, applog::WARNING}) {
      if (other == k.level) continue;
      for (const std::string& m : log.messages(other)) {
        EXPECT_EQ(m.find("' complete"), std::string::npos) << k.ms << ": " << m;
      }
    }
  }
}

TEST(StateAlone, ChildTakesParentParametersAndNegotiatesItself) {
  auto parent = std::make_shared<test_state>();
  auto child = std::make_shared<test_state>();
  state::set_parent(child, parent);
  EXPECT_EQ(child->name().substr(0, 6), "CHILD[");
  EXPECT_EQ(
      child->parameters(),
      json::decode_json(R"({"protocolVersion":1,"maxMessageType":4,"maxMessageSize":16777216})"));
  // The peer's smaller limit wins: 65536 replaces the 16777216 taken from the parent. The peer's
  // idString is kept for peer_id_string().
  const json::value answer = child->negotiate_version(
      json::decode_json(R"({"protocolVersion":2,"maxMessageSize":65536,"idString":"p"})"));
  EXPECT_EQ(answer["maxMessageSize"], json::value(65536));
  EXPECT_EQ(child->peer_id_string(), "p");
  EXPECT_THROW(child->negotiate_version(json::decode_json(R"({"protocolVersion":0})")),
               logic_error);
  const auto live = state::live_states();
  EXPECT_NE(std::find(live.begin(), live.end(), child), live.end());
  // No call is being handled here, so there is nothing to attach a status to and the result is
  // false.
  EXPECT_FALSE(send_call_status(json::value(1)));
  EXPECT_THROW(child->protocol(), connection_failure);
}

}  // namespace
}  // namespace comm
