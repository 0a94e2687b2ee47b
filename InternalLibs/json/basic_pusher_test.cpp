// The push framework's delivery rules, as scenarios: each runs pushes and attachments in a fixed
// order and compares what the consumers saw with the expected trace.
#include "json/basic_pusher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "applog/assert.hpp"
#include "applog/testing.hpp"
#include "json/testing/push_watch.hpp"
#include "json/value_pusher.hpp"

namespace json {
namespace {

using ::testing::HasSubstr;
using testing::trace;
using testing::watch;
using testing::watch_array;
using testing::watch_final;
using testing::watch_object;
using testing::watch_parent;
using testing::watch_string;

// One delivery case. The run writes both what the consumers saw and its own markers, such as
// "attach" or "string end", into one trace, so the expected list pins down not only the order of
// events but also which producer step set each of them off.
struct scenario {
  const char* name;
  std::function<void(trace&)> run;
  trace expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// scenario. Without it a failing case would be reported as a dump of the struct's bytes instead of
// its name.
void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }

class DeliveryScenario : public ::testing::TestWithParam<scenario> {};

// The whole trace is compared, so an event too many, one too few or one out of place fails the
// case just as a wrong value does.
TEST_P(DeliveryScenario, DeliversInTheGuaranteedOrder) {
  trace t;
  GetParam().run(t);
  EXPECT_EQ(t, GetParam().expected);
}

// A scalar, a string still arriving, and a scalar: the shape of the stall examples.
struct stall_case {
  array_pusher a;
  // Pushed as the middle element while still open. The scenario keeps this handle and later writes
  // to and ends the same child through it, which is what stalls and resumes the array.
  string_pusher s;
  void push_elements() const {
    a(value_pusher(1));
    a(value_pusher(s));
    a(value_pusher(2));
  }
};

// The test names are made from the position in this table, so a case inserted in the middle
// renumbers the ones after it.
const scenario delivery_scenarios[] = {
    {"chunks reach a value handler in push order, then the end once",
     [](trace& t) {
       string_pusher s;
       watch_string(s, t, "s");
       s("ab");
       s("c");
       s();
     },
     {"s:ab", "s:c", "s:end"}},
    {"chunks pushed before the handler arrive separately at attachment",
     [](trace& t) {
       string_pusher s;
       s("ab");
       s("c");
       s("de");
       t.push_back("attach");
       watch_string(s, t, "s");
       t.push_back("end");
       s();
     },
     {"attach", "s:ab", "s:c", "s:de", "end", "s:end"}},
    {"final_value joins the chunks; a later handler gets them as one chunk",
     [](trace& t) {
       string_pusher s;
       s("ab");
       s("c");
       s("de");
       s();
       // final_value() builds "abcde" from the three buffered chunks, stores it and empties the
       // buffer. The handler attached next therefore finds only the stored value, which
       // deliver_chunks() puts back as a single chunk; the original chunk boundaries are lost at
       // this call.
       t.push_back("final_value=" + s.final_value().str());
       watch_string(s, t, "s");
     },
     {"final_value=abcde", "s:abcde", "s:end"}},
    {"only the end: empty final value, a later handler gets only the end",
     [](trace& t) {
       string_pusher s;
       s();
       // With nothing buffered no final value is built and const_buffer stays empty, so the later
       // handler is given no chunk, not even an empty one, before the end.
       t.push_back("final_value=" + s.final_value().str());
       watch_string(s, t, "s");
     },
     {"final_value=", "s:end"}},
    {"completion order: end, final handler, parents most recent first",
     [](trace& t) {
       string_pusher s;
       // Registered before everything else and yet called last: do_final() runs the final handler
       // first, and do_parent() then takes the parents from the back of the stack, B before A.
       watch_parent(s, t, "s", "A");
       watch_string(s, t, "s");
       watch_final(s, t, "s");
       watch_parent(s, t, "s", "B");
       s("x");
       s();
     },
     // The element handler consumed the chunk: the final handler gets the empty value.
     {"s:x", "s:end", "s:final=\"\"", "s:parentB", "s:parentA"}},
    {"a final handler alone receives the joined value",
     [](trace& t) {
       string_pusher s;
       // A final handler takes no elements. The chunks stay buffered while the string is open, and
       // do_final() joins them only when the end arrives, so nothing is traced before "end".
       watch_final(s, t, "s");
       s("a");
       s("b");
       t.push_back("end");
       s();
     },
     {"end", "s:final=\"ab\""}},
    {"a final handler attached to a complete pusher is called at once",
     [](trace& t) {
       array_pusher a(make_array(value(7)));
       t.push_back("attach");
       // Attaching runs delivery, and for a complete pusher that goes straight to do_final(). The
       // call therefore happens inside this statement, between the two markers.
       watch_final(a, t, "a");
       t.push_back("attached");
     },
     {"attach", "a:final=[7]", "attached"}},
    {"stall with the range handler attached after the pushes",
     [](trace& t) {
       stall_case c;
       c.push_elements();
       // The end without a range handler makes the array scan its buffer. Element 0 is complete
       // and element 1 is the open string, so it stalls with stall_position 1. The handler
       // attached next gets the elements up to and including the string (1 + 1 = 2) as one run,
       // and element 2 waits until the string ends.
       c.a();
       watch_array(c.a, t, "a");
       t.push_back("chunk");
       c.s("hi");
       t.push_back("string end");
       c.s();
     },
     {"a:[", "a.0=1", "a.1=string-", "a:]", "chunk", "a.1:hi", "string end", "a.1:end", "a:[",
      "a.2=2", "a:]", "a:end"}},
    {"stall with the range handler attached before the pushes",
     [](trace& t) {
       stall_case c;
       watch_array(c.a, t, "a");
       // With the handler already attached each push is delivered by itself. The 1 makes a run of
       // its own, the open string makes a second run and stalls the array, and the 2 stays
       // buffered until the string ends. The array is still open then, so its end comes only with
       // its own call.
       c.push_elements();
       t.push_back("string end");
       c.s();
       t.push_back("array end");
       c.a();
     },
     {"a:[", "a.0=1", "a:]", "a:[", "a.1=string-", "a:]", "string end", "a.1:end", "a:[", "a.2=2",
      "a:]", "array end", "a:end"}},
    {"a child's content, end and final handler come before its parent's next element",
     [](trace& t) {
       array_pusher outer;
       array_pusher inner;
       string_pusher s;
       watch_array(outer, t, "o");
       watch_final(outer, t, "o");
       outer(value_pusher(inner));
       outer(value_pusher(5));
       outer();
       inner(value_pusher(s));
       // Attached after the outer array has registered itself as the parent of this one. The final
       // handler still runs before the outer array resumes, because do_final() calls it ahead of
       // the parents whatever the order of attachment.
       watch_final(inner, t, "i");
       inner();
       s("x");
       // The chunk "x" has already gone to the string's element handler, so this handler is given
       // the empty value.
       watch_final(s, t, "s");
       t.push_back("string end");
       // This one call completes three levels in a nested chain: the string's parent handler
       // resumes the inner array, which ends, runs its final handler and in turn resumes the outer
       // array, which delivers the 5 and then its own end.
       s();
     },
     {"o:[", "o.0=array-", "o:]", "o.0:[", "o.0.0=string-", "o.0:]", "o.0.0:x", "string end",
      "o.0.0:end", "s:final=\"\"", "o.0:end", "i:final=[]", "o:[", "o.1=5", "o:]", "o:end",
      "o:final=[]"}},
    {"a container's final handler comes after everything nested in it",
     [](trace& t) {
       object_pusher o;
       array_pusher inner;
       string_pusher s;
       watch_final(o, t, "o");
       watch_final(inner, t, "inner");
       watch_final(s, t, "s");
       o({"k", value_pusher(inner)});
       // Both containers are ended before their content is complete, so each stalls on its child.
       // Nothing has an element handler, so all content stays buffered and each final value is
       // built when the level below it has completed.
       o();
       inner(value_pusher(s));
       inner();
       s("v");
       t.push_back("string end");
       s();
     },
     {"string end", "s:final=\"v\"", "inner:final=[\"v\"]", "o:final={\"k\":[\"v\"]}"}},
    {"a complete child does not end the run; its content arrives inside the run",
     [](trace& t) {
       array_pusher a;
       // A child that is complete when it is pushed does not cut the run, so both elements are
       // counted into one run of two. The consumer attaches to the string while reading the run
       // and gets its content at once, before it goes on to the 3. The array is not ended here, so
       // no end is traced.
       a(value_pusher(value("xyz")));
       a(value_pusher(3));
       watch_array(a, t, "a");
     },
     {"a:[", "a.0=string+", "a.0:xyz", "a.0:end", "a.1=3", "a:]"}},
    {"without handlers an ended array waits for its child, then completes",
     [](trace& t) {
       array_pusher a;
       string_pusher s;
       a(value_pusher(s));
       a();
       t.push_back(a.is_complete() ? "complete" : "waiting");
       watch_final(a, t, "a");
       // A parent handler is refused on a completed pusher, but this array has ended and is still
       // stalled on the string, which the check allows.
       watch_parent(a, t, "a");
       s("x");
       t.push_back("string end");
       s();
       t.push_back(a.is_complete() ? "complete" : "waiting");
     },
     {"waiting", "string end", "a:final=[\"x\"]", "a:parent", "complete"}},
    {"a waiting array handed to a consumer lives until its child completes",
     [](trace& t) {
       // While the array waits without a handler, the string's parent handler refers to it only
       // weakly. Attaching the range handler takes the string out of the buffer and fills in a
       // strong reference, so the string's state alone carries the array past the end of the
       // block. With the weak reference only, the trace would stop at "a.0:end".
       string_pusher s;
       {
         array_pusher a;
         a(value_pusher(s));
         a(value_pusher(4));
         a();                     // waits for s, no handler yet
         watch_array(a, t, "a");  // s leaves the array's buffer
       }                          // nobody holds the array any more
       t.push_back("string end");
       s();
     },
     {"a:[", "a.0=string-", "a:]", "string end", "a.0:end", "a:[", "a.1=4", "a:]", "a:end"}},
    {"an empty range is the end",
     [](trace& t) {
       string_pusher s;
       watch_string(s, t, "s");
       const std::vector<stdx::const_string> none;
       // The range overload compares first with last before anything else and, when they are
       // equal, calls the end overload. A producer that passes on a range which may be empty would
       // end the stream by it.
       s(string_pusher::iterator(none.begin()), string_pusher::iterator(none.end()));
       t.push_back(s.is_complete() ? "complete" : "open");
     },
     {"s:end", "complete"}},
    {"a range of chunks is stored and delivered element by element",
     [](trace& t) {
       string_pusher s;
       // The last piece is empty on purpose. It arrives as a present but empty chunk ("s:"), which
       // is distinct from the end, signalled by an empty optional.
       const std::vector<stdx::const_string> pieces{"a", "bc", ""};
       s(string_pusher::iterator(pieces.begin()), string_pusher::iterator(pieces.end()));
       watch_string(s, t, "s");
       s();
     },
     {"s:a", "s:bc", "s:", "s:end"}},
    {"an object's members arrive with their keys; a key pushed twice keeps both in the stream",
     [](trace& t) {
       object_pusher o;
       watch_object(o, t, "o");
       o({"k", value_pusher(1)});
       o.push_member("k", value(2));
       o();
       // The final value has no members because both were delivered to the range handler. Only
       // content still buffered at the end goes into it.
       t.push_back("final=" + ::testing::PrintToString(o.final_value().size()));
     },
     {"o:[", "o.k=1", "o:]", "o:[", "o.k=2", "o:]", "o:end", "final=0"}},
    {"a push from inside a value handler, the end included, keeps its place",
     [](trace& t) {
       string_pusher s;
       // The handler holds a copy of the handle, so state and handler refer to each other until
       // the end. deliver_chunks() then drops the handler, which breaks the cycle.
       s.set_value_handler([&t, s](const boost::optional<stdx::const_string>& c) {
         t.push_back("s:" + (c ? c->str() : "end"));
         if (c && *c == "a") {
           // Delivery is already running, so this push and the end below only fill the buffer and
           // set flags. Both return before "b" is delivered, which is why the marker precedes
           // "s:b" in the trace.
           s("b");
           s();
           t.push_back("pushed b and end");
         }
       });
       watch_final(s, t, "s");
       s("a");
     },
     {"s:a", "pushed b and end", "s:b", "s:end", "s:final=\"\""}},
    {"a push from inside a range handler is delivered after the current run",
     [](trace& t) {
       array_pusher a;
       a.set_range_handler([&t, a](array_pusher::iterator first, array_pusher::iterator last) {
         if (first == last) return t.push_back("a:end");
         for (; !(first == last); ++first) {
           const value_pusher e = *first;
           t.push_back("a=" + testing::describe(e));
           if (e.is_integer() && e.get_integer() == 1) {
             // The 1 is being handed over directly, without passing through the buffer. This push
             // is buffered and asks for another round, so after the handler returns the 2 goes out
             // as a run of its own, followed by the empty run that means the end.
             a(value_pusher(2));
             a();
           }
         }
       });
       a(value_pusher(1));
     },
     {"a=1", "a=2", "a:end"}},
    {"a child completed from inside the run that hands it over resumes its parent",
     [](trace& t) {
       array_pusher a;
       string_pusher s;
       a(value_pusher(s));
       a(value_pusher(3));
       a();  // stalls on s with no handler
       // The waiting string sits at position 0, so the first run holds 0 + 1 = 1 element. The
       // string ends inside that call and clears stall_position, which is why deliver_runs() works
       // out the count beforehand. The nested delivery only requests another round, and that round
       // brings the 3 and the end after the handler is back in its slot.
       a.set_range_handler([&t](array_pusher::iterator first, array_pusher::iterator last) {
         if (first == last) return t.push_back("a:end");
         for (; !(first == last); ++first) {
           const value_pusher e = *first;
           t.push_back("a=" + testing::describe(e));
           if (e.is_string()) {
             watch_string(e.get_string_pusher(), t, "s");
             e.get_string_pusher()();  // the consumer itself completes the child
           }
         }
       });
     },
     {"a=string-", "s:end", "a=3", "a:end"}},
};

// GoogleTest allows no spaces in a test name, so the index stands in for the scenario's sentence,
// which PrintTo() shows instead.
INSTANTIATE_TEST_SUITE_P(PushFramework, DeliveryScenario, ::testing::ValuesIn(delivery_scenarios),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------------------------

class PushFrameworkLog : public ::testing::Test {
 protected:
  PushFrameworkLog() : sink_(std::make_shared<applog::testing::recording_sink>(applog::TRACE)) {}
  std::vector<std::string> lines() const { return sink_->lines(); }
  // The lines are run together without a separator, which is enough for the substring searches and
  // for the comparison with an empty log.
  std::string joined() const {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }

  // Must be declared before scoped_, whose initializer reads it; members are initialized in the
  // order of declaration.
  std::shared_ptr<applog::testing::recording_sink> sink_;
  applog::testing::scoped_sink scoped_{sink_};
};

// Returns the text of the assertion that f sets off, or "no assertion" when it runs through.
// Exceptions of other types pass on to the caller.
std::string assertion_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const applog::assertion_failure& e) {
    return e.what();
  }
  return "no assertion";
}

TEST_F(PushFrameworkLog, BrokenContractsAreAssertionsAndLeaveTheStateAsItWas) {
  struct {
    // The source text of the check in basic_pusher_impl.hpp, as it appears in the assertion's
    // message. Respelling a check there, even with the same meaning, means changing it here too.
    const char* expression;
    std::function<void()> call;
  } cases[] = {
      {"!state->final",
       [] {
         string_pusher s;
         s();
         s("x");
       }},
      {"!state->final",
       [] {
         array_pusher a;
         const std::vector<value> none;
         // The first empty range ends the array. The second fails in the end overload, which the
         // range overload calls before reaching its own check.
         a(array_pusher::iterator(none.begin()), array_pusher::iterator(none.end()));
         a(array_pusher::iterator(none.begin()), array_pusher::iterator(none.end()));
       }},
      {"!state->final_size || *state->final_size >= state->size_thus_far + size",
       [] {
         // Strings are counted in characters: 3 are accepted, and 3 + 3 = 6 exceeds the announced
         // 5.
         string_pusher s(5u);
         s("abc");
         s("def");
       }},
      {"!state->final_size || *state->final_size >= state->size_thus_far + size",
       [] {
         array_pusher a(1u);
         // Array elements count one each, so this range measures 2 against an announced 1. The
         // total is checked before the first element is stored.
         const std::vector<value> two{value(1), value(2)};
         a(array_pusher::iterator(two.begin()), array_pusher::iterator(two.end()));
       }},
      {"!state->final_size || *state->final_size == final_size",
       [] {
         binary_pusher b(4u);
         b.set_final_size(5);
       }},
      {"state->size_thus_far <= final_size",
       [] {
         // No size has been announced, so the check for a differing size passes, and the second
         // one fails because 3 bytes have already arrived.
         binary_pusher b;
         b(stdx::binary("abc", 3));
         b.set_final_size(2);
       }},
      {"!state->value_handler && !state->range_handler",
       [] {
         string_pusher s;
         s.set_value_handler([](const boost::optional<stdx::const_string>&) {});
         s.set_value_handler([](const boost::optional<stdx::const_string>&) {});
       }},
      {"!state->final_handler",
       [] {
         string_pusher s;
         s.set_final_handler([](const stdx::const_string&) {});
         s.set_final_handler([](const stdx::const_string&) {});
       }},
      {"!state->final || state->stalled",
       [] {
         string_pusher s;
         s();
         s.set_parent_handler([] {});
       }},
      {"state->final && !state->stalled",
       [] {
         string_pusher s;
         s("x");
         (void)s.final_value();
       }},
      {"state->final && !state->stalled",
       [] {
         // The general final_value() excludes the object's map type by its constraint, so this
         // case asks that the object's counterpart has the same precondition.
         object_pusher o;
         (void)o.final_value();
       }},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(assertion_text(c.call), HasSubstr(c.expression)) << c.expression;
  }

  // The state is unchanged by a failed check.
  string_pusher s(5u);
  s("abc");
  // The check stands before any change: 3 + 3 = 6 is refused and the count stays at 3, so the next
  // push of 2 characters reaches exactly 5.
  EXPECT_THROW(s("def"), applog::assertion_failure);
  s("de");
  s();
  EXPECT_EQ(s.final_value(), "abcde");
}

TEST_F(PushFrameworkLog, AHandlerRefusedByItsCheckIsDestroyed) {
  auto alive = std::make_shared<int>(0);
  string_pusher s;
  s.set_value_handler([](const boost::optional<stdx::const_string>&) {});
  EXPECT_THROW(s.set_value_handler([alive](const boost::optional<stdx::const_string>&) {}),
               applog::assertion_failure);
  // The setter takes ownership of the handler object before it runs its checks. A refused handler
  // is destroyed while the assertion propagates, and only the test's own reference remains.
  EXPECT_EQ(alive.use_count(), 1);
}

TEST_F(PushFrameworkLog, ShortStreamIsLoggedAndTheSizeCorrected) {
  string_pusher s(5u);
  s("abc");
  s();
  EXPECT_THAT(joined(),
              HasSubstr("ERROR: pusher[stdx::basic_const_string<char>] short stream (3 < 5)"));
  // The end replaces the announced 5 by the 3 that arrived, so a consumer asking afterwards gets
  // the real size.
  EXPECT_EQ(*s.final_size(), 3u);
  EXPECT_EQ(s.final_value(), "abc");
}

TEST_F(PushFrameworkLog, AChunkHandlerExceptionLeavesTheRestBufferedForANewHandler) {
  string_pusher s;
  trace t;
  s.set_value_handler([&t](const boost::optional<stdx::const_string>& c) {
    if (c && *c == "bad") throw std::runtime_error("refused");
    t.push_back(c ? c->str() : "end");
  });
  s("ok");
  // The handler was moved out of its slot for the call and is destroyed by the exception, while
  // the chunk is put back at the front of the buffer. That is why "bad" comes before "more" for
  // the next handler.
  EXPECT_THROW(s("bad"), std::runtime_error);
  s("more");  // buffered: the slot is empty now
  s();
  EXPECT_EQ(t, (trace{"ok"}));
  watch_string(s, t, "s");
  EXPECT_EQ(t, (trace{"ok", "s:bad", "s:more", "s:end"}));
  // An exception from a chunk goes back to the producer that pushed it and is not logged; only one
  // thrown at the end signal is.
  EXPECT_EQ(joined().find("exception"), std::string::npos);
}

TEST_F(PushFrameworkLog, ARangeHandlerExceptionKeepsTheRunBuffered) {
  array_pusher a;
  int calls = 0;
  a.set_range_handler([&calls](array_pusher::iterator, array_pusher::iterator) {
    ++calls;
    throw std::runtime_error("no");
  });
  // The element is handed over directly here and is not in the buffer during the call.
  // deliver_one() puts it there when the handler throws, so the final value below still begins
  // with 1.
  EXPECT_THROW(a(value_pusher(1)), std::runtime_error);
  a(value_pusher(2));
  a();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.final_value(), (stdx::vector<value>{value(1), value(2)}));
}

