/*
 * Drives the pullers of strings, binaries, arrays, objects and whole values until they yield
 * nothing, and checks their state in between. A puller is fed from an existing value, from a
 * handler, or by push_back closed with std::nullopt. Later tests print pullers through operator<<
 * and read elements in place through detail::next_existing and detail::next_record_text, which
 * move the same position that operator() moves. The expected assertion texts end in the failed
 * condition as it is spelled in the source, so renaming a variable in such a check breaks these
 * tests.
 */
#include "json/pull_types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "applog/assert.hpp"
#include "json/stream_settings.hpp"

namespace json {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Runs `f` and returns the text of the assertion it fails ("" when none fails).
template <class F>
std::string failed_assertion(F f) {
  try {
    // Only applog::assertion_failure is turned into text; another exception leaves the helper and
    // fails the test that called it.
    f();
  } catch (const applog::assertion_failure& e) {
    return e.what();
  }
  return "";
}

// A handler that yields the given chunks in order, then nothing.
template <class T>
auto yielding(std::vector<T> items) {
  // The position lives in the closure, hence mutable. Once it reaches the size, further calls keep
  // returning nullopt.
  return [items = std::move(items), i = std::size_t{0}]() mutable -> std::optional<T> {
    if (i == items.size()) return std::nullopt;
    return items[i++];
  };
}

// The length comes from strlen, so the bytes end before the first zero byte; "\x01\x02" is fine,
// an embedded \0 would cut the data.
stdx::binary bytes(const char* s) { return stdx::binary(s, std::strlen(s)); }

template <class P>
std::string text_of(const P& p) {
  // A fresh stream per call means default output settings, unaffected by what another test set on
  // its own stream.
  std::ostringstream os;
  os << p;
  return os.str();
}

// An existing empty string gives one chunk of size 0 before the end, so a consumer has to test the
// optional and not the chunk's size. Pulling again after the end keeps giving nothing.
TEST(StringPuller, OverEmptyStringYieldsOneEmptyChunk) {
  string_puller p{stdx::const_string("")};
  EXPECT_EQ(p.total_size(), 0u);
  auto chunk = p();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->empty());
  EXPECT_FALSE(p());
  EXPECT_FALSE(p());
}

TEST(StringPuller, TotalSizeWithoutPullingAndReadAllSkipsTakenChunks) {
  stdx::const_string abc("abc");
  string_puller p(abc);
  EXPECT_EQ(p.total_size(), 3u);
  auto chunk = p();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->shares_storage_with(abc));  // no copy while streaming
  // read_all returns only what has not been pulled yet; the single chunk is already taken, so
  // nothing is left.
  EXPECT_EQ(p.read_all(), "");
}

TEST(StringPuller, ReadAllJoinsHandlerChunksIntoANewString) {
  string_puller p;
  stdx::const_string one("one");
  p.set_handler(yielding<stdx::const_string>({one, stdx::const_string("+two")}));
  const stdx::const_string all = p.read_all();
  EXPECT_EQ(all, "one+two");
  // 3 + 4 characters. The size is known because read_all ran the handler to its end, which also
  // made the puller final and dropped the handler.
  EXPECT_EQ(p.total_size(), 7u);
  EXPECT_TRUE(p.is_final());
  EXPECT_FALSE(p.has_handler());
  // Read-all keeps the chunks in the buffer, so the consumer still gets them.
  EXPECT_EQ(*p(), "one");
  EXPECT_EQ(*p(), "+two");
  EXPECT_FALSE(p());
}

// A copy refers to the same state: "a" taken through the copy is gone for p, which gets "b", and
// the end is seen through either.
TEST(StringPuller, CopiesAreTheSamePuller) {
  string_puller p;
  p.set_handler(yielding<stdx::const_string>({stdx::const_string("a"), stdx::const_string("b")}));
  string_puller copy = p;
  EXPECT_EQ(*copy(), "a");
  EXPECT_EQ(*p(), "b");
  EXPECT_FALSE(copy());
  EXPECT_TRUE(p.same_as(copy));
}

