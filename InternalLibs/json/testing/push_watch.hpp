// Tests only: consumers that record what the push framework delivers, as lines of a trace.
//
//   "<name>:<chunk text>" / "<name>:end"            a string or binary chunk, the end
//   "<name>:[" ... "<name>:]"                         one run handed to a range handler; inside,
//   "<name>.<i>=<element>"                            each element (a scalar's text, or the kind
//                                                     of a pusher and "+" complete / "-" not),
//                                                     then whatever the element delivers at once
//   "<name>:end"                                      the empty run
// Nested pushers are watched as <name>.<index> (arrays) or <name>.<key> (objects).
// Header-only.
#pragma once

#include <boost/optional.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "json/value_pusher.hpp"

namespace json::testing {

using trace = std::vector<std::string>;

inline std::string describe(const value_pusher& e) {
  if (e.kind() >= json::kind::string) {
    return std::string(type_name(e.kind())) + (e.is_complete() ? "+" : "-");
  }
  std::ostringstream os;
  os << e.final_value();
  return os.str();
}

void watch(const value_pusher& p, trace& t, const std::string& name);

inline void watch_string(const string_pusher& s, trace& t, const std::string& name) {
  s.set_value_handler([&t, name](const boost::optional<stdx::const_string>& c) {
    t.push_back(name + ":" + (c ? c->str() : "end"));
  });
}

inline void watch_binary(const binary_pusher& s, trace& t, const std::string& name) {
  s.set_value_handler([&t, name](const boost::optional<stdx::binary>& c) {
    t.push_back(name + ":" + (c ? std::string(c->chars()) : "end"));
  });
}

inline void watch_array(const array_pusher& a, trace& t, const std::string& name) {
  a.set_range_handler(
      [&t, name, index = 0](array_pusher::iterator first, array_pusher::iterator last) mutable {
        if (first == last) {
          t.push_back(name + ":end");
          return;
        }
        t.push_back(name + ":[");
        for (; !(first == last); ++first) {
          const value_pusher e = *first;
          const std::string n = name + "." + std::to_string(index++);
          t.push_back(n + "=" + describe(e));
          watch(e, t, n);
        }
        t.push_back(name + ":]");
      });
}

inline void watch_object(const object_pusher& o, trace& t, const std::string& name) {
  o.set_range_handler([&t, name](object_pusher::iterator first, object_pusher::iterator last) {
    if (first == last) {
      t.push_back(name + ":end");
      return;
    }
    t.push_back(name + ":[");
    for (; !(first == last); ++first) {
      const auto member = *first;
      const std::string n = name + "." + member.first.str();
      t.push_back(n + "=" + describe(member.second));
      watch(member.second, t, n);
    }
    t.push_back(name + ":]");
  });
}

inline void watch(const value_pusher& p, trace& t, const std::string& name) {
  switch (p.kind()) {
    case json::kind::string:
      return watch_string(p.get_string_pusher(), t, name);
    case json::kind::binary:
      return watch_binary(p.get_binary_pusher(), t, name);
    case json::kind::array:
      return watch_array(p.get_array_pusher(), t, name);
    case json::kind::object:
      return watch_object(p.get_object_pusher(), t, name);
    default:
      return;
  }
}

// A final handler that records "<name>:final=<value>" (the value in its log form).
template <class Pusher>
void watch_final(const Pusher& p, trace& t, const std::string& name) {
  p.set_final_handler([&t, name](const typename Pusher::final_type& f) {
    std::ostringstream os;
    os << value(f);
    t.push_back(name + ":final=" + os.str());
  });
}

// A parent handler that records "<name>:parent<tag>".
template <class Pusher>
void watch_parent(const Pusher& p, trace& t, const std::string& name, const std::string& tag = "") {
  p.set_parent_handler([&t, name, tag] { t.push_back(name + ":parent" + tag); });
}

}  // namespace json::testing
