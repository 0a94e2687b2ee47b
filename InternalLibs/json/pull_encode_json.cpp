#include "json/pull_encode_json.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "applog/assert.hpp"
#include "json/block_cache.hpp"
#include "json/encode_json.hpp"
#include "json/json_stream_text.hpp"
#include "json/pull_sources.hpp"
#include "json/scalar_slot.hpp"
#include "json/utf8_text.hpp"

namespace json {
namespace {

using detail::escape_if_needed;
using detail::max_scalar_text;

constexpr std::string_view kNull = "null";
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

std::size_t room(const std::string& dest, std::uint32_t dest_size) {
  return dest.size() >= dest_size ? 0 : dest_size - dest.size();
}

// A piece of text that must follow the buffer in the output, or nothing.  (An optional rather
// than an empty string: a default string costs two atomic operations on the shared empty one.)
using piece_type = std::optional<stdx::const_string>;

// The encoder of one value being written.  pull() appends the element's next text to `dest`
// without letting it grow beyond `dest_size`, and returns either nothing or a piece that must
// follow `dest` in the output.  Nothing while !complete() means `dest` is full for this
// element.  An element is started only with max_scalar_text free bytes or an empty `dest`.
class pull_base {
 public:
  virtual ~pull_base() = default;
  virtual piece_type pull(std::string& dest, std::uint32_t dest_size,
                          std::uint32_t copy_threshold) = 0;
  bool complete() const { return complete_; }

 protected:
  bool complete_ = false;
};

// The encoder of `v`: a value_puller, or an existing value read in place that outlives it.
template <class V>
std::unique_ptr<pull_base> make_element(const V& v);

// Null, boolean, integer or real: the whole text in one call.  Containers keep one of these
// and reuse it for every scalar element.
class pull_scalar final : public pull_base {
 public:
  pull_scalar() = default;
  // `v` is a value_puller or a value.
  template <class V>
  explicit pull_scalar(const V& v) {
    set(v);
  }

  template <class V>
  void set(const V& v) {
    complete_ = false;
    scalar_.set(v);
  }

  piece_type pull(std::string& dest, std::uint32_t, std::uint32_t) override {
    TD_ASSERT(!complete_);
    switch (scalar_.kind()) {
      case kind::boolean:
        dest += scalar_.boolean() ? kTrue : kFalse;
        break;
      case kind::integer:
        detail::append_stream_integer(dest, scalar_.integer());
        break;
      case kind::real:
        detail::append_stream_real(dest, scalar_.real());
        break;
      default:
        dest += kNull;
    }
    complete_ = true;
    return std::nullopt;
  }

 private:
  detail::scalar_slot scalar_;
};

// The outcome of adding one piece of text to the buffer.
enum class added { more, full, piece };

// Adds the text of `src` (escaped when it needs it) to `dest` as the encoders always have: a
// text of copy_threshold bytes or more goes out on its own (`out`), one that does not fit waits
// in `pending` for the next buffer, the rest is copied (escaped straight into `dest`; a string
// that needs no escaping shares `src`'s storage when it is kept or handed out).
added add_text(const stdx::const_string& src, std::string& dest, std::uint32_t dest_size,
               std::uint32_t copy_threshold, std::optional<stdx::const_string>& pending,
               piece_type& out) {
  if (src.empty()) return added::more;
  if (detail::needs_escape(src)) {
    const std::size_t before = dest.size();
    detail::append_escaped_valid_utf8(src.view(), dest);
    const std::size_t n = dest.size() - before;
    if (n < copy_threshold && dest.size() <= dest_size)
      return dest.size() >= dest_size ? added::full : added::more;
    stdx::const_string text(std::string_view(dest).substr(before));
    dest.resize(before);
    if (n >= copy_threshold) {
      out = std::move(text);
      return added::piece;
    }
    pending = std::move(text);
    return added::full;
  }
  if (src.size() >= copy_threshold) {
    out = src;
    return added::piece;
  }
  if (dest.size() + src.size() > dest_size) {
    pending = src;
    return added::full;
  }
  dest += src.view();
  return dest.size() >= dest_size ? added::full : added::more;
}

class pull_string final : public pull_base {
 public:
  explicit pull_string(string_puller p) : puller_(std::in_place, std::move(p)) {}
  // Over an existing string, which outlives the encoder.
  explicit pull_string(const stdx::const_string* s) : direct_(s) {}

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (!started_) {
      dest += '"';
      started_ = true;
    } else if (buffer_) {
      TD_ASSERT(dest.size() + buffer_->size() <= dest_size);
      dest += buffer_->view();
      buffer_.reset();
      if (dest.size() >= dest_size) return std::nullopt;
    }
    for (;;) {
      piece_type out;
      added a;
      if (direct_) {
        a = add_text(*direct_, dest, dest_size, copy_threshold, buffer_, out);
        direct_ = nullptr;
        direct_done_ = true;
      } else if (direct_done_) {
        return close(dest, dest_size);
      } else if (auto chunk = (*puller_)()) {
        a = add_text(utf8_.next(*chunk), dest, dest_size, copy_threshold, buffer_, out);
      } else if (utf8_.has_carry()) {
        a = add_text(utf8_.finish(), dest, dest_size, copy_threshold, buffer_, out);
      } else {
        return close(dest, dest_size);
      }
      if (a == added::piece) return out;
      if (a == added::full) return std::nullopt;
    }
  }

