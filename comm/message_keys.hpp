// The reserved keys of RPC messages and the two key orders used for message objects.
//
// Messages list their header keys before their payload so that a reader can dispatch a call as
// soon as its header is in: rank 0 "type", rank 1 "id", rank 2 "code", "key", "kind", "method",
// rank 3 "args", "data", "enc", "error", rank 4 any other key; equal ranks byte-wise.  Objects
// describing an HTTP response put "Content" (the body) after every other key.
//
// Thread-safety: the constants are immutable after static initialisation; the orders are pure.
#pragma once

#include <string_view>

#include "json/value.hpp"
#include "stdext/const_string.hpp"

namespace comm {

namespace keys {
extern const stdx::const_string type, id, code, key, kind, method, args, data, enc, error;
extern const stdx::const_string content, id_string, max_message_size, max_message_type,
    protocol_version, amf3_chunk_encode, amf3_optimize_decode, amf3_stream_extension;
}  // namespace keys

// 0 … 4 as above.
int message_key_rank(std::string_view key);
// True for "Content" only.
bool is_content_key(std::string_view key);

struct message_ordering_type {
  bool operator()(std::string_view a, std::string_view b) const;
  bool operator()(const stdx::const_string& a, const stdx::const_string& b) const {
    return (*this)(a.view(), b.view());
  }
};
struct http_ordering_type {
  bool operator()(std::string_view a, std::string_view b) const;
  bool operator()(const stdx::const_string& a, const stdx::const_string& b) const {
    return (*this)(a.view(), b.view());
  }
};

// The member `key` of `args` when `args` is an object holding it with a non-null value.
const json::value* given_member(const json::value& args, std::string_view key);

// Empty objects whose members keep the orders above.
json::value make_message_object();
json::value make_http_object();

}  // namespace comm
