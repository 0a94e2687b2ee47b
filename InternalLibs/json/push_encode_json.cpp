/*
 * Turns a value_pusher into JSON text on a string_pusher, by setting handlers that write each
 * piece when it is delivered. write_element is the branching point: what take_whole hands over
 * goes through write_whole at once, while other values get their opening character there and a
 * handler object that adds the content and the closing character later. The handlers of one
 * encoding append to a single shared push_buffer, so the text is right only when one element is
 * delivered to its end before its next sibling. Ending the target is tied to the top value alone,
 * through push_buffer::finish.
 */
#include "json/push_encode_json.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "applog/assert.hpp"
#include "json/json_stream_text.hpp"
#include "json/utf8_text.hpp"

namespace json {
namespace {

using detail::escape_if_needed;

// Pieces of this length or more skip the buffer, which saves a copy but sends the buffered text
// out early. It is also the smallest buffer_size the public function accepts.
constexpr std::uint32_t kCopyThreshold = 1024;

// The text not yet pushed, shared by the handlers of one encoding.
class push_buffer {
 public:
  push_buffer(std::uint32_t buffer_size, std::uint32_t copy_threshold, string_pusher target)
      : buffer_size_(buffer_size), copy_threshold_(copy_threshold), target_(std::move(target)) {
    // Scalars and the short fixed texts are appended unsplit, so the buffer needs room for the
    // longest of them; a 64-bit integer can take 20 characters.
    TD_ASSERT(buffer_size_ >= 32);
    // piece() hands anything shorter than the threshold to append, which asserts that it fits;
    // this bound makes that hold.
    TD_ASSERT(copy_threshold_ <= buffer_size_);
    buffer_.reserve(buffer_size_);
  }
  push_buffer(const push_buffer&) = delete;
  push_buffer& operator=(const push_buffer&) = delete;

  void flush() {
    // Keeps empty chunks from the target, for example when two large pieces follow each other and
    // the second finds nothing buffered.
    if (buffer_.empty()) return;
    TD_ASSERT(buffer_.size() <= buffer_size_);
    stdx::const_string chunk(std::move(buffer_));  // takes the storage
    // The buffer is made usable again before the target is called, so if the target throws, it no
    // longer holds text that was handed over.
    buffer_ = std::string();
    buffer_.reserve(buffer_size_);
    target_(std::move(chunk));
  }
  void append(std::string_view str) {
    TD_ASSERT(str.size() <= buffer_size_);
    // Text is not split across chunks: what is buffered goes out first and str starts the next
    // chunk. With a size of 32 and 30 bytes held, appending 5 pushes the 30 and keeps the 5.
    if (buffer_.size() + str.size() > buffer_size_) flush();
    buffer_.append(str);
  }
  void append(char c) {
    if (buffer_.size() >= buffer_size_) flush();
    buffer_.push_back(c);
  }
  // Short text is copied into the buffer, longer text is pushed as it is, after a flush that keeps
  // the order. With a threshold of 16, 15 bytes are copied and 16 are passed on, however much room
  // the buffer has.
  void piece(const stdx::const_string& text) {
    if (text.size() < copy_threshold_) return append(text.view());
    flush();
    target_(text);
  }
  void finish() {
    flush();
    target_();
  }

