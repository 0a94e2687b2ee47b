/*
 * Checks that a template survives the trip through its dictionary form with its byte buffers
 * shared, and that reading refuses missing keys and wrong value kinds. The cases start from the
 * template built by sample(), which the second test then spoils one entry at a time.
 */
#include "production/core/recognition/models/template_dictionary.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "production/core/general/exception_test_support.hpp"

namespace {

using exception_testing::raised;

Array<unsigned char> bytes(std::vector<unsigned char> v) {
  Array<unsigned char> a(static_cast<int>(v.size()));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty()) std::memcpy(a.data(), v.data(), v.size());
  return a;
}

std::vector<unsigned char> contents(const Array<unsigned char>& a) {
  return std::vector<unsigned char>(a.begin(), a.end());
}

// The three precodes have unlike lengths, with an empty array once on each side, so swapped or
// misplaced arrays would show up in the comparison.
Recognition_Template sample() {
  Array<Precode> precodes(3);
  precodes[0].ordering = bytes({1, 2, 3});
  precodes[0].magnitude = bytes({9});
  precodes[1].ordering = bytes({});  // empty arrays survive
  precodes[1].magnitude = bytes({7, 7});
  precodes[2].ordering = bytes({255});
  precodes[2].magnitude = bytes({});
  return Recognition_Template(precodes, "face.face.y0-y0-22-b-N", 3, true);
}

TEST(TemplateDictionaryTest, RoundTripSharesBytes) {
  Recognition_Template in = sample();
  Data_Dictionary d = recognition::template_to_data_dictionary(in);
  EXPECT_EQ(d.num_entries(), 4);
  EXPECT_EQ(d.type_of("is_reflected"), Data_Dictionary::kInt);
  EXPECT_EQ(d.type_of("precodes"), Data_Dictionary::kDictionaryArray);
  Recognition_Template out = recognition::template_from_data_dictionary(d);
  EXPECT_EQ(out.model, in.model);
  EXPECT_EQ(out.argument, 3);
  EXPECT_TRUE(out.is_reflected);
  ASSERT_EQ(out.precodes.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(contents(out.precodes[i].ordering), contents(in.precodes[i].ordering));
    EXPECT_EQ(contents(out.precodes[i].magnitude), contents(in.precodes[i].magnitude));
  }
  // Equal addresses, not just equal contents, prove that no copy of the bytes was made in either
  // direction.
  EXPECT_EQ(out.precodes[0].ordering.data(), in.precodes[0].ordering.data());

  Recognition_Template none = recognition::template_from_data_dictionary(
      recognition::template_to_data_dictionary(Recognition_Template()));
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(none.model, "");
  EXPECT_FALSE(none.is_reflected);
}

TEST(TemplateDictionaryTest, ReadingChecksKindsInKeyOrder) {
  Data_Dictionary d = recognition::template_to_data_dictionary(sample());
  // Any nonzero int is accepted as true, not just the 1 that the writer produces.
  d.set("is_reflected", 2);
  EXPECT_TRUE(recognition::template_from_data_dictionary(d).is_reflected);

  struct Case {
    const char* what;
    void (*spoil)(Data_Dictionary&);
    int code;
  } cases[] = {
      {"bool is_reflected", [](Data_Dictionary& t) { t.set("is_reflected", true); },
       ERR_INVALID_VALUE_TYPE},
      {"float argument", [](Data_Dictionary& t) { t.set("argument", 1.0f); },
       ERR_INVALID_VALUE_TYPE},
      {"model is read first",
       [](Data_Dictionary& t) {
         // Both faults are present at once: the model is missing and the argument has the wrong
         // type. Getting the missing-key error proves that the model is read before the argument.
         t.clear();
         t.set("argument", 1.0f);
       },
       ERR_KEY_NOT_FOUND},
      {"precode without magnitude",
       [](Data_Dictionary& t) {
         Array<Data_Dictionary> precodes;
         t.get("precodes", precodes);
         precodes[2].clear();  // the array shares its elements with t
         precodes[2].set("ordering", bytes({1}));
       },
       ERR_KEY_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Each case gets a newly built dictionary, so the damage done by one cannot reach the next.
    Data_Dictionary spoilt = recognition::template_to_data_dictionary(sample());
    c.spoil(spoilt);
    EXPECT_EQ(raised([&] { recognition::template_from_data_dictionary(spoilt); }).code(), c.code)
        << c.what;
  }
}

}  // namespace
