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

// The encoder of one value being written.  pull() appends the element's next text to `dest`
// without letting it grow beyond `dest_size`, and returns either an empty string or a piece
// that must follow `dest` in the output.  Empty while !complete() means `dest` is full for this
// element.  An element is started only with max_scalar_text free bytes or an empty `dest`.
class pull_base {
 public:
  virtual ~pull_base() = default;
  virtual stdx::const_string pull(std::string& dest, std::uint32_t dest_size,
                                  std::uint32_t copy_threshold) = 0;
  bool complete() const { return m_complete; }

 protected:
  bool m_complete = false;
};

std::unique_ptr<pull_base> make_element(const value_puller& v);

class pull_null final : public pull_base {
 public:
  stdx::const_string pull(std::string& dest, std::uint32_t, std::uint32_t) override {
    TD_ASSERT(!m_complete);
    dest += kNull;
    m_complete = true;
    return {};
  }
};

class pull_boolean final : public pull_base {
 public:
  explicit pull_boolean(bool b) : b_(b) {}
  stdx::const_string pull(std::string& dest, std::uint32_t, std::uint32_t) override {
    TD_ASSERT(!m_complete);
    dest += b_ ? kTrue : kFalse;
    m_complete = true;
    return {};
  }

 private:
  bool b_;
};

class pull_integer final : public pull_base {
 public:
  explicit pull_integer(std::int64_t i) : i_(i) {}
  stdx::const_string pull(std::string& dest, std::uint32_t, std::uint32_t) override {
    TD_ASSERT(!m_complete);
    detail::append_stream_integer(dest, i_);
    m_complete = true;
    return {};
  }

 private:
  std::int64_t i_;
};

class pull_real final : public pull_base {
 public:
  explicit pull_real(double r) : r_(r) {}
  stdx::const_string pull(std::string& dest, std::uint32_t, std::uint32_t) override {
    TD_ASSERT(!m_complete);
    detail::append_stream_real(dest, r_);
    m_complete = true;
    return {};
  }

 private:
  double r_;
};

class pull_string final : public pull_base {
 public:
  explicit pull_string(string_puller p) : puller_(std::move(p)) {}

  stdx::const_string pull(std::string& dest, std::uint32_t dest_size,
                          std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      dest += '"';
      m_started = true;
    } else if (!m_buffer.empty()) {
      TD_ASSERT(dest.size() + m_buffer.size() <= dest_size);
      dest += m_buffer.view();
      m_buffer.reset();
      if (dest.size() >= dest_size) return {};
    }
    for (;;) {
      auto chunk = puller_();
      if (!chunk) {
        TD_ASSERT(m_buffer.empty());
        TD_ASSERT(dest.size() < dest_size);
        dest += '"';
        m_complete = true;
        return {};
      }
      stdx::const_string text = escape_if_needed(*chunk);
      if (text.empty()) continue;
      if (text.size() >= copy_threshold) return text;
      if (dest.size() + text.size() > dest_size) {
        m_buffer = std::move(text);
        return {};
      }
      dest += text.view();
      if (dest.size() >= dest_size) return {};
    }
  }

 private:
  string_puller puller_;
  bool m_started = false;
  // An escaped piece that did not fit the buffer.
  stdx::const_string m_buffer;
};

class pull_binary final : public pull_base {
 public:
  explicit pull_binary(binary_puller p) : puller_(std::move(p)) {}

  // Base64 tail (4) and closing quotation mark.
  static constexpr std::size_t kEndRoom = 5;

  stdx::const_string pull(std::string& dest, std::uint32_t dest_size,
                          std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      dest += '"';
      m_started = true;
    } else if (!m_buffer.empty()) {
      TD_ASSERT(dest.size() + m_buffer.size() <= dest_size);
      dest += m_buffer.view();
      m_buffer.reset();
    }
    for (;;) {
      if (room(dest, dest_size) < kEndRoom) return {};
      auto chunk = puller_();
      if (!chunk) {
        TD_ASSERT(dest.size() + kEndRoom <= dest_size);
        dest += detail::encode_base64_tail(m_carry);
        dest += '"';
        m_complete = true;
        return {};
      }
      stdx::const_string text(detail::encode_base64_chunk(m_carry, *chunk));
      if (text.empty()) continue;
      if (text.size() >= copy_threshold) return text;
      if (dest.size() + text.size() > dest_size) {
        m_buffer = std::move(text);
        return {};
      }
      dest += text.view();
    }
  }

 private:
  binary_puller puller_;
  bool m_started = false;
  stdx::const_string m_buffer;
  // Bytes not yet making a full group of 3.
  std::string m_carry;
};

