#include "json/amf3_push_encoder.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3.hpp"
#include "json/amf3_encoding.hpp"
#include "json/utf8_text.hpp"

namespace json {
namespace {

using amf3::append_be16;
using amf3::encode_unsigned;
using amf3::framed_copy;
using amf3::max_frame;
using amf3::put_be16;

constexpr std::uint32_t kDefaultCopyThreshold = 1024;
constexpr std::uint32_t kMaxLength = 1u << 28;  // lengths and counts stay below

// The output side shared by all handlers of one encoded value.
class amf3_push_buffer {
 public:
  amf3_push_buffer(std::uint32_t buffer_size, std::uint32_t copy_threshold,
                   amf3_stream_type stream_type, binary_pusher output, bool chunk)
      : buffer_size_(buffer_size),
        copy_threshold_(copy_threshold),
        output_(std::move(output)),
        chunk_(chunk),
        stream_type_(stream_type) {
    TD_ASSERT(buffer_size_ >= 16);
    TD_ASSERT(copy_threshold_ <= buffer_size_);
    TD_ASSERT(!chunk_ || buffer_size_ < 65536);
    // A piece below the threshold must fit a new buffer after its frame header.
    TD_ASSERT(!chunk_ || copy_threshold_ + 2 <= buffer_size_);
    restart();
  }
  amf3_push_buffer(const amf3_push_buffer&) = delete;
  amf3_push_buffer& operator=(const amf3_push_buffer&) = delete;

  amf3::enc_history& history() { return history_; }
  amf3_stream_type stream_type() const { return stream_type_; }

  void append_byte(std::uint8_t b) {
    if (buffer_.size() >= buffer_size_) flush(0);
    buffer_.push_back(static_cast<char>(b));
  }
  void append_unsigned(std::uint32_t v) {
    if (left() < 4) flush(0);
    encode_unsigned(buffer_, v);
  }
  void append_double(double d) {
    if (left() < 9) flush(0);
    amf3::encode_double(buffer_, d);
  }
  // A few header bytes made elsewhere (shorter than the threshold): copied, after a flush when
  // they do not fit.
  void append_small(std::string_view bytes) {
    if (bytes.size() > left()) flush(0);
    buffer_.append(bytes);
  }
  void append(const stdx::binary& piece) {
    if (piece.size() < copy_threshold_) {
      append_small(piece.chars());
      return;
    }
    flush(piece.size());
    if (chunk_ && piece.size() > max_frame) {
      output_(framed_copy(piece));
    } else {
      output_(piece);
    }
  }
  void append(const stdx::const_string& piece) { append(stdx::binary(piece)); }

  // Writes what is buffered so that `extra` bytes may follow it directly in the output.
  void flush(std::uint32_t extra) {
    if (buffer_.empty()) return;  // only without framing
    TD_ASSERT(buffer_.size() <= buffer_size_);
    if (!chunk_) return send();
    const std::uint32_t p = static_cast<std::uint32_t>(buffer_.size() - 2);
    if (p == 0 && extra == 0) return;
    if (std::uint64_t{p} + extra <= max_frame) {
      put_be16(buffer_, 0, p + extra);
      return send();
    }
    put_be16(buffer_, 0, p);
    if (extra <= max_frame) {
      append_be16(buffer_, extra);  // the header of the frame the piece fills
      return send();
    }
    // The piece goes out in frames of its own.
    if (p > 0) send();
  }

  // Marks the output as broken: it is never ended, so that no receiver takes it as complete
  // (the push framework still completes a pusher whose end handler failed).
  void fail() { failed_ = true; }

  // Writes the rest and ends the output, unless the encoding failed.
  void finish() {
    if (failed_) return;
    if (chunk_) {
      const std::uint32_t p = static_cast<std::uint32_t>(buffer_.size() - 2);
      put_be16(buffer_, 0, p);
      if (p > 0) append_be16(buffer_, 0);  // the end frame (else the header is that frame)
    }
    if (!buffer_.empty()) output_(stdx::binary(std::move(buffer_)));
    output_();
  }