 private:
  piece_type close(std::string& dest, std::uint32_t dest_size) {
    TD_ASSERT(!buffer_);
    TD_ASSERT(dest.size() < dest_size);
    dest += '"';
    complete_ = true;
    return std::nullopt;
  }

  std::optional<string_puller> puller_;
  const stdx::const_string* direct_ = nullptr;
  bool direct_done_ = false;
  bool started_ = false;
  // An escaped piece that did not fit the buffer.
  std::optional<stdx::const_string> buffer_;
  // A character split between two chunks is judged whole.
  utf8_chunks utf8_;
};

class pull_binary final : public pull_base {
 public:
  explicit pull_binary(binary_puller p) : puller_(std::move(p)) {}
  // Over an existing binary.
  explicit pull_binary(const stdx::binary* b) : puller_(*b) {}

  // Base64 tail (4) and closing quotation mark.
  static constexpr std::size_t kEndRoom = 5;

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (!started_) {
      dest += '"';
      started_ = true;
    } else if (buffer_) {
      TD_ASSERT(dest.size() + buffer_->size() <= dest_size);
      dest += buffer_->view();
      buffer_.reset();
    }
    for (;;) {
      if (room(dest, dest_size) < kEndRoom) return std::nullopt;
      auto chunk = puller_();
      if (!chunk) {
        TD_ASSERT(dest.size() + kEndRoom <= dest_size);
        dest += detail::encode_base64_tail(carry_);
        dest += '"';
        complete_ = true;
        return std::nullopt;
      }
      stdx::const_string text(detail::encode_base64_chunk(carry_, *chunk));
      if (text.empty()) continue;
      if (text.size() >= copy_threshold) return text;
      if (dest.size() + text.size() > dest_size) {
        buffer_ = std::move(text);
        return std::nullopt;
      }
      dest += text.view();
    }
  }

 private:
  binary_puller puller_;
  bool started_ = false;
  std::optional<stdx::const_string> buffer_;
  // Bytes not yet making a full group of 3.
  std::string carry_;
};

// An element whose producer wrote its whole text (record rows): copied when it fits, handed out
// as a piece of its own from the copy threshold up (as a string would be), else left whole for
// the next buffer.
class pull_text final : public pull_base {
 public:
  // The text of the next element, to be written into (emptied).
  std::string& start() {
    text_.clear();
    complete_ = false;
    return text_;
  }

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (text_.size() >= copy_threshold) {
      complete_ = true;
      return stdx::const_string(std::move(text_));
    }
    if (dest.size() + text_.size() > dest_size) return std::nullopt;
    dest += text_;
    complete_ = true;
    return std::nullopt;
  }

 private:
  std::string text_;
};

// The encoder of a container's current element: its own scalar, string or text encoder (reused,
// so that the commonest elements cost no allocation), or an owned one.
class element_slot {
 public:
  // The text element's buffer, for the next element's text; set_text() makes it current.
  std::string& start_text() { return text_.start(); }
  void set_text() { current_ = &text_; }