TEST(ArrayPuller, OverThreeElements) {
  const array_type a{value(1), value("two"), value(3.5)};
  array_puller p(a);
  EXPECT_EQ(p.total_size(), 3u);
  // The size of an existing array is known up front, so the puller is final before anything has
  // been pulled. Final therefore does not mean exhausted.
  EXPECT_TRUE(p.is_final());
  for (std::size_t i = 0; i < 3; ++i) {
    auto e = p();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->to_value(), a[i]);
  }
  // The handler goes away with this call that finds the end, not with the one that delivers the
  // last element.
  EXPECT_FALSE(p());
  EXPECT_FALSE(p.has_handler());
}

TEST(ArrayPuller, OverARangeOfPositions) {
  const array_type a{value(1), value(2), value(3), value(4)};
  // The range is half open: positions 1 and 2 are included and 3 is not, which leaves the values 2
  // and 3.
  array_puller p(a, 1, 3);
  EXPECT_EQ(p.total_size(), 2u);
  EXPECT_EQ(value(p.read_all()), value(array_type{value(2), value(3)}));
}

// Pushing std::nullopt closes the puller, after which a further push is refused. The refused push
// leaves the content alone, as read_all still gives just the first two elements.
TEST(ArrayPuller, PushBackContract) {
  array_puller p;
  p.push_back(value_puller(1));
  p.push_back(value_puller("x"));
  p.push_back(std::nullopt);
  EXPECT_THAT(failed_assertion([&] { p.push_back(value_puller(2)); }), EndsWith("] !state->final"));
  EXPECT_EQ(value(p.read_all()), value(array_type{value(1), value("x")}));

  // A puller over existing content is final from the start. The match stops at "!state->", so it
  // does not depend on which member the failed check names.
  array_puller with_handler(array_type{value(1)});
  EXPECT_THAT(failed_assertion([&] { with_handler.push_back(value_puller(2)); }),
              HasSubstr("!state->"));
  // Here the puller is not final, so it is the handler alone that forbids the push: elements come
  // from a handler or from push_back, not from both.
  array_puller open;
  open.set_handler(yielding<value_puller>({}));
  EXPECT_THAT(failed_assertion([&] { open.push_back(value_puller(2)); }),
              EndsWith("] !state->handler"));
}

// The first push fits, as 1 >= 0 + 1. The second fails at the push itself, as 1 >= 1 + 1 does not
// hold, and not later when the puller is read.
TEST(ArrayPuller, PushBackBeyondAnnouncedSizeFails) {
  array_puller p(1u);
  p.push_back(value_puller(1));
  EXPECT_THAT(
      failed_assertion([&] { p.push_back(value_puller(2)); }),
      EndsWith("] !state->final_size || *state->final_size >= state->size_thus_far + size"));
}

// Passing true declares the handler complete, which makes the puller final before its first pull.
// That is accepted only if the size was announced, since total_size must then answer without
// pulling.
TEST(ArrayPuller, CompleteHandlerNeedsAnnouncedSize) {
  array_puller p;
  EXPECT_THAT(failed_assertion([&] { p.set_handler(yielding<value_puller>({}), true); }),
              EndsWith("] state->final_size"));
  array_puller sized(2u);
  sized.set_handler(yielding<value_puller>({value_puller(1), value_puller(2)}), true);
  EXPECT_TRUE(sized.is_final());
  EXPECT_EQ(sized.total_size(), 2u);  // known without pulling
  EXPECT_TRUE(sized.has_handler());
  EXPECT_THAT(failed_assertion([&] { sized.set_handler(yielding<value_puller>({})); }),
              EndsWith("] !state->final && !state->handler"));
}

