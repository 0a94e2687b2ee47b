// Stream encoders on an RPC-like reply: the JSON text encoders driven by pullers and by pushers
// beside RapidJSON's Writer (walking the same json::value, and on its own document), and the
// AMF3 encoders driven by pullers and by pushers.  Throughput is output bytes per second.  The
// "_Utf8Names" cases carry text beyond ASCII; the valid-UTF-8 form of the whole-value text is
// measured beside RapidJSON's Writer that validates its strings.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "bench/bench_values.hpp"
#include "json/amf3_pull_encoder.hpp"
#include "json/amf3_push_encoder.hpp"
#include "json/encode_json.hpp"
#include "json/json_decoder.hpp"
#include "json/pull_encode_json.hpp"
#include "json/push_encode_json.hpp"
#include "json/value.hpp"
#include "json/whole_value.hpp"

namespace {

// An RPC-like reply: 100 objects of 10 members of mixed kinds.
const json::value& rpc() {
  static const json::value v = [] {
    json::value reply = json::value::make_object();
    reply["id"] = 7;
    reply["result"] = bench::rpc_batch();
    return reply;
  }();
  return v;
}

// The same reply with file names in other scripts, as a library of travel photos has them: the
// encoders then check that each such name is valid UTF-8.
const json::value& rpc_utf8() {
  static const json::value v = [] {
    json::value reply = rpc();
    json::value result = json::value::make_array();
    for (const json::value& o : rpc()["result"].get_array()) {
      json::value named = o;
      named["path"] = "/home/user/Bilder/2023/Café au lait — Zürich/東京タワー \"夜景\".jpg";
      named["sort"] = "größe";
      result.push_back(named);
    }
    reply["result"] = result;
    return reply;
  }();
  return v;
}

constexpr std::uint32_t kBuffer = 16384;

// RapidJSON's Writer driven by a walk over the json::value: the same source as ours.
template <class Writer>
void write_rapidjson(Writer& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.Null();
      break;
    case json::kind::boolean:
      w.Bool(v.get_boolean());
      break;
    case json::kind::integer:
      w.Int64(v.get_integer());
      break;
    case json::kind::real:
      w.Double(v.get_real());
      break;
    case json::kind::string:
    case json::kind::binary: {
      const auto s = v.as_string();
      w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
      break;
    }
    case json::kind::array:
      w.StartArray();
      for (const auto& e : v.get_array()) write_rapidjson(w, e);
      w.EndArray();
      break;
    case json::kind::object:
      w.StartObject();
      for (const auto& [k, m] : v.get_object()) {
        w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
        write_rapidjson(w, m);
      }
      w.EndObject();
      break;
  }
}

template <class Writer>
void rapidjson_walking(benchmark::State& state, const json::value& v) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    write_rapidjson(writer, v);
    if (!writer.IsComplete()) state.SkipWithError("RapidJSON refused the text");
    bytes += buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

using plain_writer = rapidjson::Writer<rapidjson::StringBuffer>;
// The peer of encode_json_valid_utf8: the Writer that checks each string is valid UTF-8 (it
// refuses invalid text where ours repairs it; on valid text both do the same check).
using validating_writer =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

void BM_RapidJsonWriter_WalkingValue(benchmark::State& state) {
  rapidjson_walking<plain_writer>(state, rpc());
}

void BM_RapidJsonWriter_WalkingValue_Utf8Names(benchmark::State& state) {
  rapidjson_walking<plain_writer>(state, rpc_utf8());
}

void BM_RapidJsonValidatingWriter_WalkingValue(benchmark::State& state) {
  rapidjson_walking<validating_writer>(state, rpc());
}

void BM_RapidJsonValidatingWriter_WalkingValue_Utf8Names(benchmark::State& state) {
  rapidjson_walking<validating_writer>(state, rpc_utf8());
}

