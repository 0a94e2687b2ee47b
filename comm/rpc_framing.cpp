// The two RPC framings: JSON texts each followed by a line feed, or AMF3 values back to back.
#include <memory>
#include <optional>
#include <string>

#include "comm/buffer.hpp"
#include "comm/connection.hpp"
#include "comm/json_text_check.hpp"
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
// Room for the text of most small answers at once.
constexpr std::size_t kSettledReserve = 256;

// The sending side both framings share: a whole message through a pull encoder, a streamed
// one through a push encoder, each queued on the connection as one writer.
class framed_protocol : public protocol_rpc {
 public:
  using protocol_rpc::protocol_rpc;

  bool send_pulled(const json::value_puller& message, bool final, bool ping) override {
    std::shared_ptr<comm::connection> c = try_connection();
    if (!c) return false;
    if (std::optional<stdx::binary> text = settled_text(message, ping, encoder_buffer_size(*c))) {
      return queue(final, [&] { return c->write(ping, make_binary_writer(std::move(*text))); });
    }
    auto buffer = std::make_shared<pull_buffer>(
        ping ? ping_text(true) : stdx::binary(), trailer(),
        ending_on_failure(encode_whole(message, encoder_buffer_size(*c))), write_chunk_size(*c));
    return queue(final, [&] { return c->write(ping, make_writer(std::move(buffer))); });
  }

  bool send_streamed(const json::value_pusher& message, bool final) override {
    std::shared_ptr<comm::connection> c = try_connection();
    if (!c) return false;
    auto buffer = std::make_shared<pushpull_buffer>(trailer(), write_chunk_size(*c));
    const json::binary_pusher out = pushpull_buffer::pusher(buffer);
    const bool accepted =
        queue(final, [&] { return c->write(false, make_writer(std::move(buffer))); });
    if (accepted) encode_pushed(message, out, encoder_buffer_size(*c));
    return accepted;
  }

 protected:
  // What follows every message (JSON: a line feed).
  virtual stdx::binary trailer() const = 0;
  virtual json::binary_puller encode_whole(const json::value_puller& message,
                                           std::uint32_t size) = 0;
  virtual void encode_pushed(const json::value_pusher& message, const json::binary_pusher& out,
                             std::uint32_t size) = 0;
  // The whole message as the pulled writer would write it (after the ping, when asked for) when
  // its content is at hand and it fits one encoder buffer: a small answer then costs one
  // ready binary instead of an encoder, a buffer and their writer.  Nothing otherwise.
  virtual std::optional<stdx::binary> settled_text(const json::value_puller&, bool, std::uint32_t) {
    return std::nullopt;
  }

 private:
  // The encoder as the buffer's source.  The rest of a message that failed half-way (a file that
  // shrank while it was sent) cannot be written any more, and what follows it on the stream would
  // be read as its continuation: the connection ends after what is queued.
  pull_buffer::source_type ending_on_failure(json::binary_puller encoded) {
    return [encoded, self = weak_from_this()]() mutable -> std::optional<stdx::binary> {
      try {
        return encoded();
      } catch (const std::exception&) {
        if (std::shared_ptr<protocol_rpc> p = self.lock()) p->close();
        throw;
      }
    };
  }

  // A reply (`final`) is handed over and the conversation marked ready in one step under the
  // ready mutex, which notify holds too.
  template <class Write>
  bool queue(bool final, Write&& write) {
    if (!final) return write();
    std::lock_guard lock(ready_mutex());
    const bool accepted = write();
    if (accepted) set_ready();
    return accepted;
  }
};

class protocol_json final : public framed_protocol {
 public:
  using framed_protocol::framed_protocol;

  int kind() const override { return JSON; }
  const stdx::binary& ping_text(bool request) const override {
    return request ? json_ping_request() : json_ping_reply();
  }

 protected:
  stdx::binary trailer() const override { return json_ping_reply(); }
  json::binary_puller encode_whole(const json::value_puller& message, std::uint32_t size) override {
    return json::value_puller(json::pull_encode_json(message, size)).get_binary_puller();
  }
  std::optional<stdx::binary> settled_text(const json::value_puller& message, bool ping,
                                           std::uint32_t size) override {
    std::string text;
    text.reserve(kSettledReserve);
    if (ping) text = ping_text(true).chars();
    if (!json::detail::append_settled_json(message, text, text.size() + size)) return std::nullopt;
    text += trailer().chars();
    return stdx::binary(std::move(text));
  }
  void encode_pushed(const json::value_pusher& message, const json::binary_pusher& out,
                     std::uint32_t size) override {
    json::push_encode_json(json::value_pusher(out).to_string_pusher(), message, size);
  }
  json::decoder_input_fn make_decoder() override {
    if (!decoders_) decoders_.emplace(message_callback(), json::make_decoder_texts());
    check_ = json_text_check();
    return decoders_->next();
  }
  // The shape of the text checked ahead of its decoder: bytes no JSON text could hold end the
  // connection when they arrive, not when more bytes follow.
  void check_input(const json::decoder_input_type& in) override {
    if (check_.complete()) return;
    const char* data = in.data->data();
    check_.feed(data + (in.pos - in.data->begin()), data + in.data->size());
  }
  bool skips_white_space() const override { return true; }

 private:
  // The names every message repeats stay shared from one message to the next, and a decoder
  // that read a message whole serves the next; the strand decodes one message at a time.  Made
  // on first use: the callback holds the protocol weakly.
  std::optional<json::json_decoder_stream> decoders_;
  // The message being decoded: one at a time, on the strand.
  json_text_check check_;
};

class protocol_amf3 final : public framed_protocol {
 public:
  using framed_protocol::framed_protocol;

  int kind() const override { return AMF3; }
  const stdx::binary& ping_text(bool request) const override {
    return request ? amf3_ping_request() : amf3_ping_reply();
  }

 protected:
  stdx::binary trailer() const override { return stdx::binary(); }
  json::binary_puller encode_whole(const json::value_puller& message, std::uint32_t size) override {
    return json::pull_encode_amf3(message, size, amf3_copy_threshold, amf3_chunk_encode());
  }
  void encode_pushed(const json::value_pusher& message, const json::binary_pusher& out,
                     std::uint32_t size) override {
    json::push_encode_amf3(
        message, out, size,
        amf3_stream_extension() ? json::amf3_stream_objects : json::amf3_no_streams,
        amf3_chunk_encode());
  }
  json::decoder_input_fn make_decoder() override {
    // The receive limit bounds calls as their bytes arrive (protocol_rpc::receive); a reply to
    // a call of ours may be larger (a whole photo), so the decoder keeps only its own bound.
    return json::make_amf3_push_decoder(!amf3_optimize_decode(), nullptr, message_callback(),
                                        json::amf3_decoder_limits{});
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
