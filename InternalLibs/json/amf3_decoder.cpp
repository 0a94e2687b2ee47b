// The factory, the top-level decoder and the value decoder of the incremental AMF3 decoder.
#include "json/amf3_decoder.hpp"

#include <cstdio>
#include <utility>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3_decoder_detail.hpp"

namespace json {
namespace detail::amf3 {

using namespace json::amf3;

void fail(const char* text) { throw parse_error(text); }

void fail_complete() {
  applog::assertion_failed("push_input called on complete stream", __FILE__, __PRETTY_FUNCTION__,
                           __LINE__);
}

namespace {

// The top-level decoder: the value's tables and its value decoder, which hands the value's
// pusher to the caller's callback.
class top_level_decoder final : value_sink {
 public:
  top_level_decoder(bool store_objects, exception_handler_base* handler, value_callback callback,
                    const amf3_decoder_limits& limits)
      : m_state(store_objects, handler, limits),
        m_callback(std::move(callback)),
        m_value(&m_state, this, 0) {}

  void push_input(decoder_input_type& in) {
    if (m_value.complete()) fail_complete();
    std::uint64_t end_offset = 0;
    if (in.data) {
      m_state.whole_cut.clear();
      m_state.origin = in.pos;
      end_offset = m_state.base + static_cast<std::uint64_t>(in.data->end() - in.pos);
    }
    m_value.push_input(in);
    m_state.base = in.data ? m_state.offset(in.pos) : end_offset;
    if (m_state.base > m_state.limits.max_message_bytes) fail(text::too_large);
  }

 private:
  void value_known(const value_pusher& pusher) override {
    if (!m_callback) return;
    // A value read whole arrives as one complete pusher: a consumer's handler then runs inside
    // the callback, and its exception is treated as that of a push.
    if (pusher.kind() >= json::kind::string && pusher.is_complete())
      m_state.guarded([&] { m_callback(pusher); });
    else
      m_callback(pusher);
  }

