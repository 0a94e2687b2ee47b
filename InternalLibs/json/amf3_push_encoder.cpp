#include "json/amf3_push_encoder.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3.hpp"
#include "json/amf3_encoding.hpp"

namespace json {
namespace {

using amf3::encode_unsigned;

constexpr std::uint32_t kDefaultCopyThreshold = 1024;
constexpr std::uint32_t kMaxFrame = 65535;
constexpr std::uint32_t kMaxLength = 1u << 28;  // lengths and counts stay below

void put_be16(std::string& s, std::size_t pos, std::uint32_t v) {
  s[pos] = static_cast<char>((v >> 8) & 0xFF);
  s[pos + 1] = static_cast<char>(v & 0xFF);
}

void append_be16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}

// The output side shared by all handlers of one encoded value.
class amf3_push_buffer {
 public:
  amf3_push_buffer(std::uint32_t buffer_size, std::uint32_t copy_threshold,
                   amf3_stream_type stream_type, binary_pusher output, bool chunk)
      : m_buffer_size(buffer_size),
        m_copy_threshold(copy_threshold),
        m_output(std::move(output)),
        m_chunk(chunk),
        m_stream_type(stream_type) {
    TD_ASSERT(m_buffer_size >= 16);
    TD_ASSERT(m_copy_threshold <= m_buffer_size);
    TD_ASSERT(!m_chunk || m_buffer_size < 65536);
    // A piece below the threshold must fit a new buffer after its frame header.
    TD_ASSERT(!m_chunk || m_copy_threshold + 2 <= m_buffer_size);
    restart();
  }
  amf3_push_buffer(const amf3_push_buffer&) = delete;
  amf3_push_buffer& operator=(const amf3_push_buffer&) = delete;

  amf3::enc_history& history() { return m_history; }
  amf3_stream_type stream_type() const { return m_stream_type; }

  void append_byte(std::uint8_t b) {
    if (m_buffer.size() >= m_buffer_size) flush(0);
    m_buffer.push_back(static_cast<char>(b));
  }
  void append_unsigned(std::uint32_t v) {
    if (left() < 4) flush(0);
    encode_unsigned(m_buffer, v);
  }
  void append_double(double d) {
    if (left() < 9) flush(0);
    amf3::encode_double(m_buffer, d);
  }
  // A few header bytes made elsewhere (shorter than the threshold): copied, after a flush when
  // they do not fit.
  void append_small(std::string_view bytes) {
    if (bytes.size() > left()) flush(0);
    m_buffer.append(bytes);
  }
  void append(const stdx::binary& piece) {
    if (piece.size() < m_copy_threshold) {
      append_small(piece.chars());
      return;
    }
    flush(piece.size());
    if (m_chunk && piece.size() > kMaxFrame) {
      m_output(framed_copy(piece));
    } else {
      m_output(piece);
    }
  }
  void append(const stdx::const_string& piece) { append(stdx::binary(piece)); }

  // Writes what is buffered so that `extra` bytes may follow it directly in the output.
  void flush(std::uint32_t extra) {
    if (m_buffer.empty()) return;  // only without framing
    TD_ASSERT(m_buffer.size() <= m_buffer_size);
    if (!m_chunk) return send();
    const std::uint32_t p = static_cast<std::uint32_t>(m_buffer.size() - 2);
    if (p == 0 && extra == 0) return;
    if (std::uint64_t{p} + extra <= kMaxFrame) {
      put_be16(m_buffer, 0, p + extra);
      return send();
    }
    put_be16(m_buffer, 0, p);
    if (extra <= kMaxFrame) {
      append_be16(m_buffer, extra);  // the header of the frame the piece fills
      return send();
    }
    // The piece goes out in frames of its own.
    if (p > 0) send();
  }

  // Marks the output as broken: it is never ended, so that no receiver takes it as complete
  // (the push framework still completes a pusher whose end handler failed).
  void fail() { m_failed = true; }

  // Writes the rest and ends the output, unless the encoding failed.
  void finish() {
    if (m_failed) return;
    if (m_chunk) {
      const std::uint32_t p = static_cast<std::uint32_t>(m_buffer.size() - 2);
      put_be16(m_buffer, 0, p);
      if (p > 0) append_be16(m_buffer, 0);  // the end frame (else the header is that frame)
    }
    if (!m_buffer.empty()) m_output(stdx::binary(std::move(m_buffer)));
    m_output();
  }

