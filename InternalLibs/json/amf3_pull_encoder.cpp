#include "json/amf3_pull_encoder.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3.hpp"
#include "json/amf3_encoding.hpp"
#include "json/block_cache.hpp"
#include "json/pull_sources.hpp"
#include "json/scalar_slot.hpp"
#include "json/utf8_text.hpp"

namespace json {
namespace {

using amf3::append_be16;
using amf3::enc_history;
using amf3::encode_unsigned;
using amf3::framed_copy;
using amf3::max_frame;
using amf3::put_be16;

// Room every element may use before its own checks: a marker and 8 bytes of a double.
constexpr std::size_t kElementRoom = 9;
// Room for a member's key header (a U29) or the end of the members.
constexpr std::size_t kKeyHeaderRoom = 4;

// The encoder of one value being written.  pull() appends the element's next bytes to `dest`
// without letting it grow beyond `dest_size`, and returns either nothing (empty) or one piece
// that the caller must emit right after `dest`.  Empty while !complete() means `dest` is full
// for this element: emit it and call again with a new buffer.
class amf3_pull_base {
 public:
  virtual ~amf3_pull_base() = default;
  virtual stdx::binary pull(std::string& dest, std::uint32_t dest_size,
                            std::uint32_t copy_threshold) = 0;
  bool complete() const { return complete_; }

 protected:
  bool complete_ = false;
};

// The encoder of `v`: a value_puller, or an existing value read in place that outlives it.
template <class V>
std::unique_ptr<amf3_pull_base> make_element(const V& v, enc_history* history);

// Null, boolean, integer or real, written whole in one call; the caller guarantees
// kElementRoom free bytes.  Containers keep one and reuse it for every scalar element.
class amf3_pull_scalar final : public amf3_pull_base {
 public:
  amf3_pull_scalar() = default;
  // `v` is a value_puller or a value.
  template <class V>
  explicit amf3_pull_scalar(const V& v) {
    set(v);
  }

  template <class V>
  void set(const V& v) {
    complete_ = false;
    scalar_.set(v);
  }

  stdx::binary pull(std::string& dest, std::uint32_t, std::uint32_t) override {
    switch (scalar_.kind()) {
      case kind::boolean:
        amf3::encode_boolean(dest, scalar_.boolean());
        break;
      case kind::integer:
        amf3::encode_integer(dest, scalar_.integer());
        break;
      case kind::real:
        amf3::encode_double(dest, scalar_.real());
        break;
      default:
        amf3::encode_null(dest);
    }
    complete_ = true;
    return {};
  }

 private:
  detail::scalar_slot scalar_;
};

// The length written up front: the announced size, or the total read ahead.
template <class Puller>
std::uint32_t length_of(Puller& p, const char* what) {
  if (auto n = p.final_size()) return *n;
  TD_LOG(applog::TRACE) << what << ": pulling to get length";
  return p.total_size();
}

void append_piece(std::string& dest, const stdx::binary& piece) { dest.append(piece.chars()); }

// Strings and binaries share one body: the header is written, then the pieces are copied into
// the buffer or handed out whole.  `Traits` says what differs.
template <class Traits>
class amf3_pull_bytes final : public amf3_pull_base {
 public:
  using puller_type = typename Traits::puller_type;
  using item_type = typename Traits::item_type;

  amf3_pull_bytes(puller_type p, enc_history* h)
      : puller_(std::in_place, std::move(p)), history_(h) {}
  // Over an existing string or binary, which outlives the encoder.
  amf3_pull_bytes(const item_type* direct, enc_history* h) : direct_(direct), history_(h) {}