  // `v` is a value_puller, or an existing value read in place that outlives its use here.
  template <class V>
  void set(const V& v) {
    if (v.kind() <= kind::real) {
      scalar_.set(v);
      current_ = &scalar_;
    } else if (v.kind() == kind::string) {
      string_.emplace(detail::string_of(v));
      current_ = &*string_;
    } else {
      owned_ = make_element(v);
      current_ = owned_.get();
    }
  }
  // Goes on with the current element, which is only started with max_scalar_text free bytes:
  // true once it is complete, false when the container must return `out` (a piece, or nothing
  // when `dest` is full).
  bool resume(std::string& dest, std::uint32_t dest_size, std::uint32_t copy_threshold,
              piece_type& out) {
    if (current_->complete()) return true;
    if (room(dest, dest_size) < max_scalar_text) return false;
    out = current_->pull(dest, dest_size, copy_threshold);
    return !out && current_->complete();
  }
  void reset() {
    current_ = nullptr;
    owned_.reset();
  }
  explicit operator bool() const { return current_ != nullptr; }
  pull_base* operator->() const { return current_; }

 private:
  pull_base* current_ = nullptr;
  pull_scalar scalar_;
  std::optional<pull_string> string_;
  pull_text text_;
  std::unique_ptr<pull_base> owned_;
};

// The loop of an array or an object over its elements, one at a time in `slot`: each goes on
// until it is complete; then, once `dest` has room for `separator` (never shorter than `end`),
// the next one (`next()`, false after the last) follows `separator`, or `end` closes the
// container and sets `complete`.  `before(piece)` runs ahead of each element's text (an
// object's key); false returns `piece` (nothing when `dest` is full).
template <class Next, class Before>
piece_type pull_elements(std::string& dest, std::uint32_t dest_size, std::uint32_t copy_threshold,
                         element_slot& slot, std::string_view separator, char end, bool& complete,
                         Next next, Before before) {
  while (slot) {
    piece_type piece;
    if (!before(piece)) return piece;
    if (!slot.resume(dest, dest_size, copy_threshold, piece)) return piece;
    if (room(dest, dest_size) < separator.size()) return std::nullopt;
    if (!next()) {
      slot.reset();
      break;
    }
    dest += separator;
  }
  dest += end;
  complete = true;
  return std::nullopt;
}

class pull_array final : public pull_base, public detail::cached_new {
 public:
  // `a` is an array_puller, or a pointer to an existing array that outlives the encoder.
  template <class A>
  explicit pull_array(A a) : source_(std::move(a)) {}

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (!started_) {
      next_element();
      dest += '[';
      started_ = true;
    }
    return pull_elements(
        dest, dest_size, copy_threshold, element_, ",", ']', complete_,
        [this] { return next_element(); }, [](piece_type&) { return true; });
  }

 private:
  // Makes the next element the current one; false at the end.  Record rows write their own
  // text.
  bool next_element() {
    if (array_puller* p = source_.puller()) {
      if (text_elements_) {
        const std::optional<bool> more = detail::next_record_text(*p, element_.start_text());
        text_elements_ = more.has_value();
        if (more) {
          if (*more) element_.set_text();
          return *more;
        }
      }
    }
    return source_.next([this](const auto& e) { element_.set(e); });
  }

  detail::array_source source_;
  bool started_ = false;
  // Until the source turns out to be no walk over record rows.
  bool text_elements_ = true;
  element_slot element_;
};

