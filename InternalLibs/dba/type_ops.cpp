#include "dba/type_ops.hpp"

#include <cmath>
#include <cstdio>

#include "applog/logger.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/time_text.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace dba {
namespace {

// Longer strings stand as STRING in logged SQL.
constexpr std::size_t longest_logged_string = 256;

void log_parse_failure(const std::string& text, const std::exception& e) {
  TD_LOG(applog::ERROR) << "dba: failed to parse json data: '" << text << "' " << e.what();
}

// Decodes a stored array or object; the caller's access of the wrong kind then throws
// json::bad_get.
json::value decode_container(const std::string& text, json::kind wanted) {
  json::value v;
  try {
    v = json::decode_json(text);
  } catch (const std::exception& e) {
    log_parse_failure(text, e);
    throw;
  }
  if (v.kind() != wanted) {
    TD_LOG(applog::ERROR) << "dba: expected json " << json::type_name(wanted) << " but got "
                          << v.type_name() << " '" << text << "'";
  }
  return v;
}

std::string encoded(const json::value& v) {
  return json::encode_json(v);
}

}  // namespace

std::string sql_literal_of(const sql_text& t) { return t.quoted ? sqlite::quote(t.text) : t.text; }

namespace detail {

std::string decimal_text(std::int64_t v) { return std::to_string(v); }

}  // namespace detail

sql_text type_ops<boost::posix_time::ptime>::to_text(const boost::posix_time::ptime& v) {
  return {iso_basic_text(v), true};
}

boost::posix_time::ptime type_ops<boost::posix_time::ptime>::from_text(const std::string& s) {
  return from_iso_basic_text(s);
}

std::string type_ops<json::value>::to_stored(const json::value& v) { return encoded(v); }

std::string type_ops<json::value>::log_literal(const json::value& v) {
  switch (v.kind()) {
    case json::kind::array:
      return "ARRAY";
    case json::kind::object:
      return "OBJECT";
    case json::kind::binary:
      return "BASE64";
    case json::kind::string:
      if (v.get_string().size() > longest_logged_string) return "STRING";
      break;
    default:
      break;
  }
  return to_sql(v);
}

json::value type_ops<json::value>::from_text(const std::string& s) {
  try {
    return json::decode_json(s);
  } catch (const std::exception& e) {
    log_parse_failure(s, e);
    return json::value();
  }
}

std::string type_ops<json::array_type>::to_stored(const json::array_type& v) {
  return encoded(json::value(v));
}

json::array_type type_ops<json::array_type>::from_text(const std::string& s) {
  return decode_container(s, json::kind::array).get_array();
}

std::string type_ops<json::object_type>::to_stored(const json::object_type& v) {
  return encoded(json::value(v));
}

json::object_type type_ops<json::object_type>::from_text(const std::string& s) {
  return decode_container(s, json::kind::object).get_object();
}

template <class T>
sql_text floating_ops<T>::to_text(T v) {
  if (std::isnan(v)) return {"NULL", false};
  if (std::isinf(v)) return {v < 0 ? "-1e999" : "1e999", false};
  // A float is bound as its double, so its literal is that double's shortest exact form too:
  // fewer digits would read back as another double and miss the stored value in comparisons.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", static_cast<double>(v));
  return {buffer, false};
}

template struct floating_ops<float>;
template struct floating_ops<double>;

}  // namespace dba
