/*
 * Checks that ranges over different containers read alike through forward_iterator, whether the
 * wrapped iterator is held as an element address, as plain bytes or in an object with virtual
 * operations. Ranges are walked with read_all(), and the tests then look at the text read, the
 * address of its bytes or the number of conversions. Further tests copy, move and step iterators
 * to show that each keeps a position of its own. No container is changed while an iterator into it
 * is still in use.
 */
#include "stdext/forward_iterator.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"
#include "stdext/map.hpp"

namespace stdx {
namespace {

// Takes `first` by value, so the caller's iterator stays at the start and the range can be read
// again. `last` must be reachable from `first` and wrap the same iterator type; otherwise the two
// never compare equal and the loop runs past the end.
template <class T>
std::vector<T> read_all(forward_iterator<T> first, const forward_iterator<T>& last) {
  std::vector<T> out;
  for (; !(first == last); ++first) out.push_back(*first);
  return out;
}

TEST(ForwardIterator, WalksAVectorOfStringsSharingEachText) {
  const std::vector<const_string> pieces{"ab", "", "cde"};
  forward_iterator<const_string> first(pieces.begin()), last(pieces.end());
  const std::vector<const_string> read = read_all(first, last);
  ASSERT_EQ(read.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i], pieces[i]);
    EXPECT_TRUE(read[i].shares_storage_with(pieces[i]));
  }
  // The receiver may walk the same range again.
  EXPECT_EQ(read_all(first, last).size(), 3u);
}

TEST(ForwardIterator, ReadsBinariesWithoutCopyingBytes) {
  std::vector<binary> pieces{binary("xyz", 3), binary("1", 1)};
  const std::vector<binary> read =
      read_all(forward_iterator<binary>(pieces.begin()), forward_iterator<binary>(pieces.end()));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].data(), pieces[0].data());
  EXPECT_EQ(read[1].data(), pieces[1].data());
}

TEST(ForwardIterator, MutableIteratorOverStandardStringsCopiesTheText) {
  // A const_string made from a non-const std::string would take its text; reading must not.
  std::vector<std::string> texts{"keep me"};
  // begin() of a non-const vector yields a mutable iterator. The read still goes through
  // detail::read_as, which binds the element to a constant reference and so selects the copying
  // constructor.
  forward_iterator<const_string> it(texts.begin());
  EXPECT_EQ(*it, "keep me");
  EXPECT_EQ(texts[0], "keep me");
}

TEST(ForwardIterator, EqualityNeedsTheSameIteratorTypeAndPosition) {
  const std::vector<const_string> v{"a", "b"};
  const std::deque<const_string> d{"a", "b"};
  forward_iterator<const_string> v0(v.begin()), v0b(v.begin()), v1(v.begin() + 1);
  forward_iterator<const_string> d0(d.begin()), dend(d.end());
  EXPECT_TRUE(v0 == v0b);
  EXPECT_FALSE(v0 == v1);
  EXPECT_FALSE(v0 == d0);  // different wrapped types never compare equal
  EXPECT_FALSE(d0 == v0);
  // Both are end positions, yet the deque and vector iterators differ in type, which alone decides
  // the result.
  EXPECT_FALSE(dend == forward_iterator<const_string>(v.end()));
  // A plain and a constant iterator of the same vector are different types too.
  std::vector<const_string> m{"a"};
  EXPECT_FALSE(forward_iterator<const_string>(m.begin()) ==
               forward_iterator<const_string>(m.cbegin()));
  // Empty range: both ends from the same position.
  EXPECT_TRUE(read_all(v0, v0b).empty());
  EXPECT_TRUE(forward_iterator<const_string>() == forward_iterator<const_string>());
  EXPECT_FALSE(forward_iterator<const_string>() == v0);
}

// peek() shows the stored element only for the wrapped type asked for, at the current position.
TEST(ForwardIterator, PeekShowsTheElementOfTheWrappedTypeOnly) {
  const std::vector<const_string> v{"a", "b"};
  const std::deque<const_string> d{"a"};
  map<const_string, int> m;
  m["k"] = 1;
  using vector_it = std::vector<const_string>::const_iterator;
  using map_it = map<const_string, int>::const_iterator;
  forward_iterator<const_string> vi(v.begin());
  EXPECT_EQ(vi.peek<vector_it>(), &v[0]);
  ++vi;
  EXPECT_EQ(vi.peek<vector_it>(), &v[1]);
  // A pointer and a vector iterator are both held as a bare element address, so only the recorded
  // type tells them apart; peek() answers null although the address would fit.
  EXPECT_EQ(vi.peek<const const_string*>(), nullptr);
  EXPECT_EQ(forward_iterator<const_string>(v.data()).peek<const const_string*>(), v.data());
  EXPECT_EQ(forward_iterator<const_string>(d.begin()).peek<vector_it>(), nullptr);
  const forward_iterator<std::pair<const_string, int>> mi(m.begin());
  // A map iterator is not contiguous, so a non-null answer here also shows that it is held as
  // plain bytes: an iterator in a virtual object would give null.
  EXPECT_EQ(mi.peek<map_it>(), &*m.begin());
  EXPECT_EQ(forward_iterator<const_string>().peek<vector_it>(), nullptr);
}

