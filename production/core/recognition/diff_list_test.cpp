/*
 * Checks Diff_List from outside, through the pairs and partners it reports, first on small
 * hand-worked lists and then against naive_list_t, a single vector searched in full, over a long
 * random run. The last tests fix the dictionary form: its exact bytes, the way back through the
 * reader, and the errors for a missing key and a wrong value type. pairs_of and diffs_of turn the
 * answers into standard vectors, so they compare directly with the expected ones.
 */
#include "production/core/recognition/diff_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using Pairs = std::vector<std::pair<int, int>>;
using Ids = std::vector<int>;

Pairs pairs_of(const Diff_List& list) {
  Pairs out;
  for (const Diff_Pair& p : list.get_diff_pairs()) out.emplace_back(p.first, p.second);
  return out;
}

Ids diffs_of(const Diff_List& list, int a) {
  const Array<int> diffs = list.get_diffs(a);
  return Ids(diffs.begin(), diffs.end());
}

TEST(DiffListTest, MarksAreSymmetricOrderedAndKeptOnce) {
  Diff_List list;
  list.set_diff(5, 3);
  list.set_diff(3, 5);
  list.set_diff(5, 3);
  // From here to remove_subject nothing may change: equal ids, a pair never marked and a subject
  // without marks are accepted silently.
  list.set_diff(2, 2);
  list.clear_diff(2, 2);
  list.clear_diff(1, 9);
  list.remove_subject(8);
  EXPECT_EQ(pairs_of(list), (Pairs{{3, 5}}));
  EXPECT_EQ(diffs_of(list, 5), Ids{3});
  EXPECT_EQ(diffs_of(list, 3), Ids{5});
  EXPECT_EQ(diffs_of(list, 2), Ids{});
}

TEST(DiffListTest, GetDiffsListsLargerPartnersFirstInMarkingOrder) {
  Diff_List list;
  list.set_diff(1, 4);
  list.set_diff(4, 9);
  list.set_diff(2, 4);
  list.set_diff(4, 6);
  // 9 and 6 are larger than 4 and come first, in the order they were set, then 1 and 2; plain
  // marking order would give 1, 9, 2, 6.
  EXPECT_EQ(diffs_of(list, 4), (Ids{9, 6, 1, 2}));
  EXPECT_EQ(pairs_of(list), (Pairs{{1, 4}, {4, 9}, {2, 4}, {4, 6}}));
}

TEST(DiffListTest, ChangeIdMovesMarksAndDropsTheOneBetweenOldAndNew) {
  Diff_List list;
  list.set_diff(1, 4);
  list.set_diff(4, 7);
  // The partners of 4 are 7 and 1: set_diff(7, 7) does nothing, and set_diff(7, 1) is stored as
  // (1, 7).
  list.change_id(4, 7);
  EXPECT_EQ(pairs_of(list), (Pairs{{1, 7}}));
  EXPECT_EQ(diffs_of(list, 4), Ids{});
}

// A plain list of pairs in marking order, answering as the list must.
struct naive_list_t {
  Pairs pairs;
  void set(int a, int b) {
    if (a == b) return;
    const std::pair<int, int> p{std::min(a, b), std::max(a, b)};
    if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
  }
  void clear(int a, int b) {
    const std::pair<int, int> p{std::min(a, b), std::max(a, b)};
    pairs.erase(std::remove(pairs.begin(), pairs.end(), p), pairs.end());
  }
  void remove(int a) {
    std::erase_if(pairs, [a](const auto& p) { return p.first == a || p.second == a; });
  }
  Ids diffs(int a) const {
    Ids out;
    // Two passes give the order of get_diffs: larger partners, then smaller ones.
    for (const auto& p : pairs) {
      if (p.first == a) out.push_back(p.second);
    }
    for (const auto& p : pairs) {
      if (p.second == a) out.push_back(p.first);
    }
    return out;
  }
  void change(int old_id, int new_id) {
    const Ids partners = diffs(old_id);
    remove(old_id);
    for (int p : partners) set(new_id, p);
  }
};

