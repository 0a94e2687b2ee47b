// The four stream encoders against each other and against the decoders: random values, random
// chunkings of the source, of the output buffers and of the decoder input.
#include <gtest/gtest.h>

#include "json/amf3_decoder.hpp"
#include "json/amf3_pull_encoder.hpp"
#include "json/amf3_push_encoder.hpp"
#include "json/json_decoder.hpp"
#include "json/json_stream_text.hpp"
#include "json/pull_encode_json.hpp"
#include "json/push_encode_json.hpp"
#include "json/testing/encoder_testing.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace stream_encoders_test {
namespace {

// Feeds `bytes` to a decoder in random chunks and returns the decoded value.
value decode_in_chunks(decoder_input_fn input, const std::string& bytes, std::mt19937_64& rng) {
  std::size_t pos = 0;
  decoder_input_type in;
  std::string chunk;
  for (;;) {
    if (pos == bytes.size()) {
      in.data = nullptr;
      input(in);  // the end of the stream
      break;
    }
    // Chunks of 1 to 64 bytes, the last one cut to what is left, so that tokens are split at
    // arbitrary places.
    const std::size_t n =
        std::min(bytes.size() - pos, std::uniform_int_distribution<std::size_t>(1, 64)(rng));
    chunk.assign(bytes, pos, n);
    pos += n;
    // The decoder receives a pointer to the chunk and a position in it. The same string is
    // refilled on the next turn, so the decoder must be done with it when the call returns.
    in.data = &chunk;
    in.pos = chunk.begin();
    input(in);
    if (in.data != nullptr) break;  // complete
  }
  // The decoded value reaches the callers through the callback they give the decoder; they do not
  // use this null value.
  return value();
}

value decode_json_chunks(const std::string& text, std::mt19937_64& rng) {
  value_pusher result;
  decode_in_chunks(make_json_push_decoder([&](value_pusher v) { result = v; }), text, rng);
  // Read only after all input has been fed, since the callback hands over a pusher and not a
  // finished value.
  return result.final_value();
}

value decode_amf3_chunks(const std::string& bytes, std::mt19937_64& rng) {
  value_pusher result;
  decode_in_chunks(make_amf3_push_decoder(false, [&](value_pusher v) { result = v; }), bytes, rng);
  return result.final_value();
}

// Brings both spellings of the byte 7f to one form. Whether it is escaped depends on the other
// characters in its piece, and the two encoders may see different pieces. After a replacement the
// search resumes at the backslash just written, so the loop moves on and ends.
std::string escaped_7f(std::string text) {
  for (std::size_t p = 0; (p = text.find('\x7f', p)) != std::string::npos;)
    text.replace(p, 1, "\\u007f");
  return text;
}

// Runs a scripted producer: some pushes before the encoder attaches, the rest after.
template <class Attach>
void run_script(std::vector<std::function<void()>>& script, std::mt19937_64& rng, Attach attach) {
  // At most half of the steps run early, so the encoder can meet both content that is already
  // waiting and content that arrives later. A script of one step, or none, gives 0 here.
  const std::size_t early = std::uniform_int_distribution<std::size_t>(0, script.size() / 2)(rng);
  for (std::size_t i = 0; i < early; ++i) script[i]();
  attach();
  for (std::size_t i = early; i < script.size(); ++i) script[i]();
}

class StreamEncoders : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so every test starts from this seed whichever others
  // run, and a change a test makes to vo_ stays its own.
  std::mt19937_64 rng_{2024};
  testing::random_value_options vo_ = [] {
    testing::random_value_options o;
    o.max_string_bytes = 80;
    o.max_items = 7;
    return o;
  }();
};