 private:
  std::size_t left() const {
    return buffer_.size() >= buffer_size_ ? 0 : buffer_size_ - buffer_.size();
  }
  void restart() {
    buffer_ = std::string();
    buffer_.reserve(buffer_size_);
    if (chunk_) buffer_.append(2, '\0');
  }
  void send() {
    stdx::binary out(std::move(buffer_));
    restart();
    output_(std::move(out));
  }
  std::string buffer_;
  std::uint32_t buffer_size_;
  std::uint32_t copy_threshold_;
  binary_pusher output_;
  bool chunk_;
  amf3_stream_type stream_type_;
  amf3::enc_history history_;
  bool failed_ = false;
};

using buffer_ptr = std::shared_ptr<amf3_push_buffer>;

void visit(const buffer_ptr& buf, const value_pusher& v, bool top);

// The announced size of a pusher, read where the pusher keeps it.  The handler that holds this
// lives inside that pusher's state, so the reference is valid whenever the handler runs (a
// handle to the pusher would make a cycle).
using announced_ref = const boost::optional<std::uint32_t>*;

// At the end of a string, binary or array whose length went into its header (`remaining` set):
// content short of it is reported (`what`, the count, `unit`) and leaves the output broken.
// True when the length was counted, so that nothing more is to be written.
bool ended_counted(amf3_push_buffer& b, const std::optional<std::uint32_t>& remaining,
                   const char* what, const char* unit) {
  if (!remaining) return false;
  if (*remaining != 0) {
    TD_LOG(applog::ERROR) << what << *remaining << unit;
    b.fail();
    TD_ASSERT(*remaining == 0);
  }
  return true;
}

// What differs between strings and binaries.
struct string_kind {
  using pusher_type = string_pusher;
  using piece_type = stdx::const_string;
  static constexpr std::uint8_t marker = amf3::string_marker;
  static constexpr bool counts_as_string = true;
  static constexpr const char* name = "amf3_push_string";
  static constexpr const char* unit = "characters";
  static constexpr const char* size_unknown = "amf3_push_string: string size not known";
  static constexpr const char* streaming = "amf3_push_string: using amf3 stream extension";
  static constexpr const char* short_stream = "string stream termianted with ";
  static constexpr const char* refused = "attempt to stream string";
  static constexpr std::string_view class_name = amf3::stream_string_class;
  static std::optional<std::uint32_t>& class_ref(amf3::enc_history& h) {
    return h.string_class_ref;
  }
  static piece_type cut(const piece_type& p, std::uint32_t n) {
    return stdx::const_string(p.view().substr(0, n));
  }
};

struct binary_kind {
  using pusher_type = binary_pusher;
  using piece_type = stdx::binary;
  static constexpr std::uint8_t marker = amf3::byte_array_marker;
  static constexpr bool counts_as_string = false;
  static constexpr const char* name = "amf3_push_binary";
  static constexpr const char* unit = "bytes";
  static constexpr const char* size_unknown = "amf3_push_binary: binary size not known";
  static constexpr const char* streaming = "amf3_push_binary: using amf3 stream extension";
  static constexpr const char* short_stream = "binary stream termianted with ";
  static constexpr const char* refused = "attempt to stream binary";
  static constexpr std::string_view class_name = amf3::stream_binary_class;
  static std::optional<std::uint32_t>& class_ref(amf3::enc_history& h) {
    return h.binary_class_ref;
  }
  static piece_type cut(const piece_type& p, std::uint32_t n) { return stdx::binary(p, 0, n); }
};

// The value handler of a string or binary pusher.  States: waiting (no non-empty piece yet),
// counted (length known at the first piece: written as they come), holding (length unknown:
// pieces held back) and streaming (stream object started).
template <class Kind>
class amf3_push_bytes final : public Kind::pusher_type::value_handler_base {
 public:
  using piece_type = typename Kind::piece_type;

  amf3_push_bytes(buffer_ptr buf, announced_ref announced)
      : buf_(std::move(buf)), announced_(announced) {
    note_announcement();
  }