  stdx::binary pull(std::string& dest, std::uint32_t dest_size,
                    std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (!started_) {
      std::uint32_t length = puller_ ? length_of(*puller_, Traits::name)
                                     : stdx::detail::checked_length(direct_->size());
      if constexpr (Traits::counts_as_string) {
        if (take_valid_text()) length = stdx::detail::checked_length(direct_->size());
      }
      Traits::started(length);
      // Lengths are carried as length*2+1 in a U29.
      TD_ASSERT(length <= amf3::max_header_payload);
      bytes_remaining_ = length;
      dest.push_back(static_cast<char>(Traits::marker));
      encode_unsigned(dest, amf3::inline_header(length));
      if (Traits::counts_as_string && length != 0) ++history_->string_count;
      started_ = true;
    } else if (!buffer_.empty()) {
      TD_ASSERT(dest.size() + buffer_.size() <= dest_size);
      append_piece(dest, buffer_);
      buffer_.reset();
    }
    for (;;) {
      stdx::binary piece;
      bool full;
      if (direct_) {
        const item_type* item = std::exchange(direct_, nullptr);
        direct_done_ = true;
        full = add(*item, dest, dest_size, copy_threshold, piece);
      } else if (direct_done_) {
        return finish();
      } else if (auto item = (*puller_)()) {
        if constexpr (Traits::counts_as_string) {
          const stdx::const_string& cut = utf8_.next(*item);
          full = is_valid_utf8(cut.view())
                     ? add(cut, dest, dest_size, copy_threshold, piece)
                     : add(valid_utf8_same_length(cut), dest, dest_size, copy_threshold, piece);
        } else {
          full = add(*item, dest, dest_size, copy_threshold, piece);
        }
      } else if constexpr (Traits::counts_as_string) {
        if (!utf8_.has_carry()) return finish();
        full = add(valid_utf8_same_length(utf8_.finish()), dest, dest_size, copy_threshold, piece);
      } else {
        return finish();
      }
      if (full) return piece;
    }
  }

 private:
  // What a reader sees of a string must be valid UTF-8 (json/utf8_text.hpp), and its length goes
  // out before its bytes.  A string at hand whole -- existing storage, or a puller whose content
  // is all buffered -- is repaired first and its repaired length written; one that is still
  // being produced keeps its announced length, so each of its bad bytes becomes "?".
  // True when the text is now at hand whole (direct_).
  bool take_valid_text() {
    if (puller_ && puller_->is_final() && !puller_->has_handler()) {
      std::string joined;
      std::optional<stdx::const_string> only;
      for (std::size_t n = 0; auto chunk = (*puller_)(); ++n) {
        if (n == 0) {
          only = std::move(*chunk);
          continue;
        }
        if (n == 1) joined.assign(only->view());
        joined.append(chunk->view());
      }
      owned_ = joined.empty() && only ? std::move(*only) : stdx::const_string(std::move(joined));
      puller_.reset();
      direct_ = &*owned_;
    }
    if (direct_ && !is_valid_utf8(direct_->view())) {
      owned_ = valid_utf8(*direct_);
      direct_ = &*owned_;
    }
    return direct_ != nullptr;
  }

  stdx::binary finish() {
    TD_ASSERT(bytes_remaining_ == 0);
    TD_ASSERT(buffer_.empty());
    complete_ = true;
    return {};
  }

  // Copies a small piece that fits into `dest` (false: go on), or makes it the piece handed out
  // (`out`, when at least copy_threshold long) or kept for the next buffer (true: stop).
  bool add(const item_type& item, std::string& dest, std::uint32_t dest_size,
           std::uint32_t copy_threshold, stdx::binary& out) {
    std::string_view bytes = Traits::chars(item);
    if (bytes.size() > bytes_remaining_) {
      TD_LOG(applog::ERROR) << Traits::name << ": too many " << Traits::unit << " (found "
                            << bytes.size() << " but expected " << bytes_remaining_ << ")";
      bytes = bytes.substr(0, bytes_remaining_);
    }
    bytes_remaining_ -= static_cast<std::uint32_t>(bytes.size());
    // An empty piece adds nothing (and an empty result must keep meaning "buffer full").
    if (bytes.empty()) return false;
    // Small pieces are copied from the item; only a piece kept or handed out is made a binary
    // view, which takes a share of the item's storage.
    if (bytes.size() < copy_threshold && dest.size() + bytes.size() <= dest_size) {
      dest.append(bytes);
      return false;
    }
    stdx::binary piece(Traits::as_binary(item), 0, bytes.size());
    if (piece.size() >= copy_threshold) {
      out = std::move(piece);
    } else {
      buffer_ = std::move(piece);
    }
    return true;
  }