TEST_F(StreamEncoders, JsonPullAndPushWriteTheSameTextThatReadsBack) {
  for (int round = 0; round < 200; ++round) {
    const value v = testing::random_value(rng_, vo_);
    testing::chunking_options co;
    co.max_piece = std::uniform_int_distribution<std::size_t>(1, 30)(rng_);
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(32, 120)(rng_);
    // Drawn up to `size`, because the encoder requires a threshold no larger than its buffer.
    const std::uint32_t threshold = std::uniform_int_distribution<std::uint32_t>(8, size)(rng_);

    const std::string pulled = testing::joined(testing::drain(
        detail::pull_encode_json(testing::chunked_puller(v, rng_, co), size, threshold)));

    std::vector<std::function<void()>> script;
    // Fills `script` with the steps that will deliver v into `source`; nothing has to be pushed
    // until run_script plays them.
    const value_pusher source = testing::scripted_pusher(v, rng_, co, script);
    string_pusher target;
    auto out = testing::collect(target);
    run_script(script, rng_, [&] { detail::push_encode_json(target, source, size, threshold); });
    ASSERT_TRUE(out->ended) << v;
    for (const auto& c : out->chunks) {
      ASSERT_FALSE(c.empty());
      // A chunk longer than the buffer can only be a piece that was passed on by itself, and such
      // a piece has at least the threshold's length.
      if (c.size() > size) {
        EXPECT_GE(c.size(), threshold);
      }
    }
    const std::string pushed = testing::joined(out->chunks);

    EXPECT_EQ(escaped_7f(pushed), escaped_7f(pulled)) << v;
    // JSON does not bring back every kind: a binary returns as its base64 string and NaN as null.
    // The comparison is therefore with the form v takes after reading.
    const value expected = testing::as_read_from_json(v);
    EXPECT_EQ(decode_json_chunks(pulled, rng_), expected) << pulled;
    EXPECT_EQ(decode_json_chunks(pushed, rng_), expected) << pushed;
  }
}

TEST_F(StreamEncoders, Amf3PullAndPushWriteTheSameBytesWhenSizesAreKnown) {
  for (int round = 0; round < 200; ++round) {
    // In AMF3 an empty name ends the list of an object's members, so a member with an empty key
    // could not be read back.
    const value v = testing::without_empty_keys(testing::random_value(rng_, vo_));
    const bool chunk = round % 2 == 0;
    testing::chunking_options co;
    co.max_piece = std::uniform_int_distribution<std::size_t>(1, 30)(rng_);
    // AMF3 writes lengths ahead of the content. With every size announced, the push encoder knows
    // them as early as the pull encoder does, and the output can be compared byte for byte.
    co.announce_size = 1;
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(40, 120)(rng_);
    const std::uint32_t threshold = std::uniform_int_distribution<std::uint32_t>(8, size - 2)(rng_);

    const std::string pulled = testing::joined(testing::drain(
        pull_encode_amf3(testing::chunked_puller(v, rng_, co), size, threshold, chunk)));

    std::vector<std::function<void()>> script;
    const value_pusher source = testing::scripted_pusher(v, rng_, co, script);
    binary_pusher output;
    auto out = testing::collect(output);
    run_script(script, rng_, [&] {
      detail::push_encode_amf3(source, output, size, amf3_no_streams, chunk, threshold);
    });
    ASSERT_TRUE(out->ended) << v;
    for (const auto& c : out->chunks) ASSERT_FALSE(c.empty());
    const std::string pushed = testing::joined(out->chunks);

    // Framing may differ where a piece passed through; the payload may not.
    if (chunk) {
      auto a = testing::deframe(pulled), b = testing::deframe(pushed);
      // deframe can come back without a result, so both are checked before they are dereferenced.
      ASSERT_TRUE(a && b) << v;
      EXPECT_EQ(testing::hex(*a), testing::hex(*b)) << v;
      // Decoding one of the two is enough, as the payloads were just compared.
      EXPECT_EQ(decode_amf3_chunks(*b, rng_), testing::as_read_from_amf3(v)) << v;
    } else {
      EXPECT_EQ(testing::hex(pulled), testing::hex(pushed)) << v;
      EXPECT_EQ(decode_amf3_chunks(pushed, rng_), testing::as_read_from_amf3(v)) << v;
    }
  }
}