void BM_RapidJsonWriter_OwnDocument(benchmark::State& state) {
  rapidjson::Document doc;
  {
    std::string text;
    json::encode_json(text, rpc());
    doc.Parse(text.c_str());
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    bytes += buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <void (*Encode)(std::string&, const json::value&)>
void encode_whole(benchmark::State& state, const json::value& v) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    Encode(out, v);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EncodeJson(benchmark::State& state) { encode_whole<json::encode_json>(state, rpc()); }

void BM_EncodeJson_Utf8Names(benchmark::State& state) {
  encode_whole<json::encode_json>(state, rpc_utf8());
}

// The text of HTTP replies and error pages.
void BM_EncodeJsonValidUtf8(benchmark::State& state) {
  encode_whole<json::encode_json_valid_utf8>(state, rpc());
}

void BM_EncodeJsonValidUtf8_Utf8Names(benchmark::State& state) {
  encode_whole<json::encode_json_valid_utf8>(state, rpc_utf8());
}

void BM_JsonPullEncoder_Utf8Names(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::string_puller out = json::pull_encode_json(json::value_puller(rpc_utf8()), kBuffer);
    while (auto chunk = out()) bytes += chunk->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_JsonPullEncoder(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::string_puller out = json::pull_encode_json(json::value_puller(rpc()), kBuffer);
    while (auto chunk = out()) bytes += chunk->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_JsonPushEncoder(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::string_pusher target;
    target.set_value_handler([&bytes](const boost::optional<stdx::const_string>& c) {
      if (c) bytes += c->size();
    });
    json::push_encode_json(target, json::value_pusher(rpc()), kBuffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A streamed source: the JSON text of the reply arriving in 16 KiB chunks (as a socket delivers
// them) through the push decoder, re-encoded by the push encoder as it arrives, beside
// RapidJSON's SAX Reader driving its Writer over the same text.
const std::string& rpc_text() {
  static const std::string text = json::encode_json(rpc());
  return text;
}

void BM_JsonPushEncoder_FromPushDecoder(benchmark::State& state) {
  const std::string& text = rpc_text();
  constexpr std::size_t kChunk = 16384;
  std::size_t bytes = 0;
  std::string chunk;
  for (auto _ : state) {
    json::string_pusher target;
    target.set_value_handler([&bytes](const boost::optional<stdx::const_string>& c) {
      if (c) bytes += c->size();
    });
    json::decoder_input_fn input = json::make_json_push_decoder(
        [&target](json::value_pusher v) { json::push_encode_json(target, v, kBuffer); });
    json::decoder_input_type in;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      chunk.assign(text, at, kChunk);
      in = {&chunk, chunk.begin()};
      input(in);
      if (in.data != nullptr) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RapidJsonReaderToWriter(benchmark::State& state) {
  const std::string& text = rpc_text();
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    rapidjson::Reader reader;
    rapidjson::MemoryStream in(text.data(), text.size());
    if (!reader.Parse(in, writer)) state.SkipWithError("RapidJSON parse error");
    bytes += buffer.GetSize();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Amf3PullEncoder(benchmark::State& state) {
  const bool chunk = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::binary_puller out =
        json::pull_encode_amf3(json::value_puller(rpc()), kBuffer, 1024, chunk);
    while (auto c = out()) bytes += c->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Amf3PullEncoder_Utf8Names(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::binary_puller out =
        json::pull_encode_amf3(json::value_puller(rpc_utf8()), kBuffer, 1024, false);
    while (auto c = out()) bytes += c->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Amf3PushEncoder(benchmark::State& state) {
  const bool chunk = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::binary_pusher output;
    output.set_value_handler([&bytes](const boost::optional<stdx::binary>& c) {
      if (c) bytes += c->size();
    });
    json::push_encode_amf3(json::value_pusher(rpc()), output, kBuffer, json::amf3_stream_objects,
                           chunk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EncodeAmf3Whole(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const stdx::binary b = json::encode_amf3(rpc());
    bytes += b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Every puller of the value drained element by element, nothing written: what a consumer pays
// that takes a value_puller per element (the pull encoders read existing content in place and
// skip most of it).
std::size_t drain(const json::value_puller& v) {
  std::size_t n = 1;
  switch (v.kind()) {
    case json::kind::string: {
      json::string_puller p = v.get_string_puller();
      while (auto c = p()) n += c->size();
      break;
    }
    case json::kind::array: {
      json::array_puller p = v.get_array_puller();
      while (auto e = p()) n += drain(*e);
      break;
    }
    case json::kind::object: {
      json::object_puller p = v.get_object_puller();
      while (auto m = p()) n += m->first.size() + drain(m->second);
      break;
    }
    default:
      break;
  }
  return n;
}

void BM_PullFrameworkOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(drain(json::value_puller(rpc())));
}

// The floor set by the push framework: handlers that only count, on every pusher of the value.
struct counting {
  std::size_t* n;
  void visit(const json::value_pusher& v) const {
    switch (v.kind()) {
      case json::kind::string:
        v.get_string_pusher().set_value_handler(
            [n = n](const boost::optional<stdx::const_string>& c) { *n += c ? c->size() : 0; });
        break;
      case json::kind::array:
        v.get_array_pusher().set_range_handler(
            [self = *this](json::array_pusher::iterator f, json::array_pusher::iterator l) {
              for (; f != l; ++f) self.visit(*f);
            });
        break;
      case json::kind::object:
        v.get_object_pusher().set_range_handler(
            [self = *this](json::object_pusher::iterator f, json::object_pusher::iterator l) {
              for (; f != l; ++f) {
                auto m = *f;
                *self.n += m.first.size();
                self.visit(m.second);
              }
            });
        break;
      default:
        ++*n;
    }
  }
};

void BM_PushFrameworkOnly(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) counting{&n}.visit(json::value_pusher(rpc()));
  benchmark::DoNotOptimize(n);
}

}  // namespace

BENCHMARK(BM_PullFrameworkOnly);
BENCHMARK(BM_PushFrameworkOnly);
BENCHMARK(BM_RapidJsonWriter_WalkingValue);
BENCHMARK(BM_RapidJsonWriter_WalkingValue_Utf8Names);
BENCHMARK(BM_RapidJsonValidatingWriter_WalkingValue);
BENCHMARK(BM_RapidJsonValidatingWriter_WalkingValue_Utf8Names);
BENCHMARK(BM_RapidJsonWriter_OwnDocument);
BENCHMARK(BM_EncodeJson);
BENCHMARK(BM_EncodeJson_Utf8Names);
BENCHMARK(BM_EncodeJsonValidUtf8);
BENCHMARK(BM_EncodeJsonValidUtf8_Utf8Names);
BENCHMARK(BM_JsonPullEncoder);
BENCHMARK(BM_JsonPullEncoder_Utf8Names);
BENCHMARK(BM_JsonPushEncoder);
BENCHMARK(BM_JsonPushEncoder_FromPushDecoder);
BENCHMARK(BM_RapidJsonReaderToWriter);
BENCHMARK(BM_Amf3PullEncoder)->Arg(0)->Arg(1);
BENCHMARK(BM_Amf3PullEncoder_Utf8Names);
BENCHMARK(BM_Amf3PushEncoder)->Arg(0)->Arg(1);
BENCHMARK(BM_EncodeAmf3Whole);

BENCHMARK_MAIN();
