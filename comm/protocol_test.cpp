/*
 * Checks how a protocol object settles its version, its message limits and its AMF3 options with a
 * peer, without any bytes being exchanged. The fixture builds a fresh protocol for each scenario.
 * A test then feeds parsed JSON either to negotiate_version, the answering side, or to
 * set_parameters, the side that receives the answer, and reads the outcome back through the
 * accessors. Both paths may lower a limit but not raise it above the protocol's own, and values
 * are compared as parsed JSON, so key order in the literals does not matter.
 */
#include "comm/protocol.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "comm/echo_protocol.hpp"
#include "comm/http_object.hpp"
#include "comm/tcp_connection.hpp"
#include "comm/test_log.hpp"
#include "json/decode_json.hpp"

namespace comm {
namespace {

// Protocols of each kind over an unconnected connection: the parameter block needs no stream.
class ProtocolParameters : public ::testing::Test {
 protected:
  std::shared_ptr<protocol> make(int kind) {
    return testing::echo_protocol::maker(kind)(connection_, processor_, pool_.make_strand(), false);
  }

  testing::log_capture log_;
  // Declared before connection_, whose initializer uses it; members are built in declaration
  // order, so moving it below would hand over an unconstructed pool.
  service_pool pool_{1, "TEST"};
  std::shared_ptr<connection> connection_ = tcp_connection::create(pool_);
  std::shared_ptr<message_processor> processor_ = std::make_shared<testing::recording_processor>();
};

json::value parse(const std::string& text) { return json::decode_json(text); }

TEST_F(ProtocolParameters, FreshParametersOfEachKind) {
  EXPECT_EQ(make(protocol::JSON)->get_parameters(),
            parse(R"({"protocolVersion":1,"maxMessageType":4,"maxMessageSize":16777216})"));
  EXPECT_EQ(make(protocol::AMF3)->get_parameters(),
            parse(R"({"protocolVersion":1,"maxMessageType":4,"maxMessageSize":16777216,)"
                  R"("amf3_optimize_decode":true,"amf3_stream_extension":true})"));
  EXPECT_EQ(make(protocol::HTTP)->max_message_type(), 2);
}

TEST_F(ProtocolParameters, VersionAnswerNegotiatesDownwardsOnly) {
  set_engine_id_string("engine/1.0");
  auto p = make(protocol::JSON);
  // Each limit becomes the smaller of the two sides: type min(10, 4) = 4, size min(256, 16777216)
  // = 256. The version differs: the answer states 1, while protocol_version() keeps the 7 that the
  // peer sent.
  const json::value answer = p->negotiate_version(
      parse(R"({"protocolVersion":7,"maxMessageType":10,"maxMessageSize":256,"idString":"ui 2"})"));
  EXPECT_EQ(answer, parse(R"({"protocolVersion":1,"idString":"engine/1.0","maxMessageType":4,)"
                          R"("maxMessageSize":256})"));
  EXPECT_EQ(p->max_message_type(), 4);
  EXPECT_EQ(p->max_message_size(), 256u);
  EXPECT_EQ(p->protocol_version(), 7);
  EXPECT_EQ(p->peer_id_string(), "ui 2");

  auto q = make(protocol::JSON);
  // 99999999999 does not fit in 32 bits, yet it is accepted as a request and ends at the default
  // limit.
  EXPECT_EQ(q->negotiate_version(parse(R"({"protocolVersion":1,"maxMessageType":3,)"
                                       R"("maxMessageSize":99999999999})"))["maxMessageType"],
            json::value(3));
  EXPECT_EQ(q->max_message_type(), 3);
  EXPECT_EQ(q->max_message_size(), protocol::default_max_message_size);
  // The id string is set by a free function, not on p, so it outlives the fixture; without this
  // line later tests in the process would still see "engine/1.0".
  set_engine_id_string(http_default_user_agent);
}

TEST_F(ProtocolParameters, BadVersionArgumentsThrowAndKeepTheOldValues) {
  // A null version counts as missing, and 0, 1 and 255 each lie one below their minimum. The last
  // case has a valid version but a bad idString, so it shows that nothing is stored until all
  // arguments have been accepted.
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({})", "must specify protocolVersion"},
      {R"({"protocolVersion":null})", "must specify protocolVersion"},
      {R"({"protocolVersion":0})", "minimum protocolVersion is 1"},
      {R"({"protocolVersion":1,"maxMessageType":1})", "minimum maxMessageType is 2"},
      {R"({"protocolVersion":1,"maxMessageSize":255})", "minimum maxMessageSize is 256"},
      {R"({"protocolVersion":"1"})", "json::bad_get"},
      {R"({"protocolVersion":1,"idString":5})", "json::bad_get"},
  };
  for (const auto& c : cases) {
    auto p = make(protocol::JSON);
    try {
      p->negotiate_version(parse(c.args));
      ADD_FAILURE() << c.args << " accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.args << e.what();
    }
    EXPECT_EQ(p->max_message_type(), 4) << c.args;
    EXPECT_EQ(p->max_message_size(), protocol::default_max_message_size) << c.args;
    // 0 is what a protocol reports before any successful negotiation.
    EXPECT_EQ(p->protocol_version(), 0) << c.args;
  }
}

TEST_F(ProtocolParameters, Amf3OptionsFollowTheCallerAndTheReply) {
  auto server = make(protocol::AMF3);
  // The answer announces what this side can do, whereas the accessors tell what the caller asked
  // for. An option that is absent or not a boolean reads as false instead of throwing, unlike a
  // version of the wrong type.
  const json::value answer = server->negotiate_version(
      parse(R"({"protocolVersion":1,"amf3_chunk_encode":true,"amf3_optimize_decode":1})"));
  EXPECT_TRUE(answer["amf3_optimize_decode"].get_boolean());
  EXPECT_TRUE(answer["amf3_stream_extension"].get_boolean());
  EXPECT_TRUE(server->amf3_chunk_encode());
  EXPECT_FALSE(server->amf3_optimize_decode());  // not a boolean
  EXPECT_FALSE(server->amf3_stream_extension());

  // In the other direction the reply switches on decoding and the stream extension, but its
  // amf3_chunk_encode is ignored: that option is taken only from a caller's request.
  auto client = make(protocol::AMF3);
  client->set_parameters(parse(R"({"protocolVersion":1,"amf3_optimize_decode":true,)"
                               R"("amf3_stream_extension":true,"amf3_chunk_encode":true})"));
  EXPECT_TRUE(client->amf3_optimize_decode());
  EXPECT_TRUE(client->amf3_stream_extension());
  EXPECT_FALSE(client->amf3_chunk_encode());

  auto json_server = make(protocol::JSON);
  json_server->negotiate_version(parse(R"({"protocolVersion":1,"amf3_chunk_encode":true})"));
  EXPECT_FALSE(json_server->amf3_chunk_encode());
}

TEST_F(ProtocolParameters, ReplyParametersOnlyLowerTheLimits) {
  auto p = make(protocol::JSON);
  // Both limits exceed the protocol's own (9 over 4, 99999999 over 16777216), so neither changes,
  // but version 2 is stored and reported back by get_parameters().
  p->set_parameters(parse(R"({"protocolVersion":2,"maxMessageType":9,"maxMessageSize":99999999,)"
                          R"("idString":"relay"})"));
  EXPECT_EQ(p->max_message_type(), 4);
  EXPECT_EQ(p->max_message_size(), protocol::default_max_message_size);
  EXPECT_EQ(p->protocol_version(), 2);
  EXPECT_EQ(p->peer_id_string(), "relay");
  EXPECT_EQ(p->get_parameters()["protocolVersion"], json::value(2));
  EXPECT_EQ(log_.messages(applog::ERROR).size(), 1u);

  // A second reply can still lower the limits, and leaving out idString keeps the earlier "relay".
  p->set_parameters(parse(R"({"protocolVersion":1,"maxMessageType":3,"maxMessageSize":1000})"));
  EXPECT_EQ(p->max_message_type(), 3);
  EXPECT_EQ(p->max_message_size(), 1000u);
  EXPECT_EQ(p->peer_id_string(), "relay");

  // Here a missing version surfaces as json::bad_get, not as the worded error that
  // negotiate_version gives.
  EXPECT_THROW(p->set_parameters(parse(R"({"maxMessageType":2})")), json::bad_get);
  EXPECT_THROW(p->set_parameters(parse(R"({"protocolVersion":1,"idString":[]})")), json::bad_get);
}

}  // namespace
}  // namespace comm