TEST_F(StreamEncoders, Amf3PushWithUnknownSizesReadsBack) {
  for (int round = 0; round < 300; ++round) {
    const value v = testing::without_empty_keys(testing::random_value(rng_, vo_));
    // The type changes with a period of 3 and the framing with a period of 2, so any six rounds in
    // a row cover all four combinations.
    const auto type = round % 3 == 0 ? amf3_no_streams : amf3_stream_objects;
    const bool chunk = round % 2 == 0;
    testing::chunking_options co;
    co.max_piece = std::uniform_int_distribution<std::size_t>(1, 30)(rng_);
    // Many sizes stay unknown until the content ends. The bytes may then differ from the pull
    // encoder's, so this test checks only what is read back.
    co.announce_size = 0.3;
    if (type == amf3_no_streams) co.announce_array_size = 1;  // else refused
    std::vector<std::function<void()>> script;
    const value_pusher source = testing::scripted_pusher(v, rng_, co, script);
    binary_pusher output;
    auto out = testing::collect(output);
    run_script(script, rng_,
               [&] { detail::push_encode_amf3(source, output, 64, type, chunk, 16); });
    ASSERT_TRUE(out->ended) << v;
    std::string bytes = testing::joined(out->chunks);
    if (chunk) {
      auto payload = testing::deframe(bytes);
      ASSERT_TRUE(payload) << v;
      bytes = *payload;
    }
    EXPECT_EQ(decode_amf3_chunks(bytes, rng_), testing::as_read_from_amf3(v))
        << v << " " << testing::hex(bytes);
  }
}

}  // namespace
}  // namespace stream_encoders_test
}  // namespace json

namespace json {
namespace stream_encoders_test {
namespace {

// `v` produced by handlers (no puller walks existing content), with the same pieces as pullers
// over `v` itself: each string and binary in one chunk, every size announced.
value_puller handler_puller(const value& v) {
  // Makes a handler that gives `item` on its first call and the end on every later one.
  // std::exchange reads and sets the flag in one step, and the flag lives in the lambda, hence
  // mutable.
  auto once = [](auto item) {
    return [item, done = false]() mutable -> std::optional<decltype(item)> {
      if (std::exchange(done, true)) return std::nullopt;
      return item;
    };
  };
  auto in_turn = [](auto items) {
    using item = typename decltype(items)::value_type;
    // The handler owns its copy of the items, so it stays valid after the local vector in the
    // switch is gone.
    return [items, i = std::size_t{0}]() mutable -> std::optional<item> {
      if (i == items.size()) return std::nullopt;
      return items[i++];
    };
  };
  switch (v.kind()) {
    case kind::string: {
      // The size is announced because a puller over the existing string knows it too; without it
      // the AMF3 output could differ for a reason this test is not about.
      string_puller p(static_cast<std::uint32_t>(v.get_string().size()));
      p.set_handler(once(v.get_string()));
      return p;
    }
    case kind::binary: {
      binary_puller p(static_cast<std::uint32_t>(v.get_binary().size()));
      p.set_handler(once(v.get_binary()));
      return p;
    }
    case kind::array: {
      std::vector<value_puller> elements;
      // Children are built before their parent, so the whole tree of pullers exists before the
      // first pull.
      for (const value& e : v.get_array()) elements.push_back(handler_puller(e));
      array_puller p(static_cast<std::uint32_t>(elements.size()));
      p.set_handler(in_turn(elements));
      return p;
    }
    case kind::object: {
      std::vector<object_puller::item_type> members;
      for (const auto& [key, m] : v.get_object()) members.emplace_back(key, handler_puller(m));
      object_puller p(static_cast<std::uint32_t>(members.size()));
      p.set_handler(in_turn(members));
      return p;
    }
    default:
      return value_puller(v);
  }
}

// Reduces text and binary chunks to one type while keeping them separate, so that comparing two
// lists also compares the chunk borders.
template <class Chunk>
std::vector<std::string> texts(std::vector<Chunk> chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.emplace_back(reinterpret_cast<const char*>(c.data()), c.size());
  return out;
}

// Existing content is read in place (no puller per element); the chunks must be exactly those
// of the same content pulled element by element.
TEST_F(StreamEncoders, ContentReadInPlaceGivesTheChunksOfPulledContent) {
  // Allows strings longer than the largest buffer drawn below, 160 bytes, so that pieces larger
  // than the buffer can occur.
  vo_.max_string_bytes = 300;
  for (int round = 0; round < 150; ++round) {
    const value v = testing::without_empty_keys(testing::random_value(rng_, vo_));
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(32, 160)(rng_);
    // At most 30, which stays under the smallest buffer of 32.
    const std::uint32_t threshold = std::uniform_int_distribution<std::uint32_t>(1, 30)(rng_);
    EXPECT_EQ(texts(testing::drain(detail::pull_encode_json(value_puller(v), size, threshold))),
              texts(testing::drain(detail::pull_encode_json(handler_puller(v), size, threshold))))
        << "json round " << round;
    const bool chunk = round % 2 == 0;
    EXPECT_EQ(texts(testing::drain(pull_encode_amf3(value_puller(v), size, threshold, chunk))),
              texts(testing::drain(pull_encode_amf3(handler_puller(v), size, threshold, chunk))))
        << "amf3 round " << round;
  }
}

// Rows kept as values, written by the streams' text of each.
class value_rows final : public record_rows {
 public:
  explicit value_rows(array_type values) : values_(std::move(values)) {}
  // Returns a copy, so the rows can be asked for the same index again.
  value make(std::size_t i) override { return values_[i]; }
  void append_json(std::size_t i, std::string& out) override {
    detail::append_stream_text(out, values_[i]);
  }