TEST_F(PushFrameworkLog, AnEndSignalExceptionIsLoggedTheFinalAndParentsStillRunAndItIsThrownOn) {
  string_pusher s;
  trace t;
  s.set_value_handler([](const boost::optional<stdx::const_string>& c) {
    if (!c) throw std::runtime_error("boom");
  });
  watch_final(s, t, "s");
  watch_parent(s, t, "s");
  s("x");
  // failed_end() logs the exception, runs the final and parent handlers and then rethrows. The
  // producer sees the failure even though the string counts as complete.
  EXPECT_THROW(s(), std::runtime_error);
  EXPECT_EQ(t, (trace{"s:final=\"\"", "s:parent"}));
  EXPECT_THAT(
      joined(),
      HasSubstr("ERROR: pusher[stdx::basic_const_string<char>] exception during push: boom"));
  EXPECT_TRUE(s.is_complete());
}

TEST_F(PushFrameworkLog, AnEmptyRunExceptionOfBoostKindIsLoggedWithItsDiagnosticText) {
  struct failure : virtual boost::exception, virtual std::exception {
    const char* what() const noexcept override { return "kaput"; }
  };
  array_pusher a;
  trace t;
  a.set_range_handler([](array_pusher::iterator first, array_pusher::iterator last) {
    // BOOST_THROW_EXCEPTION records the throwing file and line in the exception. The check on this
    // file's name below relies on that, so a plain throw would not do here.
    if (first == last) BOOST_THROW_EXCEPTION(failure());
  });
  watch_final(a, t, "a");
  EXPECT_THROW(a(), failure);
  EXPECT_EQ(t, (trace{"a:final=[]"}));
  EXPECT_THAT(joined(), HasSubstr("] exception during push: "));
  EXPECT_THAT(joined(), HasSubstr("kaput"));
  EXPECT_THAT(joined(), HasSubstr("basic_pusher_test.cpp"));  // the diagnostic's throw location
}

