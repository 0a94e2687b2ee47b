/*
 * Turns row ids into JSON and back on behalf of the header's templates, which reduce an id type to
 * a prefix and a number for writing, or to an id_reader for reading, so nothing here is a
 * template. A writer looks up the run's form on each call, while a reader goes by the kind of the
 * value it is given and never looks at that form.
 */
#include "typed_id.hpp"

#include <atomic>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "applog/logger.hpp"

namespace Data {
namespace {

constexpr const char* invalid_id_message = "invalid id";

[[noreturn]] void throw_invalid_id() { throw std::invalid_argument(invalid_id_message); }

std::uint32_t start_time_of_day() noexcept {
  using namespace std::chrono;
  // Both floors count from the UTC epoch, so the difference is the time since midnight: a start at
  // 01:00:05 gives 3605, and 3605 % 3 = 2 picks the string form.
  const auto now = floor<seconds>(system_clock::now());
  return static_cast<std::uint32_t>((now - floor<days>(now)).count());
}

// Set during static initialisation, before main and any thread; read on every write.
std::atomic<std::uint32_t> encoding{start_time_of_day()};

// The number after the prefix of a string form; the whole rest must be one, or the conversion's
// own error (boost::bad_lexical_cast) reaches the caller, as peers and UIs expect of this form.
std::int64_t number_after_prefix(const stdx::const_string& text, std::size_t prefix_size) {
  return boost::lexical_cast<std::int64_t>(text.substr(prefix_size));
}

}  // namespace

std::uint32_t id_json_encoding() noexcept { return encoding.load(std::memory_order_relaxed); }

void set_id_json_encoding(std::uint32_t value) noexcept {
  encoding.store(value, std::memory_order_relaxed);
}

// For person 42 the shift gives 672 and the tag 9 makes it 681.
json::value to_json(Lib::PersonId id) {
  if (id.is_null()) return json::value();
  // The tag goes into the low four bits of the full 64-bit value.
  const auto shifted = static_cast<std::uint64_t>(id.value) << 4;
  return json::value(static_cast<std::int64_t>(shifted | Lib::PersonId::traits::tag));
}

namespace detail {

json::value id_to_json(const stdx::const_string& prefix, std::int64_t id) {
  if (id == null_id) return json::value();
  switch (id_json_encoding() % 3) {
    case 0: {
      json::value object = json::value::make_object();
      object[prefix] = json::value(id);
      return object;
    }
    case 1:
      return json::value(json::array_type{json::value(prefix), json::value(id)});
    default:
      return json::value(prefix.str() + std::to_string(id));
  }
}

std::int64_t id_from_json(const id_reader& reader, const json::value& v) {
  const stdx::const_string& prefix = reader.prefix;
  switch (v.kind()) {
    case json::kind::object:
      return v.member_or_null(prefix.view()).get_integer();
    case json::kind::array: {
      const json::array_type& a = v.get_array();
      if (a.size() != 2 || !(a[0].get_string() == prefix)) throw_invalid_id();
      return a[1].get_integer();
    }
    case json::kind::string: {
      const stdx::const_string& text = v.get_string();
      // A prefix found further in, as in "xi42", is refused just like a missing one.
      if (text.find(prefix) != 0) throw_invalid_id();
      return number_after_prefix(text, prefix.size());
    }
    default:
      break;
  }
  // Tested before get_integer, so an untagged type answers a scalar, null included, with the
  // invalid-id error and not with json::bad_get.
  if (reader.tag == 0) throw_invalid_id();
  const std::int64_t x = v.get_integer();
  // The sign is tested before the tag because the low bits of a negative number can equal one: -29
  // & 15 is 3, the album tag.
  if (x < 0) {
    if (reader.negative_integer_is_id) return x;
    TD_LOG(applog::ERROR) << "negative id " << x;
    throw_invalid_id();
  }
  if ((x & 15) != reader.tag) {
    TD_LOG(applog::ERROR) << "id " << x << " has invalid type [" << prefix << ","
                          << reader.type_number << "]";
    throw_invalid_id();
  }
  return x >> 4;
}

// Being noexcept, it compares whole json values and asks is_integer where id_from_json calls
// getters that throw on a wrong kind.
bool is_json_id(const id_reader& reader, const json::value& v) noexcept {
  const stdx::const_string& prefix = reader.prefix;
  switch (v.kind()) {
    case json::kind::object:
      return v.member_or_null(prefix.view()).is_integer();
    case json::kind::array: {
      const json::array_type& a = v.get_array();
      return a.size() == 2 && a[0] == json::value(prefix) && a[1].is_integer();
    }
    case json::kind::string:
      return v.get_string().find(prefix) == 0;
    case json::kind::integer: {
      const std::int64_t x = v.get_integer();
      return reader.tag != 0 && x > 0 && (x & 15) == reader.tag;
    }
    default:
      return false;
  }
}

}  // namespace detail
}  // namespace Data
