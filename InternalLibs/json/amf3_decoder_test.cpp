/*
 * Tests an AMF3 push decoder by feeding it hand-written byte strings and checking the decoded
 * value, the error text, the log lines or the order of callbacks. Hex text goes through unhex,
 * chunks_of cuts the bytes, and decode drives one decoder over the chunks. decode_value and
 * error_of wrap decode for tests that want just the value or just the error. Tests about
 * callbacks, chunk ownership or destruction drive the decoder by hand. Throughout, a null in.data
 * after a call means the chunk was used up and more is wanted, while a non-null one means the
 * value ended at in.pos.
 */
#include "json/amf3_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "applog/assert.hpp"
#include "applog/testing.hpp"
#include "cmake/test_tree.hpp"
#include "json/decode_json.hpp"
#include "json/value.hpp"
#include "json/value_pusher.hpp"

namespace json {
namespace amf3_decoder_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects hex digits in pairs and skips other characters, so spaces in the tables are free. The
// pending high digit survives a skipped character, so "0 a" gives the byte 0x0a as well. A last
// digit without a partner is dropped.
std::string unhex(const std::string& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // A value of -1 means no high digit is pending. Zero could not serve as that sign because 0 is
    // a valid high digit.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// The hex of an AMF3 string with an inline header (marker not included).
std::string name_hex(const std::string& name) {
  // The header is the length shifted left by one with the low bit set, which marks an inline
  // string and not a table reference. For the 18 characters of "amf3.stream.string" it is 18 * 2 +
  // 1 = 37, written "25".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The header is written as one byte, and a one-byte U29 ends at 127, so names must be at most 63
  // bytes long. Longer ones would need the multi-byte form.
  const unsigned header = (static_cast<unsigned>(name.size()) << 1) | 1;
  out += digits[header >> 4];
  out += digits[header & 15];
  for (unsigned char c : name) {
    out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  // The trailing space keeps the result readable when more hex is appended; unhex ignores it.
  return out + ' ';
}

// Ways of cutting a message into chunks.
enum class split { whole, bytewise, random };
// Tests loop over this array, so a new way of cutting is exercised only once it is added here too.
// split_name labels whatever is neither whole nor bytewise as "random" and would need its own
// branch.
const split all_splits[] = {split::whole, split::bytewise, split::random};
const char* split_name(split s) {
  return s == split::whole ? "whole" : s == split::bytewise ? "byte by byte" : "random";
}

// The chunks joined together give back the bytes in order, and none is empty. Empty input gives no
// chunks at all, so decode then makes just its end-of-stream call.
std::vector<std::string> chunks_of(const std::string& bytes, split how, std::mt19937& rng) {
  std::vector<std::string> chunks;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t n = bytes.size() - at;
    if (how == split::bytewise) n = 1;
    // The draw runs from 1 to the number of bytes left, so the loop always advances and cannot run
    // past the end. The first draw may already take everything, which is why one seed does not
    // guarantee a cut.
    if (how == split::random) n = std::uniform_int_distribution<std::size_t>(1, n)(rng);
    chunks.push_back(bytes.substr(at, n));
    at += n;
  }
  return chunks;
}

// What one decoder run produced. The top pusher can be set before the value is finished, so called
// alone does not prove completion; check top.is_complete() as well.
struct decoded {
  value_pusher top;
  bool called = false;
  // Bytes left unread after the value in the last chunk.
  std::string rest;
};

// Feeds `bytes` in chunks, then the end of stream if the value is not complete by then.
decoded decode(const std::string& bytes, bool store_objects = true, split how = split::whole,
               unsigned seed = 1, const amf3_decoder_limits& limits = amf3_decoder_limits()) {
  decoded out;
  decoder_input_fn input = make_amf3_push_decoder(
      store_objects, nullptr,
      [&out](value_pusher p) {
        // The callback must run at most once per decoder, however the bytes are cut.
        EXPECT_FALSE(out.called);
        out.called = true;
        out.top = p;
      },
      limits);
  std::mt19937 rng(seed);
  decoder_input_type in;
  // The chunk is a copy because the decoder receives a pointer to a mutable string and may take
  // its contents over.
  for (std::string chunk : chunks_of(bytes, how, rng)) {
    in.data = &chunk;
    in.pos = chunk.begin();
    input(in);
    // A non-null data pointer means the value is complete, even when in.pos is already at the end
    // of the chunk. Chunks after this one are not fed and do not show up in rest.
    if (in.data) {
      out.rest.assign(in.pos, chunk.end());
      return out;
    }
  }
  // A null data pointer on input announces the end of the stream. An unfinished value then raises
  // parse_error, and this is how the truncated cases get their error texts.
  in.data = nullptr;
  input(in);
  return out;
}

value decode_value(const std::string& bytes, bool store_objects = true, split how = split::whole,
                   unsigned seed = 1) {
  // The EXPECTs do not stop the run, so final_value() is still called after one of them fails.
  decoded d = decode(bytes, store_objects, how, seed);
  EXPECT_TRUE(d.called);
  EXPECT_TRUE(d.top.is_complete());
  return d.top.final_value();
}

// The parse_error text, or "" when decoding succeeds.
std::string error_of(const std::string& bytes, bool store_objects = true, split how = split::whole,
                     unsigned seed = 1, const amf3_decoder_limits& limits = amf3_decoder_limits()) {
  // Only parse_error becomes text. Any other exception type leaves this function and fails the
  // calling test instead of passing for a decoding error.
  try {
    decode(bytes, store_objects, how, seed, limits);
  } catch (const parse_error& e) {
    return e.what();
  }
  return "";
}

value binary_value(const std::string& bytes) {
  // The size is passed explicitly so that zero bytes inside the data count as content.
  return value(stdx::binary(bytes.data(), bytes.size()));
}

value array_of(std::initializer_list<value> elements) { return value(array_type(elements)); }

// Captures WARNING and above while it lives.
struct log_capture {
  std::vector<std::string> lines() const { return sink->lines(); }
  void clear() { sink->clear(); }
  // The sink must be declared before the scoped registration, whose initializer uses it. Members
  // are destroyed in reverse order, so the registration ends before this reference to the sink
  // goes.
  std::shared_ptr<applog::testing::recording_sink> sink =
      std::make_shared<applog::testing::recording_sink>(applog::WARNING);
  applog::testing::scoped_sink scoped{sink};
};

// One row of the decoding table: a label for failure messages, the message as hex, and the value
// it must give. The label also matters to WithoutKeptObjectsValuesStillArriveWhole, which picks
// its rows by the word "reference".
struct value_case {
  const char* name;
  std::string hex;
  value expected;
};

std::vector<value_case> value_cases() {
  // In these prefixes 0a is the object marker and 07 announces an externalizable object with
  // inline traits. The class name that follows selects the stream kind. Each row then appends the
  // stream's contents and its terminating 00.
  const std::string stream_string = "0a 07 " + name_hex("amf3.stream.string");
  const std::string stream_binary = "0a 07 " + name_hex("amf3.stream.binary");
  const std::string stream_array = "0a 07 " + name_hex("amf3.stream.array");
  object_type ab;
  ab.insert({"a", value(1)});
  object_type a5;
  a5.insert({"a", value(5)});
  object_type a6;
  a6.insert({"a", value(6)});
  object_type b2;
  b2.insert({"b", value(2)});
  object_type a_text;
  a_text.insert({"a", value("a")});
  object_type a2;
  a2.insert({"a", value(2)});
  // In a U29 the first three bytes carry 7 bits each and a fourth carries 8, so 80 c0 80 00 is
  // 0x40 << 15 = 0x200000. Integers are signed in 29 bits: c0 80 80 00 is 2^28 raw and becomes
  // 2^28 - 2^29 = -268435456. In reference rows the low bit is 0 and the rest is the index: in
  // "object references" the outer array is object 0 and the first member object is 1, so 0a 02
  // repeats it. That reference takes no index, so the next object is 2 and is reached by 0a 04.
  return {
      // U29 forms, read as integers.
      {"u29 127", "04 7f", value(127)},
      {"u29 128", "04 81 00", value(128)},
      {"u29 16383", "04 ff 7f", value(16383)},
      {"u29 16384", "04 81 80 00", value(16384)},
      {"u29 0x200000", "04 80 c0 80 00", value(0x200000)},
      {"u29 longer form 2", "04 80 01", value(1)},
      {"u29 longer form 4", "04 80 80 80 01", value(1)},
      // Integers.
      {"integer 0", "04 00", value(0)},
      {"integer -1", "04 ff ff ff ff", value(-1)},
      {"integer min", "04 c0 80 80 00", value(-268435456)},
      {"integer max", "04 bf ff ff ff", value(268435455)},
      // Doubles and the integer rule.
      {"double 2^28 is an integer", "05 41 b0 00 00 00 00 00 00", value(268435456)},
      {"double -2^28 stays", "05 c1 b0 00 00 00 00 00 00", value(-268435456.0)},
      {"double 3.0 stays", "05 40 08 00 00 00 00 00 00", value(3.0)},
      {"double 0.5", "05 3f e0 00 00 00 00 00 00", value(0.5)},
      // Scalars.
      {"undefined", "00", value()},
      {"null", "01", value()},
      {"false", "02", value(false)},
      {"true", "03", value(true)},
      // Strings.
      {"empty string", "06 01", value("")},
      {"three-byte string", "06 07 61 62 63", value("abc")},
      {"empty string never enters the table", "09 07 01 06 01 06 03 61 06 00",
       array_of({value(""), value("a"), value("a")})},
      {"string repeated by its table index", "09 05 01 06 07 61 62 63 06 00",
       array_of({value("abc"), value("abc")})},
      // Empty containers.
      {"empty array", "09 01 01", value::make_array()},
      {"empty byte array", "0c 01", binary_value("")},
      {"empty dynamic object", "0a 0b 01 01", value::make_object()},
      {"empty sealed object", "0a 03 01", value::make_object()},
      {"byte array", "0c 07 00 ff 41", binary_value(std::string("\0\xff\x41", 3))},
      // Objects and names.
      {"member name by reference", "09 05 01 0a 0b 01 03 61 04 01 01 0a 01 00 04 02 01",
       array_of({value(ab), value(a2)})},
      {"sealed object", "0a 13 01 03 61 04 05", value(a5)},
      {"sealed traits by reference", "09 05 01 0a 13 01 03 61 04 05 0a 01 04 06",
       array_of({value(a5), value(a6)})},
      {"sealed and dynamic members", "0a 1b 01 03 61 04 05 03 62 04 02 01", value([] {
         // The header 1b is binary 11011: inline object, inline traits, dynamic, and one sealed
         // name above those four bits. The sealed value 5 for "a" therefore comes before the
         // dynamic pair "b" = 2, and an empty name closes the dynamic part.
         object_type o;
         o.insert({"a", value(5)});
         o.insert({"b", value(2)});
         return o;
       }())},
      {"class name dropped", "0a 0b 07 46 6f 6f 03 61 04 01 01", value(ab)},
      {"repeated member keeps the first", "0a 0b 01 03 61 04 01 00 04 02 01", value(ab)},
      // References: indexes in marker order, references take none.
      {"object references", "09 09 01 0a 0b 01 03 61 04 01 01 0a 02 0a 01 03 62 04 02 01 0a 04",
       array_of({value(ab), value(ab), value(b2), value(b2)})},
      {"empty object references", "09 09 01 0a 0b 01 01 0a 02 0a 01 01 0a 04",
       array_of({value::make_object(), value::make_object(), value::make_object(),
                 value::make_object()})},
      {"array reference", "09 05 01 09 05 01 04 01 04 02 09 02",
       array_of({array_of({value(1), value(2)}), array_of({value(1), value(2)})})},
      {"byte array reference", "09 05 01 0c 03 41 0c 02",
       array_of({binary_value("A"), binary_value("A")})},
      {"string and traits references", "09 05 01 0a 0b 01 03 61 06 00 01 0a 01 00 04 01 01",
       array_of({value(a_text), value(ab)})},
      // Stream objects.
      {"stream string", stream_string + "01 61 01 62 00", value("ab")},
      {"stream string, chunk of 3", stream_string + "03 61 62 63 00", value("abc")},
      {"empty stream string", stream_string + "00", value("")},
      {"stream binary", stream_binary + "02 00 01 01 ff 00",
       binary_value(std::string("\0\1\xff", 3))},
      {"stream array", stream_array + "04 01 04 02 00", array_of({value(1), value(2)})},
      {"stream array of containers", stream_array + "09 03 01 06 03 78 0a 0b 01 01 00",
       array_of({array_of({value("x")}), value::make_object()})},
      {"stream string does not enter the string table",
       "09 05 01 " + stream_string + "03 61 62 63 00 06 07 61 62 63",
       array_of({value("abc"), value("abc")})},
      {"stream value by object reference", "09 05 01 " + stream_string + "01 61 00 0a 02",
       array_of({value("a"), value("a")})},
      {"stream class name by reference", "09 05 01 " + stream_array + "04 01 00 0a 07 00 00",
       array_of({array_of({value(1)}), value::make_array()})},
  };
}

TEST(Amf3Decoder, DecodesEveryCaseWholeByteByByteAndAtRandomSplits) {
  for (const value_case& c : value_cases()) {
    const std::string bytes = unhex(c.hex);
    for (split how : all_splits) {
      // Whole and bytewise cuts do not use the random generator, so one seed is enough for them.
      // Random cuts get five.
      for (unsigned seed = 1; seed <= (how == split::random ? 5u : 1u); ++seed) {
        SCOPED_TRACE(std::string(c.name) + ", " + split_name(how));
        decoded d = decode(bytes, true, how, seed);
        ASSERT_TRUE(d.called);
        ASSERT_TRUE(d.top.is_complete());
        EXPECT_EQ(d.top.final_value(), c.expected);
        // The kinds are compared separately so that an integer cannot pass for a double of the
        // same value. The double 3.0 must stay a double, while the double 2^28 must arrive as an
        // integer.
        EXPECT_EQ(d.top.final_value().kind(), c.expected.kind());
        EXPECT_EQ(d.rest, "");
      }
    }
  }
}

TEST(Amf3Decoder, ValueIsCompleteAtItsLastByteAndLeavesTheRest) {
  for (const char* hex : {"09 01 01", "0c 01", "0a 03 01", "0a 0b 01 01", "04 05", "06 03 61"}) {
    // The two extra bytes are a complete value of their own, the integer 127. A decoder that reads
    // too far, for example past the end of an empty container, would damage it.
    std::string chunk = unhex(hex) + "\x04\x7f";
    value_pusher top;
    decoder_input_fn input = make_amf3_push_decoder(true, [&](value_pusher p) { top = p; });
    decoder_input_type in{&chunk, chunk.begin()};
    input(in);
    ASSERT_NE(in.data, nullptr) << hex;
    EXPECT_EQ(std::string(in.pos, chunk.end()), "\x04\x7f") << hex;
    EXPECT_TRUE(top.is_complete()) << hex;

    // A second decoder continues with the next value.
    value_pusher next;
    decoder_input_fn second = make_amf3_push_decoder(true, [&](value_pusher p) { next = p; });
    // The same input struct is passed on, so the second decoder starts at the position where the
    // first one stopped.
    second(in);
    ASSERT_NE(in.data, nullptr);
    EXPECT_EQ(next.final_value(), value(127));
  }
}

TEST(Amf3Decoder, SplitsInsideU29sAndDoublesLoseNothing) {
  for (const char* hex : {"04 ff ff ff ff", "04 80 c0 80 00", "05 41 b0 00 00 00 00 00 00",
                          "05 40 09 21 fb 54 44 2d 18", "06 82 01", "09 81 80 01"}) {
    // The last two headers are lengths that need several U29 bytes. 82 01 is 2 * 128 + 1 = 257, a
    // 128-byte string; 81 80 01 is 16385, an array of 8192 elements. Their contents are appended
    // below.
    std::string bytes = unhex(hex);
    if (bytes[0] == '\x06') bytes += std::string(128, 'x');
    if (bytes[0] == '\x09') {
      // The 01 is the empty name that ends the array's named part, and each 02 that follows is the
      // one-byte value false.
      bytes += '\x01';
      for (int i = 0; i < 8192; ++i) bytes += "\x02";
    }
    const value whole = decode_value(bytes);
    // Cuts 1 to 9 cover every position inside the longest header and inside a 9-byte double.
    // Keeping the cut below the size leaves at least one byte for the second chunk, so the first
    // call can never complete the value.
    for (std::size_t cut = 1; cut < std::min<std::size_t>(bytes.size(), 10); ++cut) {
      decoded d;
      value_pusher top;
      decoder_input_fn input = make_amf3_push_decoder(true, [&](value_pusher p) { top = p; });
      std::string first = bytes.substr(0, cut), second = bytes.substr(cut);
      decoder_input_type in{&first, first.begin()};
      input(in);
      // Null here means that the first part was consumed whole, with any half-read number kept
      // inside the decoder for the next call.
      ASSERT_EQ(in.data, nullptr) << hex << " cut " << cut;
      in = {&second, second.begin()};
      input(in);
      ASSERT_NE(in.data, nullptr) << hex << " cut " << cut;
      EXPECT_EQ(top.final_value(), whole) << hex << " cut " << cut;
    }
  }
}

// A message as hex and the exact text that error_of must return for it. An empty text would mean
// that decoding succeeds.
struct error_case {
  std::string hex;
  const char* text;
};

TEST(Amf3Decoder, ErrorTextsAtEverySplit) {
  const std::string stream_string = "0a 07 " + name_hex("amf3.stream.string");
  const std::string stream_binary = "0a 07 " + name_hex("amf3.stream.binary");
  // When the stream ends early, the error names the outermost open part: 09 03 01 06 05 61 breaks
  // off inside a string but reports the array. A reference to a container still being read is
  // refused as recursive, as in 09 03 01 0a 00, where the element points to its own array at index
  // 0. In stream strings and binaries a single 00 ends the stream, but a zero length written in a
  // longer form, such as 80 00, is an error.
  const error_case cases[] = {
      {"", "AMF3 decoder failed (unexpected end of stream)"},
      {"04 81", "AMF3 decoder failed (unexpected end of stream)"},
      {"05 40 08", "AMF3 decoder failed (unexpected end of stream)"},
      {"07", "AMF3 decoder failed (xml-doc not supported)"},
      {"08 01", "AMF3 decoder failed (date not supported)"},
      {"0b 01", "AMF3 decoder failed (xml not supported)"},
      {"0d 01", "AMF3 decoder failed (invalid value)"},
      {"ff", "AMF3 decoder failed (invalid value)"},
      {"06 05 61", "string decoder failed (unexpected end of stream)"},
      {"06 81", "string decoder failed (unexpected end of stream)"},
      {"06 00", "invalid string reference"},
      {"09 05 01 06 03 61 06 02", "invalid string reference"},
      {"0c 05 41", "binary decoder failed (unexpected end of stream)"},
      {"0c 02", "invalid binary reference"},
      {"09 05 01 09 01 01 0c 02", "referenced object has invalid type (expected binary)"},
      {"09 05 01", "array decoder failed (unexpected end of stream)"},
      {"09 03 01 0a 0b 01", "array decoder failed (unexpected end of stream)"},
      {"09 03 01 06 05 61", "array decoder failed (unexpected end of stream)"},
      {"09 02", "invalid array reference"},
      {"09 05 01 0c 01 09 02", "referenced object has invalid type (expected array)"},
      {"09 03 01 09 00", "referenced object has invalid type (expected array)"},
      {"09 03 02 03", "amf3 array decoder only supports dense arrays"},
      {"0a 0b", "object decoder failed (unexpected end of stream)"},
      {"0a 0b 01 03 61", "object decoder failed (unexpected end of stream)"},
      {"0a 0b 01 03 61 09 03 01", "object decoder failed (unexpected end of stream)"},
      {"0a 13 01", "object decoder failed (unexpected end of stream)"},
      {"0a 00", "invalid object reference"},
      {"09 03 01 0a 04", "invalid object reference"},
      {"0a 0b 01 03 61 0a 00 01", "invalid referenced object (possible recursive reference)"},
      {"09 03 01 0a 00", "invalid referenced object (possible recursive reference)"},
      {"0a 01", "invalid traits reference"},
      {"09 05 01 0a 0b 01 01 0a 05", "invalid traits reference"},
      {"0a 07 03 78", "unrecognized externalizable object"},
      {"0a 07 01", "unrecognized externalizable object"},
      {"0a 07 25", "object decoder failed (unexpected end of stream)"},
      {(stream_string + "02 61"), "object decoder failed (unexpected end of stream)"},
      {(stream_binary + "01 61"), "object decoder failed (unexpected end of stream)"},
      {(stream_string + "80 00 00"), "AMF3 decoder failed (stream chunk of zero length)"},
      {(stream_binary + "80 80 80 00 00"), "AMF3 decoder failed (stream chunk of zero length)"},
  };
  for (const error_case& c : cases) {
    for (split how : all_splits) {
      SCOPED_TRACE(c.hex + ", " + split_name(how));
      // The text must be the same for every way of cutting, so errors may not depend on where a
      // chunk happens to end.
      EXPECT_EQ(error_of(unhex(c.hex), true, how), c.text);
    }
  }
}

TEST(Amf3Decoder, InvalidMarkerLogsTheBytes) {
  log_capture sink;
  EXPECT_EQ(error_of(unhex("0d ff 80 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10")),
            "AMF3 decoder failed (invalid value)");
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_THAT(sink.lines()[0],
              HasSubstr("amf3: invalid data: 0d ff 80 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d"));
  // The log shows the first 16 of the 19 bytes, ending at 0d. The absence of 0e proves the dump is
  // cut off there.
  EXPECT_THAT(sink.lines()[0], Not(HasSubstr("0e")));
}

TEST(Amf3Decoder, ObjectReferenceBeyondTheTableIsLogged) {
  log_capture sink;
  EXPECT_EQ(error_of(unhex("09 03 01 0a 04")), "invalid object reference");
  ASSERT_FALSE(sink.lines().empty());
  // The header 04 shifted right by one is index 2, while the table holds just the enclosing array,
  // hence "2 beyond 1".
  EXPECT_THAT(sink.lines()[0], HasSubstr("object reference 2 beyond 1"));
}

TEST(Amf3Decoder, WithoutKeptObjectsEveryObjectReferenceFails) {
  const error_case cases[] = {
      {"09 05 01 0a 0b 01 01 0a 02", "invalid referenced object (possible recursive reference)"},
      {"09 05 01 09 01 01 09 02", "referenced object has invalid type (expected array)"},
      {"09 05 01 0c 03 41 0c 02", "referenced object has invalid type (expected binary)"},
  };
  for (const error_case& c : cases) {
    EXPECT_EQ(error_of(unhex(c.hex), false), c.text) << c.hex;
    // The same bytes decode when objects are kept, so the failure above comes from the
    // store_objects flag and not from a malformed message.
    EXPECT_EQ(error_of(unhex(c.hex), true), "") << c.hex;
  }
}

TEST(Amf3Decoder, WithoutKeptObjectsValuesStillArriveWhole) {
  for (const value_case& c : value_cases()) {
    const std::string bytes = unhex(c.hex);
    // Rows that refer back to whole objects cannot work without kept objects and are skipped by
    // the word "reference" in their name. The four exempted rows refer to strings or traits only,
    // and those tables are kept regardless. A new row with an object reference needs that word in
    // its name, and a new row with only string or traits references needs an exemption here to be
    // run.
    if (std::string(c.name).find("reference") != std::string::npos &&
        std::string(c.name) != "string and traits references" &&
        std::string(c.name) != "member name by reference" &&
        std::string(c.name) != "sealed traits by reference" &&
        std::string(c.name) != "stream class name by reference")
      continue;
    for (split how : {split::whole, split::bytewise}) {
      SCOPED_TRACE(std::string(c.name) + ", " + split_name(how));
      EXPECT_EQ(decode_value(bytes, false, how), c.expected);
    }
  }
}

TEST(Amf3Decoder, NestingDepthIsCapped) {
  std::string ok;
  // Each 09 03 01 opens an array with one element. The 511 of them and the empty array inside make
  // 512 levels, the deepest nesting that is accepted.
  for (int i = 0; i < 511; ++i) ok += "\x09\x03\x01";
  ok += std::string("\x09\x01\x01", 3);
  value v = decode_value(ok);
  // Unwrapping 511 levels must leave the innermost empty array, which shows that no level was
  // lost.
  for (int i = 0; i < 511; ++i) v = v.at(0);
  EXPECT_EQ(v, value::make_array());

  std::string deep;
  // 512 open arrays use up the allowance, so the object inside them is level 513 and is refused
  // even though the container is empty.
  for (int i = 0; i < 512; ++i) deep += "\x09\x03\x01";
  deep += std::string("\x0a\x0b\x01\x01", 4);
  EXPECT_EQ(error_of(deep), "AMF3 decoder failed (nested too deeply)");
  std::string deep_objects;
  // Each round opens a dynamic object and its member name "a", whose value is the next object.
  // Nothing is ever closed, so the depth error has to come before the end-of-stream error.
  for (int i = 0; i < 600; ++i) deep_objects += "\x0a\x0b\x01\x03\x61";
  EXPECT_EQ(error_of(deep_objects, true, split::bytewise),
            "AMF3 decoder failed (nested too deeply)");
}

TEST(Amf3Decoder, LengthsBeyondTheMessageLimitFailBeforeTheBytesArrive) {
  amf3_decoder_limits limits;
  limits.max_message_bytes = 100;
  const std::string too_long = "AMF3 decoder failed (length beyond the message size limit)";
  // 2^28 - 1 announced in a 5-byte message.
  EXPECT_EQ(error_of(unhex("06 ff ff ff ff"), true, split::whole, 1, limits), too_long);
  EXPECT_EQ(error_of(unhex("0c ff ff ff ff"), true, split::whole, 1, limits), too_long);
  // For arrays the announced number is a count of elements. Each takes at least its marker byte,
  // so 2^28 - 1 of them cannot fit into 100 bytes.
  EXPECT_EQ(error_of(unhex("09 ff ff ff ff"), true, split::whole, 1, limits), too_long);
  // Here the count of sealed names is the large number. The header's low four bits are 1011, a
  // dynamic object with inline traits, and the bits above them give 2^25 - 1 names.
  EXPECT_EQ(error_of(unhex("0a ff ff ff fb"), true, split::whole, 1, limits), too_long);
  // The limit also applies to a single stream chunk: 81 00 announces 128 bytes.
  EXPECT_EQ(error_of(unhex("0a 07 " + name_hex("amf3.stream.string") + "81 00"), true, split::whole,
                     1, limits),
            too_long);
  // Within the limit, the same kinds decode.
  EXPECT_EQ(error_of(unhex("06 82 01") + std::string(128, 'x'), true, split::whole, 1,
                     amf3_decoder_limits{131, 512}),
            "");
  // The message is 3 header bytes plus 128 bytes of text, 131 in all. A limit of 130 is one too
  // few, so the bytes already read count along with the announced length.
  EXPECT_EQ(error_of(unhex("06 82 01") + std::string(128, 'x'), true, split::whole, 1,
                     amf3_decoder_limits{130, 512}),
            too_long);
  // Endless stream objects stop at the limit too.
  std::string endless = unhex("0a 07 " + name_hex("amf3.stream.array"));
  // A stream array announces no length, so only the running total can stop it. The prefix takes 20
  // bytes and the 100 null elements bring the message to 120, past the limit of 100.
  for (int i = 0; i < 100; ++i) endless += "\x01";
  EXPECT_EQ(error_of(endless, true, split::bytewise, 1, limits),
            "AMF3 decoder failed (message beyond the size limit)");
  // The default limit leaves every length the format can carry.
  EXPECT_EQ(error_of(unhex("0c ff ff ff ff")), "binary decoder failed (unexpected end of stream)");
}

TEST(Amf3Decoder, StreamStringArrivesInItsChunks) {
  std::vector<std::string> pieces;
  bool ended = false;
  std::string chunk = unhex("0a 07 " + name_hex("amf3.stream.string") + "01 61 01 62 00") + "\x04";
  decoder_input_fn input = make_amf3_push_decoder(false, [&](value_pusher p) {
    ASSERT_TRUE(p.is_string());
    // The handler is set inside the callback, before any stream chunk has been read, so it sees
    // each one. An empty optional marks the end of the string.
    p.get_string_pusher().set_value_handler([&](boost::optional<stdx::const_string> c) {
      if (c)
        pieces.push_back(c->str());
      else
        ended = true;
    });
  });
  decoder_input_type in{&chunk, chunk.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);
  // The pieces follow the stream's own chunk lengths, although all the bytes came in a single
  // call.
  EXPECT_THAT(pieces, ElementsAre("a", "b"));
  EXPECT_TRUE(ended);
  EXPECT_EQ(std::string(in.pos, chunk.end()), "\x04");
}

TEST(Amf3Decoder, StreamArrayElementsArriveBeforeItsEnd) {
  std::vector<std::string> events;
  const std::string bytes = unhex("0a 07 " + name_hex("amf3.stream.array") + "04 01 04 02 00");
  decoder_input_fn input = make_amf3_push_decoder(false, [&](value_pusher p) {
    ASSERT_TRUE(p.is_array());
    p.get_array_pusher().set_range_handler(
        [&](array_pusher::iterator first, array_pusher::iterator last) {
          // An empty range is the signal that the array is finished, so it must be told apart from
          // a delivery of elements.
          if (first == last) events.push_back("end");
          for (; first != last; ++first) events.push_back(std::to_string((*first).get_integer()));
        });
  });
  std::string copy = bytes;
  decoder_input_type in{&copy, copy.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);
  EXPECT_THAT(events, ElementsAre("1", "2", "end"));
}

TEST(Amf3Decoder, ObjectIsAnnouncedOnceItsTraitsAreRead) {
  // Sealed traits with one name "a": the object is known after the name, before its value.
  const std::string bytes = unhex("0a 13 01 03 61 04 05");
  value_pusher top;
  bool called = false;
  decoder_input_fn input = make_amf3_push_decoder(true, [&](value_pusher p) {
    called = true;
    top = p;
  });
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string chunk = bytes.substr(i, 1);
    // Each chunk lives for one turn of the loop only, so the decoder has to carry its state over
    // without pointing into earlier input.
    decoder_input_type in{&chunk, chunk.begin()};
    input(in);
    // Byte 4 is the 'a' that completes the only sealed name. The callback must have run after it,
    // before bytes 5 and 6 bring the value.
    EXPECT_EQ(called, i >= 4) << i;
  }
  EXPECT_TRUE(top.is_object());
  object_type a5;
  a5.insert({"a", value(5)});
  EXPECT_EQ(top.final_value(), value(a5));
}

TEST(Amf3Decoder, RepeatedMemberIsPushedOnce) {
  std::vector<std::string> members;
  // After a = 1 and b = 3, the name 00 refers to string 0, which is "a" again, now with the value
  // 2. The first value has already been pushed, so the repeat must be read and dropped.
  std::string chunk = unhex("0a 0b 01 03 61 04 01 03 62 04 03 00 04 02 01");
  decoder_input_fn input = make_amf3_push_decoder(false, [&](value_pusher p) {
    p.get_object_pusher().set_range_handler([&](object_pusher::iterator first,
                                                object_pusher::iterator last) {
      for (; first != last; ++first) {
        const auto member = *first;
        members.push_back(member.first.str() + "=" + std::to_string(member.second.get_integer()));
      }
    });
  });
  decoder_input_type in{&chunk, chunk.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);
  EXPECT_THAT(members, ElementsAre("a=1", "b=3"));
}

TEST(Amf3Decoder, TopLevelPusherComesWithTheMarker) {
  // A string's pusher reaches the callback at its marker, before any of its bytes.
  std::string first = unhex("06 0b");
  bool called = false;
  string_pusher text;
  decoder_input_fn input = make_amf3_push_decoder(false, [&](value_pusher p) {
    called = true;
    text = p.get_string_pusher();
  });
  decoder_input_type in{&first, first.begin()};
  input(in);
  EXPECT_EQ(in.data, nullptr);
  EXPECT_TRUE(called);
  // The header 0b is 11 = 5 * 2 + 1, so the length is known before any character has arrived.
  EXPECT_EQ(text.final_size(), boost::optional<std::uint32_t>(5));
  std::string second = "hello";
  in = {&second, second.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);
  EXPECT_EQ(text.final_value(), "hello");
}

TEST(Amf3Decoder, TakesOverAChunkInsideALongString) {
  value_pusher top;
  decoder_input_fn input = make_amf3_push_decoder(false, [&](value_pusher p) { top = p; });
  // The header announces 128 bytes, made up of 2 here, 100 in the middle chunk and 26 in the last.
  std::string header = unhex("06 82 01") + "ab";  // 128 bytes
  std::string middle(100, 'm');
  std::string last(26, 'z');
  decoder_input_type in{&header, header.begin()};
  input(in);
  EXPECT_EQ(in.data, nullptr);
  EXPECT_EQ(header.size(), 5u);  // read in place
  in = {&middle, middle.begin()};
  input(in);
  EXPECT_EQ(in.data, nullptr);
  EXPECT_TRUE(middle.empty());  // taken over
  // This byte lies behind the string. The last chunk has to stay with the caller, since in.pos
  // must point at the unread byte inside it.
  last += "\x01";
  in = {&last, last.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);
  EXPECT_EQ(std::string(in.pos, last.end()), "\x01");
  EXPECT_EQ(top.final_value(), value("ab" + std::string(100, 'm') + std::string(26, 'z')));
}

TEST(Amf3Decoder, EmptyChunkMakesNoProgress) {
  value_pusher top;
  decoder_input_fn input = make_amf3_push_decoder(false, [&](value_pusher p) { top = p; });
  // An empty chunk is not the end of the stream; only a null data pointer is. The decoder must ask
  // for more and then decode the next chunk normally.
  std::string empty;
  decoder_input_type in{&empty, empty.begin()};
  input(in);
  EXPECT_EQ(in.data, nullptr);
  std::string bytes = unhex("04 05");
  in = {&bytes, bytes.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);
  EXPECT_EQ(top.final_value(), value(5));
}

TEST(Amf3Decoder, CallAfterCompletionIsAnAssertion) {
  decoder_input_fn input = make_amf3_push_decoder(false, [](value_pusher) {});
  // Two complete values, both true. The first call stops after the first one, and calling the same
  // decoder again is an error even though a byte is left. Each value needs a new decoder.
  std::string bytes = unhex("03 03");
  decoder_input_type in{&bytes, bytes.begin()};
  input(in);
  ASSERT_NE(in.data, nullptr);
  EXPECT_THROW(input(in), applog::assertion_failure);
}

// Counts the exceptions offered to it and answers with a fixed flag: true lets decoding go on,
// false lets the exception reach the caller. The count is kept by reference so that the test can
// read it without holding the handler, and so the counter must outlive the decoder.
class counting_handler : public detail::exception_handler_base {
 public:
  explicit counting_handler(bool swallow, int& calls) : swallow_(swallow), calls_(calls) {}
  // The comma operator counts first and then returns the flag.
  bool handle(const boost::exception&) override { return ++calls_, swallow_; }
  bool handle(const std::exception&) override { return ++calls_, swallow_; }