 private:
  array_type values_;
};

// The streams' text of a whole value is the pull encoder's, and record rows that write their own
// text give the text (JSON) and bytes (AMF3, which makes the values) of the same array whole;
// JSON chunks stay within the buffer unless they are pieces of their own.
TEST_F(StreamEncoders, RecordRowsWriteTheTextOfTheWholeArray) {
  vo_.max_string_bytes = 120;
  for (int round = 0; round < 100; ++round) {
    array_type whole;
    // Zero is included, to cover an array without rows.
    const int n = std::uniform_int_distribution<int>(0, 12)(rng_);
    for (int i = 0; i < n; ++i)
      whole.push_back(testing::without_empty_keys(testing::random_value(rng_, vo_)));
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(32, 160)(rng_);
    const std::uint32_t threshold = std::uniform_int_distribution<std::uint32_t>(1, 30)(rng_);
    // Gives a new puller on each call, because draining one uses it up; each also gets its own
    // copy of the rows.
    const auto rows = [&] {
      return value_puller(array_puller(static_cast<std::uint32_t>(whole.size()),
                                       std::make_shared<value_rows>(whole)));
    };
    // The reference is the pull encoder over the plain array. The direct text and the record rows
    // below are both measured against it.
    const std::string expected = testing::joined(
        testing::drain(detail::pull_encode_json(value_puller(whole), size, threshold)));
    std::string text;
    detail::append_stream_text(text, value(whole));
    EXPECT_EQ(text, expected) << "round " << round;

    const auto chunks = testing::drain(detail::pull_encode_json(rows(), size, threshold));
    EXPECT_EQ(testing::joined(chunks), expected) << "json round " << round;
    for (const auto& c : chunks) EXPECT_TRUE(c.size() <= size || c.size() >= threshold);
    EXPECT_EQ(texts(testing::drain(pull_encode_amf3(rows(), size, threshold, true))),
              texts(testing::drain(pull_encode_amf3(value_puller(whole), size, threshold, true))))
        << "amf3 round " << round;
    // Building the value from rows has to agree with the array as well, not only the encoded
    // forms.
    EXPECT_EQ(rows().to_value(), value(whole)) << "round " << round;
  }
}

// Another holder of the source reads it all while the encoder is half-way: the encoder carries
// on with what the source buffered, and the text is unchanged.
TEST_F(StreamEncoders, SourceReadByAnotherHolderMidWay) {
  array_type a;
  for (int i = 0; i < 40; ++i) a.push_back(value("element " + std::to_string(i)));
  // The buffer size differs from the one used below, which does not matter because only joined
  // text is compared.
  const std::string whole =
      testing::joined(testing::drain(pull_encode_json(value_puller(a), 1024)));
  array_puller source(a);
  // The encoder reads through the same puller that `source` refers to, so what one holder takes
  // affects what the other finds.
  string_puller out = detail::pull_encode_json(value_puller(source), 64, 16);
  // Pulling one chunk takes only the first few elements: "element 0" with its quotes and a comma
  // is 12 bytes, so about five fit into 64.
  std::string text(out()->view());
  const std::size_t rest = source.read_all().size();  // the elements not yet taken
  // Some elements must be left and some already taken; otherwise the read would not fall in the
  // middle of the encoding.
  EXPECT_GT(rest, 0u);
  EXPECT_LT(rest, 40u);
  while (auto c = out()) text += c->view();
  EXPECT_EQ(text, whole);
  // Once the encoder has drained everything, the other holder sees the end as well.
  EXPECT_FALSE(source());
}

}  // namespace
}  // namespace stream_encoders_test
}  // namespace json