TEST(ForwardIterator, CopiesAdvanceIndependently) {
  const std::vector<const_string> v{"a", "b", "c"};
  forward_iterator<const_string> a(v.begin());
  forward_iterator<const_string> b = a;
  ++b;
  EXPECT_EQ(*a, "a");
  EXPECT_EQ(*b, "b");
  // The postfix form copies before stepping, so c stays at "b" while b moves on to "c".
  forward_iterator<const_string> c = b++;
  EXPECT_EQ(*c, "b");
  EXPECT_EQ(*b, "c");
  a = b;
  ++b;
  EXPECT_EQ(*a, "c");
  EXPECT_TRUE(b == forward_iterator<const_string>(v.end()));
}

// Counts conversions from a map member only. Copying a counted, as when the vector in read_all()
// grows, uses the implicit copy constructor and leaves the number alone.
int counted_reads = 0;
struct counted {
  explicit counted(const std::pair<const const_string, int>& m) : key(m.first), n(m.second) {
    ++counted_reads;
  }
  const_string key;
  int n;
};

TEST(ForwardIterator, ConvertsOnEveryReadAndWalksMapsInKeyOrder) {
  map<const_string, int> m;
  m["b"] = 2;
  m["a"] = 1;
  m["c"] = 3;
  forward_iterator<counted> first(m.begin()), last(m.end());
  const std::vector<counted> read = read_all(first, last);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].key, "a");
  EXPECT_EQ(read[2].key, "c");
  // Taken after the walk, so the check below depends only on the two reads of the same position:
  // nothing is cached, and each read converts again.
  const int before = counted_reads;
  (void)*first;
  (void)*first;
  EXPECT_EQ(counted_reads, before + 2);
}

}  // namespace
}  // namespace stdx

namespace stdx {
namespace {

// An iterator too large to live inside forward_iterator: held on the heap instead.
struct big_iterator {
  const int* p;
  // Pushes the object far beyond inline_size: with 8-byte pointers the iterator alone takes 72
  // bytes against 32.
  char padding[64] = {};
  int operator*() const { return *p; }
  big_iterator& operator++() {
    ++p;
    return *this;
  }
  // Compares the position only; the padding carries no meaning.
  friend bool operator==(const big_iterator& a, const big_iterator& b) { return a.p == b.p; }
};

TEST(ForwardIterator, LargeAndSmallWrappedIteratorsCopyAndMoveAlike) {
  const int numbers[] = {1, 2, 3};
  forward_iterator<long> big(big_iterator{numbers}), big_end(big_iterator{numbers + 3});
  const std::vector<int> v(numbers, numbers + 3);
  forward_iterator<long> small(v.begin()), small_end(v.end());
  // Runs the same steps over a heap-held and an address-held iterator, since copying and moving
  // take different paths for the two.
  for (forward_iterator<long>* it : {&big, &small}) {
    forward_iterator<long> copy = *it;
    ++copy;
    forward_iterator<long> moved = std::move(copy);
    EXPECT_EQ(*moved, 2);
    EXPECT_TRUE(copy == forward_iterator<long>());  // moved-from holds nothing
    // Assigning to a moved-from iterator must make it usable again, and with a position apart from
    // moved: the step below leaves copy at 2 while moved reads 3.
    copy = moved;
    ++moved;
    EXPECT_EQ(*copy, 2);
    EXPECT_EQ(*moved, 3);
    // Leaves *it holding nothing until it is assigned back at the end of the loop body; the
    // read_all() calls after the loop start from big and small and need them at the first element.
    moved = std::move(*it);
    EXPECT_EQ(*moved, 1);
    *it = moved;
  }
  EXPECT_EQ(read_all(big, big_end), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(read_all(small, small_end), (std::vector<long>{1, 2, 3}));
  // Both stand at an element that reads as 1, but equality looks at the wrapped type and position,
  // never at the values.
  EXPECT_FALSE(big == small);
}

}  // namespace
}  // namespace stdx
