// A scalar element (null, boolean, integer or real) as the pull encoders read it: copied out of a
// value_puller or out of an existing value read in place.  A container's encoder keeps one and
// refills it for every scalar element, so that scalars cost no allocation.  A real stays a real,
// even when whole.
//
// Thread-safety: a plain value with one owner.
#pragma once

#include <cstdint>

#include "json/pull_types.hpp"
#include "json/value.hpp"

namespace json::detail {

class scalar_slot {
 public:
  // Any other kind is kept as its kind alone (the encoders only set scalars).
  void set(const value_puller& v) {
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
  void set(const value& v) {
    kind_ = v.kind();
    switch (kind_) {
      case kind::boolean:
        u_.b = v.get_boolean();
        break;
      case kind::integer:
        u_.i = v.get_integer();
        break;
      case kind::real:
        u_.r = v.get_real();
        break;
      default:
        break;
    }
  }

  json::kind kind() const { return kind_; }
  // Each requires the matching kind().
  bool boolean() const { return u_.b; }
  std::int64_t integer() const { return u_.i; }
  double real() const { return u_.r; }

 private:
  json::kind kind_ = kind::null;
  union {
    bool b;
    std::int64_t i;
    double r;
  } u_{};
};

}  // namespace json::detail
