/*
 * Checks the sharing and growth rules of the two containers: which operations keep copies on one
 * storage, which move a copy to its own, and at what counts a list reallocates. The growth tests
 * fix exact capacities, so a change to the growth rule must change them too. Items that need
 * constructors and items that can be moved as bytes are both covered, since the list grows them by
 * different paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"

namespace {

TEST(ArrayTest, CopiesShareUntilResize) {
  Array<int> a(4);
  for (int i = 0; i < 4; ++i) a[i] = i;
  Array<int> b = a;
  b[2] = 42;
  EXPECT_EQ(a[2], 42);
  EXPECT_EQ(a.buffer().use_count(), 2);

  b.resize(4);  // same size still moves b to new storage
  EXPECT_NE(b.data(), a.data());
  EXPECT_EQ(b[2], 42);
  b[2] = 7;
  EXPECT_EQ(a[2], 42);
  EXPECT_EQ(a.size(), 4);
  // Moving b to new storage gave up its share, which leaves a as the sole owner.
  EXPECT_EQ(a.buffer().use_count(), 1);
}

TEST(ArrayTest, ResizeGrowsKeepingFrontAndEmptiesBelowOne) {
  Array<float> a(2);
  a[0] = 1.5f;
  a[1] = 2.5f;
  // Elements 2 to 4 are uninitialised after this, so only the first two are read.
  a.resize(5);
  EXPECT_EQ(a.size(), 5);
  EXPECT_EQ(a[0], 1.5f);
  EXPECT_EQ(a[1], 2.5f);
  a.resize(1);
  EXPECT_EQ(a.size(), 1);
  EXPECT_EQ(a[0], 1.5f);
  for (int n : {0, -3}) {
    Array<int> c(3);
    c.resize(n);
    EXPECT_EQ(c.size(), 0);
    EXPECT_EQ(c.data(), nullptr);
    EXPECT_FALSE(c.buffer());
  }
}

TEST(ArrayTest, ClassElementsAreConstructedAndDestroyed) {
  Array<std::string> a(3);
  EXPECT_EQ(a[1], "");
  a[1] = std::string(100, 'x');
  Array<std::string> c = a.clone();
  a[1] = "changed";
  EXPECT_EQ(c[1], std::string(100, 'x'));
  Array<int> zero(0);
  EXPECT_EQ(zero.size(), 0);
  EXPECT_TRUE(zero.buffer());  // owns an empty storage of its own
}

TEST(ArrayListTest, CopiesShareOneBuffer) {
  Array_List<int> a;
  EXPECT_EQ(a.count(), 0);
  EXPECT_EQ(a.capacity(), 0);
  Array_List<int> b = a;
  b.append(5);
  EXPECT_EQ(a.count(), 1);
  EXPECT_EQ(a[0], 5);
}

TEST(ArrayListTest, GrowthRule) {
  Array_List<int> list;
  std::vector<int> capacities;
  int last = 0;
  for (int i = 0; i < 20000; ++i) {
    list.append(i);
    if (list.capacity() != last) capacities.push_back(last = list.capacity());
  }
  // The second append finds count + 1 = 2 >= 1 and doubles to 2; the fourth finds 4 >= 4 and goes
  // to 8. At count 16383 doubling would give 32768, so the 8192 step wins with 24576, which lasts
  // beyond 20000 items.
  std::vector<int> expected = {1,   2,   4,    8,    16,   32,   64,    128,
                               256, 512, 1024, 2048, 4096, 8192, 16384, 24576};
  EXPECT_EQ(capacities, expected);
  EXPECT_EQ(list.count(), 20000);
  EXPECT_EQ(list[19999], 19999);
  EXPECT_EQ(list[0], 0);

  Array_List<int> reserved(10);
  EXPECT_EQ(reserved.capacity(), 10);
  for (int i = 0; i < 9; ++i) reserved.append(i);
  EXPECT_EQ(reserved.capacity(), 10);
  reserved.append(9);  // count + 1 >= capacity grows one append before full
  EXPECT_EQ(reserved.capacity(), 20);
}

TEST(ArrayListTest, RunAppendEndsAsSingleAppends) {
  struct Case {
    int reserved, before, run;
  };
  // Runs that start empty, cross one or many doublings, end exactly at a growth point, and pass
  // the switch to steps of 8192; lists made with room and without.
  const Case cases[] = {{0, 0, 0},       {0, 0, 1},  {0, 0, 2},     {0, 1, 1},     {0, 3, 1},
                        {0, 3, 5},       {0, 7, 9},  {0, 0, 16383}, {0, 5, 20000}, {0, 16383, 1},
                        {0, 100, 50000}, {10, 0, 9}, {10, 0, 10},   {10, 9, 1},    {1, 0, 1}};
  // The single appends act as the reference for the run. For example, 0/0+16383 ends at capacity
  // 16384, while 0/16383+1 meets the growth point and ends at 24576; 10/0+9 stays at 10 and
  // 10/0+10 reaches 20.
  for (const Case& c : cases) {
    Array_List<int> single(c.reserved);
    Array_List<int> run(c.reserved);
    std::vector<int> items(static_cast<size_t>(c.before + c.run));
    for (size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i * 7);
    for (int i = 0; i < c.before; ++i) {
      single.append(items[i]);
      run.append(items[i]);
    }
    for (int i = c.before; i < c.before + c.run; ++i) single.append(items[i]);
    run.append(items.data() + c.before, c.run);
    const std::string name =
        std::to_string(c.reserved) + "/" + std::to_string(c.before) + "+" + std::to_string(c.run);
    EXPECT_EQ(run.count(), single.count()) << name;
    EXPECT_EQ(run.capacity(), single.capacity()) << name;
    EXPECT_TRUE(std::equal(run.begin(), run.end(), items.begin(), items.end())) << name;
  }
}

TEST(ArrayListTest, ClassItemsSurviveRelocation) {
  Array_List<std::string> names;
  // Strings are not trivially copyable, so each growth move-constructs them one by one into new
  // storage. A hundred appends go through eight growths, up to capacity 128.
  for (int i = 0; i < 100; ++i)
    names.append("a fairly long name that is not inline " + std::to_string(i));
  EXPECT_EQ(names[57], "a fairly long name that is not inline 57");
  names.append(names[3]);  // an item of the list itself, across a growth
  EXPECT_EQ(names[100], "a fairly long name that is not inline 3");
}

TEST(ArrayListTest, ToArraySharesItems) {
  Array_List<int> list;
  list.append(1);
  list.append(2);
  // The view takes the count and address of this moment, so it is made after the last append.
  Array<int> view = list.to_array();
  EXPECT_EQ(view.size(), 2);
  view[1] = 9;
  EXPECT_EQ(list[1], 9);
}

// Items this large let the byte size become impossible while the item count still fits in an int.
struct Big {
  char bytes[1 << 16];
};

TEST(ArrayListTest, FailedAllocationIsBadAllocation) {
  // 2^31 items of 64 KiB cannot be allocated on any machine we run on.
  try {
    // The request is just under 2^47 bytes. Big is trivially copyable, so it goes through realloc,
    // whose null result is turned into the exception.
    Array_List<Big> list(0x7fffffff);
    FAIL() << "allocated";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
}

}  // namespace
