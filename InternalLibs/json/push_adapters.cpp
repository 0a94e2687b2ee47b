/*
 * Converts between text and byte pushers for a producer whose chunks are of the other kind than
 * the consumer's pusher. value_pusher hands out a new source pusher whose value handler is an
 * adapter holding the target: each push into the source runs the adapter, which pushes into the
 * target, and an empty optional ends it. If the kinds already match, the stored pusher itself is
 * returned.
 */
#include "json/push_adapters.hpp"

#include <string>

#include "json/base64.hpp"

namespace json {
namespace detail {

void push_to_binary::operator()(const boost::optional<stdx::const_string>& chunk) const {
  if (chunk) {
    target(stdx::binary(*chunk));  // shares the text's storage
  } else {
    target();
  }
}

void push_to_string::operator()(const boost::optional<stdx::binary>& chunk) const {
  if (chunk) {
    target(stdx::const_string(reinterpret_cast<const char*>(chunk->data()), chunk->size()));
  } else {
    target();
  }
}

void base64_push_encoder::operator()(const boost::optional<stdx::binary>& chunk) {
  if (!chunk) {
    if (pending_count != 0) {
      std::string group(4, '\0');
      base64_encode3(group.data(), pending, pending_count);
      // Reset before the push, so the group is not pending any more if the target throws.
      pending_count = 0;
      target(stdx::const_string(std::move(group)));
    }
    target();
    return;
  }
  const std::uint8_t* in = chunk->data();
  std::size_t left = chunk->size();
  std::string out;
  // Enough for 2 pending bytes plus the chunk: 5 new bytes give 28 / 3 = 9, and the 7 bytes make 8
  // characters.
  out.reserve((4 * left + 8) / 3);
  if (pending_count != 0) {
    while (pending_count < 3 && left != 0) {
      pending[pending_count++] = *in++;
      --left;
    }
    if (pending_count < 3) {  // still no whole group
      target(stdx::const_string(std::move(out)));
      return;
    }
    out.resize(4);
    base64_encode3(out.data(), pending, 3);
    pending_count = 0;
  }
  // Nothing is pending here. With "ab" pending and "cdefg" arriving, c has completed the first
  // group, def is encoded now and g is kept.
  const std::size_t whole = left / 3 * 3;
  base64_append(out, in, whole);
  in += whole;
  left -= whole;
  for (std::size_t i = 0; i < left; ++i) pending[i] = in[i];
  pending_count = static_cast<std::uint32_t>(left);
  target(stdx::const_string(std::move(out)));
}

}  // namespace detail

string_pusher value_pusher::to_string_pusher() const {
  if (kind() == json::kind::binary) {
    string_pusher source;
    source.set_value_handler(detail::push_to_binary{boost::get<binary_pusher>(v_)});
    return source;
  }
  return boost::get<string_pusher>(v_);
}

// Mode 1 passes the bytes unchanged and any other mode encodes base64. A value that is neither
// string nor binary makes boost::get throw boost::bad_get.
binary_pusher value_pusher::to_binary_pusher(int mode) const {
  if (kind() == json::kind::string) {
    binary_pusher source;
    const string_pusher& target = boost::get<string_pusher>(v_);
    if (mode == 1) {
      source.set_value_handler(detail::push_to_string{target});
    } else {
      source.set_value_handler(detail::base64_push_encoder(target));
    }
    return source;
  }
  return boost::get<binary_pusher>(v_);
}

}  // namespace json
