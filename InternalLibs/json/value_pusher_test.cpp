/*
 * Checks value_pusher with random trees and with small fixed cases. random_producer turns a value
 * into open pushers plus queues of pending pushes: start() queues the work and run() has to follow
 * to carry it out. The property tests attach a consumer at a random step of run(), so that it
 * meets some content already pushed and the rest as it arrives, then compare the outcome with the
 * source value. The small cases pin down kinds, storage sharing, member order, assertions and
 * parent handlers.
 */
#include "json/value_pusher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "applog/assert.hpp"
#include "json/testing/push_watch.hpp"
#include "json/testing/random_value.hpp"

namespace json {
namespace {

using ::testing::HasSubstr;

// Streams values into fresh pushers in a random interleaving: every pusher has its own queue of
// pushes (chunks, elements, members, ranges of them, the end), and each step runs the next push
// of a randomly chosen queue.  So children are filled before, during and after their parents are
// ended, and some arrive already complete.
class random_producer {
 public:
  explicit random_producer(std::mt19937_64& rng) : rng_(rng) {}

  // Returns the pusher at once and leaves its content queued. Scalars, and about 15% of the other
  // values, come back complete and queue nothing. The comparison relies on json::kind listing the
  // scalars before string.
  value_pusher start(const value& v) {
    if (v.kind() >= json::kind::string && chance(0.15)) return value_pusher(v);  // complete
    switch (v.kind()) {
      case json::kind::string:
        return start_chunks<string_pusher>(v.get_string().str(), v.get_string().size());
      case json::kind::binary:
        return start_chunks<binary_pusher>(std::string(v.get_binary().chars()),
                                           v.get_binary().size());
      case json::kind::array:
        return start_array(v.get_array());
      case json::kind::object:
        return start_object(v.get_object());
      default:
        return value_pusher(v);
    }
  }

  // Runs every queued push; `before_step(n)` is called before the n-th.
  void run(const std::function<void(int)>& before_step) {
    int step = 0;
    for (;;) {
      // Rebuilt on each step because an action may call start() and add queues. Drained queues
      // stay in queues_ and are skipped, so indexes remain valid; the loop ends when none has work
      // left.
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < queues_.size(); ++i)
        if (!queues_[i].empty()) ready.push_back(i);
      if (ready.empty()) return;
      const std::size_t q =
          ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng_)];
      // Moved out and popped before it runs: start() inside the action can grow queues_ and
      // reallocate it, which would leave a reference to the stored function dangling.
      std::function<void()> action = std::move(queues_[q].front());
      queues_[q].pop_front();
      // Called ahead of the action, so a consumer attached at step 0 meets a top pusher that has
      // received nothing yet.
      before_step(step++);
      action();
    }
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  template <class Pusher>
  value_pusher start_chunks(const std::string& bytes, std::size_t size) {
    // About 30% of the pushers are told their final size up front, so both the sized and the
    // unsized form are exercised.
    Pusher p = chance(0.3) ? Pusher(static_cast<std::uint32_t>(size)) : Pusher();
    std::deque<std::function<void()>> q;
    std::vector<typename Pusher::element_type> chunks;
    // Cuts the bytes at random points. A draw may be 0, so empty chunks occur, and
    // `chunks.empty()` lets an empty input in once to yield one empty chunk. With 5 bytes and
    // draws 2, 0 and 3, `at` goes 2, 2, 5 and the loop stops with three chunks.
    for (std::size_t at = 0; at < bytes.size() || chunks.empty();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, bytes.size() - at)(rng_);
      std::string piece = bytes.substr(at, n);
      chunks.emplace_back(piece);
      at += n;
      if (at >= bytes.size()) break;
    }
    for (std::size_t i = 0; i < chunks.size();) {
      if (i + 1 < chunks.size() && chance(0.3)) {  // two chunks as one range
        std::vector<typename Pusher::element_type> two{chunks[i], chunks[i + 1]};
        // `two` is captured by value because the action runs after this function has returned. The
        // iterators are made inside the action so that they point into the lambda's own copy.
        q.push_back([p, two] {
          p(typename Pusher::iterator(two.begin()), typename Pusher::iterator(two.end()));
        });
        i += 2;
      } else {
        q.push_back([p, c = chunks[i]] { p(c); });
        ++i;
      }
    }
    // The end goes in last, and a queue runs front to back, so it cannot overtake a chunk of the
    // same pusher.
    q.push_back([p] { p(); });
    queues_.push_back(std::move(q));
    return value_pusher(p);
  }

  // An element is started when its push action runs, not here. From then on its queue competes
  // with the array's own, so the array may be ended while the element is still open.
  value_pusher start_array(const array_type& a) {
    array_pusher p =
        chance(0.3) ? array_pusher(static_cast<std::uint32_t>(a.size())) : array_pusher();
    std::deque<std::function<void()>> q;
    for (std::size_t i = 0; i < a.size();) {
      if (i + 1 < a.size() && chance(0.3)) {
        q.push_back([this, p, x = a[i], y = a[i + 1]] {
          // Braced initialisers are evaluated left to right, so the random draws for `x` come
          // before those for `y` whatever the compiler.
          std::vector<value_pusher> two{start(x), start(y)};
          p(array_pusher::iterator(two.begin()), array_pusher::iterator(two.end()));
        });
        i += 2;
      } else {
        q.push_back([this, p, x = a[i]] { p(start(x)); });
        ++i;
      }
    }
    q.push_back([p] { p(); });
    queues_.push_back(std::move(q));
    return value_pusher(p);
  }

  value_pusher start_object(const object_type& o) {
    object_pusher p;
    std::deque<std::function<void()>> q;
    for (const auto& [key, v] : o) {
      if (chance(0.2)) {
        // The member goes in as a finished value, so nothing below it gets a queue; the other
        // branch streams it through start().
        q.push_back([p, key, v] { p.push_member(key, v); });
      } else {
        q.push_back([this, p, key, v] { p({key, start(v)}); });
      }
    }
    q.push_back([p] { p(); });
    queues_.push_back(std::move(q));
    return value_pusher(p);
  }

  // Shared with the test, not copied: draws made here move on the sequence that later rounds use.
  // The generator must outlive the producer.
  std::mt19937_64& rng_;
  // One queue for each open pusher started, in the order of the start calls.
  std::vector<std::deque<std::function<void()>>> queues_;
};

