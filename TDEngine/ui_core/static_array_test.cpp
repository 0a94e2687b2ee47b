/*
 * Checks the open arrays from the helpers up to whole conversations: slice bounds, shared reply
 * values and deltas are tested directly, then OpenArrayTest sends calls mostly through a test UI's
 * dispatch and compares codes, errors and reply texts. apply_delta plays the client and shows
 * whether a delta rebuilds the new slice. Each OpenArrayTest test gets a store of its own, but
 * handle numbers come from one counter of the process. Tests that expect {"ah":1} therefore need a
 * process in which no array was opened before them.
 */
#include "TDEngine/ui_core/static_array.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "json/pull_encode_json.hpp"

namespace Logic {
namespace static_array_test {
namespace {

using testing::call;
using ::testing::HasSubstr;
using testing::parse;
using testing::text;

TEST(SliceBoundsTest, StartAndEndFollowTheClampRule) {
  // For {"end":-30} the end becomes -5 and both bounds finish at 0. The values 1.5 and null are
  // not integers, so they take the defaults 0 and 25. With n = 0, a start of 3 falls back to the
  // end, 0.
  const struct {
    const char* args;
    std::int64_t n, first, last;
  } cases[] = {
      {"{}", 25, 0, 25},
      {R"({"start":-10})", 25, 15, 25},
      {R"({"end":100})", 25, 0, 25},
      {R"({"start":20,"end":10})", 25, 10, 10},
      {R"({"end":-30})", 25, 0, 0},
      {R"({"start":"x"})", 25, 0, 25},
      {R"({"start":-30})", 25, 0, 25},
      {R"({"start":5,"end":-5})", 25, 5, 20},
      {R"({"start":1.5,"end":null})", 25, 0, 25},
      {R"({"start":3})", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [first, last] = clamp_slice_bounds(parse(c.args), c.n);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// The client's side of a delta: rebuilds the new slice from the old one.
json::array_type apply_delta(const json::array_type& old, const json::array_type& delta) {
  json::array_type out;
  // The type of an entry tells its meaning: an integer copies one old value, an object copies old
  // values from b up to but not including e, an array carries new values. With old A, B, C, D, the
  // delta [{"b":1,"e":3},["X"],0] gives B, C, X, A.
  for (const json::value& entry : delta) {
    if (entry.is_integer()) {
      out.push_back(old.at(static_cast<std::size_t>(entry.get_integer())));
    } else if (entry.is_object()) {
      for (auto i = entry["b"].get_integer(); i < entry["e"].get_integer(); ++i) {
        out.push_back(old.at(static_cast<std::size_t>(i)));
      }
    } else {
      for (const json::value& v : entry.get_array()) out.push_back(v);
    }
  }
  return out;
}

// A reply's value equals to_value's; what the reply walks whole is the existing storage.
TEST(ReplyValueTest, EqualsToValueAndSharesWhatIsWalkedWhole) {
  const json::value whole = parse(R"([{"a":1,"b":[2]},"s",3,[4,{"c":null}]])");
  const json::array_type& a = whole.get_array();
  // Pushes the elements one by one, so the outer array does not walk existing storage while its
  // elements still refer to what a holds. The nullopt ends the array.
  const auto produced = [&] {
    json::array_puller p(static_cast<std::uint32_t>(a.size()));
    for (const json::value& e : a) p.push_back(json::value_puller(e));
    p.push_back(std::nullopt);
    return json::value_puller(p);
  };
  EXPECT_TRUE(reply_value(json::value_puller(whole)).get_array().shares_storage_with(a));
  // A walk of elements 1 to 3 out of 4 is not whole, so it takes the copying path, where the
  // element taken first must not get lost.
  EXPECT_EQ(reply_value(json::value_puller(json::array_puller(a, 1, 4))),
            json::value(json::array_type(a.begin() + 1, a.end())));
  const json::value from_produced = reply_value(produced());
  EXPECT_EQ(from_produced, whole);
  EXPECT_TRUE(from_produced.get_array()[0].get_object().shares_storage_with(a[0].get_object()));
  EXPECT_TRUE(
      reply_value(json::value_puller(a[0])).get_object().shares_storage_with(a[0].get_object()));
  EXPECT_EQ(reply_value(json::value_puller(json::value(7))), json::value(7));
  EXPECT_EQ(reply_value(json::value_puller(json::array_type())), json::value(json::array_type()));
  EXPECT_EQ(reply_value(json::value_puller(stdx::const_string("t"))), json::value("t"));
}

TEST(SliceDeltaTest, DeltasOfTheListedCases) {
  // From A, A, B to A, A both values map to the first A, hence 0, 0 and no range. From 1, 2 to 2,
  // 1 index 0 does not follow index 1, so two single entries come out instead of a run.
  const struct {
    const char* old_slice;
    const char* new_slice;
    const char* delta;
  } cases[] = {
      {R"(["A","B","C","D"])", R"(["B","C","X","A"])", R"([{"b":1,"e":3},["X"],0])"},
      {R"(["A","A","B"])", R"(["A","A"])", "[0,0]"},
      {"[1,2,3]", "[1,2,3]", R"([{"b":0,"e":3}])"},
      {"[7]", "[7]", "[0]"},
      {"[]", "[]", "[]"},
      {"[1,2]", "[]", "[]"},
      {"[1]", "[1.0]", "[[1]]"},  // the real is new (written as 1)
      {"[1,2]", "[2,1]", "[1,0]"},
      {"[]", "[1,2]", "[[1,2]]"},
      {"[1,2,3,4]", "[1,2,9,3,4,8]", R"([{"b":0,"e":2},[9],{"b":2,"e":4},[8]])"},
      {R"([{"a":1},[2]])", R"([[2],{"a":1},{"a":2}])", R"([1,0,[{"a":2}]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_slice) + " -> " + c.new_slice);
    const json::array_type old = parse(c.old_slice).get_array();
    const json::array_type now = parse(c.new_slice).get_array();
    const json::array_type delta = StaticArray::slice_delta(old, now);
    EXPECT_EQ(text(json::value(delta)), c.delta);
    EXPECT_EQ(json::value(apply_delta(old, delta)), json::value(now));
  }
}

TEST(SliceDeltaTest, ApplyingTheDeltaToTheOldSliceGivesTheNewOne) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 500; ++round) {
    // With 13 distinct values, a slice longer than 13 must contain repeats, the case in which only
    // the first old index counts. A size of 0 covers empty slices.
    std::uniform_int_distribution<int> size(0, 40), value(0, 12);
    const auto make = [&] {
      json::array_type a;
      for (int i = size(rng); i > 0; --i) {
        const int v = value(rng);
        // 0, 5 and 10 become reals and the rest integers, so both number types go through the
        // index.
        a.push_back(v % 5 == 0 ? json::value(static_cast<double>(v)) : json::value(v));
      }
      return a;
    };
    const json::array_type old = make(), now = make();
    const json::array_type delta = StaticArray::slice_delta(old, now);
    ASSERT_EQ(json::value(apply_delta(old, delta)), json::value(now))
        << text(json::value(old)) << " -> " << text(json::value(now));
  }
}

// A conversation that is not a UI but keeps open arrays (as the peer server does): every
// method returns args "value".
class array_peer : public comm::state {
 public:
  handler find_method(const std::string&) override {
    return [](comm::state&, const json::value& a) { return json::value_puller(a["value"]); };
  }
};

class OpenArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { Data::set_id_json_encoding(0); }  // handles as {"ah": n}

  // arrayOpen over "photos" returning `value`, with `extra` members.
  json::value open(const std::string& value, const std::string& extra = "") {
    // The request is put together as text, so extra must begin with its own comma, as in
    // ,"start":-10 which then follows the closing brace of "args".
    const auto r =
        call(*ui_, "arrayOpen",
             parse(R"({"method":"photos","args":{"value":)" + value + "}" + extra + "}"));
    EXPECT_EQ(r.code, 0) << r.error;
    return r.value;
  }
  static std::string range(int first, int last) {
    std::string out = "[";
    for (int i = first; i < last; ++i) out += (i > first ? "," : "") + std::to_string(i);
    return out + "]";
  }

  std::shared_ptr<UI> ui_ = std::make_shared<testing::test_local_ui>(true);
};

TEST_F(OpenArrayTest, OpenSlicesAndReusesHandles) {
  const std::string twenty_five = range(0, 25);
  EXPECT_EQ(text(open(twenty_five)), R"({"handle":{"ah":1},"length":25})");
  EXPECT_EQ(text(open(twenty_five, R"(,"start":-10)")["data"]), range(15, 25));
  EXPECT_EQ(text(open(twenty_five, R"(,"end":100)")["data"]), range(0, 25));
  EXPECT_EQ(text(open(twenty_five, R"(,"start":20,"end":10)")["data"]), "[]");
  EXPECT_EQ(text(open(twenty_five, R"(,"end":-30)")["data"]), "[]");
  EXPECT_EQ(text(open(twenty_five, R"(,"start":"x")")["data"]), twenty_five);
  // Six opens without a handle made six records, numbered 1 to 6.
  EXPECT_EQ(ui_->open_arrays().size(), 6u);

  // Reuse replaces the content under the same handle; a closed or unknown handle gets a new one.
  EXPECT_EQ(text(open("[9]", R"(,"handle":{"ah":1})")["handle"]), R"({"ah":1})");
  EXPECT_EQ(text(call(*ui_, "arraySlice", parse(R"({"handle":{"ah":1}})")).value), "[9]");
  // 99 was never given out, so the array gets the next number, 7. Closing it twice below answers
  // null both times, since an unknown handle is only logged there.
  EXPECT_EQ(text(open("[9]", R"(,"handle":{"ah":99})")["handle"]), R"({"ah":7})");
  EXPECT_EQ(call(*ui_, "arrayClose", parse(R"({"handle":{"ah":7}})")).value, json::value());
  EXPECT_EQ(call(*ui_, "arrayClose", parse(R"({"handle":{"ah":7}})")).value, json::value());

  // The same number in another form is another key.
  for (const char* foreign : {R"(["ah",1])", R"("ah1")", "1"}) {
    const auto r = call(*ui_, "arraySlice", parse(std::string(R"({"handle":)") + foreign + "}"));
    EXPECT_EQ(r.code, comm::not_found_error::kind_value) << foreign;
    EXPECT_THAT(r.error, HasSubstr("array handle not found"));
  }
  // Array 2 was opened with a start of -10, yet row 23 counts from the full 25 elements: the store
  // keeps the whole array, and the slice at opening only chose what to send.
  EXPECT_EQ(text(call(*ui_, "arraySlice", parse(R"({"handle":{"ah":2},"start":23})")).value),
            "[23,24]");
}

// A slice's text, written from the stored values, is the encoder's text of those values in
// every shape: escapes, reals, nested containers, a string long enough to go out on its own.
TEST_F(OpenArrayTest, SlicesWriteTheTextOfTheStoredValues) {
  const std::string values = R"([1, -2.5, "a \"quoted\"\ttext", null, true, {"b": [1, {"c": "d"}],)"
                             R"( "a": {}}, [], ")" +
                             std::string(5000, 'x') + R"(", 1e300])";
  const json::value handle = open(values)["handle"];
  // Parsed apart from the store, so that the expected text comes from a plain array_puller over
  // equal values.
  const json::array_type stored = parse(values).get_array();
  const auto pulled = [](const json::value_puller& reply) {
    std::string out;
    json::string_puller chunks = json::pull_encode_json(reply, 1024);
    while (const auto chunk = chunks()) out += chunk->view();
    return out;
  };
  // The nine values are taken whole, from the quoted string on, without the first and last, and as
  // an empty slice.
  const struct { std::int64_t first, last; } slices[] = {{0, 9}, {2, 9}, {1, 8}, {7, 7}};
  for (const auto& s : slices) {
    json::value args = json::value::make_object();
    args["handle"] = handle;
    args["start"] = json::value(s.first);
    args["end"] = json::value(s.last);
    const std::size_t first = static_cast<std::size_t>(s.first);
    const std::size_t last = static_cast<std::size_t>(s.last);
    EXPECT_EQ(pulled(ui_->open_arrays().arraySlice(args)),
              pulled(json::value_puller(json::array_puller(stored, first, last))))
        << s.first << " " << s.last;
  }
}

TEST_F(OpenArrayTest, CompareSendsTheDeltaAndKeepsTheOldArrayWhenTheMethodFails) {
  const json::value handle = open(R"(["A","B","C","D"])")["handle"];
  const auto compare = [&](const std::string& extra) {
    return call(*ui_, "arrayCompare", parse(R"({"handle":)" + text(handle) + extra + "}"));
  };
  // The opened A, B, C, D is the old side here. Success replaces both the array and the arguments,
  // which the next call relies on.
  EXPECT_EQ(text(compare(R"(,"args":{"value":["B","C","X","A"]})").value),
            R"({"delta":[{"b":1,"e":3},["X"],0],"handle":{"ah":1},"length":4})");
  // Without "args" the method runs again with the ones just used.
  EXPECT_EQ(text(compare("").value), R"({"delta":[{"b":0,"e":4}],"handle":{"ah":1},"length":4})");

  // A method that throws and a reply that is no array both end the compare before the record is
  // written, so the slice read below still shows B, C, X, A.
  const auto failed = compare(R"(,"args":{"fail":"boom"})");
  EXPECT_EQ(failed.code, comm::runtime_error::kind_value);
  EXPECT_THAT(failed.error, HasSubstr("boom"));
  const auto not_array = compare(R"(,"args":{"value":{"a":1}})");
  EXPECT_EQ(not_array.code, comm::runtime_error::kind_value);
  EXPECT_THAT(not_array.error, HasSubstr("method did not return an array"));
  EXPECT_EQ(text(call(*ui_, "arraySlice", parse(R"({"handle":{"ah":1}})")).value),
            R"(["B","C","X","A"])");
  // The stored args stay those of the last successful compare.
  EXPECT_EQ(text(compare(R"(,"start":1,"end":3)").value),
            R"({"delta":[{"b":0,"e":2}],"handle":{"ah":1},"length":4})");
}

TEST_F(OpenArrayTest, OpenRefusesBadArgumentsAndMethodsItMayNotRun) {
  // The name array.slice is refused although the list holds only arraySlice, because names are
  // resolved first. The row with value 5 does run its method and fails on the result.
  const struct {
    const char* args;
    int code;
    const char* text;
  } cases[] = {
      {R"({"args":{}})", comm::logic_error::kind_value, "expected string but found null"},
      {R"({"method":"photos","args":[]})", comm::logic_error::kind_value,
       "expected object but found array"},
      {R"({"method":"photos","args":{"value":5}})", comm::runtime_error::kind_value,
       "method did not return an array"},
      {R"({"method":"no.such","args":{}})", comm::method_not_found::kind_value,
       "method 'no.such' was not found"},
      {R"({"method":"array.slice","args":{}})", comm::logic_error::kind_value, "cannot run"},
      {R"({"method":"bgCall","args":{}})", comm::logic_error::kind_value, "cannot run"},
      {R"({"method":"queryBegin","args":{}})", comm::logic_error::kind_value, "cannot run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = call(*ui_, "arrayOpen", parse(c.args));
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.error, HasSubstr(c.text));
  }
  // A refused call may neither leave a record nor use up a handle number; that is why the remote
  // conversation's first array below gets number 1.
  EXPECT_EQ(ui_->open_arrays().size(), 0u);

  // A remote conversation opens arrays only over methods it may call.
  auto parent = std::make_shared<testing::recording_parent>();
  auto remote = RemoteUI::create(parent);
  EXPECT_EQ(call(*remote, "arrayOpen", parse(R"({"method":"newAlbum","args":{}})")).code,
            comm::method_not_found::kind_value);
  EXPECT_EQ(testing::new_album_runs.load(), 0);
  // bgGet is an array method a remote UI may run.
  EXPECT_EQ(text(call(*remote, "arrayOpen", parse(R"({"method":"bgGet","args":{}})")).value),
            R"({"handle":{"ah":1},"length":0})");
}

TEST_F(OpenArrayTest, AStoreHoldsAtMostAThousandArrays) {
  for (std::size_t i = 0; i < StaticArray::max_open_arrays; ++i) open("[1]");
  // An empty array counts like any other: the limit is on records, not on elements.
  const auto refused = call(*ui_, "arrayOpen", parse(R"({"method":"photos","args":{"value":[]}})"));
  EXPECT_EQ(refused.code, comm::runtime_error::kind_value);
  EXPECT_THAT(refused.error, HasSubstr("too many open arrays"));
  // Replacing one under its handle still works.
  EXPECT_EQ(text(open("[2]", R"(,"handle":{"ah":5})")["handle"]), R"({"ah":5})");
}

TEST_F(OpenArrayTest, StoresOfOtherConversationsShareTheHandleCounter) {
  // The peer's array takes number 2 between the UI's 1 and 3, so a handle of one conversation does
  // not name an array in the other. The peer is declared before its store, which keeps a reference
  // to it.
  array_peer peer;
  StaticArray peer_arrays(peer);
  EXPECT_EQ(text(open("[1]")["handle"]), R"({"ah":1})");
  EXPECT_EQ(text(peer_arrays.arrayOpen(parse(R"({"method":"x","args":{"value":[2]}})")).to_value()),
            R"({"handle":{"ah":2},"length":1})");
  EXPECT_EQ(text(open("[3]")["handle"]), R"({"ah":3})");
}

}  // namespace
}  // namespace static_array_test
}  // namespace Logic
