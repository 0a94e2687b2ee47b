// The two RPC framings: JSON texts each followed by a line feed, or AMF3 values back to back.
#include <memory>

#include "comm/buffer.hpp"
#include "comm/connection.hpp"
#include "comm/protocol_rpc.hpp"
#include "json/amf3_decoder.hpp"
#include "json/amf3_pull_encoder.hpp"
#include "json/amf3_push_encoder.hpp"
#include "json/json_decoder.hpp"
#include "json/pull_encode_json.hpp"
#include "json/push_encode_json.hpp"

namespace comm {
namespace {

const stdx::binary& json_ping_request() {
  static const stdx::binary b("{}\n", 3);
  return b;
}
const stdx::binary& json_ping_reply() {
  static const stdx::binary b("\n", 1);
  return b;
}
const stdx::binary& amf3_ping_request() {
  static const stdx::binary b("\x0a\x0b\x01\x01", 4);
  return b;
}
const stdx::binary& amf3_ping_reply() {
  static const stdx::binary b("\x01", 1);
  return b;
}

constexpr std::uint32_t amf3_copy_threshold = 1024;

// Queues `buffer` as one writer; `ping` notes that an answer is awaited.
template <class Buffer>
bool queue(comm::connection& c, std::shared_ptr<Buffer> buffer, bool ping) {
  return c.write(ping, make_writer(std::move(buffer)));
}

class protocol_json final : public protocol_rpc {
 public:
  using protocol_rpc::protocol_rpc;

  int kind() const override { return JSON; }

  bool send_message(const json::value& message, bool final, bool ping) override {
    std::shared_ptr<comm::connection> c = try_connection();
    if (!c) return false;
    json::binary_puller source =
        json::value_puller(
            json::pull_encode_json(json::value_puller(message), encoder_buffer_size(*c)))
            .get_binary_puller();
    auto buffer = std::make_shared<pull_buffer>(ping ? json_ping_request() : stdx::binary(),
                                                json_ping_reply(), pull_buffer::source_of(source),
                                                write_chunk_size(*c));
    const bool accepted = queue(*c, buffer, ping);
    if (accepted && final) set_ready();
    return accepted;
  }

  bool send_streamed(const json::value_pusher& message, bool final) override {
    std::shared_ptr<comm::connection> c = try_connection();
    if (!c) return false;
    auto buffer = std::make_shared<pushpull_buffer>(json_ping_reply(), write_chunk_size(*c));
    const json::string_pusher text =
        json::value_pusher(pushpull_buffer::pusher(buffer)).to_string_pusher();
    const bool accepted = queue(*c, buffer, false);
    if (accepted) json::push_encode_json(text, message, encoder_buffer_size(*c));
    if (accepted && final) set_ready();
    return accepted;
  }

  const stdx::binary& ping_text(bool request) const override {
    return request ? json_ping_request() : json_ping_reply();
  }

 protected:
  json::decoder_input_fn make_decoder() override {
    return json::make_json_push_decoder(message_callback());
  }
  bool skips_white_space() const override { return true; }
};

class protocol_amf3 final : public protocol_rpc {
 public:
  using protocol_rpc::protocol_rpc;

  int kind() const override { return AMF3; }

  bool send_message(const json::value& message, bool final, bool ping) override {
    std::shared_ptr<comm::connection> c = try_connection();
    if (!c) return false;
    json::binary_puller source =
        json::pull_encode_amf3(json::value_puller(message), encoder_buffer_size(*c),
                               amf3_copy_threshold, amf3_chunk_encode());
    auto buffer =
        std::make_shared<pull_buffer>(ping ? amf3_ping_request() : stdx::binary(), stdx::binary(),
                                      pull_buffer::source_of(source), write_chunk_size(*c));
    const bool accepted = queue(*c, buffer, ping);
    if (accepted && final) set_ready();
    return accepted;
  }

  bool send_streamed(const json::value_pusher& message, bool final) override {
    std::shared_ptr<comm::connection> c = try_connection();
    if (!c) return false;
    auto buffer = std::make_shared<pushpull_buffer>(stdx::binary(), write_chunk_size(*c));
    const json::binary_pusher out = pushpull_buffer::pusher(buffer);
    const bool accepted = queue(*c, buffer, false);
    if (accepted) {
      json::push_encode_amf3(
          message, out, encoder_buffer_size(*c),
          amf3_stream_extension() ? json::amf3_stream_objects : json::amf3_no_streams,
          amf3_chunk_encode());
    }
    if (accepted && final) set_ready();
    return accepted;
  }

  const stdx::binary& ping_text(bool request) const override {
    return request ? amf3_ping_request() : amf3_ping_reply();
  }

 protected:
  json::decoder_input_fn make_decoder() override {
    const std::uint64_t limit = max_message_size();
    return json::make_amf3_push_decoder(!amf3_optimize_decode(), nullptr, message_callback(),
                                        json::amf3_decoder_limits{limit, 512});
  }
  bool skips_white_space() const override { return false; }
};

}  // namespace

std::shared_ptr<protocol_rpc> protocol_rpc::make(
    int kind, const std::shared_ptr<comm::connection>& c,
    const std::shared_ptr<message_processor>& p,
    const std::shared_ptr<service_pool::strand>& strand) {
  if (kind == JSON) return std::make_shared<protocol_json>(c, p, strand);
  if (kind == AMF3) return std::make_shared<protocol_amf3>(c, p, strand);
  return nullptr;
}

void register_rpc_protocols() {
  for (int kind : {int(protocol::JSON), int(protocol::AMF3)}) {
    register_protocol_maker(kind, [kind](const std::shared_ptr<comm::connection>& c,
                                         const std::shared_ptr<message_processor>& p,
                                         const std::shared_ptr<service_pool::strand>& strand,
                                         bool) { return protocol_rpc::make(kind, c, p, strand); });
  }
}

}  // namespace comm