 private:
  bool swallow_;
  int& calls_;
};

TEST(Amf3Decoder, PusherExceptionsAreLoggedAndOfferedToTheHandler) {
  // An array of 1, 2 and 3. The consumer throws at the middle element, so there is input left that
  // shows whether decoding continues.
  const std::string bytes = unhex("09 07 01 04 01 04 02 04 03");
  auto throwing_consumer = [](value_pusher p) {
    p.get_array_pusher().set_range_handler(
        [](array_pusher::iterator first, array_pusher::iterator last) {
          for (; first != last; ++first)
            if ((*first).get_integer() == 2) throw std::runtime_error("consumer refused 2");
        });
  };
  {
    log_capture sink;
    // Declared before the decoder so that it is destroyed after it, because the handler refers to
    // it.
    int calls = 0;
    decoder_input_fn input =
        make_amf3_push_decoder(false, new counting_handler(false, calls), throwing_consumer);
    std::string chunk = bytes;
    decoder_input_type in{&chunk, chunk.begin()};
    EXPECT_THROW(input(in), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(sink.lines(), testing::Contains(HasSubstr("push_decode_amf3: consumer refused 2")));
  }
  {
    int calls = 0;
    decoder_input_fn input =
        make_amf3_push_decoder(false, new counting_handler(true, calls), throwing_consumer);
    std::string chunk = bytes;
    decoder_input_type in{&chunk, chunk.begin()};
    input(in);
    EXPECT_NE(in.data, nullptr);  // decoding went on to the end
    // Element 3 still follows the refused one, but the single failure must be offered just once.
    EXPECT_EQ(calls, 1);
  }
}

// A decoder dropped unfinished (a message refused or cut off) names its outermost open part
// once, at that line's level (WARNING for a value not yet known, ERROR for a part), whatever the
// depth and however the bytes came; the pushers it handed out go without their lines.
TEST(Amf3Decoder, DroppedUnfinishedNamesTheOutermostPartOnceAtItsLevel) {
  std::string deep_arrays;  // refused: one level too deep
  for (int i = 0; i < 512; ++i) deep_arrays += "\x09\x03\x01";
  deep_arrays += std::string("\x0a\x0b\x01\x01", 4);
  std::string deep_objects;  // refused
  for (int i = 0; i < 600; ++i) deep_objects += "\x0a\x0b\x01\x03\x61";
  std::string cut_arrays;  // cut off
  // 500 levels stay below the depth limit, so this message is not refused. It simply stops inside
  // a string that announces two bytes and brings one.
  for (int i = 0; i < 500; ++i) cut_arrays += "\x09\x03\x01";
  cut_arrays += unhex("06 05 61");
  // The two expected lines differ only for the refused messages. There, a single call both opens
  // the outer container and throws, and the value counts as not yet known. In pieces, an earlier
  // call has returned with the container open, so that container is named.
  const struct {
    const char* name;
    std::string bytes;
    const char* line;  // in pieces; whole: see whole_line
    const char* whole_line;
  } cases[] = {
      {"half a string", unhex("06 05 61"),
       "ERROR: push_decode_amf3: destructed before string complete",
       "ERROR: push_decode_amf3: destructed before string complete"},
      {"half a string in an array", unhex("09 05 01 06 05 61"),
       "ERROR: push_decode_amf3: destructed before array complete",
       "ERROR: push_decode_amf3: destructed before array complete"},
      {"an object before its traits", unhex("0a 0b"),
       "WARNING: value_decoder: destructed before value known",
       "WARNING: value_decoder: destructed before value known"},
      {"half an object", unhex("0a 0b 01 03 61 04"),
       "ERROR: push_decode_amf3: destructed before object complete",
       "ERROR: push_decode_amf3: destructed before object complete"},
      {"half a byte array", unhex("0c 07 61"),
       "ERROR: push_decode_amf3: destructed before binary complete",
       "ERROR: push_decode_amf3: destructed before binary complete"},
      {"deep arrays", deep_arrays, "ERROR: push_decode_amf3: destructed before array complete",
       "WARNING: value_decoder: destructed before value known"},
      {"deep objects", deep_objects, "ERROR: push_decode_amf3: destructed before object complete",
       "WARNING: value_decoder: destructed before value known"},
      {"cut arrays", cut_arrays, "ERROR: push_decode_amf3: destructed before array complete",
       "ERROR: push_decode_amf3: destructed before array complete"},
  };
  for (const auto& c : cases) {
    for (const split how : all_splits) {
      // Recording from TRACE up means that an additional line about destruction at a lower level
      // would be caught as well.
      auto sink = std::make_shared<applog::testing::recording_sink>(applog::TRACE);
      const applog::testing::scoped_sink scoped(sink);
      // Declared outside the inner block so that the pushers outlive the decoder. Its destruction
      // is then logged while the consumer still holds them.
      std::vector<value_pusher> handed_out;
      {
        decoder_input_fn input =
            make_amf3_push_decoder(false, [&](value_pusher p) { handed_out.push_back(p); });
        // The fixed seed repeats the same random cuts for each case. The refused messages need at
        // least one cut before the refusing byte, or the line for whole input would appear, so a
        // different seed can change the result.
        std::mt19937 rng(7);
        try {
          for (std::string chunk : chunks_of(c.bytes, how, rng)) {
            // No end-of-stream call follows the chunks. The decoder is simply destroyed at the end
            // of the block, which is the situation under test.
            decoder_input_type in{&chunk, chunk.begin()};
            input(in);
          }
        } catch (const parse_error&) {
          // refused; its reader logs why
        }
      }
      handed_out.clear();  // the consumer lets go last
      // The decoder's other DEBUG lines (lengths read) are not about its end.
      std::vector<std::string> lines;
      for (const std::string& l : sink->lines())
        if (l.find("destructed") != std::string::npos || l.find("not used") != std::string::npos)
          lines.push_back(l);
      const char* line = how == split::whole ? c.whole_line : c.line;
      // ElementsAre with one matcher demands exactly one line, so nested parts and released
      // pushers may not add theirs.
      EXPECT_THAT(lines, ElementsAre(HasSubstr(line))) << c.name << ", " << split_name(how);
    }
  }
}

// ---- values written by an independent AMF3 encoder (testdata/amf3, made by
// scripts/amf3-vectors.js) ----

// The expected values are JSON text; {"$binary": "<hex>"} stands for a byte array.
value with_binaries(const value& v) {
  // Containers are rebuilt from their converted members, so a byte array is found at any depth.
  // Scalars are returned unchanged.
  if (v.is_array()) {
    array_type out;
    for (const value& e : v.get_array()) out.push_back(with_binaries(e));
    return value(out);
  }
  if (v.is_object()) {
    const object_type& members = v.get_object();
    // Only an object whose sole member is "$binary" is replaced: {"$binary": "00ff"} becomes the
    // two bytes 00 ff. With a second member beside it, the object stays an ordinary object. The
    // member must hold a string.
    if (members.size() == 1 && members.count("$binary"))
      return binary_value(unhex(members.get("$binary").get_string().str()));
    object_type out;
    for (const auto& [k, e] : members) out.insert({k, with_binaries(e)});
    return value(out);
  }
  return v;
}

TEST(Amf3Decoder, DecodesValuesOfAnIndependentEncoder) {
  const std::filesystem::path folder =
      std::filesystem::path(td_tree::source_dir()) / "InternalLibs/json/testdata/amf3";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".hex") continue;
    ++files;
    std::ifstream file(entry.path());
    std::string hex, json_text;
    // A test file has the message as hex on its first line and the expected JSON on its second, so
    // neither may be wrapped. Further lines are not read.
    std::getline(file, hex);
    std::getline(file, json_text);
    const value expected = with_binaries(decode_json(json_text));
    const std::string bytes = unhex(hex);
    for (split how : all_splits) {
      SCOPED_TRACE(entry.path().filename().string() + ", " + split_name(how));
      // The running file number serves as the seed, so the files get different random cuts.
      // Directory order is unspecified, so a file's seed may differ between machines.
      const value got = decode_value(bytes, true, how, static_cast<unsigned>(files));
      EXPECT_EQ(got, expected);
      EXPECT_EQ(got.kind(), expected.kind());
    }
  }
  // Without this minimum, a folder with no .hex files would let the test pass without decoding
  // anything.
  EXPECT_GE(files, 40);
}

}  // namespace amf3_decoder_test
}  // namespace json