  decoder_state m_state;
  value_callback m_callback;
  value_decoder m_value;
};

// The input function: shares the decoder and the handler among its copies.
struct push_input_fn {
  std::shared_ptr<exception_handler_base> handler;
  std::shared_ptr<top_level_decoder> decoder;
  void operator()(decoder_input_type& in) const { decoder->push_input(in); }
};

}  // namespace

void log_invalid_data(const char* at, const char* end) {
  static const char digits[] = "0123456789abcdef";
  std::string dump;
  for (int i = 0; i < 16 && at != end; ++i, ++at) {
    const auto b = static_cast<std::uint8_t>(*at);
    dump += ' ';
    dump += digits[b >> 4];
    dump += digits[b & 15];
  }
  TD_LOG(applog::WARNING) << "amf3: invalid data:" << dump;
}

// ---- value decoder ----

value_decoder::~value_decoder() {
  if (m_sink) TD_LOG(applog::WARNING) << "value_decoder: destructed before value known";
}

void value_decoder::fire() {
  if (!m_sink || !m_value) return;
  value_sink* sink = std::exchange(m_sink, nullptr);
  sink->value_known(*m_value);
}

void value_decoder::announce(const value_pusher& pusher) {
  if (m_value) return;
  m_value = pusher;
  fire();
}

void value_decoder::set_complete(const value_pusher& v) {
  m_value = v;
  m_complete = true;
  fire();
}

void value_decoder::push_input(decoder_input_type& in) {
  if (m_complete) fail_complete();
  if (m_sub) {
    m_sub->push_input(in);
    if (!m_value) {
      value_pusher p = m_sub->get_value_pusher();
      if (!p.is_null()) m_value = std::move(p);
    }
    fire();
    if (in.data) m_complete = true;
    return;
  }
  if (!in.data) fail(text::value_eos);
  if (in.pos == in.data->end()) {
    in.data = nullptr;
    return;
  }
  if (m_number_size) return push_number(in);
  start(in);
}

void value_decoder::start(decoder_input_type& in) {
  const auto marker = static_cast<std::uint8_t>(*in.pos);
  switch (marker) {
    case undefined_marker:
    case null_marker:
      ++in.pos;
      return set_complete(value_pusher());
    case false_marker:
      ++in.pos;
      return set_complete(value_pusher(false));
    case true_marker:
      ++in.pos;
      return set_complete(value_pusher(true));
    case integer_marker:
    case double_marker:
      return push_number(in);
    case string_marker:
      if (read_whole(in)) return;
      m_sub = std::make_unique<string_decoder>(m_state, string_pusher());
      break;
    case xml_doc_marker:
      fail(text::xml_doc);
    case date_marker:
      fail(text::date);
    case array_marker:
      if (read_whole(in)) return;
      if (m_depth >= m_state->limits.max_depth) fail(text::too_deep);
      m_sub = std::make_unique<array_decoder>(m_state, m_depth + 1);
      break;
    case object_marker:
      if (read_whole(in)) return;
      if (m_depth >= m_state->limits.max_depth) fail(text::too_deep);
      m_sub = std::make_unique<object_decoder>(m_state, this, m_depth + 1);
      break;
    case xml_marker:
      fail(text::xml);
    case byte_array_marker:
      if (read_whole(in)) return;
      m_sub = std::make_unique<binary_decoder>(m_state);
      break;
    default:
      log_invalid_data(position(in), in.data->data() + in.data->size());
      fail(text::invalid_value);
  }
  ++in.pos;
  // Strings, byte arrays and arrays have their pusher from the start: the consumer gets it
  // before any of their content.  An object announces its pusher once its traits are read.
  value_pusher p = m_sub->get_value_pusher();
  if (!p.is_null()) {
    m_value = std::move(p);
    fire();
  }
  m_sub->push_input(in);
  if (!m_value) {
    value_pusher q = m_sub->get_value_pusher();
    if (!q.is_null()) m_value = std::move(q);
  }
  fire();
  if (in.data) m_complete = true;
}

bool value_decoder::read_whole(decoder_input_type& in) {
  json::value v;
  if (!decode_whole(*m_state, in, m_depth, v)) return false;
  set_complete(value_pusher(v));
  return true;
}

void value_decoder::push_number(decoder_input_type& in) {
  const bool integer =
      (m_number_size ? m_number[0] : static_cast<std::uint8_t>(*in.pos)) == integer_marker;
  const std::uint8_t size = integer ? 5 : 9;
  while (true) {
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    const auto b = static_cast<std::uint8_t>(*in.pos++);
    m_number[m_number_size++] = b;
    if (m_number_size == size) break;
    if (integer && m_number_size >= 2 && !(b & 0x80)) break;
  }
  if (integer) {
    std::uint32_t u = 0;
    for (std::uint8_t i = 1; i < m_number_size; ++i)
      u = i < 4 ? (u << 7) | (m_number[i] & 0x7F) : (u << 8) | m_number[i];
    return set_complete(value_pusher(u29_to_integer(u)));
  }
  const double d = read_double(m_number + 1);
  std::int64_t i = 0;
  if (double_as_integer(d, i)) return set_complete(value_pusher(i));
  set_complete(value_pusher(d));
}

value_pusher value_decoder::get_value_pusher() const { return m_value ? *m_value : value_pusher(); }

json::value value_decoder::get_complete_value() const {
  if (m_sub) return m_sub->get_complete_value();
  TD_ASSERT(m_complete && m_value);
  return m_value->final_value();
}

}  // namespace detail::amf3

decoder_input_fn make_amf3_push_decoder(bool store_objects, value_callback callback) {
  return make_amf3_push_decoder(store_objects, nullptr, std::move(callback));
}

decoder_input_fn make_amf3_push_decoder(bool store_objects, detail::exception_handler_base* handler,
                                        value_callback callback,
                                        const amf3_decoder_limits& limits) {
  detail::amf3::push_input_fn fn;
  fn.handler.reset(handler);
  fn.decoder = std::make_shared<detail::amf3::top_level_decoder>(store_objects, handler,
                                                                 std::move(callback), limits);
  return fn;
}

}  // namespace json
