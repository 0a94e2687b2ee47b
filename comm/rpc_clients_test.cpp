// End to end with clients that share no code with the engine: a Python socket client speaking
// JSON text, and a Node client speaking AMF3 through the npm package bytearray-node.  Each makes
// the same calls on the loopback server: "version", a call answered with code 0, one call per
// error kind and a call of an unknown method.
//
// The Node client needs the package where node finds it (NODE_PATH, default
// /tmp/amf3-node/node_modules):
//   mkdir -p /tmp/amf3-node && cd /tmp/amf3-node && npm init -y && npm install bytearray-node@3.3.5
// Without python3, node or the package, its test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "comm/echo_protocol.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/server.hpp"
#include "comm/state.hpp"
#include "comm/tool_runner.hpp"
#include "json/decode_json.hpp"

namespace comm {
namespace {

// "add" answers a + b; "raise" throws the error of kind "kind".
class client_state : public state {
 public:
  handler find_method(const std::string& method) override {
    if (method == "add") {
      return [](state&, const json::value& a) {
        return json::value_puller(json::value(a["a"].get_integer() + a["b"].get_integer()));
      };
    }
    if (method == "raise") {
      return [](state&, const json::value& a) -> json::value_puller {
        throw_error("raised", static_cast<std::int32_t>(a["kind"].get_integer()));
      };
    }
    return state::find_method(method);
  }
};

// The calls both clients make, as one JSON array of [method, args].
std::string calls_json() {
  std::string calls = R"([["version",{"protocolVersion":1,"maxMessageType":4}],)"
                      R"(["add",{"a":2,"b":3}])";
  for (int kind = 1; kind <= 13; ++kind) {
    calls += R"(,["raise",{"kind":)" + std::to_string(kind) + "}]";
  }
  return calls + R"(,["nothing",{}]])";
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

const char* const node_client = R"('use strict';
const net = require('net');
const ByteArray = require('bytearray-node');
const calls = JSON.parse(process.argv[3]);
const replies = [];
let pending = Buffer.alloc(0);
const socket = net.connect(Number(process.argv[2]), '127.0.0.1');
socket.setTimeout(20000, () => { console.error('timeout'); process.exit(2); });
function send() {
  const [method, args] = calls[replies.length];
  const out = new ByteArray();
  out.writeObject({ type: 1, id: replies.length + 1, method, args });
  socket.write(Buffer.from(out.buffer.subarray(0, out.length)));
}
socket.on('connect', send);
socket.on('data', (data) => {
  pending = Buffer.concat([pending, data]);
  for (;;) {
    let value;
    const input = new ByteArray(pending);
    try {
      value = input.readObject();
    } catch (e) {
      if (e instanceof RangeError) return;  // the rest is still on its way
      throw e;
    }
    pending = pending.subarray(input.position);
    if (value === null) continue;  // a ping reply
    replies.push(value);
    if (replies.length === calls.length) {
      console.log(JSON.stringify(replies));
      socket.end();
      return;
    }
    send();
  }
});
)";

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
    ASSERT_EQ(replies.get_array().size(), 16u);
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
  const char* given = std::getenv("NODE_PATH");
  const std::string node_path = given ? given : "/tmp/amf3-node/node_modules";
  const std::string node = "NODE_PATH=" + node_path + " node";
  if (!testing::tool_folder::has(node + " -e \"require('bytearray-node')\"")) {
    GTEST_SKIP() << "node or bytearray-node missing";
  }
  testing::tool_folder dir("rpc_node");
  dir.write("client.js", node_client);
  check_replies(run_client(dir, node + " " + dir.path("client.js")));
}

}  // namespace
}  // namespace comm
