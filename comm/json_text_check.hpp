// The shape of one JSON text, checked as its bytes arrive.
//
// The JSON framing's decoder is lenient about separators (it passes over stray commas and
// colons), so a message such as {"type":1,, followed by a line feed would wait for more bytes
// for ever.  This checker follows the standard grammar of objects, arrays, strings and the
// separators between them, chunk by chunk, and fails the first byte that no JSON text could hold
// there, so that the connection ends when the bad bytes arrive.  Numbers and literals are only
// taken as runs of letters, digits, "+", "-" and "."; the decoder reads them.
//
// Not thread-safe: one checker per message, fed in order.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>

namespace comm {

class json_text_check {
 public:
  // Checks [first, last) up to the end of the text.  Returns the number of bytes that belong to
  // the text (all of them while it is unfinished).  Throws std::logic_error "malformed JSON
  // text" at the first byte that cannot continue it.
  std::size_t feed(const char* first, const char* last);
  bool complete() const { return done_; }

 private:
  enum class expect { value, value_or_close, key, key_or_close, colon, comma_or_close };
  void after_value();
  [[noreturn]] static void malformed(char c);

  // The closing brackets of the open containers; a message rarely nests deeper than this
  // holds without allocating.
  boost::container::small_vector<char, 32> open_;
  expect expect_ = expect::value;
  bool in_string_ = false, string_is_key_ = false, escaped_ = false, in_scalar_ = false;
  bool done_ = false;
};

}  // namespace comm