  std::optional<puller_type> puller_;
  const item_type* direct_ = nullptr;
  bool direct_done_ = false;
  // A string's repaired text, or its content taken whole from its puller.
  std::optional<stdx::const_string> owned_;
  utf8_chunks utf8_;
  enc_history* history_;
  bool started_ = false;
  std::uint32_t bytes_remaining_ = 0;
  // A piece pulled but not yet written (it did not fit the buffer).
  stdx::binary buffer_;
};

struct string_traits {
  using puller_type = string_puller;
  using item_type = stdx::const_string;
  static constexpr const char* name = "amf3_pull_string";
  static constexpr const char* unit = "characters";
  static constexpr std::uint8_t marker = amf3::string_marker;
  static constexpr bool counts_as_string = true;
  static void started(std::uint32_t) {}
  static stdx::binary as_binary(const stdx::const_string& s) { return stdx::binary(s); }
  static std::string_view chars(const stdx::const_string& s) { return s.view(); }
};

struct binary_traits {
  using puller_type = binary_puller;
  using item_type = stdx::binary;
  static constexpr const char* name = "amf3_pull_binary";
  static constexpr const char* unit = "bytes";
  static constexpr std::uint8_t marker = amf3::byte_array_marker;
  static constexpr bool counts_as_string = false;
  static void started(std::uint32_t length) {
    TD_LOG(applog::DEBUG) << "amf3_pull_binary: sending binary of length " << length;
  }
  static stdx::binary as_binary(const stdx::binary& b) { return b; }
  static std::string_view chars(const stdx::binary& b) { return b.chars(); }
};

using amf3_pull_string = amf3_pull_bytes<string_traits>;
using amf3_pull_binary = amf3_pull_bytes<binary_traits>;

// The encoder of a container's current element: its own scalar or string encoder (reused,
// so that the commonest elements cost no allocation), or an owned one.
class element_slot {
 public:
  // `v` is a value_puller, or an existing value read in place that outlives its use here.
  template <class V>
  void set(const V& v, enc_history* history) {
    if (v.kind() <= kind::real) {
      scalar_.set(v);
      current_ = &scalar_;
    } else if (v.kind() == kind::string) {
      string_.emplace(detail::string_of(v), history);
      current_ = &*string_;
    } else {
      owned_ = make_element(v, history);
      current_ = owned_.get();
    }
  }
  // Goes on with the current element, which is only started with kElementRoom free bytes: true
  // once it is complete, false when the container must return `out` (a piece, or nothing when
  // `dest` is full).
  bool resume(std::string& dest, std::uint32_t dest_size, std::uint32_t copy_threshold,
              stdx::binary& out) {
    if (current_->complete()) return true;
    if (dest.size() + kElementRoom > dest_size) return false;
    out = current_->pull(dest, dest_size, copy_threshold);
    return out.empty() && current_->complete();
  }
  void reset() {
    current_ = nullptr;
    owned_.reset();
  }
  explicit operator bool() const { return current_ != nullptr; }
  amf3_pull_base* operator->() const { return current_; }

 private:
  amf3_pull_base* current_ = nullptr;
  amf3_pull_scalar scalar_;
  std::optional<amf3_pull_string> string_;
  std::unique_ptr<amf3_pull_base> owned_;
};

class amf3_pull_array final : public amf3_pull_base, public detail::cached_new {
 public:
  // `a` is an array_puller, or a pointer to an existing array that outlives the encoder.
  template <class A>
  amf3_pull_array(A a, enc_history* h) : source_(std::move(a)), history_(h) {}

  stdx::binary pull(std::string& dest, std::uint32_t dest_size,
                    std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (!started_) {
      const std::uint32_t count = source_.puller()
                                      ? length_of(*source_.puller(), "amf3_pull_array")
                                      : stdx::detail::checked_length(source_.direct_size());
      TD_ASSERT(count <= amf3::max_header_payload);
      elements_remaining_ = count;
      next_element();
      dest.push_back(static_cast<char>(amf3::array_marker));
      encode_unsigned(dest, amf3::inline_header(count));
      dest.push_back(static_cast<char>(amf3::empty_string));  // no associative part
      started_ = true;
    }
    while (element_) {
      stdx::binary piece;
      if (!element_.resume(dest, dest_size, copy_threshold, piece)) return piece;
      element_.reset();
      next_element();
    }
    TD_ASSERT(elements_remaining_ == 0);
    complete_ = true;
    return {};
  }