TEST(BinaryPuller, SizeChecksAgainstAnnouncedSize) {
  // Three bytes of the announced four arrive. A stream that is too short can be noticed only when
  // the handler ends, so the first pull succeeds and the second fails on 4 == 3.
  binary_puller short_stream(4u);
  short_stream.set_handler(yielding<stdx::binary>({bytes("abc")}));
  EXPECT_TRUE(short_stream());
  EXPECT_THAT(failed_assertion([&] { short_stream(); }),
              EndsWith("] !final_size || *final_size == size_thus_far"));

  // A stream that is too long is noticed as soon as the excess chunk is pulled: 4 >= 3 + 2 does
  // not hold.
  binary_puller long_stream(4u);
  long_stream.set_handler(yielding<stdx::binary>({bytes("abc"), bytes("de")}));
  EXPECT_TRUE(long_stream());
  EXPECT_THAT(
      failed_assertion([&] { long_stream(); }),
      EndsWith("] !state->final_size || *state->final_size >= state->size_thus_far + size"));

  // read_all makes the same comparison with its own local names, hence the condition without
  // "state->".
  binary_puller read_all_long(4u);
  read_all_long.set_handler(yielding<stdx::binary>({bytes("abc"), bytes("de")}));
  EXPECT_THAT(failed_assertion([&] { read_all_long.read_all(); }),
              EndsWith("] !final_size || *final_size >= size_thus_far + size"));
}

TEST(BinaryPuller, SetFinalSize) {
  binary_puller p;
  p.set_handler(yielding<stdx::binary>({bytes("ab"), bytes("cd")}));
  EXPECT_EQ(p()->size(), 2u);
  // Two bytes have been pulled already, so a final size of 1 is impossible. Once 4 is set, a
  // different size such as 5 is refused.
  EXPECT_THAT(failed_assertion([&] { p.set_final_size(1); }),
              EndsWith("] state->size_thus_far <= final_size"));
  p.set_final_size(4);
  EXPECT_THAT(failed_assertion([&] { p.set_final_size(5); }),
              EndsWith("] !state->final_size || *state->final_size == final_size"));
  // Only the rest is returned, but the size check counts what was pulled before: 2 + 2 matches the
  // 4 set above.
  EXPECT_EQ(p.read_all(), bytes("cd"));
  EXPECT_EQ(p.total_size(), 4u);
}

// With neither content nor handler, the first pull ends the stream at size 0. That contradicts an
// announced size of 3, so the same pull fails there.
TEST(Puller, FreshPullerEndsWithSizeZero) {
  string_puller p;
  EXPECT_FALSE(p());
  EXPECT_TRUE(p.is_final());
  EXPECT_EQ(p.total_size(), 0u);

  binary_puller announced(3u);
  EXPECT_THAT(failed_assertion([&] { announced(); }),
              EndsWith("] !final_size || *final_size == size_thus_far"));
}

TEST(ValuePuller, GetBinaryPullerOfAStringViewsItsStorage) {
  stdx::const_string hi("hi");
  value_puller v(hi);
  EXPECT_TRUE(v.is_string());
  binary_puller b = v.get_binary_puller();
  auto chunk = b();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 2u);
  // Equal addresses show that the text was not copied. The casts to const void* make the two
  // element types comparable.
  EXPECT_EQ(static_cast<const void*>(chunk->data()), static_cast<const void*>(hi.data()));
  EXPECT_FALSE(b());
  EXPECT_EQ(b.total_size(), 2u);
}

// The message is compared along with the type, so a different exception derived from
// boost::bad_get must keep this text. An integer has neither a string nor a binary puller, and a
// string has no array puller.
TEST(ValuePuller, WrongKindThrowsBoostBadGet) {
  value_puller v(value(1));
  try {
    v.get_string_puller();
    FAIL();
  } catch (const boost::bad_get& e) {
    EXPECT_STREQ(e.what(), "boost::bad_get: failed value get using boost::get");
  }
  EXPECT_THROW(v.get_binary_puller(), boost::bad_get);
  EXPECT_THROW(value_puller(value("s")).get_array_puller(), boost::bad_get);
}