 private:
  // At most buffer_size_ long, since both appends flush first when the new text would not fit.
  std::string buffer_;
  std::uint32_t buffer_size_;
  std::uint32_t copy_threshold_;
  string_pusher target_;
};

using buffer_ptr = std::shared_ptr<push_buffer>;

// Declared early because the array and object handlers call it for nested values while it creates
// those handlers. `top` marks the outermost value, the one whose completion ends the target.
void write_element(const buffer_ptr& buf, const value_pusher& v, bool top);

// Requires a scalar: the default branch reads anything that is not null, boolean or integer as a
// real. write_whole deals with the other kinds before it calls this.
void append_scalar(push_buffer& buf, const value& v) {
  std::string text;
  switch (v.kind()) {
    case kind::null:
      return buf.append(std::string_view("null"));
    case kind::boolean:
      return buf.append(std::string_view(v.get_boolean() ? "true" : "false"));
    case kind::integer:
      detail::append_stream_integer(text, v.get_integer());
      return buf.append(text);
    default:
      detail::append_stream_real(text, v.get_real());
      return buf.append(text);
  }
}

// A string chunk or key: most text needs no escaping and is passed on without touching its share
// count.
void append_text(push_buffer& buf, const stdx::const_string& s) {
  if (detail::needs_escape(s)) {
    // The threshold is compared with the escaped length, so a text may be copied or passed on
    // depending on how many characters needed escapes.
    buf.piece(escape_if_needed(s));
  } else {
    buf.piece(s);
  }
}

// A value taken whole from a complete pusher, written with the same appends and pieces (so the
// same chunks) as the handlers below make when its pushers deliver it.
void write_whole(push_buffer& buf, const value& v) {
  // Nested values are written by recursion, so the stack grows with the depth of the value.
  switch (v.kind()) {
    case kind::string:
      buf.append('"');
      append_text(buf, v.get_string());
      return buf.append('"');
    case kind::binary: {
      std::string carry;
      buf.append('"');
      // Whole groups of 3 bytes are encoded here and the rest stays in carry for the tail: "abcd"
      // gives YWJj now and ZA== from the tail. Writing the two separately, as push_binary does,
      // keeps the chunk borders equal.
      buf.piece(stdx::const_string(detail::encode_base64_chunk(carry, v.get_binary())));
      buf.append(detail::encode_base64_tail(carry));
      return buf.append('"');
    }
    case kind::array: {
      buf.append('[');
      bool written = false;
      for (const value& e : v.get_array()) {
        if (written) buf.append(',');
        written = true;
        write_whole(buf, e);
      }
      return buf.append(']');
    }
    case kind::object: {
      buf.append('{');
      bool written = false;
      for (const auto& [key, member] : v.get_object()) {
        if (written) buf.append(',');
        written = true;
        buf.append('"');
        append_text(buf, key);
        buf.append(std::string_view("\":"));
        write_whole(buf, member);
      }
      return buf.append('}');
    }
    default:
      return append_scalar(buf, v);
  }
}

class push_string final : public string_pusher::value_handler_base {
 public:
  explicit push_string(buffer_ptr buf) : buf_(std::move(buf)) {}
  void chunk(const stdx::const_string& s) override { append_text(*buf_, utf8_.next(s)); }
  void end() override {
    // A character still incomplete when the string ends has to be written before the closing
    // quote.
    if (utf8_.has_carry()) append_text(*buf_, utf8_.finish());
    buf_->append('"');
  }

 private:
  buffer_ptr buf_;
  // A character split between two chunks is judged whole.
  utf8_chunks utf8_;
};

class push_binary final : public binary_pusher::value_handler_base {
 public:
  explicit push_binary(buffer_ptr buf) : buf_(std::move(buf)) {}
  void chunk(const stdx::binary& b) override {
    // Bytes left over from this chunk stay in carry_ and are encoded in front of the next one, so
    // the result does not depend on how the binary was cut.
    buf_->piece(stdx::const_string(detail::encode_base64_chunk(carry_, b)));
  }
  void end() override {
    // Base64 padding may stand only at the end, so the tail waits for the end signal instead of
    // following each chunk.
    buf_->append(detail::encode_base64_tail(carry_));
    buf_->append('"');
  }

 private:
  buffer_ptr buf_;
  // Bytes not yet making a full group of 3.
  std::string carry_;
};

class push_array final : public array_pusher::range_handler_base {
 public:
  explicit push_array(buffer_ptr buf) : buf_(std::move(buf)) {}
  void call(array_pusher::iterator first, array_pusher::iterator last) override {
    // An empty range is the end signal, which makes this the one place that closes the array.
    if (first == last) return buf_->append(']');
    for (; first != last; ++first) {
      // written_ outlives the call, so the first element of a later range gets its comma too.
      if (written_) buf_->append(',');
      written_ = true;
      // A stored element would be read as a complete pusher and taken whole: write it at once.
      if (const value* stored = array_pusher::stored_element(first)) {
        write_whole(*buf_, *stored);
      } else {
        write_element(buf_, *first, false);
      }
    }
  }

