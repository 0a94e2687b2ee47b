// The incremental JSON text decoder: reads one JSON value from byte chunks of any size and hands
// it on as pushers while it arrives (the protocol is in json/decoder_input.hpp).
//
// The top-level value's pusher goes to the value callback as soon as the first significant byte
// shows its kind; string chunks, array elements and object members are pushed as their bytes
// arrive.  A chunk that lies wholly inside a string is taken over without a copy.
//
// Lenient by design (peers rely on it):
//   - "," and ":" are skipped wherever a value or key may start, in any number: missing, doubled,
//     leading and trailing separators are accepted, and they are interchangeable in objects;
//   - a key followed directly by "}" is dropped;
//   - white space is 0x09-0x0D and 0x20; a number or literal ends at white space, ",", "]" or
//     "}" (or at the end of the stream at the top level);
//   - numbers: a token with ".", "e" or "E" is a real, else a 64-bit integer, converted as
//     boost::lexical_cast converts it (leading zeros accepted; a failed conversion throws
//     boost::bad_lexical_cast);
//   - inside strings every byte but the quotation mark and the backslash passes unchanged, and an
//     unknown escape gives its letter; "\u" escapes become UTF-8: a surrogate pair one 4-byte
//     sequence, a lone surrogate U+FFFD, non-hex digits a json::parse_error.
// Nesting deeper than json_max_depth arrays and objects is a json::parse_error; the decoder
// keeps its own stack, so deep input never deepens the call stack.
//
// Errors: json::parse_error "json value decoder failed (premature end)" (a value expected but
// ",", "]" or "}" found), "... (invalid json value)" (after the WARNING "json: invalid data:" and
// a dump of the token's first 16 bytes), "json string decoder failed (close quotes expected)"
// (end of stream inside a string), "... (open quotes expected)" (an object key without its
// quotation mark); std::runtime_error "json value decoder failed (premature end)" (end of stream
// before any byte of the value), "json array decoder failed (close bracket expected)",
// "json object decoder failed (close brace expected)".  Pushes are guarded with the prefix
// "push_decode_json: ".
//
// Thread-safety: see json/decoder_input.hpp.
#pragma once

#include <cstddef>
#include <memory>

#include "json/decoder_input.hpp"

namespace json {

// Arrays and objects nested deeper than this fail with a json::parse_error.
inline constexpr std::size_t json_max_depth = 512;

// A new decoder.  `handler` (may be null; owned by the result) decides about pushers'
// exceptions; `callback` receives the top-level value's pusher.
decoder_input_fn make_json_push_decoder(detail::exception_handler_base* handler,
                                        value_callback callback);
decoder_input_fn make_json_push_decoder(value_callback callback);

// The short texts (keys, short strings) a decoder has read and shares with the values it makes,
// so that an equal text read later costs a reference instead of an allocation.  Given to the
// decoders of one stream of values in turn (an RPC connection's messages, which repeat the same
// few names), they are kept from one value to the next.  Requires: one decoder at a time uses
// them.  Bounded: a fixed number of texts of limited length.
class decoder_texts;
std::shared_ptr<decoder_texts> make_decoder_texts();
// A decoder without exception handler that keeps its texts in `texts` (not null).
decoder_input_fn make_json_push_decoder(value_callback callback,
                                        std::shared_ptr<decoder_texts> texts);

// The decoders of one stream of values, one value after another (an RPC connection's messages),
// each as make_json_push_decoder(callback, texts) makes it.  A decoder whose value completed
// leaves what it allocated (its stack, its buffers, its copy of the callback) to the next one,
// so that a stream of small values costs no decoder per value; one dropped before its value
// completed is destroyed then, as a lone decoder is.  Not thread-safe: the stream and its
// decoders are used by one thread at a time; a decoder may outlive its stream.
class json_decoder_stream {
 public:
  json_decoder_stream(value_callback callback, std::shared_ptr<decoder_texts> texts);
  ~json_decoder_stream();
  json_decoder_stream(const json_decoder_stream&) = delete;
  json_decoder_stream& operator=(const json_decoder_stream&) = delete;

  // The input function of the next value.
  decoder_input_fn next();

 private:
  struct spares;
  class lease;
  std::shared_ptr<spares> spares_;
};

}  // namespace json