 private:
  std::size_t left() const {
    return m_buffer.size() >= m_buffer_size ? 0 : m_buffer_size - m_buffer.size();
  }
  void restart() {
    m_buffer = std::string();
    m_buffer.reserve(m_buffer_size);
    if (m_chunk) m_buffer.append(2, '\0');
  }
  void send() {
    stdx::binary out(std::move(m_buffer));
    restart();
    m_output(std::move(out));
  }
  static stdx::binary framed_copy(const stdx::binary& piece) {
    std::string out;
    out.reserve(piece.size() + 2 * ((piece.size() + kMaxFrame - 1) / kMaxFrame));
    for (std::size_t pos = 0; pos < piece.size(); pos += kMaxFrame) {
      const std::size_t n = std::min<std::size_t>(kMaxFrame, piece.size() - pos);
      append_be16(out, static_cast<std::uint32_t>(n));
      out.append(piece.chars().substr(pos, n));
    }
    return stdx::binary(std::move(out));
  }

  std::string m_buffer;
  std::uint32_t m_buffer_size;
  std::uint32_t m_copy_threshold;
  binary_pusher m_output;
  bool m_chunk;
  amf3_stream_type m_stream_type;
  amf3::enc_history m_history;
  bool m_failed = false;
};

using buffer_ptr = std::shared_ptr<amf3_push_buffer>;

void visit(const buffer_ptr& buf, const value_pusher& v, bool top);

// The announced size of a pusher, read where the pusher keeps it.  The handler that holds this
// lives inside that pusher's state, so the reference is valid whenever the handler runs (a
// handle to the pusher would make a cycle).
using announced_ref = const boost::optional<std::uint32_t>*;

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
    return h.m_string_class_ref;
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
    return h.m_binary_class_ref;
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
    if (piece.empty()) return;
    amf3_push_buffer& b = *buf_;
    if (m_streaming) {
      TD_ASSERT(piece.size() < kMaxLength);
      b.append_unsigned(static_cast<std::uint32_t>(piece.size()));
      b.append(piece);
      return;
    }
    if (m_buffer.empty()) {
      if (!m_bytes_remaining) {
        if (!*announced_) {
          TD_LOG(applog::DEBUG) << Kind::size_unknown;
          m_buffered_bytes = static_cast<std::uint32_t>(piece.size());
          m_buffer.push_back(piece);
          return;
        }
        m_bytes_remaining = **announced_;
        TD_ASSERT(*m_bytes_remaining < kMaxLength);
        b.append_byte(Kind::marker);
        b.append_unsigned(amf3::inline_header(*m_bytes_remaining));
        if (Kind::counts_as_string && *m_bytes_remaining != 0) ++b.history().m_string_count;
      }
      if (piece.size() > *m_bytes_remaining) {
        TD_LOG(applog::ERROR) << Kind::name << ": too many " << Kind::unit << " (found "
                              << piece.size() << " but expected " << *m_bytes_remaining << ")";
        const piece_type rest = Kind::cut(piece, *m_bytes_remaining);
        m_bytes_remaining = 0;
        if (!rest.empty()) b.append(rest);
        return;
      }
      *m_bytes_remaining -= static_cast<std::uint32_t>(piece.size());
      b.append(piece);
      return;
    }
    switch (b.stream_type()) {
      case amf3_no_streams:
        m_buffered_bytes = saturated_sum(m_buffered_bytes, piece.size());
        m_buffer.push_back(piece);
        return;
      case amf3_stream_objects: {
        TD_LOG(applog::DEBUG) << Kind::streaming;
        m_streaming = true;
        std::string header;
        amf3::encode_stream_header(header, b.history(), Kind::class_ref(b.history()),
                                   Kind::class_name);
        b.append_small(header);
        TD_ASSERT(m_buffer.size() == 1);
        const std::uint64_t total = std::uint64_t{m_buffer.front().size()} + piece.size();
        TD_ASSERT(total < kMaxLength);
        b.append_unsigned(static_cast<std::uint32_t>(total));
        b.append(m_buffer.front());
        b.append(piece);
        m_buffer.clear();
        return;
      }
    }
    throw std::runtime_error(Kind::refused);
  }

  void end() override {
    amf3_push_buffer& b = *buf_;
    if (m_streaming) {
      b.append_byte(amf3::stream_end);  // the zero length that ends the body
      return;
    }
    // Nothing arrived although a size was announced: as short as any partial content.
    if (!m_bytes_remaining && m_buffer.empty() && m_announced_seen && *m_announced_seen != 0)
      m_bytes_remaining = *m_announced_seen;
    if (m_bytes_remaining) {
      if (*m_bytes_remaining != 0) {
        TD_LOG(applog::ERROR) << Kind::short_stream << *m_bytes_remaining << " bytes remaining";
        b.fail();
        TD_ASSERT(*m_bytes_remaining == 0);
      }
      return;
    }
    TD_ASSERT(m_buffered_bytes < kMaxLength);
    b.append_byte(Kind::marker);
    b.append_unsigned(amf3::inline_header(m_buffered_bytes));
    for (const piece_type& p : m_buffer) b.append(p);
    m_buffer.clear();
    if (Kind::counts_as_string && m_buffered_bytes != 0) ++b.history().m_string_count;
  }

 private:
  static std::uint32_t saturated_sum(std::uint32_t a, std::size_t b) {
    const std::uint64_t s = std::uint64_t{a} + b;
    return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
  }
  // The announcement is no longer visible at the end (the pusher then reports what arrived).
  void note_announcement() {
    if (*announced_) m_announced_seen = **announced_;
  }

  buffer_ptr buf_;
  announced_ref announced_;
  std::optional<std::uint32_t> m_announced_seen;
  std::optional<std::uint32_t> m_bytes_remaining;
  bool m_streaming = false;
  std::vector<piece_type> m_buffer;
  std::uint32_t m_buffered_bytes = 0;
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
    if (!m_streaming && !m_elements_remaining) {
      if (*announced_) {
        m_elements_remaining = **announced_;
        TD_ASSERT(*m_elements_remaining < kMaxLength);
        b.append_byte(amf3::array_marker);
        b.append_unsigned(amf3::inline_header(*m_elements_remaining));
        b.append_byte(amf3::empty_string);  // no associative part
      } else if (b.stream_type() == amf3_stream_objects) {
        TD_LOG(applog::DEBUG) << "amf3_push_array: using amf3 stream extension";
        m_streaming = true;
        std::string header;
        amf3::encode_stream_header(header, b.history(), b.history().m_array_class_ref,
                                   amf3::stream_array_class);
        b.append_small(header);
      } else {
        throw std::runtime_error("attempt to stream array");
      }
    }
    for (; first != last; ++first) {
      if (!m_streaming) {
        TD_ASSERT(*m_elements_remaining > 0);
        --*m_elements_remaining;
      }
      visit(buf_, *first, false);
    }
  }

 private:
  void end() {
    amf3_push_buffer& b = *buf_;
    if (m_streaming) {
      b.append_byte(amf3::stream_end);
      return;
    }
    if (!m_elements_remaining && m_announced_seen && *m_announced_seen != 0)
      m_elements_remaining = *m_announced_seen;
    if (m_elements_remaining) {
      if (*m_elements_remaining != 0) {
        TD_LOG(applog::ERROR) << "array stream termianted with " << *m_elements_remaining
                              << " values remaining";
        b.fail();
        TD_ASSERT(*m_elements_remaining == 0);
      }
      return;
    }
    b.append_byte(amf3::array_marker);  // no element ever came: the empty array
    b.append_unsigned(amf3::inline_header(0));
    b.append_byte(amf3::empty_string);
  }
  void note_announcement() {
    if (*announced_) m_announced_seen = **announced_;
  }

  buffer_ptr buf_;
  announced_ref announced_;
  std::optional<std::uint32_t> m_announced_seen;
  std::optional<std::uint32_t> m_elements_remaining;
  bool m_streaming = false;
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
      const stdx::const_string& key = member.first;
      TD_ASSERT(!key.empty());
      auto [it, inserted] = h.m_string_refs.try_emplace(key, h.m_string_count);
      if (inserted) {
        ++h.m_string_count;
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
