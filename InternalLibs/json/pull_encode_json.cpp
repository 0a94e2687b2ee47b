#include "json/pull_encode_json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "applog/assert.hpp"
#include "json/json_stream_text.hpp"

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
  bool complete() const { return m_complete; }

 protected:
  bool m_complete = false;
};

std::unique_ptr<pull_base> make_element(const value_puller& v);

// Null, boolean, integer or real: the whole text in one call.  Containers keep one of these
// and reuse it for every scalar element, so that scalars cost no allocation.
class pull_scalar final : public pull_base {
 public:
  pull_scalar() = default;
  explicit pull_scalar(const value_puller& v) { set(v); }

  void set(const value_puller& v) {
    m_complete = false;
    kind_ = v.kind();
    const auto& var = v.variant();
    switch (kind_) {
      case kind::boolean:
        u_.b = boost::get<bool>(var);
        break;
      case kind::integer:
        u_.i = boost::get<std::int64_t>(var);
        break;
      case kind::real:
        u_.r = boost::get<double>(var);
        break;
      default:
        break;
    }
  }

  piece_type pull(std::string& dest, std::uint32_t, std::uint32_t) override {
    TD_ASSERT(!m_complete);
    switch (kind_) {
      case kind::boolean:
        dest += u_.b ? kTrue : kFalse;
        break;
      case kind::integer:
        detail::append_stream_integer(dest, u_.i);
        break;
      case kind::real:
        detail::append_stream_real(dest, u_.r);
        break;
      default:
        dest += kNull;
    }
    m_complete = true;
    return std::nullopt;
  }

 private:
  json::kind kind_ = kind::null;
  union {
    bool b;
    std::int64_t i;
    double r;
  } u_{};
};

bool is_scalar(const value_puller& v) { return v.kind() <= kind::real; }

class pull_string final : public pull_base {
 public:
  explicit pull_string(string_puller p) : puller_(std::move(p)) {}

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      dest += '"';
      m_started = true;
    } else if (m_buffer) {
      TD_ASSERT(dest.size() + m_buffer->size() <= dest_size);
      dest += m_buffer->view();
      m_buffer.reset();
      if (dest.size() >= dest_size) return std::nullopt;
    }
    for (;;) {
      auto chunk = puller_();
      if (!chunk) {
        TD_ASSERT(!m_buffer);
        TD_ASSERT(dest.size() < dest_size);
        dest += '"';
        m_complete = true;
        return std::nullopt;
      }
      stdx::const_string text = escape_if_needed(std::move(*chunk));
      if (text.empty()) continue;
      if (text.size() >= copy_threshold) return text;
      if (dest.size() + text.size() > dest_size) {
        m_buffer = std::move(text);
        return std::nullopt;
      }
      dest += text.view();
      if (dest.size() >= dest_size) return std::nullopt;
    }
  }

 private:
  string_puller puller_;
  bool m_started = false;
  // An escaped piece that did not fit the buffer.
  std::optional<stdx::const_string> m_buffer;
};

class pull_binary final : public pull_base {
 public:
  explicit pull_binary(binary_puller p) : puller_(std::move(p)) {}

  // Base64 tail (4) and closing quotation mark.
  static constexpr std::size_t kEndRoom = 5;

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      dest += '"';
      m_started = true;
    } else if (m_buffer) {
      TD_ASSERT(dest.size() + m_buffer->size() <= dest_size);
      dest += m_buffer->view();
      m_buffer.reset();
    }
    for (;;) {
      if (room(dest, dest_size) < kEndRoom) return std::nullopt;
      auto chunk = puller_();
      if (!chunk) {
        TD_ASSERT(dest.size() + kEndRoom <= dest_size);
        dest += detail::encode_base64_tail(m_carry);
        dest += '"';
        m_complete = true;
        return std::nullopt;
      }
      stdx::const_string text(detail::encode_base64_chunk(m_carry, *chunk));
      if (text.empty()) continue;
      if (text.size() >= copy_threshold) return text;
      if (dest.size() + text.size() > dest_size) {
        m_buffer = std::move(text);
        return std::nullopt;
      }
      dest += text.view();
    }
  }

 private:
  binary_puller puller_;
  bool m_started = false;
  std::optional<stdx::const_string> m_buffer;
  // Bytes not yet making a full group of 3.
  std::string m_carry;
};

