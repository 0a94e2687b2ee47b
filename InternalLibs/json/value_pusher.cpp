#include "json/value_pusher.hpp"

namespace json {

value_pusher::variant_type value_pusher::from_shared_value(const value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return string_pusher(v.get_string());
    case json::kind::binary:
      return binary_pusher(v.get_binary());
    case json::kind::array:
      return array_pusher(v.get_array());
    case json::kind::object:
      return object_pusher(v.get_object());
    default:
      return null_type();
  }
}

bool value_pusher::pusher_is_complete() const noexcept {
  switch (kind()) {
    case json::kind::string:
      return boost::get<string_pusher>(v_).is_complete();
    case json::kind::binary:
      return boost::get<binary_pusher>(v_).is_complete();
    case json::kind::array:
      return boost::get<array_pusher>(v_).is_complete();
    case json::kind::object:
      return boost::get<object_pusher>(v_).is_complete();
    default:
      return true;
  }
}

void value_pusher::abandon() const noexcept {
  switch (kind()) {
    case json::kind::string:
      return boost::get<string_pusher>(v_).abandon();
    case json::kind::binary:
      return boost::get<binary_pusher>(v_).abandon();
    case json::kind::array:
      return boost::get<array_pusher>(v_).abandon();
    case json::kind::object:
      return boost::get<object_pusher>(v_).abandon();
    default:
      return;
  }
}

value value_pusher::final_value(const key_predicate& key_compare) const {
  switch (kind()) {
    case json::kind::null:
      return value();
    case json::kind::boolean:
      return value(boost::get<bool>(v_));
    case json::kind::integer:
      return value(boost::get<std::int64_t>(v_));
    case json::kind::real:
      return value(boost::get<double>(v_));
    case json::kind::string:
      return value(boost::get<string_pusher>(v_).final_value());
    case json::kind::binary:
      return value(boost::get<binary_pusher>(v_).final_value());
    case json::kind::array:
      return value(boost::get<array_pusher>(v_).final_value());
    case json::kind::object:
      return value(boost::get<object_pusher>(v_).final_value(key_compare));
  }
  return value();
}

bool value_pusher::take_whole(value& out) const {
  // Each pusher kind gives up its content only as a whole.
  const auto take = [&out](const auto& pusher) {
    auto whole = pusher.take_whole();
    if (!whole) return false;
    out = value(std::move(*whole));
    return true;
  };
  switch (kind()) {
    case json::kind::string:
      return take(boost::get<string_pusher>(v_));
    case json::kind::binary:
      return take(boost::get<binary_pusher>(v_));
    case json::kind::array:
      return take(boost::get<array_pusher>(v_));
    case json::kind::object:
      return take(boost::get<object_pusher>(v_));
    default:
      out = final_value();
      return true;
  }
}

}  // namespace json