// Nests the kinds inside an object so that to_value has to rebuild members and elements
// recursively; the loop at the end covers scalars that stand alone.
TEST(ValuePuller, ToValueRoundTripsEveryKind) {
  object_type o;
  o["a"] = value(1);
  o["b"] =
      value(array_type{value(), value(true), value(2.5), value("s"), value(bytes("\x01\x02"))});
  o["c"] = value::make_object();
  const value v(o);
  EXPECT_EQ(value_puller(v).to_value(), v);
  EXPECT_EQ(value_puller(v).kind(), kind::object);
  EXPECT_EQ(value_puller(value(std::int64_t{7})).type(), typeid(std::int64_t));
  for (const value& scalar : {value(), value(false), value(-3), value(0.25)})
    EXPECT_EQ(value_puller(scalar).to_value(), scalar);
}

// push_back accepts a repeated key. The duplicates are merged only in read_all, where the value 2
// replaces 1 and one member remains.
TEST(ObjectPuller, ReadAllKeepsTheLaterOfTwoEqualKeys) {
  object_puller p;
  p.push_back(stdx::const_string("k"), value_puller(1));
  p.push_back(stdx::const_string("k"), value_puller(2));
  p.push_back(std::nullopt);
  const value v(p.read_all());
  EXPECT_EQ(v["k"], value(2));
  EXPECT_EQ(v.get_object().size(), 1u);
}

TEST(ObjectPuller, OverAnObjectPullsMembersInKeyOrder) {
  // Inserted as b, a and pulled as a, b: the order is that of the keys, not of insertion.
  value v = value::make_object();
  v["b"] = value(2);
  v["a"] = value(1);
  object_puller p(v.get_object());
  EXPECT_EQ(p.total_size(), 2u);
  auto first = p();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "a");
  EXPECT_EQ(first->second.to_value(), value(1));
  EXPECT_EQ(p()->first, "b");
  EXPECT_FALSE(p());
}

TEST(PullerText, Table) {
  // The text is a function, so a row builds its pullers only when the loop reaches it; the name
  // identifies the row in a failure message.
  struct item {
    const char* name;
    std::function<std::string()> text;
    std::string expected;
  };
  const std::vector<item> cases = {
      {"scalars",
       [] {
         // The four texts run together without separators: true, null, -4 and 0.5.
         return text_of(value_puller(true)) + text_of(value_puller()) + text_of(value_puller(-4)) +
                text_of(value_puller(0.5));
       },
       "truenull-40.5"},
      {"handler placeholder",
       [] {
         // A puller waiting on a handler prints only its kind. Running the handler for the sake of
         // printing would take chunks away from the consumer.
         string_puller p;
         p.set_handler(yielding<stdx::const_string>({}));
         binary_puller b;
         b.set_handler(yielding<stdx::binary>({}));
         array_puller a;
         a.set_handler(yielding<value_puller>({}));
         object_puller o;
         o.set_handler(yielding<object_puller::item_type>({}));
         return text_of(p) + text_of(b) + text_of(a) + text_of(o);
       },
       "<STRING><BINARY><ARRAY><OBJECT>"},
      {"over existing content writes the value",
       [] {
         // Existing content can be written out in full, because printing it consumes nothing.
         value v = value::make_object();
         v["a"] = value(array_type{value(1), value("x")});
         v["b"] = value(2);
         return text_of(value_puller(v));
       },
       R"({"a":[1,"x"],"b":2})"},
      {"remaining part of an array",
       [] {
         // Printing starts at the current position, so the element pulled before is missing.
         array_puller p(array_type{value(1), value(2), value(3)});
         p();
         return text_of(p);
       },
       "[2,3]"},
      {"string puller whole", [] { return text_of(string_puller(stdx::const_string("ab"))); },
       R"("ab")"},
      {"string puller with more chunks",
       [] {
         string_puller p;
         p.set_handler(
             yielding<stdx::const_string>({stdx::const_string("ab"), stdx::const_string("c")}));
         // Moves both chunks into the buffer. Only the first is printed, and the ++ after the
         // closing quote tells that more text follows.
         p.read_all();
         return text_of(p);
       },
       R"("ab"++)"},
      {"binary puller buffered", [] { return text_of(binary_puller(bytes("ab"))); }, "<BINARY>"},
      {"array puller incomplete",
       [] {
         // Not closed with std::nullopt, so "..." marks that more elements may come.
         array_puller p;
         p.push_back(value_puller(1));
         p.push_back(value_puller(stdx::const_string("s")));
         return text_of(p);
       },
       R"([1,"s",...])"},
      {"array puller empty",
       [] {
         // An empty puller that is still open prints its kind; only a closed one is known to be
         // empty and prints [].
         array_puller open;
         array_puller closed;
         closed.push_back(std::nullopt);
         return text_of(open) + text_of(closed);
       },
       "<ARRAY>[]"},
      {"object puller",
       [] {
         object_puller p;
         p.push_back(stdx::const_string("Password"), value_puller(stdx::const_string("pw")));
         // Taken before the closing push, since that push changes the same puller and removes the
         // "..." from its text.
         std::string open = text_of(p);
         p.push_back(std::nullopt);
         return open + " " + text_of(p) + " " + text_of(object_puller());
       },
       R"({"Password":"pw",...} {"Password":"pw"} <OBJECT>)"},
  };
  for (const item& c : cases) EXPECT_EQ(c.text(), c.expected) << c.name;
}

