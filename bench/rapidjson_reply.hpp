// Benchmarks only: the peers' side of a JSON call, parsed with RapidJSON (header-only, Debian
// rapidjson-dev) and answered as the engine answers a successful call.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <string>

namespace bench {

// {"type":2,"id":<id>,"code":0,"data":<args>} and a newline for the call line `text`; a missing
// id or args is written as null; "" when the line is no JSON object.
inline std::string rapidjson_reply(const char* text, std::size_t n) {
  rapidjson::Document call;
  call.Parse(text, n);
  if (call.HasParseError() || !call.IsObject()) return {};
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  const auto member_or_null = [&](const char* name) {
    if (call.HasMember(name)) {
      call[name].Accept(w);
    } else {
      w.Null();
    }
  };
  w.StartObject();
  w.Key("type");
  w.Int(2);
  w.Key("id");
  member_or_null("id");
  w.Key("code");
  w.Int(0);
  w.Key("data");
  member_or_null("args");
  w.EndObject();
  return std::string(out.GetString(), out.GetSize()) + '\n';
}

}  // namespace bench
