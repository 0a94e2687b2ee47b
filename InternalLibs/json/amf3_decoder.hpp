// The incremental AMF3 decoder: reads one top-level AMF3 value (json/amf3.hpp) from chunks of
// any size and pushes it into the push framework while the bytes arrive.
//
// The factory returns the input function of json/decoder_input.hpp: call it once per chunk,
// then once with `data` null at end of stream if the value is not complete by then.  The value
// callback receives the top-level json::value_pusher as soon as the value's kind is known
// (objects: once their traits are read); strings and byte arrays then fill piece by piece,
// arrays and objects element by element.  Call final_value() on that pusher once the decoder is
// complete to get the json::value.
//
// `store_objects` keeps every array, object and byte array so that later references to them
// resolve; without it those references fail ("amf3_optimize_decode"), while string and traits
// references still work.
//
// Hostile input: an announced length or count that the rest of the message (limited to
// `max_message_bytes`) cannot hold is rejected before anything is allocated for it, as is a
// message that grows beyond that limit or nests deeper than `max_depth` arrays and objects.
// When a member name repeats in one object, the first occurrence wins both in the pushed value
// (later ones are not pushed) and in the kept object.
//
// Malformed input throws json::parse_error out of the input function; the decoder must then be
// dropped.  Exceptions from pushers are logged "push_decode_amf3: ..." and passed to the
// exception handler, which may swallow them.
//
// Thread-safety: a decoder is driven by one thread at a time; every push, and so every handler
// attached to its pushers, runs on that thread inside the input function.
#pragma once

#include <cstdint>

#include "json/decoder_input.hpp"
#include "json/value_pusher.hpp"

namespace json {

struct amf3_decoder_limits {
  // Bytes of one top-level value, stream objects included.  A whole-buffer caller passes the
  // buffer's size, so that every length is checked against what can still arrive.
  std::uint64_t max_message_bytes = std::uint64_t(1) << 30;
  // Arrays and objects (stream objects included) open at once.
  std::uint32_t max_depth = 512;
};

// The engine's form: no exception handler.
decoder_input_fn make_amf3_push_decoder(bool store_objects, value_callback callback);

// `handler` (may be null) is owned by the returned function and deleted with its last copy.
decoder_input_fn make_amf3_push_decoder(bool store_objects, detail::exception_handler_base* handler,
                                        value_callback callback,
                                        const amf3_decoder_limits& limits = amf3_decoder_limits());

}  // namespace json
