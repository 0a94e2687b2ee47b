// How the incremental decoders (JSON text, AMF3) are fed and how they fail.
//
// A decoder factory returns an input function (decoder_input_fn).  The caller owns the byte
// chunks and hands them over one at a time in a decoder_input_type:
//   1. set `data` to the chunk and `pos` to its first unread byte, and call the function;
//   2. the decoder consumes bytes from `pos`;
//   3. chunk used up before the value is complete: it returns with `data` null (an empty chunk
//      does the same); call again with the next chunk;
//   4. value complete: it returns with `data` still set and `pos` just past the value (more bytes
//      after `pos` belong to the next value: use a new decoder for it).  Calling it again fails
//      the assertion "push_input called on complete stream";
//   5. end of stream: call once more with `data` null, only after a call that returned `data`
//      null.  A normal return means the value is complete; otherwise the decoder's end-of-stream
//      error is thrown;
//   6. a decoder may take over a chunk that lies wholly inside a string or byte array: it swaps
//      the chunk's contents out (the caller's string is left empty).  So `data` is not const, and
//      the caller must not rely on a chunk's contents after passing it.
// The value callback is called at most once, with the top-level value's pusher, as soon as the
// kind of the value is known; the rest of the value is pushed into it as it arrives.
//
// Every push a decoder makes into a pusher is guarded: a pusher's exception is logged at WARNING
// after the decoder's prefix, offered to the exception handler (if any), and rethrown unless the
// handler returns true.  After any exception leaves the input function, the decoder is unusable.
//
// Thread-safety: a decoder and its input function are used by one thread at a time; the
// callback and all pushes run on that thread, inside the call.  Copies of an input function
// share one decoder.
#pragma once

#include <boost/exception/exception.hpp>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "json/value_pusher.hpp"

namespace json {

// One chunk handed to a decoder.  `data` null means the end of the stream.
struct decoder_input_type {
  std::string* data = nullptr;
  std::string::iterator pos;
};

using decoder_input_fn = std::function<void(decoder_input_type&)>;
using value_callback = std::function<void(value_pusher)>;

// Malformed input found by a decoder.
class parse_error : public std::logic_error {
 public:
  explicit parse_error(const std::string& message) : std::logic_error(message) {}
};

namespace detail {

// Decides about exceptions thrown by pushers while a decoder feeds them: true ignores the
// exception and decoding goes on, false lets it propagate.
class exception_handler_base {
 public:
  virtual ~exception_handler_base() = default;
  virtual bool handle(const boost::exception& e) = 0;
  virtual bool handle(const std::exception& e) = 0;
};

// Logs a pusher's exception at WARNING after `prefix` and returns whether `handler` (may be
// null) swallows it.
bool swallow_push_exception(const char* prefix, exception_handler_base* handler,
                            const boost::exception& e);
bool swallow_push_exception(const char* prefix, exception_handler_base* handler,
                            const std::exception& e);

// Runs `push` (one push into a pusher) as every decoder does: see the header comment.
template <class F>
void guarded_push(const char* prefix, exception_handler_base* handler, F&& push) {
  try {
    push();
  } catch (const boost::exception& e) {
    if (!swallow_push_exception(prefix, handler, e)) throw;
  } catch (const std::exception& e) {
    if (!swallow_push_exception(prefix, handler, e)) throw;
  }
}

}  // namespace detail
}  // namespace json
