/*
 * Talks to a UI server through a loopback socket in AMF3 and compares the decoded answers with
 * JSON text. send_amf3 takes a message written as JSON, encodes it and sends it; read_amf3 gives
 * the next message as a JSON value. The case goes from the version call through a status read and
 * an unknown name to a background call whose updates arrive beside its reply.
 */
#include "TDEngine/ui_core/comm_ui_server.hpp"

#include <gtest/gtest.h>

#include "TDEngine/testing/ui_test_methods.hpp"
#include "json/whole_value.hpp"

namespace Logic {
namespace {

using comm::testing::read_amf3;
using testing::parse;
using testing::text;

void send_amf3(comm::testing::loopback_client& c, const std::string& message) {
  const stdx::binary bytes = json::encode_amf3(parse(message));
  // The size is passed along because AMF3 data may hold zero bytes, which would end a plain C
  // string early.
  c.send(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The UI port speaks AMF3 as well as JSON text: calls, errors and notifications.
TEST(CommUiServerTest, AnAmf3ClientCallsAndReceivesCallUpdates) {
  testing::ui_server server;
  comm::testing::loopback_client c(server.port());
  send_amf3(c, R"({"type":1,"id":1,"method":"version","args":{"protocolVersion":1}})");
  const json::value version = read_amf3(c);
  EXPECT_EQ(version["code"].get_integer(), 0) << text(version);
  EXPECT_EQ(version["data"]["protocolVersion"].get_integer(), 1);

  send_amf3(c, R"({"type":1,"id":2,"method":"Get.status","args":{"Name":"EngineStatus"}})");
  EXPECT_EQ(text(read_amf3(c)), R"({"code":0,"data":0,"id":2,"type":2})");
  // "newAlbum.x" is looked up as "newAlbumX", which no row of the method table lists.
  send_amf3(c, R"({"type":1,"id":3,"method":"newAlbum.x","args":{}})");
  EXPECT_EQ(read_amf3(c)["code"].get_integer(), comm::method_not_found::kind_value);

  send_amf3(c, R"({"type":1,"id":4,"method":"bgAsync","args":{"method":"getFace",)"
               R"("args":{"reports":["half"]}}})");
  std::vector<std::string> messages;
  // Three messages are due: the reply, the "half" report and the final "done".
  for (int i = 0; i < 3; ++i) messages.push_back(text(read_amf3(c)));
  std::sort(messages.begin(), messages.end());  // the reply may come after an update
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          R"({"code":0,"data":{"bg":0},"id":4,"type":2})",
          R"({"data":{"code":0,"data":"done","id":{"bg":0}},"kind":"CallUpdate","type":3})",
          R"({"data":{"code":null,"data":"half","id":{"bg":0}},"kind":"CallUpdate","type":3})"}));
}

}  // namespace
}  // namespace Logic