class pull_array final : public pull_base {
 public:
  explicit pull_array(array_puller p) : puller_(std::move(p)) {}

  stdx::const_string pull(std::string& dest, std::uint32_t dest_size,
                          std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      if (auto first = puller_()) m_element = make_element(*first);
      dest += '[';
      m_started = true;
    }
    while (m_element) {
      if (!m_element->complete()) {
        if (room(dest, dest_size) < max_scalar_text) return {};
        stdx::const_string piece = m_element->pull(dest, dest_size, copy_threshold);
        if (!piece.empty()) return piece;
        if (!m_element->complete()) return {};
      }
      if (room(dest, dest_size) == 0) return {};
      auto next = puller_();
      if (!next) {
        m_element.reset();
        break;
      }
      m_element = make_element(*next);
      dest += ',';
    }
    dest += ']';
    m_complete = true;
    return {};
  }

 private:
  array_puller puller_;
  bool m_started = false;
  std::unique_ptr<pull_base> m_element;
};

class pull_object final : public pull_base {
 public:
  explicit pull_object(object_puller p) : puller_(std::move(p)) {}

  stdx::const_string pull(std::string& dest, std::uint32_t dest_size,
                          std::uint32_t copy_threshold) override {
    TD_ASSERT(!m_complete);
    if (!m_started) {
      if (auto first = puller_()) {
        dest += "{\"";
        start_member(*first);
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
          stdx::const_string piece = std::move(*m_key);
          m_key = stdx::const_string();
          return piece;
        }
        if (dest.size() + m_key->size() > dest_size) return {};
        dest += m_key->view();
        if (room(dest, dest_size) < 2) {
          m_key = stdx::const_string();
          return {};
        }
        dest += "\":";
        m_key.reset();
      }
      if (!m_value->complete()) {
        if (room(dest, dest_size) < max_scalar_text) return {};
        stdx::const_string piece = m_value->pull(dest, dest_size, copy_threshold);
        if (!piece.empty()) return piece;
        if (!m_value->complete()) return {};
      }
      if (room(dest, dest_size) < 2) return {};
      auto next = puller_();
      if (!next) {
        m_value.reset();
        break;
      }
      dest += ",\"";
      start_member(*next);
    }
    dest += '}';
    m_complete = true;
    return {};
  }

 private:
  void start_member(const object_puller::item_type& member) {
    m_key = escape_if_needed(member.first);
    m_value = make_element(member.second);
  }

  object_puller puller_;
  bool m_started = false;
  // The escaped key text still to be written, then the closing quotation mark and colon.
  std::optional<stdx::const_string> m_key;
  std::unique_ptr<pull_base> m_value;
};

std::unique_ptr<pull_base> make_element(const value_puller& v) {
  const auto& var = v.variant();
  switch (v.kind()) {
    case kind::null:
      return std::make_unique<pull_null>();
    case kind::boolean:
      return std::make_unique<pull_boolean>(boost::get<bool>(var));
    case kind::integer:
      return std::make_unique<pull_integer>(boost::get<std::int64_t>(var));
    case kind::real:
      return std::make_unique<pull_real>(boost::get<double>(var));
    case kind::string:
      return std::make_unique<pull_string>(boost::get<string_puller>(var));
    case kind::binary:
      return std::make_unique<pull_binary>(boost::get<binary_puller>(var));
    case kind::array:
      return std::make_unique<pull_array>(boost::get<array_puller>(var));
    case kind::object:
      return std::make_unique<pull_object>(boost::get<object_puller>(var));
  }
  TD_ASSERT(!"value puller of an unknown kind");
  return nullptr;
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
    if (!m_pending.empty()) return std::exchange(m_pending, stdx::const_string());
    while (!m_root->complete()) {
      std::string buf;
      buf.reserve(m_buffer_size);
      stdx::const_string piece = m_root->pull(buf, m_buffer_size, m_copy_threshold);
      if (!buf.empty()) {
        TD_ASSERT(buf.size() <= m_buffer_size);
        m_pending = std::move(piece);
        return stdx::const_string(std::move(buf));
      }
      if (!piece.empty()) return piece;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<pull_base> m_root;
  std::uint32_t m_buffer_size;
  std::uint32_t m_copy_threshold;
  // A piece that follows the chunk just handed out.
  stdx::const_string m_pending;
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