TEST_F(PushFrameworkLog, AFinalHandlerExceptionIsLoggedParentsStillRunAndItIsThrownOn) {
  string_pusher s;
  trace t;
  s.set_final_handler([](const stdx::const_string&) { throw std::logic_error("bad final"); });
  watch_parent(s, t, "s");
  s("x");
  EXPECT_THROW(s(), std::logic_error);
  EXPECT_EQ(t, (trace{"s:parent"}));
  EXPECT_THAT(joined(), HasSubstr("exception during final: bad final"));
  // The final handler is gone; a new one may be attached and is served at once.
  watch_final(s, t, "s");
  // The final value was built and stored before the first handler was called, so its exception did
  // not cost the "x" and the new handler is given the same value.
  EXPECT_EQ(t.back(), "s:final=\"x\"");
}

TEST_F(PushFrameworkLog, ParentHandlerExceptionsAreLoggedAllParentsRunAndTheLastOneWins) {
  string_pusher s;
  trace t;
  s.set_parent_handler([&t] {
    t.push_back("first registered");
    throw std::runtime_error("from first");
  });
  s.set_parent_handler([&t] { t.push_back("second registered"); });
  s.set_parent_handler([&t] {
    t.push_back("third registered");
    throw std::runtime_error("from third");
  });
  // The third handler is called first. Its exception is logged, and the remaining parents run
  // inside that catch block; the first handler throws there in turn, and its exception leaves in
  // place of the earlier one.
  try {
    s();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from first");  // called last: it replaces the earlier one
  }
  EXPECT_EQ(t, (trace{"third registered", "second registered", "first registered"}));
  EXPECT_THAT(joined(), HasSubstr("exception from parent: from third"));
  EXPECT_THAT(joined(), HasSubstr("exception from parent: from first"));
}