// Used by both walk() and write(), so the formatting of a scalar cannot make their texts differ.
std::string scalar_text(const value& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The text a document-order consumer would write: what an encoder driven by pushers produces.
std::string walk(const value& v) {
  // Punctuation has to match write() exactly, since the results are compared as whole strings.
  // Nothing is escaped and keys are not quoted: an object whose k0 holds the string x gives
  // {k0:"x"}.
  switch (v.kind()) {
    case json::kind::string:
      return "\"" + v.get_string().str() + "\"";
    case json::kind::binary:
      return "b'" + std::string(v.get_binary().chars()) + "'";
    case json::kind::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.get_array().size(); ++i)
        out += (i ? "," : "") + walk(v.get_array()[i]);
      return out + "]";
    }
    case json::kind::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, m] : v.get_object()) {
        out += (first ? "" : ",") + key.str() + ":" + walk(m);
        first = false;
      }
      return out + "}";
    }
    default:
      return scalar_text(v);
  }
}

// The same text written from handlers as the pieces arrive.
void write(const value_pusher& p, std::string& out) {
  // Handlers may run long after this call returns, so `out` must outlive the pushing. write() does
  // no ordering of its own: the text is right only if a container holds back its next element
  // until the one being read has ended.
  switch (p.kind()) {
    case json::kind::string:
      out += "\"";
      // An empty optional marks the end of the string and becomes the closing quote; binaries
      // below work the same way.
      return p.get_string_pusher().set_value_handler(
          [&out](const boost::optional<stdx::const_string>& c) { out += c ? c->str() : "\""; });
    case json::kind::binary:
      out += "b'";
      return p.get_binary_pusher().set_value_handler(
          [&out](const boost::optional<stdx::binary>& c) {
            out += c ? std::string(c->chars()) : "'";
          });
    case json::kind::array:
      out += "[";
      return p.get_array_pusher().set_range_handler(
          [&out, first = true](array_pusher::iterator it, array_pusher::iterator last) mutable {
            // An empty range is the end signal, and the loop below then does nothing. `first`
            // lives in the mutable lambda, so the comma state carries over between calls: a range
            // of 1 and 2 followed by a range of 3 gives 1,2,3.
            if (it == last) out += "]";
            for (; !(it == last); ++it) {
              if (!first) out += ",";
              first = false;
              write(*it, out);
            }
          });
    case json::kind::object:
      out += "{";
      return p.get_object_pusher().set_range_handler(
          [&out, first = true](object_pusher::iterator it, object_pusher::iterator last) mutable {
            if (it == last) out += "}";
            for (; !(it == last); ++it) {
              if (!first) out += ",";
              first = false;
              // Dereferenced once and kept, so that the key and the value pusher come from the
              // same read.
              const auto member = *it;
              out += member.first.str() + ":";
              write(member.second, out);
            }
          });
    default:
      out += scalar_text(p.final_value());
  }
}

