// Our AMF3 output for an independent reader.  The test checks that our own decoder reads every
// vector back; with TD_AMF3_INTEROP_OUT set to a folder it also writes the vectors there for
// scripts/amf3-interop-check.js, which reads them with another implementation.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "json/amf3_push_encoder.hpp"
#include "json/encode_json.hpp"
#include "json/testing/encoder_testing.hpp"
#include "json/testing/random_value.hpp"
#include "json/whole_value.hpp"

namespace json {
namespace {

// The value as JSON text in the form the check script compares: doubles with 17 significant
// digits, byte arrays as {"$binary": "<hex>"}.
void expected_text(std::string& out, const value& v) {
  switch (v.kind()) {
    case kind::real: {
      char buf[32];
      // 17 significant digits are enough to read the same double back. to_chars writes no
      // terminating zero, so r.ptr marks the end of the text.
      const auto r =
          std::to_chars(buf, buf + sizeof buf, v.get_real(), std::chars_format::general, 17);
      out.append(buf, r.ptr);
      return;
    }
    case kind::binary: {
      std::string hex = testing::hex(v.get_binary().chars());
      std::erase(hex, ' ');
      out += "{\"$binary\":\"" + hex + "\"}";
      return;
    }
    case kind::array: {
      out += '[';
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        expected_text(out, e);
      }
      out += ']';
      return;
    }
    case kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, m] : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // The key goes through encode_json as a string value, which quotes it and escapes what
        // JSON requires.
        encode_json(out, value(key));
        out += ':';
        expected_text(out, m);
      }
      out += '}';
      return;
    }
    default:
      encode_json(out, v);
  }
}

value object_of(std::initializer_list<std::pair<const char*, value>> members) {
  value o = value::make_object();
  for (const auto& [k, m] : members) o[k] = m;
  return o;
}

// Each name becomes a file name in the test below, so names must be unique, or a later vector
// would overwrite the files of an earlier one.
std::vector<std::pair<std::string, value>> vectors() {
  std::vector<std::pair<std::string, value>> out;
  // The values sit on both sides of each change of form: a U29 grows from 1 to 2 bytes at 128, to
  // 3 at 16384 and to 4 at 2097152. 268435455 and -268435456 are the last integers written as
  // such; their neighbours 268435456 and -268435457 become doubles. 2^53 + 1 has no exact double
  // and, as a tie, goes to the even neighbour 2^53.
  const std::int64_t ints[] = {0,
                               127,
                               128,
                               16383,
                               16384,
                               2097151,
                               2097152,
                               268435455,
                               268435456,
                               -1,
                               -268435456,
                               -268435457,
                               (std::int64_t(1) << 53) + 1,
                               std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t i : ints) out.emplace_back("int_" + std::to_string(i), value(i));
  // 3.0 and 268435456.0 are whole numbers held as reals; 5e-324 is the smallest positive double, a
  // subnormal.
  const double reals[] = {1.5, 0.1, -2.75e-300, 1e300, 3.0, 268435456.0, 5e-324};
  for (std::size_t i = 0; i < std::size(reals); ++i)
    out.emplace_back("real_" + std::to_string(i), value(reals[i]));
  out.emplace_back("null", value());
  out.emplace_back("true", value(true));
  out.emplace_back("false", value(false));
  out.emplace_back("string_empty", value(""));
  // Holds UTF-8 sequences of 2, 3 and 4 bytes. The length in the header counts bytes, 15 here, not
  // characters.
  out.emplace_back("string_utf8", value("h\xc3\xa9llo \xe2\x98\x83 \xf0\x9f\x98\x80"));
  // The header carries 70000 * 2 + 1 = 140001, a 3-byte U29.
  out.emplace_back("string_long", value(std::string(70000, 'L')));
  out.emplace_back("bytes_empty", value(stdx::binary()));
  std::string bytes(3000, '\0');
  // The cast keeps the low 8 bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, each run of 256
  // bytes holds every byte value once, zero included.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  out.emplace_back("bytes_3000", value(stdx::binary(bytes.data(), bytes.size())));
  out.emplace_back("array_empty", value::make_array());
  out.emplace_back("object_empty", value::make_object());
  // Keys repeated across objects (references), a string value equal to a key (inline), nested
  // objects after the first (traits references).
  value records = value::make_array();
  for (int i = 0; i < 3; ++i)
    records.push_back(object_of({{"id", i},
                                 {"name", "id"},
                                 {"tags", make_array(1, value("name"))},
                                 {"inner", object_of({{"id", -i}, {"", 1}})}}));
  // The empty string ends an object's members in AMF3, so the "" key inside "inner" cannot be sent
  // as a key.
  out.emplace_back("records", testing::without_empty_keys(records));
  out.emplace_back(
      "rpc_reply",
      testing::without_empty_keys(object_of(
          {{"id", 17},
           {"result", object_of({{"photos", make_array(2, records)}, {"count", 6}, {"ok", true}})},
           {"error", value()}})));
  // The fixed seed repeats the same draws on each run. One generator serves the whole loop, so an
  // extra draw in an early round changes the vectors after it.
  std::mt19937_64 rng(99);
  testing::random_value_options o;
  o.max_string_bytes = 40;
  for (int i = 0; i < 40; ++i)
    out.emplace_back("random_" + std::to_string(i),
                     testing::without_empty_keys(testing::random_value(rng, o)));
  return out;
}

TEST(Amf3Interop, VectorsReadBackAndAreWrittenForTheCheckScript) {
  // Without the variable dir is null: the comparisons still run and no file is written.
  const char* dir = std::getenv("TD_AMF3_INTEROP_OUT");
  if (dir) std::filesystem::create_directories(dir);
  for (const auto& [name, v] : vectors()) {
    const stdx::binary bytes = encode_amf3(v);
    // The push encoder without streams writes the same bytes.
    binary_pusher output;
    auto pushed = testing::collect(output);
    push_encode_amf3(value_pusher(v), output, 4096, amf3_no_streams, false);
    // Only the joined bytes are compared, so the places where the push encoder splits its output
    // are not checked.
    EXPECT_EQ(testing::joined(pushed->chunks), std::string(bytes.chars())) << name;

    // A value need not come back as it was: the integer 268435456 is sent as a double. Both the
    // comparison and the JSON text therefore use the value as a reader sees it.
    const value expected = testing::as_read_from_amf3(v);
    EXPECT_EQ(decode_amf3(bytes), expected) << name;
    // The checks above do not stop the test when they fail, so the files of a failing vector are
    // still written and can be examined.
    if (!dir) continue;
    std::string text;
    expected_text(text, expected);
    // Binary mode keeps the platform from translating newline bytes inside the vector. The
    // temporary stream closes the file at the end of the statement.
    std::ofstream(std::filesystem::path(dir) / (name + ".amf3"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::ofstream(std::filesystem::path(dir) / (name + ".json")) << text << '\n';
  }
}

}  // namespace
}  // namespace json
