// Push adapters: value handlers that sit on a source pusher and push every chunk, converted, into
// a target pusher of the other chunk kind, then pass the end on.
//
//   push_to_binary       string source -> binary target; each chunk a view of the text (no copy)
//   push_to_string       binary source -> string target; each chunk's bytes copied unchanged
//   base64_push_encoder  binary source -> string target; the base64 text of the bytes, one text
//                        chunk of whole 4-character groups per byte chunk (possibly empty), up to
//                        2 bytes kept pending, the padded last group pushed at the end
//
// They are installed by json::value_pusher::to_string_pusher / to_binary_pusher.  Whatever the
// target raises reaches the producer's push unchanged; the adapter's own state is already up to
// date when it does.  Thread-safety: as the pushers they connect (one thread at a time).
#pragma once

#include <boost/optional.hpp>
#include <cstdint>

#include "json/value_pusher.hpp"

namespace json::detail {

struct push_to_binary {
  binary_pusher target;
  void operator()(const boost::optional<stdx::const_string>& chunk) const;
};

struct push_to_string {
  string_pusher target;
  void operator()(const boost::optional<stdx::binary>& chunk) const;
};

struct base64_push_encoder {
  explicit base64_push_encoder(string_pusher t) : target(std::move(t)) {}
  void operator()(const boost::optional<stdx::binary>& chunk);

  string_pusher target;
  std::uint8_t pending[3] = {0, 0, 0};
  std::uint32_t pending_count = 0;  // 0 to 2 between calls
};

}  // namespace json::detail
