/*
 * Pins what callers can observe of comm::exception, its subclasses and the reason-phrase table.
 * One table of all thirteen kinds is run through two routes: the base class built directly, and
 * throw_error with the matching subclass caught. The other tests cover causes, kinds and codes
 * outside the known values, and how the page treats awkward message bytes. Throughout, what() must
 * keep the message as given while the page shows an escaped form of it.
 */
#include "comm/exception.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "comm/reason_phrases.hpp"

namespace comm {
namespace {

// What throw_error(message, kind) threw.
template <class Expected>
bool throws_kind(std::int32_t kind, const std::string& message, std::string* what) {
  // True only for the exact kind asked for, because no kind's subclass derives from another's.
  // throw_error never returns, so the final return is reached only through the catch-all, and
  // *what is then left untouched.
  try {
    throw_error(message, kind);
  } catch (const Expected& e) {
    *what = e.what();
    return true;
  } catch (...) {
  }
  return false;
}

TEST(RpcErrors, EveryKindWithItsCodeTextAndPage) {
  // The expected type is a template argument, which a row cannot hold as data, so each row wraps
  // its own throws_kind call in a function.
  const struct {
    std::int32_t kind;
    std::uint32_t code;
    const char* text;
    const char* phrase;
    std::function<bool(std::string*)> thrown_as;
  } kinds[] = {
      {1, 400, "method or args is missing or have incorrect type", "Bad Request",
       [](std::string* w) { return throws_kind<malformed_call>(1, "", w); }},
      {2, 405, "method not found", "Method Not Allowed",
       [](std::string* w) { return throws_kind<method_not_found>(2, "", w); }},
      {3, 403, "permission denied", "Forbidden",
       [](std::string* w) { return throws_kind<permission_denied>(3, "", w); }},
      {4, 509, "call succeeded but reply is too large", "Bandwidth Limit Exceeded",
       [](std::string* w) { return throws_kind<max_reply_size_exceeded>(4, "", w); }},
      {5, 412, "logic error; probably an invalid argument", "Precondition Failed",
       [](std::string* w) { return throws_kind<logic_error>(5, "", w); }},
      {6, 500, "runtime error", "Internal Server Error",
       [](std::string* w) { return throws_kind<runtime_error>(6, "", w); }},
      {7, 500, "unknown error", "Internal Server Error",
       [](std::string* w) { return throws_kind<unknown_error>(7, "", w); }},
      {8, 410, "handle error", "Gone",
       [](std::string* w) { return throws_kind<handle_error>(8, "", w); }},
      {9, 404, "item not found", "Not Found",
       [](std::string* w) { return throws_kind<not_found_error>(9, "", w); }},
      {10, 503, "connection failed", "Service Unavailable",
       [](std::string* w) { return throws_kind<connection_failure>(10, "", w); }},
      {11, 504, "call timed out", "Gateway Timeout",
       [](std::string* w) { return throws_kind<call_timeout>(11, "", w); }},
      {12, 504, "call interrupted", "Gateway Timeout",
       [](std::string* w) { return throws_kind<call_interrupted>(12, "", w); }},
      {13, 409, "error while processing input data", "Conflict",
       [](std::string* w) { return throws_kind<data_error>(13, "", w); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const exception e(k.kind, k.code);
    EXPECT_STREQ(exception::name_of(k.kind), k.text);
    EXPECT_STREQ(e.what(), k.text);
    // The page can be compared with the plain text because none of the thirteen texts holds a
    // character that html_escape changes. Kind 1 with code 400 gives the title "400 Bad Request".
    const std::string c = std::to_string(k.code), p = k.phrase;
    EXPECT_EQ(e.page(), "<html><head><title>" + c + " " + p + "</title></head>\n<body><h1>" + p +
                            "</h1>\n<p><code>" + std::to_string(k.kind) + "</code> " + k.text +
                            "</p>\n</body></html>\n");
    std::string what;
    // Stops the test on a wrong type, since `what` would still be empty and the next comparison
    // meaningless.
    ASSERT_TRUE(k.thrown_as(&what));
    EXPECT_EQ(what, k.text);
  }
}

TEST(RpcErrors, SubclassesCarryKindCodeAndMessage) {
  const not_found_error e("no such image");
  EXPECT_EQ(e.kind(), 9);
  EXPECT_EQ(e.code(), 404u);
  EXPECT_STREQ(e.what(), "no such image");
  const max_reply_size_exceeded copy = max_reply_size_exceeded("big");
  EXPECT_EQ(copy.code(), 509u);

  // The std:: is needed: inside comm the bare name runtime_error means the RPC subclass.
  const std::runtime_error cause("disk full");
  EXPECT_STREQ(logic_error("", cause).what(),
               "logic error; probably an invalid argument (was: disk full)");
  EXPECT_STREQ(runtime_error("write", cause).what(), "write (was: disk full)");
  // The presence of a cause decides, not its text: an empty cause still adds the "(was: )" part.
  EXPECT_STREQ(unknown_error("", std::runtime_error("")).what(), "unknown error (was: )");
}

TEST(RpcErrors, OutOfRangeKindsAndCodes) {
  // 0 and 14 lie just outside the range 1 to 13; building an exception with such a kind must not
  // itself fail.
  EXPECT_STREQ(exception(0, 500).what(), "invalid code");
  EXPECT_STREQ(exception::name_of(14), "invalid code");
  // A code without a table row still needs a title, so the page has a fallback where
  // reason_phrase(299) gives an empty string.
  EXPECT_NE(exception(9, 299).page().find("<title>299 Invalid Error Code</title>"),
            std::string::npos);

  std::string what;
  EXPECT_TRUE(throws_kind<max_reply_size_exceeded>(4, "too big", &what));
  EXPECT_EQ(what, "too big");
  EXPECT_TRUE(throws_kind<unknown_error>(99, "", &what));
  EXPECT_EQ(what, "unknown error: 99");
  EXPECT_TRUE(throws_kind<unknown_error>(-1, "odd", &what));
  EXPECT_EQ(what, "unknown error: -1 odd");
}

TEST(RpcErrors, PagesEscapeTheMessage) {
  const not_found_error e("<script>alert('x')</script> & \"more\"");
  EXPECT_NE(e.page().find("<p><code>9</code> &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; "
                          "&amp; &quot;more&quot;</p>"),
            std::string::npos);
  EXPECT_STREQ(e.what(), "<script>alert('x')</script> & \"more\"");  // the reply keeps it
}

// A message that quotes a file name that is no UTF-8: the page shows U+FFFD in its place; the
// message itself is repaired by the encoder of the reply that carries it.
TEST(RpcErrors, PagesShowValidUtf8) {
  // The byte E9 opens a three-byte UTF-8 sequence, but a full stop follows, so it is invalid. Only
  // that byte is replaced, by EF BF BD, and ".jpg" survives. The full stop also ends the hex
  // escape, which would swallow a following hex digit.
  const not_found_error e("no photo caf\xe9.jpg");
  EXPECT_NE(e.page().find("<p><code>9</code> no photo caf\xef\xbf\xbd.jpg</p>"), std::string::npos)
      << e.page();
  EXPECT_STREQ(e.what(), "no photo caf\xe9.jpg");
}

TEST(ReasonPhrases, TableRows) {
  // Adding or removing a table row means changing this number too.
  EXPECT_EQ(reason_phrases.size(), 54u);
  const struct {
    std::uint32_t code;
    const char* phrase;
  } rows[] = {{100, "Continue"},
              {200, "OK"},
              {307, "Temporary Redirect"},
              {418, "I'm a teapot"},
              {421, "There are too many connections from your internet address"},
              {450, "Blocked by Windows Parental Controls"},
              {509, "Bandwidth Limit Exceeded"},
              {530, "User access denied"},
              {306, ""},
              {419, ""},
              {420, ""},
              {508, ""},
              {299, ""}};
  // The rows with an empty phrase stand for codes the table lacks, some of them between codes it
  // has, such as 419 and 420 between 418 and 421.
  for (const auto& r : rows) EXPECT_EQ(reason_phrase(r.code), r.phrase) << r.code;
}

}  // namespace
}  // namespace comm