class pull_object final : public pull_base, public detail::cached_new {
 public:
  // `o` is an object_puller, or a pointer to an existing object that outlives the encoder.
  template <class O>
  explicit pull_object(O o) : source_(std::move(o)) {}

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (!started_) {
      if (next_member()) {
        dest += "{\"";
      } else {
        dest += '{';
      }
      started_ = true;
    }
    return pull_elements(
        dest, dest_size, copy_threshold, value_, ",\"", '}', complete_,
        [this] { return next_member(); },
        [&](piece_type& piece) { return write_key(dest, dest_size, copy_threshold, piece); });
  }

 private:
  // The current member's key, when still pending, with its closing quotation mark and colon;
  // false when `piece` (a key handed out whole, or nothing when `dest` is full) goes first.
  bool write_key(std::string& dest, std::uint32_t dest_size, std::uint32_t copy_threshold,
                 piece_type& piece) {
    if (!key_pending_) return true;
    // A key written (or handed out) already leaves an empty text pending: only its closing
    // quotation mark and colon remain.
    if (key_.size() >= copy_threshold) {
      if (key_owned_)
        piece = std::move(*key_owned_);
      else
        piece = *key_source_;
      key_ = {};  // leaves the pending key empty
      key_owned_.reset();
      key_source_ = nullptr;
      return false;
    }
    if (dest.size() + key_.size() > dest_size) return false;
    dest += key_;
    if (room(dest, dest_size) < 2) {
      key_ = {};
      return false;
    }
    dest += "\":";
    key_pending_ = false;
    return true;
  }

  // Makes the next member the current one; false at the end.
  bool next_member() {
    return source_.next([this](const stdx::const_string& key, const auto& v) {
      start_key(key);
      value_.set(v);
    });
  }

  // A key of the source, which outlives its use here: borrowed unless it needs escaping.
  void start_key(const stdx::const_string& key) {
    key_pending_ = true;
    key_owned_.reset();
    if (detail::needs_escape(key)) {
      key_owned_ = detail::escape_if_needed(key);
      key_source_ = nullptr;
      key_ = key_owned_->view();
    } else {
      key_source_ = &key;
      key_ = key.view();
    }
  }
  detail::object_source source_;
  bool started_ = false;
  // The escaped key text still to be written, then the closing quotation mark and colon.
  bool key_pending_ = false;
  std::string_view key_;
  std::optional<stdx::const_string> key_owned_;
  const stdx::const_string* key_source_ = nullptr;
  element_slot value_;
};

template <class V>
std::unique_ptr<pull_base> make_element(const V& v) {
  switch (v.kind()) {
    case kind::string:
      return std::make_unique<pull_string>(detail::string_of(v));
    case kind::binary:
      return std::make_unique<pull_binary>(detail::binary_of(v));
    case kind::array:
      return std::make_unique<pull_array>(detail::array_of(v));
    case kind::object:
      return std::make_unique<pull_object>(detail::object_of(v));
    default:
      return std::make_unique<pull_scalar>(v);
  }
}

// The handler behind the returned string puller; copies share the element encoder.
class pull_encoder {
 public:
  pull_encoder(const value_puller& v, std::uint32_t buffer_size, std::uint32_t copy_threshold)
      : root_(make_element(v)), buffer_size_(buffer_size), copy_threshold_(copy_threshold) {
    TD_ASSERT(buffer_size_ >= 32);
    TD_ASSERT(copy_threshold_ <= buffer_size_);
  }

  std::optional<stdx::const_string> operator()() {
    if (pending_) return std::exchange(pending_, std::nullopt);
    while (!root_->complete()) {
      std::string buf;
      // The first chunk starts small and grows as the text needs: most messages are short, and
      // a whole buffer each would be a large allocation per message.  A message that filled a
      // chunk is likely to fill the next ones too.
      buf.reserve(filled_one_ ? buffer_size_
                              : std::min<std::uint32_t>(buffer_size_, kFirstReserve));
      piece_type piece = root_->pull(buf, buffer_size_, copy_threshold_);
      if (!buf.empty()) {
        TD_ASSERT(buf.size() <= buffer_size_);
        filled_one_ = true;
        pending_ = std::move(piece);
        return stdx::const_string(std::move(buf));
      }
      if (piece) return piece;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kFirstReserve = 512;

  std::shared_ptr<pull_base> root_;
  std::uint32_t buffer_size_;
  std::uint32_t copy_threshold_;
  bool filled_one_ = false;  // a chunk went out, so the message did not fit in one
  // A piece that follows the chunk just handed out.
  piece_type pending_;
};

}  // namespace

string_puller pull_encode_json(const value_puller& value, std::uint32_t buffer_size) {
  return detail::pull_encode_json(value, buffer_size, json_copy_threshold);
}

namespace detail {
string_puller pull_encode_json(const value_puller& value, std::uint32_t buffer_size,
                               std::uint32_t copy_threshold) {
  string_puller out;
  out.set_handler(pull_encoder(value, buffer_size, copy_threshold));
  return out;
}
}  // namespace detail

}  // namespace json
