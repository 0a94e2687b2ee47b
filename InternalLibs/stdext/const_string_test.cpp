/*
 * Pins down when const_string objects share one storage and when a text is taken, copied or left
 * alone. Sharing is observed through shares_storage_with(), use_count() and data() addresses, so a
 * silent deep copy fails a test even where the text is right. The counts are exact, so each copy
 * must be gone before a count of 1 is expected.
 */
#include "stdext/const_string.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace stdx {
namespace {

TEST(ConstString, DefaultSharesTheProcessWideEmptyString) {
  const_string a, b;
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.shares_storage_with(b));
  EXPECT_EQ(a, "");
}

TEST(ConstString, MutableStringIsSwappedInConstStringIsCopied) {
  // A short text could sit inside the std::string object itself; its address would then differ
  // after the swap and the pointer check below would fail.
  std::string s = "a long enough text to live outside the small buffer";
  const char* before = s.data();
  const_string moved(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.data(), before);  // the buffer was taken, not copied

  const std::string kept = "kept";
  const_string copied(kept);
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(copied, "kept");

  const_string with_nul("a\0b", 3);
  EXPECT_EQ(with_nul.size(), 3u);
  EXPECT_FALSE(with_nul == "a");  // length counts
}

TEST(ConstString, CopiesShareAndCountAtomically) {
  const_string s("shared text");
  {
    const_string t = s;
    EXPECT_TRUE(t.shares_storage_with(s));
    EXPECT_EQ(s.use_count(), 2);
  }
  EXPECT_EQ(s.use_count(), 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by value gives each thread a reference of its own. After the joins those are gone
    // too, so a count other than 1 means an increment or decrement was lost among the 80000
    // copies.
    threads.emplace_back([s] {
      for (int i = 0; i < 20000; ++i) {
        const_string c = s;
        ASSERT_EQ(c.size(), 11u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.use_count(), 1);
}

TEST(ConstString, ResetAndMovedFromReadAsEmpty) {
  const_string s("x");
  const_string t = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT: a moved-from string stays usable
  EXPECT_EQ(s, "");
  t.reset();
  EXPECT_TRUE(t.shares_storage_with(const_string()));
}

TEST(ConstString, OrdersByteWise) {
  // Upper-case B before lower-case a, a before ab, the empty text first, bytes unsigned.
  EXPECT_LT(const_string("B"), const_string("a"));
  EXPECT_LT(const_string("a"), const_string("ab"));
  EXPECT_LT(const_string(""), const_string("\x01"));
  // 0xC3 is 195, above 'z' (122); read as a signed char it would be -61 and sort first.
  EXPECT_LT(const_string("z"), const_string("\xC3\xA9"));
  EXPECT_EQ(const_string("abc").compare(const_string("abc")), 0);
  EXPECT_GT(const_string("abd").compare(const_string("abc")), 0);
}

TEST(ConstString, FindSubstrAndStream) {
  const_string s("image:42");
  EXPECT_EQ(s.find(":"), 5u);
  EXPECT_EQ(s.find("missing"), const_string::npos);
  EXPECT_EQ(s.substr(6), "42");
  EXPECT_EQ(s.substr(0, 5), "image");
  std::ostringstream os;
  os << const_string("a\"b");
  EXPECT_EQ(os.str(), "a\"b");  // unchanged: no quotes, no escaping
}

}  // namespace
}  // namespace stdx