// An array or object of up to 6 random values nested up to 4 levels below it.
value random_tree(std::mt19937_64& rng) {
  testing::random_value_options o;
  o.max_depth = 5;
  o.max_items = 5;
  o.max_string_bytes = 12;
  // Zero is a possible draw, so empty arrays and objects are tested too.
  const int n = std::uniform_int_distribution<int>(0, 6)(rng);
  if (std::bernoulli_distribution()(rng)) {
    value a = value::make_array();
    for (int i = 0; i < n; ++i) a.push_back(testing::random_value(rng, o, 1));
    return a;
  }
  value m = value::make_object();
  // With n at most 6 the keys run from k0 to k5 and are distinct, so no member overwrites another.
  for (int i = 0; i < n; ++i) m["k" + std::to_string(i)] = testing::random_value(rng, o, 1);
  return m;
}

TEST(ValuePusherProperty, StreamedValuesCompleteToTheValueBuiltDirectly) {
  std::mt19937_64 rng(20260521);
  for (int round = 0; round < 300; ++round) {
    const value v = random_tree(rng);
    random_producer producer(rng);
    const value_pusher top = producer.start(v);
    // A final handler on the top value, attached at a random moment (or after the end).
    const int attach_at = std::uniform_int_distribution<int>(0, 60)(rng);
    boost::optional<value> from_handler;
    // Works before, during or after the pushing. The handlers write to locals of this round by
    // reference, which holds because run() finishes within the round.
    const auto attach = [&] {
      if (top.kind() == json::kind::array) {
        top.get_array_pusher().set_final_handler(
            [&](const stdx::vector<value>& a) { from_handler = value(a); });
      } else if (top.kind() == json::kind::object) {
        top.get_object_pusher().set_final_handler(
            [&](const object_type& o) { from_handler = value(o); });
      } else {
        from_handler = v;  // other kinds are covered through final_value below
      }
    };
    producer.run([&](int step) {
      if (step == attach_at) attach();
    });
    // Still empty when the run was shorter than attach_at, for example 10 steps against a draw of
    // 42. The handler then goes onto a finished pusher and must fire during this call for the
    // checks below to pass.
    if (!from_handler) attach();
    // run() returned with its queues drained, so nested pushers have been ended as well, which
    // final_value() requires.
    ASSERT_TRUE(top.is_complete()) << v;
    EXPECT_EQ(top.final_value(), v) << v;
    ASSERT_TRUE(from_handler) << v;
    EXPECT_EQ(*from_handler, v) << v;
  }
}

TEST(ValuePusherProperty, ConsumersSeeEveryValueInDocumentOrderWhateverThePushOrder) {
  std::mt19937_64 rng(777);
  for (int round = 0; round < 300; ++round) {
    const value v = random_tree(rng);
    random_producer producer(rng);
    const value_pusher top = producer.start(v);
    std::string out;
    const int attach_at = std::uniform_int_distribution<int>(0, 60)(rng);
    // A flag is needed because a second write() on the same pusher would append the opening text
    // again.
    bool attached = false;
    producer.run([&](int step) {
      if (step == attach_at) {
        write(top, out);
        attached = true;
      }
    });
    if (!attached) write(top, out);
    EXPECT_EQ(out, walk(v)) << v;
  }
}

