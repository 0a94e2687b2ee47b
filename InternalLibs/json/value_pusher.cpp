/*
 * Converts between complete values and pushers: a string, binary, array or object value becomes a
 * pusher sharing it, and a finished pusher becomes a value again. The completeness check,
 * abandoning and whole-content reads go through visit_pusher, which splits the four pusher kinds
 * from scalars. final_value() switches on the kind itself, because each scalar kind has its own
 * variant alternative to read.
 */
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
      // from_value() handles the scalar kinds itself, so none reaches this function through it.
      return null_type();
  }
}

bool value_pusher::pusher_is_complete() const noexcept {
  return visit_pusher([](const auto& pusher) { return pusher.is_complete(); },
                      [] { return true; });
}

void value_pusher::abandon() const noexcept {
  visit_pusher([](const auto& pusher) { pusher.abandon(); }, [] {});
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
  return visit_pusher(
      [&out](const auto& pusher) {
        auto whole = pusher.take_whole();
        // Testing before the assignment keeps `out` untouched on refusal; after it, the content is
        // moved out of the local result.
        if (!whole) return false;
        out = value(std::move(*whole));
        return true;
      },
      [&] {
        out = final_value();
        return true;
      });
}

}  // namespace json
