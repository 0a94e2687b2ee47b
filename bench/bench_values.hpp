// The values the json benchmarks share, so that their figures speak of the same data: an
// RPC-like call of 10 members of mixed kinds, a batch of 100 of them (as a reply carries), and a
// photo sent as text.
#pragma once

#include <cstddef>
#include <string>

#include "json/value.hpp"

namespace bench {

// An RPC-like call: 10 members of mixed kinds; `seed` changes the id.
inline json::value rpc_object(int seed) {
  json::value o = json::value::make_object();
  o["id"] = 1000 + seed;
  o["method"] = "Library.getImages";
  o["album"] = 42;
  o["offset"] = 0;
  o["count"] = 250;
  o["recursive"] = true;
  o["sort"] = "date";
  o["path"] = "/home/user/Pictures/2023/Holiday \"Sea\"";
  o["score"] = 0.75;
  json::value tags = json::value::make_array();
  for (const char* t : {"beach", "family", "sunset"}) tags.push_back(t);
  o["tags"] = tags;
  return o;
}

// An array of 100 rpc_object()s (seeds 0 to 99).
inline json::value rpc_batch() {
  json::value a = json::value::make_array();
  for (int i = 0; i < 100; ++i) a.push_back(rpc_object(i));
  return a;
}

// A photo sent as base64 text: a few members and one 1 MiB string.
inline json::value big_string_value() {
  std::string photo(1 << 20, 'A');
  for (std::size_t i = 0; i < photo.size(); ++i)
    photo[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 131) % 64];
  json::value o = json::value::make_object();
  o["id"] = 7;
  o["name"] = "IMG_0001.JPG";
  o["data"] = photo;
  return o;
}

}  // namespace bench