  void chunk(const piece_type& piece) override {
    note_announcement();
    if constexpr (Kind::counts_as_string) {
      if (piece.empty()) return;
      // What a reader sees must be valid UTF-8 (json/utf8_text.hpp).  A string that comes whole
      // is repaired before its length is written; the pieces of one that streams keep their
      // lengths, each bad byte becoming "?".
      if (!bytes_remaining_ && !streaming_ && buffer_.empty() && *announced_ &&
          **announced_ == piece.size() && !is_valid_utf8(piece.view())) {
        whole(valid_utf8(piece));
        return;
      }
      const piece_type& cut = utf8_.next(piece);
      if (is_valid_utf8(cut.view())) {
        add(cut);
      } else {
        add(valid_utf8_same_length(cut));
      }
    } else {
      add(piece);
    }
  }

  void end() override {
    if constexpr (Kind::counts_as_string) {
      if (utf8_.has_carry()) add(valid_utf8_same_length(utf8_.finish()));
    }
    finish();
  }

 private:
  // A whole string, in place of the length announced for it.
  void whole(const piece_type& text) {
    amf3_push_buffer& b = *buf_;
    TD_ASSERT(text.size() < kMaxLength);
    b.append_byte(Kind::marker);
    b.append_unsigned(amf3::inline_header(static_cast<std::uint32_t>(text.size())));
    ++b.history().string_count;
    b.append(text);
    bytes_remaining_ = 0;
  }

  void add(const piece_type& piece) {
    if (piece.empty()) return;
    amf3_push_buffer& b = *buf_;
    if (streaming_) {
      TD_ASSERT(piece.size() < kMaxLength);
      b.append_unsigned(static_cast<std::uint32_t>(piece.size()));
      b.append(piece);
      return;
    }
    if (buffer_.empty()) {
      if (!bytes_remaining_) {
        if (!*announced_) {
          TD_LOG(applog::DEBUG) << Kind::size_unknown;
          buffered_bytes_ = static_cast<std::uint32_t>(piece.size());
          buffer_.push_back(piece);
          return;
        }
        bytes_remaining_ = **announced_;
        TD_ASSERT(*bytes_remaining_ < kMaxLength);
        b.append_byte(Kind::marker);
        b.append_unsigned(amf3::inline_header(*bytes_remaining_));
        if (Kind::counts_as_string && *bytes_remaining_ != 0) ++b.history().string_count;
      }
      if (piece.size() > *bytes_remaining_) {
        TD_LOG(applog::ERROR) << Kind::name << ": too many " << Kind::unit << " (found "
                              << piece.size() << " but expected " << *bytes_remaining_ << ")";
        const piece_type rest = Kind::cut(piece, *bytes_remaining_);
        bytes_remaining_ = 0;
        if (!rest.empty()) b.append(rest);
        return;
      }
      *bytes_remaining_ -= static_cast<std::uint32_t>(piece.size());
      b.append(piece);
      return;
    }
    switch (b.stream_type()) {
      case amf3_no_streams:
        buffered_bytes_ = saturated_sum(buffered_bytes_, piece.size());
        buffer_.push_back(piece);
        return;
      case amf3_stream_objects: {
        TD_LOG(applog::DEBUG) << Kind::streaming;
        streaming_ = true;
        std::string header;
        amf3::encode_stream_header(header, b.history(), Kind::class_ref(b.history()),
                                   Kind::class_name);
        b.append_small(header);
        TD_ASSERT(buffer_.size() == 1);
        const std::uint64_t total = std::uint64_t{buffer_.front().size()} + piece.size();
        TD_ASSERT(total < kMaxLength);
        b.append_unsigned(static_cast<std::uint32_t>(total));
        b.append(buffer_.front());
        b.append(piece);
        buffer_.clear();
        return;
      }
    }
    throw std::runtime_error(Kind::refused);
  }

