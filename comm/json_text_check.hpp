// Follows one JSON text as the framing's decoder reads it, chunk by chunk, to catch the one kind
// of input that could hold a connection for nothing.
//
// The decoder is lenient (json/json_decoder.hpp): it passes over any number of "," and ":"
// where a value or key may start, drops a key followed by "}", and refuses everything else it
// cannot read at the byte that shows it, with an error of its own.  A number or literal,
// however, it takes whole: it waits for the byte that ends it before it looks at it.  So a
// literal that can never become null, true or false (or, as a whole message, a value other than
// an object or null) would keep the decoder waiting for its end.  This checker refuses such a
// token when a chunk ends inside it; where the token ends in the same chunk, and wherever else
// the decoder refuses a byte, the decoder's own error stands.  Everything the decoder accepts
// passes.
//
// Not thread-safe: one checker per message, fed in order.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>

namespace comm {

class json_text_check {
 public:
  // Follows [first, last) up to the end of the text.  Returns the number of bytes that belong
  // to the text (all of them while it is unfinished).  Throws std::logic_error "malformed JSON
  // text (unexpected byte 0xNN)" when the bytes end inside a token that no further byte can
  // make a message of.
  std::size_t feed(const char* first, const char* last);
  // The text has ended.
  bool complete() const { return done_; }

 private:
  enum class frame : std::uint8_t { array, object_key, object_value };
  enum class mode : std::uint8_t { between, string, escape, unicode, token };

  void value_done();
  // A byte outside strings and tokens; false when the decoder refuses it.
  bool take_between(char c);
  // A byte of the token; false when it ends the token.
  bool take_token(char c);
  void start_token(char c);

  boost::container::small_vector<frame, 32> open_;
  mode mode_ = mode::between;
  bool string_is_key_ = false;
  std::uint8_t escape_left_ = 0;  // digits of a "\u" escape still to come
  // The token: a number (taken as it comes, the decoder converts it), or a literal, of which
  // the bytes that still match one of the words it may become are counted.
  bool number_ = false;
  std::uint8_t literal_length_ = 0;
  char literal_first_ = 0;
  bool hopeless_ = false;  // no byte can make the token a value the message can hold
  char bad_byte_ = 0;      // the first byte that made it so
  bool refused_ = false;   // the decoder refuses a byte seen: nothing left to follow
  bool done_ = false;
};

}  // namespace comm
