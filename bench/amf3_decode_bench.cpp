// Decoding AMF3: json::make_amf3_push_decoder fed in chunks (as a socket delivers them) until the
// complete json::value is built, beside the JSON text decoder on the same values.  Equal values
// take fewer AMF3 bytes than JSON text bytes, so compare the times per value; MB/s is of each
// codec's own bytes.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/bench_values.hpp"
#include "json/amf3.hpp"
#include "json/amf3_decoder.hpp"
#include "json/encode_json.hpp"
#include "json/json_decoder.hpp"
#include "json/value.hpp"

namespace {

// AMF3 as the engine's encoders write it: strings inline (but counted), member names by
// reference after their first use, every object anonymous and dynamic.
class amf3_writer {
 public:
  // Only the output is cleared here. The string table, its counter and the traits flag carry over,
  // so references stay valid only within the output of one writer used for one value.
  std::string write(const json::value& v) {
    out_.clear();
    value(v);
    return out_;
  }

 private:
  void string_body(const std::string& s, bool name) {
    // Only member names look for a reference; string values are written inline even when repeated.
    // The low bit of the number tells the two forms apart: clear means a reference, so index 3 is
    // written as 6.
    if (name && !s.empty()) {
      auto found = strings_.find(s);
      if (found != strings_.end()) return json::amf3::append_u29(out_, found->second << 1);
    }
    json::amf3::append_u29(out_, json::amf3::inline_header(static_cast<std::uint32_t>(s.size())));
    out_ += s;
    // The reader numbers each non-empty inline string, so the counter must advance even when
    // emplace finds the text already there and keeps its first index. For {"a": "a"} the name
    // takes index 0 and the value uses up index 1; a later name "a" is still written as reference
    // 0. Empty strings take no index.
    if (!s.empty()) strings_.emplace(s, next_string_++);
  }

  // Writes the marker, then the body, and calls itself for the elements of arrays and the members
  // of objects.
  void value(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out_ += char(json::amf3::null_marker);
        break;
      case json::kind::boolean:
        out_ += char(v.get_boolean() ? json::amf3::true_marker : json::amf3::false_marker);
        break;
      case json::kind::integer:
        json::amf3::append_integer(out_, v.get_integer());
        break;
      case json::kind::real:
        json::amf3::append_double(out_, v.get_real());
        break;
      case json::kind::string:
        out_ += char(json::amf3::string_marker);
        string_body(v.get_string().str(), false);
        break;
      case json::kind::binary:
        out_ += char(json::amf3::byte_array_marker);
        json::amf3::append_u29(out_, json::amf3::inline_header(v.get_binary().size()));
        out_ += v.get_binary().chars();
        break;
      case json::kind::array:
        out_ += char(json::amf3::array_marker);
        json::amf3::append_u29(
            out_, json::amf3::inline_header(static_cast<std::uint32_t>(v.get_array().size())));
        // An AMF3 array may have named members before its counted elements; the empty name ends
        // that part at once, so only the elements follow.
        out_ += char(json::amf3::empty_string);
        for (const json::value& e : v.get_array()) value(e);
        break;
      case json::kind::object:
        out_ += char(json::amf3::object_marker);
        // The first object spells out its traits, and every later one refers back to them. The
        // flag drops before the members are written, so an object nested in the first one already
        // uses the reference.
        if (first_object_) {
          json::amf3::append_u29(out_, json::amf3::dynamic_traits_header);
          out_ += char(json::amf3::empty_string);
          first_object_ = false;
        } else {
          json::amf3::append_u29(out_, json::amf3::first_traits_reference_header);
        }
        for (const auto& [k, e] : v.get_object()) {
          string_body(k.str(), true);
          value(e);
        }
        // Dynamic members have no count, so an empty name ends the list.
        out_ += char(json::amf3::empty_string);
        break;
    }
  }

  std::string out_;
  std::map<std::string, std::uint32_t> strings_;
  std::uint32_t next_string_ = 0;
  bool first_object_ = true;
};

// Makes a new decoder for each value and feeds it copies of successive pieces. `chunk_size` must
// be above zero or the loop would not advance. With 4096, 10,000 bytes arrive as 4096, 4096 and
// 1808.
template <class MakeDecoder>
json::value decode_chunked(const std::string& bytes, std::size_t chunk_size, MakeDecoder make) {
  json::value_pusher result;
  json::decoder_input_fn input = make([&result](json::value_pusher v) { result = v; });
  json::decoder_input_type in;
  std::string chunk;
  for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
    chunk.assign(bytes, at, chunk_size);  // as a receive buffer would hold it
    in = {&chunk, chunk.begin()};
    input(in);
    // The loop goes on only if the decoder left `data` null; otherwise the remaining bytes are not
    // fed.
    if (in.data != nullptr) break;
  }
  return result.final_value();
}

// Creating the decoder and copying the chunks are part of the measured time, equally for both
// codecs.
template <class MakeDecoder>
void decode(benchmark::State& state, const std::string& bytes, MakeDecoder make) {
  const auto chunk_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    json::value v = decode_chunked(bytes, chunk_size, make);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

auto amf3_kept = [](json::value_callback cb) {
  return json::make_amf3_push_decoder(true, std::move(cb));
};
auto amf3_not_kept = [](json::value_callback cb) {
  return json::make_amf3_push_decoder(false, std::move(cb));
};
auto json_text = [](json::value_callback cb) {
  return json::make_json_push_decoder(std::move(cb));
};

// A fresh writer per value starts with an empty string table.
std::string amf3_of(const json::value& v) { return amf3_writer().write(v); }
std::string json_of(const json::value& v) {
  return json::encode_json(v);
}

// Built on first use and shared, so both codecs encode the same value.
const json::value& rpc() {
  static const json::value v = bench::rpc_batch();
  return v;
}
const json::value& big_string() {
  static const json::value v = bench::big_string_value();
  return v;
}

void BM_Amf3_Rpc(benchmark::State& s) {
  // Static, so the encoding is done once and stays outside the timed loop, however often the
  // benchmark function is called.
  static const std::string bytes = amf3_of(rpc());
  decode(s, bytes, amf3_kept);
}
void BM_Amf3NotKept_Rpc(benchmark::State& s) {
  static const std::string bytes = amf3_of(rpc());
  decode(s, bytes, amf3_not_kept);
}
void BM_Json_Rpc(benchmark::State& s) {
  static const std::string bytes = json_of(rpc());
  decode(s, bytes, json_text);
}
void BM_Amf3_BigString(benchmark::State& s) {
  static const std::string bytes = amf3_of(big_string());
  decode(s, bytes, amf3_kept);
}
void BM_Amf3NotKept_BigString(benchmark::State& s) {
  static const std::string bytes = amf3_of(big_string());
  decode(s, bytes, amf3_not_kept);
}
void BM_Json_BigString(benchmark::State& s) {
  static const std::string bytes = json_of(big_string());
  decode(s, bytes, json_text);
}

// The argument is the chunk size in bytes that decode() reads from range(0).
BENCHMARK(BM_Amf3_Rpc)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Amf3NotKept_Rpc)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Json_Rpc)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Amf3_BigString)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Amf3NotKept_BigString)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Json_BigString)->Arg(4096)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
