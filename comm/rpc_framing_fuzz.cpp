// Fuzz target of the RPC framing as a connection's bytes arrive: JSON texts or AMF3 values, cut
// into chunks the input chooses, decoded by the protocol that a UI or a peer talks to.  Any
// bytes may end the conversation (the protocol fails and closes); nothing else may happen.
//
// Input: byte 0 chooses the framing (bit 0: AMF3) and a small receive limit (bit 1); byte 1 the
// chunk lengths (0: one chunk); the rest is the stream.  One call of the engine is pending, so
// replies and call statuses with id 1 reach a callback.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "applog/ostream_sink.hpp"
#include "comm/call_context.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/service_pool.hpp"
#include "comm/tcp_connection.hpp"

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

comm::service_pool& pool() {
  static comm::service_pool* p = [] {
    applog::remove_sink(applog::console_sink());  // broken streams are expected by the thousand
    comm::register_rpc_protocols();
    return new comm::service_pool(1, "FUZZ");
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int kind = (data[0] & 1) ? comm::protocol::AMF3 : comm::protocol::JSON;
  const bool small_limit = (data[0] & 2) != 0;
  const unsigned pattern = data[1];
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto connection = comm::tcp_connection::create(pool());
  auto processor = std::make_shared<echo_processor>();
  auto strand = pool().make_strand();
  std::shared_ptr<comm::protocol_rpc> rpc =
      comm::protocol_rpc::make(kind, connection, processor, strand);
  if (small_limit) rpc->set_receive_limit(64);
  try {
    rpc->send_call("fuzz", json::value::make_object(),
                   std::make_shared<comm::protocol::call_callback<
                       std::function<void(bool, json::object_pusher&)>>>(
                       [](bool, json::object_pusher& message) {
                         message.set_final_handler([](const json::object_type&) {});
                       }),
                   applog::DEBUG);
  } catch (const comm::connection_failure&) {
    // The unstarted connection may refuse to queue it; replies then meet no pending call.
  }

  // On the strand, so that every chunk is decoded at once and in order.
  std::promise<void> fed;
  strand->post([&] {
    std::shared_ptr<comm::protocol> p = rpc;
    std::size_t at = 0;
    for (unsigned k = 0; at < stream.size(); ++k) {
      const std::size_t length =
          pattern == 0 ? stream.size() : 1 + (pattern * (k + 1) + k) % 23;
      std::string chunk = stream.substr(at, length);
      at += chunk.size();
      comm::protocol::process_input(p, chunk);
    }
    fed.set_value();
  });
  fed.get_future().wait();
  // The close and any answers queued on the strand run before the next input; the connection,
  // never started, is stopped as a dropped one would be, which releases the protocol.
  rpc->close();
  std::promise<void> drained;
  strand->post([&] { drained.set_value(); });
  drained.get_future().wait();
  connection->stop();
  return 0;
}
