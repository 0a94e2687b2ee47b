// Random json::values for property tests: every kind, nested arrays and objects, strings with
// control characters, quotes and UTF-8, binaries, integers at the extremes.  Reals are finite and
// exactly representable in 6 significant digits, so that their JSON text reads back equal.
// Deterministic for a given generator state.  Header-only; tests only.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/value.hpp"

namespace json::testing {

struct random_value_options {
  int max_depth = 4;
  std::size_t max_items = 6;  // elements of an array, members of an object
  std::size_t max_string_bytes = 24;
  bool reals = true;     // JSON text loses the real/integer distinction for whole reals
  bool binaries = true;  // JSON text reads a binary back as a base64 string
};

inline std::string random_text(std::mt19937_64& rng, std::size_t max_bytes) {
  static const char* const pieces[] = {
      "a",  "Z",    "0",    " ",    "\"",       "\\",           "/",   "\t",
      "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "key", "\b"};
  std::uniform_int_distribution<std::size_t> len(0, max_bytes);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string s;
  const std::size_t n = len(rng);
  while (s.size() < n) s += pieces[pick(rng)];
  return s;
}

inline value random_value(std::mt19937_64& rng, const random_value_options& o = {}, int depth = 0) {
  const int kinds = depth >= o.max_depth ? 6 : 8;  // no containers at the deepest level
  const int k = std::uniform_int_distribution<int>(0, kinds - 1)(rng);
  switch (k) {
    case 0:
      return value();
    case 1:
      return value(std::bernoulli_distribution()(rng));
    case 2: {
      static const std::int64_t edges[] = {0, -1, 1, std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max()};
      if (std::bernoulli_distribution(0.2)(rng))
        return value(edges[std::uniform_int_distribution<int>(0, 4)(rng)]);
      return value(std::uniform_int_distribution<std::int64_t>(-1000000, 1000000)(rng));
    }
    case 3: {
      if (!o.reals) return value();
      // At most 6 significant digits and a fraction part, so it never prints as an integer.
      const long long mantissa = std::uniform_int_distribution<int>(-99999, 99999)(rng) * 10 + 5;
      const int exponent = std::uniform_int_distribution<int>(-14, -1)(rng);
      return value(std::stod(std::to_string(mantissa) + "e" + std::to_string(exponent)));
    }
    case 4:
      return value(random_text(rng, o.max_string_bytes));
    case 5: {
      if (!o.binaries) return value(random_text(rng, o.max_string_bytes));
      std::string bytes(std::uniform_int_distribution<std::size_t>(0, 16)(rng), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      return value(stdx::binary(bytes));
    }
    case 6: {
      array_type a;
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, o.max_items)(rng);
      for (std::size_t i = 0; i < n; ++i) a.push_back(random_value(rng, o, depth + 1));
      return value(std::move(a));
    }
    default: {
      value obj = value::make_object();
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, o.max_items)(rng);
      for (std::size_t i = 0; i < n; ++i)
        obj[random_text(rng, 8)] = random_value(rng, o, depth + 1);
      return obj;
    }
  }
}

}  // namespace json::testing