TEST(ValuePusher, KindsTypesAndAccess) {
  struct {
    value_pusher p;
    json::kind k;
    const std::type_info& type;
  } cases[] = {
      {value_pusher(), json::kind::null, typeid(null_type)},
      {value_pusher(true), json::kind::boolean, typeid(bool)},
      {value_pusher(-3), json::kind::integer, typeid(std::int64_t)},
      {value_pusher(2.5), json::kind::real, typeid(double)},
      {value_pusher(string_pusher()), json::kind::string, typeid(string_pusher)},
      {value_pusher(binary_pusher()), json::kind::binary, typeid(binary_pusher)},
      {value_pusher(array_pusher()), json::kind::array, typeid(array_pusher)},
      {value_pusher(object_pusher()), json::kind::object, typeid(object_pusher)},
  };
  // is_string() and is_binary() compare type_info while other predicates compare kinds, so the
  // table checks that both views agree. The last check expects scalars to be complete and freshly
  // made pushers to be open.
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.kind(), c.k);
    EXPECT_EQ(c.p.type(), c.type);
    EXPECT_EQ(c.p.is_string(), c.k == json::kind::string);
    EXPECT_EQ(c.p.is_binary(), c.k == json::kind::binary);
    EXPECT_EQ(c.p.is_complete(), c.k < json::kind::string);
  }
  // Close the open pushers so they do not log when dropped.
  for (const auto& c : cases) {
    switch (c.k) {
      case json::kind::string:
        // The getter returns a copy sharing the pusher, so calling it ends the one held in the
        // table.
        c.p.get_string_pusher()();
        break;
      case json::kind::binary:
        c.p.get_binary_pusher()();
        break;
      case json::kind::array:
        c.p.get_array_pusher()();
        break;
      case json::kind::object:
        c.p.get_object_pusher()();
        break;
      default:
        break;
    }
  }
  try {
    (void)value_pusher(5).get_object_pusher();
    FAIL() << "no exception";
  } catch (const boost::bad_get& e) {
    EXPECT_STREQ(e.what(), "boost::bad_get: failed value get using boost::get");
  }
  // Null is an alternative of its own and is not read as the integer 0.
  EXPECT_THROW((void)value_pusher().get_integer(), boost::bad_get);
  EXPECT_EQ(value_pusher(7).get_integer(), 7);
  EXPECT_EQ(value_pusher().final_value(), value());
}

TEST(ValuePusher, MadeFromCompleteValuesSharesTheirStorage) {
  const value text("shared text");
  // The explicit length keeps the leading zero byte, at which a C string would end.
  const value bytes(stdx::binary("\x00\x01\x02", 3));
  value list = value::make_array();
  list.push_back(1);
  list.push_back("two");
  value members = value::make_object();
  members["a"] = 1;

  const value_pusher s(text), b(bytes), a(list), o(members);
  for (const value_pusher* p : {&s, &b, &a, &o}) EXPECT_TRUE(p->is_complete());
  EXPECT_TRUE(s.is_string());
  // Storage identity is checked as well as equality, because a deep copy would also compare equal.
  EXPECT_TRUE(s.final_value().get_string().shares_storage_with(text.get_string()));
  EXPECT_EQ(b.final_value().get_binary().data(), bytes.get_binary().data());
  EXPECT_TRUE(a.final_value().get_array().shares_storage_with(list.get_array()));
  EXPECT_TRUE(o.final_value().get_object().shares_storage_with(members.get_object()));
  // The size is known without any handler attached: 11 characters in the text, and 2 elements in
  // the list below.
  EXPECT_EQ(*s.get_string_pusher().final_size(), 11u);
  EXPECT_EQ(*a.get_array_pusher().final_size(), 2u);
  for (const auto& [p, v] : {std::pair{&s, &text}, {&b, &bytes}, {&a, &list}, {&o, &members}})
    EXPECT_EQ(p->final_value(), *v);

  // A consumer attached later gets the whole text as one chunk, then the end.
  testing::trace t;
  testing::watch(value_pusher(text), t, "s");
  EXPECT_EQ(t, (testing::trace{"s:shared text", "s:end"}));
}

TEST(ValuePusher, ACompleteObjectDeliversItsMembersInKeyOrderInOneRun) {
  value members = value::make_object();
  // Inserted before "a" so that the expected trace shows key order and not insertion order.
  members["b"] = 2;
  members["a"] = "x";
  testing::trace t;
  testing::watch(value_pusher(members), t, "o");
  // A single o:[ and o:] pair encloses both members, so they arrived as one range. The text and
  // end of o.a come before o.b, so the first member is read through before the second.
  EXPECT_EQ(t, (testing::trace{"o:[", "o.a=string+", "o.a:x", "o.a:end", "o.b=2", "o:]", "o:end"}));
}

