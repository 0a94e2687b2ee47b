/*
 * Checks where a stdx::binary gets its bytes and who keeps them alive: copied from a pointer,
 * swapped in from a string, or viewed in a const_string or another binary. Pointer comparisons
 * tell sharing from copying, and the last test covers equality, order and release of an owner.
 */
#include "stdext/binary.hpp"

#include <gtest/gtest.h>

#include "applog/assert.hpp"

namespace stdx {
namespace {

TEST(Binary, FromPointerCopiesAndZeroCountIsEmpty) {
  const std::uint8_t bytes[] = {1, 2, 3};
  binary b(bytes, 3);
  EXPECT_NE(b.data(), bytes);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], 3);
  binary e(bytes, 0);
  EXPECT_EQ(e.data(), nullptr);
  EXPECT_TRUE(e.empty());
}

TEST(Binary, AssignSwapsTheBufferIn) {
  // 100 bytes exceed the string's internal buffer, so they sit on the heap and their address
  // survives the swap.
  binary::byte_string s(100, 7);
  const std::uint8_t* before = s.data();
  binary b;
  b.assign(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(b.size(), 100u);

  std::string small = "ab";  // a short text lives inside the string object itself
  binary c(small);
  EXPECT_EQ(c.chars(), "ab");
}

TEST(Binary, ViewOfConstStringOutlivesTheString) {
  binary view;
  const char* text;
  {
    const_string s(std::string(64, 'q'));
    text = s.data();
    view = s;
  }
  // `s` is already destroyed here; only the view's owner keeps the text readable.
  EXPECT_EQ(view.data(), reinterpret_cast<const std::uint8_t*>(text));
  EXPECT_EQ(view.chars(), std::string(64, 'q'));
}

TEST(Binary, SubRangeSharesAndStopsAtTheEnd) {
  binary b(std::string("0123456789"));
  binary mid(b, 2, 3);
  EXPECT_EQ(mid.chars(), "234");
  EXPECT_EQ(mid.data(), b.data() + 2);
  EXPECT_TRUE(mid.owner() == b.owner());
  EXPECT_EQ(binary(b, 7, 100).chars(), "789");
  EXPECT_TRUE(binary(b, 10, 5).empty());
  // Position 10, the end, is allowed and gives an empty view; 11 is past it.
  EXPECT_THROW(binary(b, 11, 1), applog::assertion_failure);
}

TEST(Binary, EqualityAndOrder) {
  binary a(std::string("abc")), b(std::string("abc")), c(std::string("abd"));
  EXPECT_EQ(a, b);  // different storages, same bytes
  EXPECT_NE(a, c);
  EXPECT_NE(a, binary(a, 0, 2));
  EXPECT_LT(a, c);
  EXPECT_LT(binary(a, 0, 2), a);                                        // prefix first
  EXPECT_LT(binary(std::string("\x7f")), binary(std::string("\x80")));  // unsigned
  // Null data and a zero-length view with non-null data count as equal.
  EXPECT_EQ(binary(), binary(a, 3, 0));
  binary r = a;
  r.reset();
  EXPECT_EQ(r.data(), nullptr);
  // The temporary sub-ranges and `r` have given up their shares, leaving `a` alone.
  EXPECT_EQ(a.owner().use_count(), 1);
}

}  // namespace
}  // namespace stdx