 private:
  buffer_ptr buf_;
  bool written_ = false;  // the first element has been written
};

class push_object final : public object_pusher::range_handler_base {
 public:
  explicit push_object(buffer_ptr buf) : buf_(std::move(buf)) {}
  // A key at or above the threshold becomes a chunk of its own; the quote before it is then
  // flushed first and the quote after it starts the next text.
  void write_key(const stdx::const_string& key) {
    buf_->append('"');
    append_text(*buf_, key);
    buf_->append(std::string_view("\":"));
  }
  void call(object_pusher::iterator first, object_pusher::iterator last) override {
    if (first == last) return buf_->append('}');
    for (; first != last; ++first) {
      if (written_) buf_->append(',');
      written_ = true;
      if (const auto* stored = object_pusher::stored_member(first)) {
        write_key(stored->first);
        write_whole(*buf_, stored->second);
        continue;
      }
      auto member = *first;
      write_key(member.first);
      write_element(buf_, member.second, false);
    }
  }

 private:
  buffer_ptr buf_;
  bool written_ = false;
};

// Finishes the text once the top value is complete (its final value is not needed).
template <class Final>
struct json_finish_handler {
  buffer_ptr buf;
  void operator()(const Final&) const { buf->finish(); }
};

// Call this after the content handler is set: on a source that is already complete, finishing
// earlier could end the target before its text is written.
template <class Pusher>
void finish_with(const buffer_ptr& buf, const Pusher& p) {
  p.set_final_handler(json_finish_handler<typename Pusher::final_type>{buf});
}

void write_element(const buffer_ptr& buf, const value_pusher& v, bool top) {
  // Scalars, and complete values nobody else reads through handlers, are written at once.
  value whole;
  if (v.take_whole(whole)) {
    write_whole(*buf, whole);
    // No final handler is set on this path, so the target is ended directly.
    if (top) buf->finish();
    return;
  }
  const auto& var = v.variant();
  switch (v.kind()) {
    case kind::string: {
      const string_pusher& p = boost::get<string_pusher>(var);
      // The opening quote goes in before the handler is set, because content pushed earlier may be
      // delivered as soon as there is a handler. The other kinds keep the same order.
      buf->append('"');
      p.set_value_handler_obj(new push_string(buf));
      if (top) finish_with(buf, p);
      return;
    }
    case kind::binary: {
      const binary_pusher& p = boost::get<binary_pusher>(var);
      buf->append('"');
      p.set_value_handler_obj(new push_binary(buf));
      if (top) finish_with(buf, p);
      return;
    }
    case kind::array: {
      const array_pusher& p = boost::get<array_pusher>(var);
      buf->append('[');
      p.set_range_handler_obj(new push_array(buf));
      if (top) finish_with(buf, p);
      return;
    }
    case kind::object: {
      const object_pusher& p = boost::get<object_pusher>(var);
      buf->append('{');
      p.set_range_handler_obj(new push_object(buf));
      if (top) finish_with(buf, p);
      return;
    }
    default:
      return;  // scalars were written whole
  }
}

}  // namespace

void push_encode_json(const string_pusher& target, const value_pusher& source,
                      std::uint32_t buffer_size) {
  detail::push_encode_json(target, source, buffer_size, kCopyThreshold);
}

namespace detail {
void push_encode_json(const string_pusher& target, const value_pusher& source,
                      std::uint32_t buffer_size, std::uint32_t copy_threshold) {
  // The handlers hold shares of the buffer, which keeps it alive after this call returns while the
  // source is still being filled.
  write_element(std::make_shared<push_buffer>(buffer_size, copy_threshold, target), source, true);
}
}  // namespace detail

}  // namespace json