TEST(PullerText, SettingsApply) {
  std::ostringstream os;
  // The settings stay with the stream and reach nested pullers: "abcd" is cut to "ab"++, the third
  // element becomes "...", and the inner member is indented by two units of two spaces.
  os << max_items(2) << max_string_length(2) << indent_unit("  ");
  array_puller p;
  p.push_back(value_puller(stdx::const_string("abcd")));
  object_puller inner;
  inner.push_back(stdx::const_string("k"), value_puller(1));
  inner.push_back(std::nullopt);
  p.push_back(value_puller(inner));
  p.push_back(value_puller(3));
  p.push_back(std::nullopt);
  os << p;
  EXPECT_EQ(os.str(), "[\n  \"ab\"++,\n  {\n    \"k\": 1\n  },\n  ...\n]");
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// next_existing has three outcomes: an empty optional means it does not apply and operator() must
// be used, a null pointer means the end, and any other pointer is the next element.
TEST(ExistingContent, ReadInPlaceAdvancesThePullerAsPullingDoes) {
  const array_type a{value(1), value("two"), value(array_type{value(3)}), value(4)};
  array_puller p(a);
  array_puller twin(a);
  array_type keep;
  auto e = detail::next_existing(p, keep);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, a[0]);
  // keep now shares the array's storage, so the element pointed to does not depend on the puller
  // staying alive.
  EXPECT_TRUE(keep.shares_storage_with(a));
  twin();
  EXPECT_EQ(text_of(p), text_of(twin));  // the rest of the walk
  // Pulling and reading in place mix.
  EXPECT_EQ(p()->to_value(), a[1]);
  e = detail::next_existing(p, keep);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, a[2]);
  EXPECT_EQ(**detail::next_existing(p, keep), a[3]);
  // All four elements are read, yet the handler remains until a further call meets the end.
  EXPECT_TRUE(p.has_handler());
  e = detail::next_existing(p, keep);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, nullptr);  // the end settles the puller
  EXPECT_TRUE(p.is_final());
  EXPECT_FALSE(p.has_handler());
  EXPECT_EQ(p.total_size(), 4u);
  // A settled puller is no longer a walk over existing content, so the optional itself is empty
  // now.
  EXPECT_FALSE(detail::next_existing(p, keep));
  EXPECT_FALSE(p());
}

// Rows that make their elements from a list of values and count what they were asked for.
class counted_rows final : public record_rows {
 public:
  explicit counted_rows(std::vector<value> values) : values_(std::move(values)) {}
  // Counts the request before it can fail. at() rejects a bad index, which makes the unchecked
  // accesses after it valid. The string "fails" stands for a row that cannot be read.
  value make(std::size_t i) override {
    ++made;
    if (values_.at(i).is_string() && values_[i].get_string() == "fails")
      throw std::runtime_error("unreadable row");
    return values_[i];
  }
  // Writes a marker with the index and not the value, so the test can tell which rows were written
  // as text and which were made.
  void append_json(std::size_t i, std::string& out) override {
    ++written;
    out += "<" + std::to_string(i) + ">";
  }
  int made = 0, written = 0;

