// Data::member_key<"Name">(): a JSON member key made once per process.  A record written for
// every row of a large listing would otherwise make (allocate) each of its keys anew from text.
//
// Thread-safety: each key is a function-local static, made once and then only read.
#pragma once

#include <algorithm>
#include <cstddef>

#include "json/value.hpp"

namespace Data {

template <std::size_t N>
struct member_key_text {
  constexpr member_key_text(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

template <member_key_text K>
const json::string_type& member_key() {
  static const json::string_type key(K.text);
  return key;
}

}  // namespace Data
