// Fuzz target of the RPC framing as a connection's bytes arrive: JSON texts or AMF3 values, cut
// into chunks the input chooses, decoded by the protocol that a UI or a peer talks to.  Any
// bytes may end the conversation (the protocol fails and closes); nothing else may happen.
//
// Input: byte 0 chooses the framing (bit 0: AMF3) and a small receive limit (bit 1); byte 1 the
// chunk lengths (0: one chunk); the rest is the stream.  One call of the engine is pending, so
// replies and call statuses with id 1 reach a callback.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/call_context.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/rpc_stream_fuzzing.hpp"

namespace {

// Answers each call with its arguments; notifications are decoded and dropped.
class echo_processor : public comm::message_processor {
 public:
  void set_protocol(const std::shared_ptr<comm::protocol>&) override {}
  void call_arrived(const std::string&, const json::object_pusher& args,
                    const comm::call_context& context) override {
    args.set_final_handler([context](const json::object_type& a) {
      context.send_reply(json::value_puller(json::value(a)));
    });
  }
  void notification_arrived(const std::string&, const json::value_pusher&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int kind = (data[0] & 1) ? comm::protocol::AMF3 : comm::protocol::JSON;
  const bool small_limit = (data[0] & 2) != 0;
  const unsigned pattern = data[1];
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  comm::fuzzing::feed_stream(
      kind, std::make_shared<echo_processor>(), stream, pattern,
      [small_limit](comm::protocol_rpc& rpc) {
        if (small_limit) rpc.set_receive_limit(64);
        try {
          rpc.send_call(
              "fuzz", json::value::make_object(),
              std::make_shared<
                  comm::protocol::call_callback<std::function<void(bool, json::object_pusher&)>>>(
                  [](bool, json::object_pusher& message) {
                    message.set_final_handler([](const json::object_type&) {});
                  }),
              applog::DEBUG);
        } catch (const comm::connection_failure&) {
          // The unstarted connection may refuse to queue it; replies then
          // meet no pending call.
        }
      });
  return 0;
}