 private:
  // Makes the encoder of the next element, if any; elements beyond the announced count are
  // dropped and end the array.
  void next_element() {
    if (overflowed_) return;
    source_.next([this](const auto& e) {
      if (elements_remaining_ == 0) {
        TD_LOG(applog::ERROR) << "amf3_pull_array: too many elements";
        overflowed_ = true;
        return;
      }
      --elements_remaining_;
      element_.set(e, history_);
    });
  }

  detail::array_source source_;
  enc_history* history_;
  bool started_ = false;
  bool overflowed_ = false;
  std::uint32_t elements_remaining_ = 0;
  element_slot element_;
};

class amf3_pull_object final : public amf3_pull_base, public detail::cached_new {
 public:
  // `o` is an object_puller, or a pointer to an existing object that outlives the encoder.
  template <class O>
  amf3_pull_object(O o, enc_history* h) : source_(std::move(o)), history_(h) {}

  stdx::binary pull(std::string& dest, std::uint32_t dest_size,
                    std::uint32_t copy_threshold) override {
    TD_ASSERT(!complete_);
    if (!started_) {
      const bool any = fetch_member();
      amf3::encode_object_header(dest, *history_);
      started_ = true;
      if (!any) {
        dest.push_back(static_cast<char>(amf3::empty_string));  // end of members
        complete_ = true;
        return {};
      }
      start_member(dest, dest_size, copy_threshold);
    }
    for (;;) {
      if (key_) {
        if (key_->size() >= copy_threshold) {
          stdx::binary piece(*key_);
          key_.reset();
          return piece;
        }
        if (dest.size() + key_->size() > dest_size) return {};
        dest.append(key_->data(), key_->size());
        key_.reset();
      }
      stdx::binary piece;
      if (!value_.resume(dest, dest_size, copy_threshold, piece)) return piece;
      if (dest.size() + kKeyHeaderRoom > dest_size) return {};
      if (!fetch_member()) {
        value_.reset();
        dest.push_back(static_cast<char>(amf3::empty_string));
        complete_ = true;
        return {};
      }
      start_member(dest, dest_size, copy_threshold);
    }
  }

 private:
  // Reads the next member from the source (it stays valid until the next read); false at the end.
  bool fetch_member() {
    return source_.next([this](const stdx::const_string& key, const auto& v) {
      next_key_ = &key;
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, value>) {
        next_value_ = &v;
        next_puller_ = nullptr;
      } else {
        next_value_ = nullptr;
        next_puller_ = &v;
      }
    });
  }

  // Writes the fetched key's header (a reference when the key was written before, else its
  // length, leaving its bytes pending in key_) and makes the encoder of the member's value.
  void start_member(std::string& dest, std::uint32_t dest_size, std::uint32_t copy_threshold) {
    const stdx::const_string* sent = next_key_;
    auto [it, inserted] = history_->string_refs.try_emplace(*sent, history_->string_count);
    // A key that is no valid UTF-8 goes out repaired, and is referred to by what was sent (a
    // key seen before was checked when it was first written).
    if (inserted && !is_valid_utf8(sent->view())) {
      history_->string_refs.erase(it);
      repaired_key_ = valid_utf8(*sent);
      sent = &*repaired_key_;
      std::tie(it, inserted) = history_->string_refs.try_emplace(*sent, history_->string_count);
    }
    const stdx::const_string& key = *sent;
    TD_ASSERT(!key.empty() && key.size() < (1 << 28));
    if (inserted) {
      ++history_->string_count;
      encode_unsigned(dest, amf3::inline_header(static_cast<std::uint32_t>(key.size())));
      if (key.size() < copy_threshold && dest.size() + key.size() <= dest_size)
        dest.append(key.view());  // what the pending-key step would do next
      else
        key_ = key;
    } else {
      encode_unsigned(dest, amf3::reference_header(it->second));
    }
    if (next_value_)
      value_.set(*next_value_, history_);
    else
      value_.set(*next_puller_, history_);
  }