 private:
  std::vector<value> values_;
};

// Record rows make an element only when it is pulled; the JSON encoder's reading takes its text
// instead, advancing and settling the puller as pulling does.
TEST(ExistingContent, RecordRowsAreMadeOrWrittenOnlyWhenReached) {
  // The test keeps its own reference, so it can read the counters while the puller uses the rows.
  auto rows = std::make_shared<counted_rows>(std::vector<value>{value(1), value(2), value(3)});
  array_puller p(3, rows);
  EXPECT_EQ(text_of(p), "<ARRAY>");  // logging makes nothing
  EXPECT_EQ(p.total_size(), 3u);
  EXPECT_EQ(rows->made + rows->written, 0);
  std::string text;
  // true means that the text of one element was appended, false that the end was reached, and
  // nullopt that the puller does not hold record rows.
  EXPECT_EQ(detail::next_record_text(p, text), std::optional<bool>(true));
  EXPECT_EQ(text, "<0>");
  EXPECT_EQ(p()->to_value(), value(2));  // pulling and writing mix
  EXPECT_EQ(detail::next_record_text(p, text), std::optional<bool>(true));
  // Text is appended to what is there. Row 1 was pulled as a value in between, so its marker is
  // missing: one row made, two written.
  EXPECT_EQ(text, "<0><2>");
  EXPECT_EQ(rows->made, 1);
  EXPECT_EQ(rows->written, 2);
  EXPECT_TRUE(p.has_handler());
  EXPECT_EQ(detail::next_record_text(p, text), std::optional<bool>(false));
  EXPECT_TRUE(p.is_final());
  EXPECT_FALSE(p.has_handler());
  EXPECT_FALSE(p());

  // Other pullers are left to operator(); what making an element throws reaches the consumer.
  array_puller existing(array_type{value(1)});
  EXPECT_EQ(detail::next_record_text(existing, text), std::nullopt);
  array_puller failing(1, std::make_shared<counted_rows>(std::vector<value>{value("fails")}));
  EXPECT_THROW(failing(), std::runtime_error);
}

TEST(ExistingContent, OtherPullersAreLeftToOperatorCall) {
  array_type keep;
  array_puller produced(2);
  produced.set_handler(yielding<value_puller>({value_puller(1), value_puller(2)}));
  // The elements come from a handler, so there is nothing to read in place. The refusal consumes
  // nothing, and the next pull still gives the first element.
  EXPECT_FALSE(detail::next_existing(produced, keep));
  EXPECT_EQ(produced()->to_value(), value(1));

  // Everything buffered by read_all: the walk is over, the buffer comes first.
  const array_type a{value(1), value(2)};
  array_puller read(a);
  (void)read.read_all();
  EXPECT_FALSE(detail::next_existing(read, keep));
  EXPECT_EQ(read()->to_value(), value(1));
}

// Objects follow the same protocol, with a pointer to a key and value pair. Reading "a" in place
// moves the puller on, so the pull gives "b" and the next reading finds the end.
TEST(ExistingContent, ObjectMembersInKeyOrder) {
  object_type o;
  o.detach().insert_or_assign(stdx::const_string("b"), value(2));
  o.detach().insert_or_assign(stdx::const_string("a"), value("x"));
  object_puller p(o);
  object_type keep;
  auto m = detail::next_existing(p, keep);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->first, "a");
  EXPECT_EQ((*m)->second, value("x"));
  EXPECT_EQ(p()->first, "b");
  EXPECT_EQ(*detail::next_existing(p, keep), nullptr);
  EXPECT_TRUE(p.is_final());
  EXPECT_EQ(p.total_size(), 2u);
}

}  // namespace
}  // namespace json