TEST(ValuePusher, ReadingAStoredElementTwiceMakesTwoPushersWithEqualContent) {
  value list = value::make_array();
  list.push_back("twice");
  array_pusher a(list.get_array());
  int runs = 0;
  a.set_range_handler([&](array_pusher::iterator first, array_pusher::iterator last) {
    // Skips the end signal, so `runs` counts ranges that hold elements.
    if (first == last) return;
    ++runs;
    // Each dereference converts the stored value afresh, so the two pushers are distinct objects
    // over equal content.
    const value_pusher one = *first, two = *first;
    ASSERT_TRUE(one.is_string());
    EXPECT_FALSE(one.get_string_pusher().same_pusher(two.get_string_pusher()));
    EXPECT_EQ(one.final_value(), two.final_value());
  });
  EXPECT_EQ(runs, 1);
}

bool reverse_order(const stdx::const_string& x, const stdx::const_string& y) { return y < x; }

TEST(ValuePusher, ObjectFinalValueKeepsTheFirstOrder) {
  const key_predicate reverse(&reverse_order);
  object_pusher o;
  o({"a", value_pusher(1)});
  o({"c", value_pusher(3)});
  o({"b", value_pusher(2)});
  o();
  // The first call settles the member order; the second asks for the default order and still gets
  // the same storage.
  const object_type& first = o.final_value(reverse);
  const object_type& second = o.final_value();
  EXPECT_TRUE(first.shares_storage_with(second));
  std::string order;
  for (const auto& [k, v] : second) order += k.str();
  // Pushed as a, c, b, so this result is neither the push order nor the default order.
  EXPECT_EQ(order, "cba");
  // The top-level order is passed through value_pusher::final_value too.
  object_pusher p;
  p({"a", value_pusher(1)});
  p({"b", value_pusher(2)});
  p();
  order.clear();
  // A fresh pusher is used because the order of `o` is already fixed by its first final_value()
  // call.
  const value top = value_pusher(p).final_value(reverse);
  for (const auto& [k, v] : top.get_object()) order += k.str();
  EXPECT_EQ(order, "ba");
}

TEST(ValuePusher, PushMemberAddsCompleteMembersWithTheSameChecks) {
  object_pusher o(2u);
  const value shared("payload");
  o.push_member("k", shared);
  o.push_member("n", value(1));
  // The declared size is 2, so a third member is refused at the push itself and not at the end.
  EXPECT_THROW(o.push_member("x", value(2)), applog::assertion_failure);  // beyond the size
  o();
  EXPECT_THROW(o.push_member("y", value(3)), applog::assertion_failure);  // after the end
  const object_type& m = o.final_value();
  // Also shows that neither refused member was stored.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.get("k").get_string().shares_storage_with(shared.get_string()));
  EXPECT_EQ(m.get("n"), value(1));

  // A member pushed twice: the later value wins.
  object_pusher twice;
  // The first push uses the call operator and the second push_member(), so the two entry points
  // must replace each other's members under one key.
  twice({"k", value_pusher(1)});
  twice.push_member("k", value(2));
  twice();
  EXPECT_EQ(twice.final_value().get("k"), value(2));
  EXPECT_EQ(twice.final_value().size(), 1u);
}

TEST(ValuePusher, FinalValueOfAnUnfinishedTreeIsAnAssertion) {
  array_pusher a;
  string_pusher s;
  a(value_pusher(s));
  std::string text;
  // There is no FAIL() here: if nothing is thrown, `text` stays empty and the substring check
  // below fails instead.
  try {
    (void)value_pusher(a).final_value();
  } catch (const applog::assertion_failure& e) {
    text = e.what();
  }
  EXPECT_THAT(text, HasSubstr("state->final && !state->stalled"));
  a();  // ended, but the string is still open
  // Ending an array is not enough for completeness; its elements have to be complete too.
  EXPECT_FALSE(value_pusher(a).is_complete());
  EXPECT_THROW((void)value_pusher(a).final_value(), applog::assertion_failure);
  s("done");
  // Ending the string completes the array as well, with no further call on `a`.
  s();
  EXPECT_EQ(value_pusher(a).final_value(), value(make_array(value("done"))));
}

TEST(ValuePusher, AParentHandlerOnAScalarIsCalledAtOnce) {
  int calls = 0;
  value_pusher(3).set_parent_handler([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  string_pusher s;
  // The temporary value_pusher is gone after this statement, but the handler stays with the pusher
  // it shares with `s`. The count therefore holds at 1 until s() ends the string, then becomes 2.
  value_pusher(s).set_parent_handler([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  s();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace json