  detail::object_source source_;
  // The member last read from the source.
  const stdx::const_string* next_key_ = nullptr;
  const value* next_value_ = nullptr;
  const value_puller* next_puller_ = nullptr;
  enc_history* history_;
  bool started_ = false;
  // Key bytes still to be written.
  std::optional<stdx::const_string> key_;
  // The last key that needed repair.
  std::optional<stdx::const_string> repaired_key_;
  element_slot value_;
};

template <class V>
std::unique_ptr<amf3_pull_base> make_element(const V& v, enc_history* history) {
  switch (v.kind()) {
    case kind::string:
      return std::make_unique<amf3_pull_string>(detail::string_of(v), history);
    case kind::binary:
      return std::make_unique<amf3_pull_binary>(detail::binary_of(v), history);
    case kind::array:
      return std::make_unique<amf3_pull_array>(detail::array_of(v), history);
    case kind::object:
      return std::make_unique<amf3_pull_object>(detail::object_of(v), history);
    default:
      return std::make_unique<amf3_pull_scalar>(v);
  }
}

// The top-level state behind the output puller.  Copies share the history and the encoder.
class amf3_pull_encoder {
 public:
  amf3_pull_encoder(const value_puller& v, std::uint32_t buffer_size, std::uint32_t copy_threshold,
                    bool chunk)
      : history_(std::make_shared<enc_history>()),
        buffer_size_(buffer_size),
        copy_threshold_(copy_threshold),
        chunk_(chunk) {
    TD_ASSERT(buffer_size_ >= 16);
    TD_ASSERT(!chunk_ || buffer_size_ <= C_64K);
    TD_ASSERT(copy_threshold_ <= buffer_size_);
    TD_ASSERT(!chunk_ || copy_threshold_ + 2 <= buffer_size_);
    value_encoder_ = make_element(v, history_.get());
  }

  std::optional<stdx::binary> operator()() {
    if (!extra_.empty()) return take_extra();
    if (value_encoder_->complete()) return std::nullopt;
    std::string buffer;
    buffer.reserve(buffer_size_);
    if (chunk_) buffer.append(2, '\0');
    extra_ = value_encoder_->pull(buffer, buffer_size_, copy_threshold_);
    TD_ASSERT(buffer.size() <= buffer_size_);
    return chunk_ ? framed(buffer) : unframed(buffer);
  }

 private:
  stdx::binary take_extra() {
    stdx::binary e = std::move(extra_);
    extra_.reset();
    return e;
  }

  std::optional<stdx::binary> unframed(std::string& buffer) {
    if (!buffer.empty()) return stdx::binary(std::move(buffer));
    if (!extra_.empty()) return take_extra();
    // Nothing was written: only an element that completed without a byte of its own (the end
    // of a string whose last piece went out whole) gets here.
    TD_ASSERT(value_encoder_->complete());
    return std::nullopt;
  }

  std::optional<stdx::binary> framed(std::string& buffer) {
    const std::uint32_t len = static_cast<std::uint32_t>(buffer.size() - 2);
    const std::size_t t = len + std::size_t{extra_.size()};
    if (t == 0) {
      // The header alone is the empty frame that ends the stream.
      TD_ASSERT(value_encoder_->complete());
      return stdx::binary(std::move(buffer));
    }
    if (t <= max_frame) {
      put_be16(buffer, 0, static_cast<std::uint32_t>(t));
      if (value_encoder_->complete()) {
        TD_ASSERT(extra_.size() == 0);
        append_be16(buffer, 0);
      }
      return stdx::binary(std::move(buffer));
    }
    TD_ASSERT(!value_encoder_->complete());
    TD_ASSERT(len < C_64K);
    if (extra_.size() <= max_frame) {
      put_be16(buffer, 0, len);
      append_be16(buffer, extra_.size());
      return stdx::binary(std::move(buffer));
    }
    extra_ = framed_copy(extra_);
    if (len == 0) return take_extra();
    put_be16(buffer, 0, len);
    return stdx::binary(std::move(buffer));
  }

  std::shared_ptr<enc_history> history_;
  std::shared_ptr<amf3_pull_base> value_encoder_;
  std::uint32_t buffer_size_;
  std::uint32_t copy_threshold_;
  bool chunk_;
  // A piece to hand out at the next call.
  stdx::binary extra_;
};

}  // namespace

binary_puller pull_encode_amf3(const value_puller& value, std::uint32_t buffer_size,
                               std::uint32_t copy_threshold, bool chunk) {
  binary_puller out;
  out.set_handler(amf3_pull_encoder(value, buffer_size, copy_threshold, chunk));
  return out;
}

}  // namespace json