TEST_F(PushFrameworkLog, ExceptionsOfOtherTypesAreNeitherCaughtNorLogged) {
  string_pusher s;
  trace t;
  s.set_value_handler([](const boost::optional<stdx::const_string>& c) {
    // An int yields no exception text, so it is rethrown before anything is logged and before the
    // final handler would run. Only exceptions derived from boost::exception or std::exception get
    // the orderly completion.
    if (!c) throw 42;
  });
  watch_final(s, t, "s");
  EXPECT_THROW(s(), int);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(joined().find("exception"), std::string::npos);
}

TEST_F(PushFrameworkLog, DestructionBeforeCompletionIsLogged) {
  // The level depends on whether the pusher was used: an announced size, pushed content or a stall
  // makes it a warning, an untouched pusher is only an INFO line. A completed pusher logs nothing,
  // even when nobody read its value.
  struct {
    const char* expected;  // null: nothing logged
    std::function<void()> make_and_drop;
  } cases[] = {
      {"WARNING: pusher[stdx::basic_const_string<char>] destructed before complete",
       [] {
         string_pusher s;
         s("x");
       }},
      {"WARNING: pusher[stdx::binary] destructed before complete", [] { binary_pusher b(3u); }},
      {"INFO: pusher[stdx::vector<json::value>] not used", [] { array_pusher a; }},
      {"WARNING: pusher[stdx::vector<json::value>] destructed before complete",
       [] {
         array_pusher a;
         a(value_pusher(string_pusher()));  // the child is dropped untouched too
         a();
       }},
      {"INFO: pusher[stdx::map<stdx::basic_const_string<char>, json::value>] not used",
       [] { object_pusher o; }},
      {nullptr,
       [] {
         string_pusher s;
         s("x");
         s();
       }},
      {nullptr, [] { object_pusher o(value::make_object().get_object()); }},
      // Given up by their producer, which says why itself.
      {nullptr,
       [] {
         string_pusher s;
         s("x");
         s.abandon();
       }},
      {nullptr, [] { value_pusher(array_pusher()).abandon(); }},
      {nullptr,
       [] {
         array_pusher a;
         const array_pusher inner;
         a(value_pusher(inner));
         inner(value_pusher(1));
         a();  // stalled on the inner array
         // The mark belongs to one state and does not spread. The inner array is still open and
         // the outer one is ended but stalled, so each would log by itself if it were not
         // abandoned too.
         inner.abandon();
         value_pusher(a).abandon();
       }},
  };
  for (const auto& c : cases) {
    sink_->clear();
    c.make_and_drop();
    if (c.expected) {
      EXPECT_THAT(joined(), HasSubstr(c.expected));
    } else {
      EXPECT_EQ(joined(), "");
    }
  }
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// array_pusher::push_value keeps complete values as they are while no element handler is
// attached: every consumer must see exactly what pushing value_pusher(v) would have shown it.
TEST(ArrayPushValue, SeenAsAPlainPushOfTheValue) {
  using push_fn = std::function<void(const array_pusher&, const value&)>;
  // The reference behaviour: each script runs once with this function and once with the next, and
  // the two traces must agree.
  const push_fn plain = [](const array_pusher& a, const value& v) { a(value_pusher(v)); };
  const push_fn held = [](const array_pusher& a, const value& v) { a.push_value(v); };
  const value obj = [] {
    value o = value::make_object();
    o["k"] = "v";
    return o;
  }();
  const value arr = value(array_type{value(1), value("two")});
  // Each script pushes with `push` and records what the consumers see and the final value.
  std::vector<std::pair<const char*, std::function<void(trace&, const push_fn&)>>> scripts = {
      {"final value only",
       [&](trace& t, const push_fn& push) {
         array_pusher a;
         push(a, value(1));
         push(a, obj);
         push(a, arr);
         a();
         t.push_back(testing::describe(value_pusher(a)));
         std::ostringstream os;
         os << value_pusher(a).final_value();
         t.push_back(os.str());
       }},
      {"range handler attached in between",
       [&](trace& t, const push_fn& push) {
         array_pusher a;
         push(a, value(1));
         push(a, obj);
         // Attaching the handler turns the values pushed so far into buffered pushers, and they go
         // out as one run. The later pushes find a handler in place and can no longer be held.
         watch_array(a, t, "a");
         push(a, arr);
         push(a, value("x"));
         a();
       }},
      {"final and parent handlers, then the range handler after the end",
       [&](trace& t, const push_fn& push) {
         array_pusher a;
         watch_final(a, t, "f");
         watch_parent(a, t, "p");
         push(a, arr);
         push(a, value(2.5));
         a();
         // The final handler has already made the array's final value, so this handler reads the
         // stored value as one run rather than the elements as they were pushed.
         watch_array(a, t, "a");
       }},
      {"an open child between held values",
       [&](trace& t, const push_fn& push) {
         array_pusher a;
         watch_final(a, t, "f");
         push(a, value(1));
         string_pusher s;
         // In the held variant the string is recorded with the number of held values before it,
         // here 1. At the array's end it is still open, so everything is moved to the buffer in
         // push order and the array stalls.
         a(value_pusher(s));
         push(a, obj);
         a();
         t.push_back(a.is_complete() ? "complete" : "waiting");
         s("text");
         s();
         t.push_back(a.is_complete() ? "complete" : "waiting");
       }},
      {"taken whole or not",
       [&](trace& t, const push_fn& push) {
         array_pusher a;
         push(a, obj);
         a();
         value whole;
         t.push_back(value_pusher(a).take_whole(whole) ? "taken" : "not taken");
         watch_array(a, t, "a");
       }},
      {"announced size",
       [&](trace& t, const push_fn& push) {
         array_pusher a(1u);
         push(a, value(1));
         try {
           push(a, value(2));
         } catch (const applog::assertion_failure& e) {
           // The message goes into the trace, so push_value has to refuse with the same text as a
           // plain push, not merely refuse.
           t.push_back(std::string("refused: ") + e.what());
         }
         a();
         t.push_back(std::to_string(*a.final_size()));
         watch_array(a, t, "a");
       }},
  };
  scripts.push_back(
      {"children ended before the array, among held values", [&](trace& t, const push_fn& push) {
         array_pusher a;
         push(a, value(1));
         string_pusher s;
         a(value_pusher(s));
         array_pusher c;
         a(value_pusher(c));
         push(a, obj);
         s("text");
         s();
         c(value_pusher(true));
         c();
         // The same child is pushed a second time. In the held variant the values are 1, obj and
         // arr, and the pushers carry the counts 1, 1 and 2. Merging them gives 1, the string, the
         // child, obj, the child again and arr, which is the order of the pushes.
         a(value_pusher(c));
         push(a, arr);
         a();
         std::ostringstream os;
         os << value_pusher(a).final_value();
         t.push_back(os.str());
         watch_array(a, t, "a");
       }});
  scripts.push_back(
      {"a handler attached while children are held", [&](trace& t, const push_fn& push) {
         array_pusher a;
         push(a, obj);
         string_pusher s;
         a(value_pusher(s));
         push(a, value(2));
         // The buffer now becomes obj, the string and 2. The first run stops after the open
         // string; the 2, and the 3 pushed later, wait for its end and then go out together.
         watch_array(a, t, "a");
         s("x");
         push(a, value(3));
         s();
         a();
       }});
  scripts.push_back(
      {"a range handler that throws, then another", [&](trace& t, const push_fn& push) {
         array_pusher a;
         a.set_range_handler([](array_pusher::iterator, array_pusher::iterator) {
           throw std::runtime_error("no");
         });
         try {
           push(a, obj);
         } catch (const std::runtime_error& e) {
           t.push_back(e.what());
         }
         // The failed handler has left its slot, so values may be held again. This one has to come
         // after the object that the exception left in the buffer.
         push(a, value(3));
         watch_array(a, t, "b");
         a();
       }});
  for (const auto& [name, script] : scripts) {
    SCOPED_TRACE(name);
    trace expected, seen;
    script(expected, plain);
    script(seen, held);
    EXPECT_EQ(seen, expected);
    // Guards against a script that records nothing, for which the comparison above would hold
    // without showing anything.
    EXPECT_FALSE(expected.empty());
  }
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// A reader that takes stored elements as they are sees exactly what reading them as pushers and
// taking those whole gives: for a complete array's and object's stored value, and for a value
// pushed with push_value; never for elements pushed as pushers.
TEST(StoredElements, AreWhatTheirPushersGiveWhole) {
  const value arr = value(array_type{value(1), value("two"), value(array_type{value(3.5)})});
  value obj = value::make_object();
  obj["a"] = arr;
  obj["b"] = "text";
  std::vector<std::string> seen;
  // The lambda has to return void because ASSERT_TRUE leaves it with a plain return. On the empty
  // run that signals the end the loop does nothing, so the end adds no entry.
  const auto read_array = [&seen](array_pusher::iterator first, array_pusher::iterator last) {
    for (; !(first == last); ++first) {
      const value* stored = array_pusher::stored_element(first);
      value whole;
      ASSERT_TRUE((*first).take_whole(whole));
      seen.push_back(stored == nullptr ? "pusher" : *stored == whole ? "stored" : "differs");
    }
  };
  array_pusher(arr.get_array()).set_range_handler(read_array);
  EXPECT_EQ(seen, (std::vector<std::string>{"stored", "stored", "stored"}));
  seen.clear();
  {
    array_pusher a;
    // Attached before the pushes, so each element is handed over as it arrives. The two from
    // push_value are read from the values themselves, while the third was wrapped in a pusher by
    // the caller and has no stored value to show.
    a.set_range_handler(read_array);
    a.push_value(value(7));
    a.push_value(arr);
    a(value_pusher(arr));
    a();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"stored", "stored", "pusher"}));
  seen.clear();
  // The pusher is complete from the start, so the handler runs inside this statement, while the
  // temporary still exists.
  object_pusher(obj.get_object())
      .set_range_handler([&seen](object_pusher::iterator first, object_pusher::iterator last) {
        for (; !(first == last); ++first) {
          const auto* stored = object_pusher::stored_member(first);
          const auto member = *first;
          value whole;
          ASSERT_TRUE(member.second.take_whole(whole));
          seen.push_back(stored != nullptr && stored->first == member.first &&
                                 stored->second == whole
                             ? "stored"
                             : "differs");
        }
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"stored", "stored"}));
}

}  // namespace
}  // namespace json
