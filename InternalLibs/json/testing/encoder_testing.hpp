// Helpers for the encoder tests: hex text of bytes, and pullers over a json::value whose strings,
// binaries, arrays and objects arrive in random pieces, with or without an announced size.
// Header-only; tests only.  Deterministic for a given generator state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/amf3.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"
#include "json/value_pusher.hpp"

namespace json::testing {

inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Cuts [0, n) into random pieces (some empty) of at most max_piece bytes.
inline std::vector<std::pair<std::size_t, std::size_t>> random_cuts(std::mt19937_64& rng,
                                                                    std::size_t n,
                                                                    std::size_t max_piece) {
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  std::uniform_int_distribution<std::size_t> len(0, max_piece);
  for (std::size_t pos = 0; pos < n;) {
    const std::size_t k = std::min(len(rng), n - pos);
    cuts.emplace_back(pos, k);
    pos += k;
  }
  return cuts;
}

struct chunking_options {
  std::size_t max_piece = 7;        // bytes of a string or binary piece
  double announce_size = 0.5;       // chance that a puller or pusher announces its total
  double announce_array_size = -1;  // the same for arrays, when not negative
  double complete_element = 0.2;    // chance that an element is pushed as a complete value
};

// A value puller over `v` whose every string, binary, array and object is produced piece by
// piece by a handler.
inline value_puller chunked_puller(const value& v, std::mt19937_64& rng,
                                   const chunking_options& o = {}) {
  std::bernoulli_distribution announce(o.announce_size);
  auto size_if = [&](std::size_t n) -> std::optional<std::uint32_t> {
    if (announce(rng)) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  };
  switch (v.kind()) {
    case kind::string: {
      const stdx::const_string s = v.get_string();
      std::vector<stdx::const_string> pieces;
      for (auto [pos, k] : random_cuts(rng, s.size(), o.max_piece))
        pieces.emplace_back(s.substr(pos, k));
      string_puller p(size_if(s.size()));
      p.set_handler([pieces, i = std::size_t{0}]() mutable -> std::optional<stdx::const_string> {
        if (i == pieces.size()) return std::nullopt;
        return pieces[i++];
      });
      return p;
    }
    case kind::binary: {
      const stdx::binary b = v.get_binary();
      std::vector<stdx::binary> pieces;
      for (auto [pos, k] : random_cuts(rng, b.size(), o.max_piece))
        pieces.emplace_back(stdx::binary(b.data() + pos, k));
      binary_puller p(size_if(b.size()));
      p.set_handler([pieces, i = std::size_t{0}]() mutable -> std::optional<stdx::binary> {
        if (i == pieces.size()) return std::nullopt;
        return pieces[i++];
      });
      return p;
    }
    case kind::array: {
      std::vector<value_puller> elements;
      for (const value& e : v.get_array()) elements.push_back(chunked_puller(e, rng, o));
      array_puller p(size_if(elements.size()));
      p.set_handler([elements, i = std::size_t{0}]() mutable -> std::optional<value_puller> {
        if (i == elements.size()) return std::nullopt;
        return elements[i++];
      });
      return p;
    }
    case kind::object: {
      std::vector<object_puller::item_type> members;
      for (const auto& [key, m] : v.get_object())
        members.emplace_back(key, chunked_puller(m, rng, o));
      object_puller p(size_if(members.size()));
      p.set_handler(
          [members, i = std::size_t{0}]() mutable -> std::optional<object_puller::item_type> {
            if (i == members.size()) return std::nullopt;
            return members[i++];
          });
      return p;
    }
    default:
      return value_puller(v);
  }
}

// A value pusher for `v`, open and empty, and in `script` the pushes that deliver its content
// in document order: pieces of at most max_piece bytes (some empty), element pushers pushed
// before their own content, then the end.  Scalars need no pushes.
inline value_pusher scripted_pusher(const value& v, std::mt19937_64& rng, const chunking_options& o,
                                    std::vector<std::function<void()>>& script) {
  auto size_if = [&](std::size_t n, double chance) -> boost::optional<std::uint32_t> {
    if (std::bernoulli_distribution(chance)(rng)) return static_cast<std::uint32_t>(n);
    return boost::none;
  };
  std::bernoulli_distribution complete(o.complete_element);
  switch (v.kind()) {
    case kind::string: {
      const stdx::const_string s = v.get_string();
      string_pusher p(size_if(s.size(), o.announce_size));
      for (auto [pos, k] : random_cuts(rng, s.size(), o.max_piece))
        script.push_back([p, piece = stdx::const_string(s.substr(pos, k))] { p(piece); });
      script.push_back([p] { p(); });
      return p;
    }
    case kind::binary: {
      const stdx::binary b = v.get_binary();
      binary_pusher p(size_if(b.size(), o.announce_size));
      for (auto [pos, k] : random_cuts(rng, b.size(), o.max_piece))
        script.push_back([p, piece = stdx::binary(b, pos, k)] { p(piece); });
      script.push_back([p] { p(); });
      return p;
    }
    case kind::array: {
      array_pusher p(size_if(v.get_array().size(),
                             o.announce_array_size < 0 ? o.announce_size : o.announce_array_size));
      for (const value& e : v.get_array()) {
        if (complete(rng)) {
          script.push_back([p, e] { p(value_pusher(e)); });
          continue;
        }
        std::vector<std::function<void()>> inner;
        value_pusher c = scripted_pusher(e, rng, o, inner);
        script.push_back([p, c] { p(c); });
        script.insert(script.end(), inner.begin(), inner.end());
      }
      script.push_back([p] { p(); });
      return p;
    }
    case kind::object: {
      object_pusher p(size_if(v.get_object().size(), o.announce_size));
      for (const auto& [key, m] : v.get_object()) {
        if (complete(rng)) {
          script.push_back([p, key, m] { p(std::make_pair(key, value_pusher(m))); });
          continue;
        }
        std::vector<std::function<void()>> inner;
        value_pusher c = scripted_pusher(m, rng, o, inner);
        script.push_back([p, key, c] { p(std::make_pair(key, c)); });
        script.insert(script.end(), inner.begin(), inner.end());
      }
      script.push_back([p] { p(); });
      return p;
    }
    default:
      return value_pusher(v);
  }
}

// Collects what an encoder pushes into a string or binary pusher.
template <class Pusher>
struct collected {
  std::vector<typename Pusher::element_type> chunks;
  bool ended = false;
};

template <class Pusher>
std::shared_ptr<collected<Pusher>> collect(const Pusher& p) {
  auto out = std::make_shared<collected<Pusher>>();
  p.set_value_handler([out](const boost::optional<typename Pusher::element_type>& c) {
    if (c)
      out->chunks.push_back(*c);
    else
      out->ended = true;
  });
  return out;
}

// `v` with every empty object key renamed "(empty)": AMF3 cannot carry an empty key (the empty
// name ends the members), and the random values of random_value.hpp may hold one.
inline value without_empty_keys(const value& v) {
  if (v.is_array()) {
    value a = value::make_array();
    for (const value& e : v.get_array()) a.push_back(without_empty_keys(e));
    return a;
  }
  if (v.is_object()) {
    value o = value::make_object();
    for (const auto& [key, m] : v.get_object())
      o[key.empty() ? stdx::const_string("(empty)") : key] = without_empty_keys(m);
    return o;
  }
  return v;
}

// `v` as JSON text reads it back: every binary becomes the string of its base64.
inline value as_read_from_json(const value& v) {
  if (v.is_binary()) return value(v.as_string());
  if (v.is_array()) {
    value a = value::make_array();
    for (const value& e : v.get_array()) a.push_back(as_read_from_json(e));
    return a;
  }
  if (v.is_object()) {
    value o = value::make_object();
    for (const auto& [key, m] : v.get_object()) o[key] = as_read_from_json(m);
    return o;
  }
  return v;
}

// `v` as its AMF3 bytes read back: empty keys renamed as by without_empty_keys, integers outside
// -2^28 .. 2^28-1 travelling as the nearest double, and a double reading back as an integer
// when whole, of magnitude 2^28 or more and below 2^63.
inline value as_read_from_amf3(const value& v) {
  if ((v.is_integer() && !amf3::fits_integer(v.get_integer())) || v.is_real()) {
    const double d = v.is_real() ? v.get_real() : static_cast<double>(v.get_integer());
    std::int64_t i = 0;
    return amf3::double_as_integer(d, i) ? value(i) : value(d);
  }
  if (v.is_array()) {
    value a = value::make_array();
    for (const value& e : v.get_array()) a.push_back(as_read_from_amf3(e));
    return a;
  }
  if (v.is_object()) {
    value o = value::make_object();
    for (const auto& [key, m] : v.get_object())
      o[key.empty() ? stdx::const_string("(empty)") : key] = as_read_from_amf3(m);
    return o;
  }
  return v;
}

// Every chunk of a binary or string puller, in order.
template <class Puller>
auto drain(Puller p) {
  std::vector<typename Puller::item_type> chunks;
  while (auto c = p()) chunks.push_back(std::move(*c));
  return chunks;
}

template <class Chunk>
std::string joined(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    if constexpr (std::is_same_v<Chunk, stdx::binary>)
      out.append(c.chars());
    else
      out.append(c.data(), c.size());
  }
  return out;
}

// Checks the bounds every stream encoder keeps on its chunks: none is empty, and one longer than
// the buffer is a piece passed through whole, so at least `threshold` long (AMF3 framing may
// add its frame headers).
template <class Chunk>
void expect_chunk_bounds(const std::vector<Chunk>& chunks, std::uint32_t buffer_size,
                         std::uint32_t threshold) {
  for (const auto& c : chunks) {
    EXPECT_FALSE(c.empty());
    if (c.size() > buffer_size) {
      EXPECT_GE(c.size(), threshold);
    }
  }
}

// The payload of framed AMF3 output (2-byte big-endian lengths, ended by the empty frame);
// nullopt when the framing is broken or bytes follow the end frame.
inline std::optional<std::string> deframe(std::string_view framed) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    if (pos + 2 > framed.size()) return std::nullopt;
    const std::size_t n = (static_cast<unsigned char>(framed[pos]) << 8) |
                          static_cast<unsigned char>(framed[pos + 1]);
    pos += 2;
    if (n == 0) return pos == framed.size() ? std::optional<std::string>(out) : std::nullopt;
    if (pos + n > framed.size()) return std::nullopt;
    out.append(framed.substr(pos, n));
    pos += n;
  }
}

}  // namespace json::testing
