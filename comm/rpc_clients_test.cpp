// End to end with clients that share no code with the engine: a Python socket client speaking
// JSON text, and a Node client speaking AMF3 with its own writer and reader.  Each makes the same
// calls on the loopback server: "version", a call answered with code 0, one call per error kind,
// a call of an unknown method and an "echo" of a value with every kind of member.
//
// python3 and nodejs come from scripts/install-deps.sh; without them a test is skipped.
#include <gtest/gtest.h>

#include "cmake/test_tree.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/server.hpp"
#include "comm/state.hpp"
#include "comm/tool_runner.hpp"
#include "json/decode_json.hpp"

namespace comm {
namespace rpc_clients_test {

// "add" answers a + b; "raise" throws the error of kind "kind"; "echo" answers its arguments.
class client_state : public state {
 public:
  handler find_method(const std::string& method) override {
    if (method == "add") {
      return [](state&, const json::value& a) {
        return json::value_puller(json::value(a["a"].get_integer() + a["b"].get_integer()));
      };
    }
    if (method == "echo") {
      return [](state&, const json::value& a) { return json::value_puller(json::value(a)); };
    }
    if (method == "raise") {
      return [](state&, const json::value& a) -> json::value_puller {
        throw_error("raised", static_cast<std::int32_t>(a["kind"].get_integer()));
      };
    }
    return state::find_method(method);
  }
};

// Repeated keys, strings and objects (references in AMF3), integers at the ends of the U29
// range and just past it, doubles, text beyond ASCII, empty strings and arrays.
const char* const echo_args =
    R"({"text":"gr\u00fc\u00dfe \u2603","empty":"","low":-268435456,"high":268435455,)"
    R"("past":268435456,"huge":-1099511627776,"frac":-0.25,"flags":[true,false,null],)"
    R"("items":[{"text":"x","n":1},{"text":"x","n":2,"items":[]}],"nested":{"nested":{}}})";

// The calls both clients make, as one JSON array of [method, args].
std::string calls_json() {
  std::string calls = R"([["version",{"protocolVersion":1,"maxMessageType":4}],)"
                      R"(["add",{"a":2,"b":3}])";
  for (int kind = 1; kind <= 13; ++kind) {
    calls += R"(,["raise",{"kind":)" + std::to_string(kind) + "}]";
  }
  return calls + R"(,["nothing",{}],["echo",)" + echo_args + "]]";
}

const char* const python_client = R"(import json, socket, sys
calls = json.loads(sys.argv[2])
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
f = s.makefile("rwb")
replies = []
for i, (method, args) in enumerate(calls, 1):
    f.write((json.dumps({"type": 1, "id": i, "method": method, "args": args}) + "\n").encode())
    f.flush()
    line = b""
    while not line.strip():  # a lone line feed is a ping reply
        line = f.readline()
        if not line:
            sys.exit("connection closed")
    replies.append(json.loads(line))
print(json.dumps(replies))
)";

// The Node client (amf3_test_client.js) has its own AMF3 writer and reader.
const std::string node_client = td_tree::source_dir() + "/comm/amf3_test_client.js";

class RpcClients : public ::testing::Test {
 protected:
  void SetUp() override {
    register_rpc_protocols();
    server_ = tcp_server::create(2, std::nullopt);
    server_->set_factory(0, [](const std::shared_ptr<connection>&, int) {
      return std::make_shared<client_state>();
    });
  }
  void TearDown() override {
    server_->stop(0);
    register_protocol_maker(protocol::JSON, {});
    register_protocol_maker(protocol::AMF3, {});
  }

  // Runs `command` + " <port> '<calls>'" with its output in the folder; returns the replies.
  json::value run_client(testing::tool_folder& dir, const std::string& command) {
    const int status =
        testing::tool_folder::run(command + " " + std::to_string(server_->local_port()) + " '" +
                                  calls_json() + "' > " + dir.path("out"));
    EXPECT_EQ(status, 0);
    return json::decode_json(dir.read("out"));
  }

  static void check_replies(const json::value& replies) {
    ASSERT_TRUE(replies.is_array());
    ASSERT_EQ(replies.get_array().size(), 17u);
    const json::value& version = replies.at(0);
    EXPECT_EQ(version["type"].get_integer(), 2);
    EXPECT_EQ(version["id"].get_integer(), 1);
    EXPECT_EQ(version["code"].get_integer(), 0);
    EXPECT_EQ(version["data"]["protocolVersion"].get_integer(), 1);
    EXPECT_EQ(version["data"]["idString"].get_string(), engine_id_string());
    EXPECT_EQ(replies.at(1)["code"].get_integer(), 0);
    EXPECT_EQ(replies.at(1)["data"].get_integer(), 5);
    for (int kind = 1; kind <= 13; ++kind) {
      const json::value& reply = replies.at(1 + kind);
      EXPECT_EQ(reply["id"].get_integer(), 2 + kind);
      EXPECT_EQ(reply["code"].get_integer(), kind);
      EXPECT_EQ(reply["error"].get_string(), "raised") << kind;
      EXPECT_FALSE(reply.count("data")) << kind;
    }
    EXPECT_EQ(replies.at(15)["code"].get_integer(), exception::METHOD_NOT_FOUND);
    EXPECT_EQ(replies.at(15)["error"].get_string(), "method 'nothing' was not found");
    EXPECT_EQ(replies.at(16)["code"].get_integer(), 0);
    EXPECT_EQ(replies.at(16)["data"], json::decode_json(echo_args)) << replies.at(16)["data"];
  }

  std::shared_ptr<tcp_server> server_;
};

TEST_F(RpcClients, PythonJsonClient) {
  if (!testing::tool_folder::has("python3 --version")) GTEST_SKIP() << "python3 missing";
  testing::tool_folder dir("rpc_python");
  dir.write("client.py", python_client);
  check_replies(run_client(dir, "python3 " + dir.path("client.py")));
}

TEST_F(RpcClients, NodeAmf3Client) {
  if (!testing::tool_folder::has("node --version")) GTEST_SKIP() << "node missing";
  testing::tool_folder dir("rpc_node");
  check_replies(run_client(dir, "node " + node_client));
}

}  // namespace rpc_clients_test
}  // namespace comm