TEST(DiffListTest, RandomOperationsMatchAPlainListOfPairs) {
  // The fixed seed makes a failing step fail again in the next run. Seven ids give at most 21
  // pairs, so repeats, equal ids and hits on existing marks are frequent.
  std::mt19937 rng(102);
  std::uniform_int_distribution<int> id(0, 6);
  std::uniform_int_distribution<int> op(0, 5);
  Diff_List list;
  naive_list_t naive;
  for (int step = 0; step < 20000; ++step) {
    const int a = id(rng);
    const int b = id(rng);
    switch (op(rng)) {
      case 0:
      case 1:
        list.set_diff(a, b);
        naive.set(a, b);
        break;
      case 2:
        list.clear_diff(a, b);
        naive.clear(a, b);
        break;
      case 3:
        list.remove_subject(a);
        naive.remove(a);
        break;
      case 4:
        list.change_id(a, b);
        naive.change(a, b);
        break;
      default:
        // Only 40 of the 20000 steps can clear, and only when this case is drawn, so long
        // histories build up in between.
        if (step % 500 == 0) {
          list.clear();
          naive.pairs.clear();
        }
    }
    ASSERT_EQ(pairs_of(list), naive.pairs) << "step " << step;
    ASSERT_EQ(diffs_of(list, a), naive.diffs(a)) << "step " << step;
  }
}

std::string bytes_of(const Data_Dictionary& d) {
  Memory_Writer writer(true);
  d.write_dictionary(writer);
  return std::string(reinterpret_cast<const char*>(writer.data()), writer.size());
}

TEST(DiffListTest, DictionaryFormHasItsExactBytesAndRoundTrips) {
  Diff_List list;
  list.set_diff(5, 3);
  const unsigned char golden[] = {0x44, 0x41, 0x54, 0x41, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                                  0x00, 0x64, 0x69, 0x66, 0x66, 0x73, 0x06, 0x00, 0x00, 0x00, 0x02,
                                  0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
  // The length is passed because the bytes contain zeros, at which a plain C string would end.
  EXPECT_EQ(bytes_of(list.to_data_dictionary()),
            std::string(reinterpret_cast<const char*>(golden), sizeof golden));

  // Set after a pair with a larger first id, so the round trip shows that marking order survives
  // and not id order.
  list.set_diff(9, 1);
  EXPECT_EQ(pairs_of(Diff_List(list.to_data_dictionary())), (Pairs{{3, 5}, {1, 9}}));

  // An empty list still writes its key; without it the reader would raise ERR_KEY_NOT_FOUND.
  const Data_Dictionary empty = Diff_List().to_data_dictionary();
  Array<int> diffs;
  empty.get("diffs", diffs);
  EXPECT_EQ(diffs.size(), 0);
  EXPECT_EQ(pairs_of(Diff_List(empty)), Pairs{});
}

TEST(DiffListTest, ReaderKeepsTheInvariantsAndRefusesBadForms) {
  Array<int> stored(9);
  const int values[] = {5, 3, 3, 5, 4, 4, 2, 8, 7};  // reversed, repeated, equal, odd tail
  std::copy(values, values + 9, stored.begin());
  Data_Dictionary d;
  d.set("diffs", stored);
  EXPECT_EQ(pairs_of(Diff_List(d)), (Pairs{{3, 5}, {2, 8}}));

  EXPECT_EQ(exception_testing::raised([] { Diff_List{Data_Dictionary()}; }).code(),
            ERR_KEY_NOT_FOUND);
  Data_Dictionary wrong;
  wrong.set("diffs", Array<float>(2));
  EXPECT_EQ(exception_testing::raised([&] { Diff_List{wrong}; }).code(), ERR_INVALID_VALUE_TYPE);
}

}  // namespace