// The encoder of a container's current element: its own scalar or string encoder (reused,
// so that the commonest elements cost no allocation), or an owned one.
class element_slot {
 public:
  void set(const value_puller& v) {
    if (is_scalar(v)) {
      scalar_.set(v);
      current_ = &scalar_;
    } else if (v.kind() == kind::string) {
      string_.emplace(boost::get<string_puller>(v.variant()));
      current_ = &*string_;
    } else {
      owned_ = make_element(v);
      current_ = owned_.get();
    }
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
  std::unique_ptr<pull_base> owned_;
};

class pull_array final : public pull_base {
 public:
  explicit pull_array(array_puller p) : puller_(std::move(p)) {}

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      if (auto first = puller_()) m_element.set(*first);
      dest += '[';
      m_started = true;
    }
    while (m_element) {
      if (!m_element->complete()) {
        if (room(dest, dest_size) < max_scalar_text) return std::nullopt;
        piece_type piece = m_element->pull(dest, dest_size, copy_threshold);
        if (piece) return piece;
        if (!m_element->complete()) return std::nullopt;
      }
      if (room(dest, dest_size) == 0) return std::nullopt;
      auto next = puller_();
      if (!next) {
        m_element.reset();
        break;
      }
      m_element.set(*next);
      dest += ',';
    }
    dest += ']';
    m_complete = true;
    return std::nullopt;
  }

 private:
  array_puller puller_;
  bool m_started = false;
  element_slot m_element;
};

class pull_object final : public pull_base {
 public:
  explicit pull_object(object_puller p) : puller_(std::move(p)) {}

  piece_type pull(std::string& dest, std::uint32_t dest_size,
                  std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      if (auto first = puller_()) {
        dest += "{\"";
        start_member(std::move(*first));
      } else {
        dest += '{';
      }
      m_started = true;
    }
    while (m_value) {
      if (m_key) {
        // A key written (or handed out) already leaves an empty text pending: only its closing
        // quotation mark and colon remain.
        if (m_key->size() >= copy_threshold) {
          piece_type piece(std::move(*m_key));  // leaves the pending key empty
          return piece;
        }
        if (dest.size() + m_key->size() > dest_size) return std::nullopt;
        dest += m_key->view();
        if (room(dest, dest_size) < 2) {
          *m_key = stdx::const_string();
          return std::nullopt;
        }
        dest += "\":";
        m_key.reset();
      }
      if (!m_value->complete()) {
        if (room(dest, dest_size) < max_scalar_text) return std::nullopt;
        piece_type piece = m_value->pull(dest, dest_size, copy_threshold);
        if (piece) return piece;
        if (!m_value->complete()) return std::nullopt;
      }
      if (room(dest, dest_size) < 2) return std::nullopt;
      auto next = puller_();
      if (!next) {
        m_value.reset();
        break;
      }
      dest += ",\"";
      start_member(std::move(*next));
    }
    dest += '}';
    m_complete = true;
    return std::nullopt;
  }

 private:
  void start_member(object_puller::item_type&& member) {
    m_key = escape_if_needed(std::move(member.first));
    m_value.set(member.second);
  }

  object_puller puller_;
  bool m_started = false;
  // The escaped key text still to be written, then the closing quotation mark and colon.
  std::optional<stdx::const_string> m_key;
  element_slot m_value;
};

std::unique_ptr<pull_base> make_element(const value_puller& v) {
  const auto& var = v.variant();
  switch (v.kind()) {
    case kind::string:
      return std::make_unique<pull_string>(boost::get<string_puller>(var));
    case kind::binary:
      return std::make_unique<pull_binary>(boost::get<binary_puller>(var));
    case kind::array:
      return std::make_unique<pull_array>(boost::get<array_puller>(var));
    case kind::object:
      return std::make_unique<pull_object>(boost::get<object_puller>(var));
    default:
      return std::make_unique<pull_scalar>(v);
  }
}

// The handler behind the returned string puller; copies share the element encoder.
class pull_encoder {
 public:
  pull_encoder(const value_puller& v, std::uint32_t buffer_size, std::uint32_t copy_threshold)
      : m_root(make_element(v)), m_buffer_size(buffer_size), m_copy_threshold(copy_threshold) {
    TD_ASSERT(m_buffer_size >= 32);
    TD_ASSERT(m_copy_threshold <= m_buffer_size);
  }

  std::optional<stdx::const_string> operator()() {
    if (m_pending) return std::exchange(m_pending, std::nullopt);
    while (!m_root->complete()) {
      std::string buf;
      buf.reserve(m_buffer_size);
      piece_type piece = m_root->pull(buf, m_buffer_size, m_copy_threshold);
      if (!buf.empty()) {
        TD_ASSERT(buf.size() <= m_buffer_size);
        m_pending = std::move(piece);
        return stdx::const_string(std::move(buf));
      }
      if (piece) return piece;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<pull_base> m_root;
  std::uint32_t m_buffer_size;
  std::uint32_t m_copy_threshold;
  // A piece that follows the chunk just handed out.
  piece_type m_pending;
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
