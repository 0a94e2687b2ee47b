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
      : state_(store_objects, handler, limits),
        callback_(std::move(callback)),
        value_(&state_, this, 0) {}

  void push_input(decoder_input_type& in) {
    if (value_.complete()) fail_complete();
    std::uint64_t end_offset = 0;
    if (in.data) {
      state_.whole_cut.clear();
      state_.origin = in.pos;
      end_offset = state_.base + static_cast<std::uint64_t>(in.data->end() - in.pos);
    }
    value_.push_input(in);
    state_.base = in.data ? state_.offset(in.pos) : end_offset;
    if (state_.base > state_.limits.max_message_bytes) fail(text::too_large);
  }

 private:
  void value_known(const value_pusher& pusher) override {
    if (!callback_) return;
    // A value read whole arrives as one complete pusher: a consumer's handler then runs inside
    // the callback, and its exception is treated as that of a push.
    if (pusher.kind() >= json::kind::string && pusher.is_complete())
      state_.guarded([&] { callback_(pusher); });
    else
      callback_(pusher);
  }

  decoder_state state_;
  value_callback callback_;
  value_decoder value_;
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

void decoder_state::left_unfinished(const text::unfinished_line& what, const value_pusher& pusher) {
  pusher.abandon();
  if (unfinished_logged) return;
  unfinished_logged = true;
  TD_LOG(what.level) << what.text;
}

value_decoder::~value_decoder() {
  if (sink_) state_->left_unfinished(text::value_unknown, get_value_pusher());
}

void value_decoder::fire() {
  if (!sink_ || !value_) return;
  value_sink* sink = std::exchange(sink_, nullptr);
  sink->value_known(*value_);
}

void value_decoder::announce(const value_pusher& pusher) {
  if (value_) return;
  value_ = pusher;
  fire();
}

void value_decoder::set_complete(const value_pusher& v) {
  value_ = v;
  complete_ = true;
  fire();
}

void value_decoder::push_input(decoder_input_type& in) {
  if (complete_) fail_complete();
  if (sub_) {
    sub_->push_input(in);
    if (!value_) {
      value_pusher p = sub_->get_value_pusher();
      if (!p.is_null()) value_ = std::move(p);
    }
    fire();
    if (in.data) complete_ = true;
    return;
  }
  if (!in.data) fail(text::value_eos);
  if (in.pos == in.data->end()) {
    in.data = nullptr;
    return;
  }
  if (number_size_) return push_number(in);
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
      sub_ = std::make_unique<string_decoder>(state_, string_pusher());
      break;
    case xml_doc_marker:
      fail(text::xml_doc);
    case date_marker:
      fail(text::date);
    case array_marker:
      if (read_whole(in)) return;
      if (depth_ >= state_->limits.max_depth) fail(text::too_deep);
      sub_ = std::make_unique<array_decoder>(state_, depth_ + 1);
      break;
    case object_marker:
      if (read_whole(in)) return;
      if (depth_ >= state_->limits.max_depth) fail(text::too_deep);
      sub_ = std::make_unique<object_decoder>(state_, this, depth_ + 1);
      break;
    case xml_marker:
      fail(text::xml);
    case byte_array_marker:
      if (read_whole(in)) return;
      sub_ = std::make_unique<binary_decoder>(state_);
      break;
    default:
      log_invalid_data(position(in), in.data->data() + in.data->size());
      fail(text::invalid_value);
  }
  ++in.pos;
  // Strings, byte arrays and arrays have their pusher from the start: the consumer gets it
  // before any of their content.  An object announces its pusher once its traits are read.
  value_pusher p = sub_->get_value_pusher();
  if (!p.is_null()) {
    value_ = std::move(p);
    fire();
  }
  sub_->push_input(in);
  if (!value_) {
    value_pusher q = sub_->get_value_pusher();
    if (!q.is_null()) value_ = std::move(q);
  }
  fire();
  if (in.data) complete_ = true;
}

bool value_decoder::read_whole(decoder_input_type& in) {
  json::value v;
  if (!decode_whole(*state_, in, depth_, v)) return false;
  set_complete(value_pusher(v));
  return true;
}

void value_decoder::push_number(decoder_input_type& in) {
  const bool integer =
      (number_size_ ? number_[0] : static_cast<std::uint8_t>(*in.pos)) == integer_marker;
  const std::uint8_t size = integer ? 5 : 9;
  while (true) {
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    const auto b = static_cast<std::uint8_t>(*in.pos++);
    number_[number_size_++] = b;
    if (number_size_ == size) break;
    if (integer && number_size_ >= 2 && !(b & 0x80)) break;
  }
  if (integer) {
    std::uint32_t u = 0;
    for (std::uint8_t i = 1; i < number_size_; ++i)
      u = i < 4 ? (u << 7) | (number_[i] & 0x7F) : (u << 8) | number_[i];
    return set_complete(value_pusher(u29_to_integer(u)));
  }
  const double d = read_double(number_ + 1);
  std::int64_t i = 0;
  if (double_as_integer(d, i)) return set_complete(value_pusher(i));
  set_complete(value_pusher(d));
}

value_pusher value_decoder::get_value_pusher() const { return value_ ? *value_ : value_pusher(); }

json::value value_decoder::get_complete_value() const {
  if (sub_) return sub_->get_complete_value();
  TD_ASSERT(complete_ && value_);
  return value_->final_value();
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