  void finish() {
    amf3_push_buffer& b = *buf_;
    if (streaming_) {
      b.append_byte(amf3::stream_end);  // the zero length that ends the body
      return;
    }
    // Nothing arrived although a size was announced: as short as any partial content.
    if (!bytes_remaining_ && buffer_.empty() && announced_seen_ && *announced_seen_ != 0)
      bytes_remaining_ = *announced_seen_;
    if (ended_counted(b, bytes_remaining_, Kind::short_stream, " bytes remaining")) return;
    TD_ASSERT(buffered_bytes_ < kMaxLength);
    b.append_byte(Kind::marker);
    b.append_unsigned(amf3::inline_header(buffered_bytes_));
    for (const piece_type& p : buffer_) b.append(p);
    buffer_.clear();
    if (Kind::counts_as_string && buffered_bytes_ != 0) ++b.history().string_count;
  }

  static std::uint32_t saturated_sum(std::uint32_t a, std::size_t b) {
    const std::uint64_t s = std::uint64_t{a} + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
  }
  // The announcement is no longer visible at the end (the pusher then reports what arrived).
  void note_announcement() {
    if (*announced_) announced_seen_ = **announced_;
  }

  buffer_ptr buf_;
  announced_ref announced_;
  std::optional<std::uint32_t> announced_seen_;
  std::optional<std::uint32_t> bytes_remaining_;
  bool streaming_ = false;
  std::vector<piece_type> buffer_;
  std::uint32_t buffered_bytes_ = 0;
  // A character split between two pieces of a string is judged whole.
  utf8_chunks utf8_;
};

using amf3_push_string = amf3_push_bytes<string_kind>;
using amf3_push_binary = amf3_push_bytes<binary_kind>;

class amf3_push_array final : public array_pusher::range_handler_base {
 public:
  amf3_push_array(buffer_ptr buf, announced_ref announced)
      : buf_(std::move(buf)), announced_(announced) {
    note_announcement();
  }

  void call(array_pusher::iterator first, array_pusher::iterator last) override {
    amf3_push_buffer& b = *buf_;
    if (first == last) return end();
    note_announcement();
    if (!streaming_ && !elements_remaining_) {
      if (*announced_) {
        elements_remaining_ = **announced_;
        TD_ASSERT(*elements_remaining_ < kMaxLength);
        b.append_byte(amf3::array_marker);
        b.append_unsigned(amf3::inline_header(*elements_remaining_));
        b.append_byte(amf3::empty_string);  // no associative part
      } else if (b.stream_type() == amf3_stream_objects) {
        TD_LOG(applog::DEBUG) << "amf3_push_array: using amf3 stream extension";
        streaming_ = true;
        std::string header;
        amf3::encode_stream_header(header, b.history(), b.history().array_class_ref,
                                   amf3::stream_array_class);
        b.append_small(header);
      } else {
        throw std::runtime_error("attempt to stream array");
      }
    }
    for (; first != last; ++first) {
      if (!streaming_) {
        TD_ASSERT(*elements_remaining_ > 0);
        --*elements_remaining_;
      }
      visit(buf_, *first, false);
    }
  }

 private:
  void end() {
    amf3_push_buffer& b = *buf_;
    if (streaming_) {
      b.append_byte(amf3::stream_end);
      return;
    }
    if (!elements_remaining_ && announced_seen_ && *announced_seen_ != 0)
      elements_remaining_ = *announced_seen_;
    if (ended_counted(b, elements_remaining_, "array stream termianted with ", " values remaining"))
      return;
    b.append_byte(amf3::array_marker);  // no element ever came: the empty array
    b.append_unsigned(amf3::inline_header(0));
    b.append_byte(amf3::empty_string);
  }
  void note_announcement() {
    if (*announced_) announced_seen_ = **announced_;
  }

  buffer_ptr buf_;
  announced_ref announced_;
  std::optional<std::uint32_t> announced_seen_;
  std::optional<std::uint32_t> elements_remaining_;
  bool streaming_ = false;
};

class amf3_push_object final : public object_pusher::range_handler_base {
 public:
  explicit amf3_push_object(buffer_ptr buf) : buf_(std::move(buf)) {}

  void call(object_pusher::iterator begin, object_pusher::iterator last) override {
    amf3_push_buffer& b = *buf_;
    if (begin == last) {
      b.append_byte(amf3::empty_string);  // the end of the members
      return;
    }
    amf3::enc_history& h = b.history();
    for (; begin != last; ++begin) {
      const auto member = *begin;
      auto [it, inserted] = h.string_refs.try_emplace(member.first, h.string_count);
      // A key that is no valid UTF-8 goes out repaired, and is referred to by what was sent (a
      // key seen before was checked when it was first written).
      std::optional<stdx::const_string> repaired;
      if (inserted && !is_valid_utf8(member.first.view())) {
        h.string_refs.erase(it);
        repaired = valid_utf8(member.first);
        std::tie(it, inserted) = h.string_refs.try_emplace(*repaired, h.string_count);
      }
      const stdx::const_string& key = repaired ? *repaired : member.first;
      TD_ASSERT(!key.empty());
      if (inserted) {
        ++h.string_count;
        TD_ASSERT(key.size() < kMaxLength);
        b.append_unsigned(amf3::inline_header(static_cast<std::uint32_t>(key.size())));
        b.append(key);
      } else {
        b.append_unsigned(amf3::reference_header(it->second));
      }
      visit(buf_, member.second, false);
    }
  }

 private:
  buffer_ptr buf_;
};

// The final handler of the top pusher: the value is complete.
template <class Final>
struct amf3_finish_handler {
  buffer_ptr buf;
  void operator()(const Final&) const { buf->finish(); }
};

template <class Pusher>
void finish_with(const buffer_ptr& buf, const Pusher& p) {
  using final_type = typename Pusher::final_type;
  p.set_final_handler(amf3_finish_handler<final_type>{buf});
}

void visit(const buffer_ptr& buf, const value_pusher& v, bool top) {
  amf3_push_buffer& b = *buf;
  const auto& var = v.variant();
  switch (v.kind()) {
    case kind::null:
      b.append_byte(amf3::null_marker);
      break;
    case kind::boolean:
      b.append_byte(boost::get<bool>(var) ? amf3::true_marker : amf3::false_marker);
      break;
    case kind::integer: {
      const std::int64_t i = boost::get<std::int64_t>(var);
      if (amf3::fits_integer(i)) {
        b.append_byte(amf3::integer_marker);
        b.append_unsigned(static_cast<std::uint32_t>(i & 0x3FFFFFFF));
      } else {
        b.append_double(static_cast<double>(i));
      }
      break;
    }
    case kind::real:
      b.append_double(boost::get<double>(var));
      break;
    case kind::string: {
      const string_pusher& p = boost::get<string_pusher>(var);
      p.set_value_handler_obj(new amf3_push_string(buf, &p.final_size()));
      if (top) finish_with(buf, p);
      return;
    }
    case kind::binary: {
      const binary_pusher& p = boost::get<binary_pusher>(var);
      p.set_value_handler_obj(new amf3_push_binary(buf, &p.final_size()));
      if (top) finish_with(buf, p);
      return;
    }
    case kind::array: {
      const array_pusher& p = boost::get<array_pusher>(var);
      p.set_range_handler_obj(new amf3_push_array(buf, &p.final_size()));
      if (top) finish_with(buf, p);
      return;
    }
    case kind::object: {
      std::string header;
      amf3::encode_object_header(header, b.history());
      b.append_small(header);
      const object_pusher& p = boost::get<object_pusher>(var);
      p.set_range_handler_obj(new amf3_push_object(buf));
      if (top) finish_with(buf, p);
      return;
    }
  }
  if (top) b.finish();
}

}  // namespace

void push_encode_amf3(const value_pusher& value, const binary_pusher& output,
                      std::uint32_t buffer_size, amf3_stream_type stream_type, bool chunk) {
  detail::push_encode_amf3(value, output, buffer_size, stream_type, chunk, kDefaultCopyThreshold);
}

namespace detail {
void push_encode_amf3(const value_pusher& value, const binary_pusher& output,
                      std::uint32_t buffer_size, amf3_stream_type stream_type, bool chunk,
                      std::uint32_t copy_threshold) {
  auto buf =
      std::make_shared<amf3_push_buffer>(buffer_size, copy_threshold, stream_type, output, chunk);
  visit(buf, value, true);
}
}  // namespace detail

}  // namespace json
