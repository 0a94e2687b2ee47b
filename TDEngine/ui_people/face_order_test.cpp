#include "TDEngine/ui_people/face_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Logic {
namespace {

using ordering = UI_Faces::ordering;

std::vector<std::int64_t> faces_of(const std::vector<face_record>& records) {
  std::vector<std::int64_t> faces;
  for (const face_record& r : records) faces.push_back(r.face);
  return faces;
}

// Date texts in byte order, equal ones in the order listed, both ways: texts of up to 15 bytes
// go into the sort as bytes, a longer one makes every date go in as a rank.
TEST(FaceOrder, DatesSortAsTheirBytesAndTiesKeepTheirOrder) {
  const std::vector<std::vector<std::string>> cases = {
      {"20100101T000000", "2009", "", "20100101T000000", "201", "20091231T235959"},
      {"20100101T000000", "20100101T000000.5", "", "20100101T000000", "2010",
       std::string("20100101T000000\0", 16), "20100101T0000001"},
      {"\xff", "a", std::string("a\0", 2), "", "\x7f"},
  };
  for (const auto& dates : cases) {
    for (const bool descending : {false, true}) {
      std::vector<face_record> records(dates.size());
      for (std::size_t i = 0; i < dates.size(); ++i) {
        records[i].face = static_cast<std::int64_t>(i);
        records[i].date = dates[i];
      }
      std::vector<face_record> expected = records;
      std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
        return descending ? b.date < a.date : a.date < b.date;
      });
      sort_faces({{ordering::imagedate, descending}}, records);
      EXPECT_EQ(faces_of(records), faces_of(expected)) << dates.size() << descending;
    }
  }
}

// Confidences as floats (-0 equal to 0), then person ids as signed numbers, then names with the
// empty one last.
TEST(FaceOrder, LaterStepsDecideOnlyTies) {
  const std::vector<float> confidence = {0.0f, -0.0f, -1000.0f, -0.5f, 0.25f, -0.5f, 0.0f};
  const std::vector<std::int64_t> person = {5, -666666666, 7, 3, 1, 2, -666666666};
  const std::vector<std::string_view> names = {"b", "", "a", "b", "", "c", "a"};
  const std::vector<std::uint32_t> ranks = name_ranks(names);
  EXPECT_EQ(ranks, (std::vector<std::uint32_t>{1, no_name, 0, 1, no_name, 2, 0}));

  std::vector<face_record> records(confidence.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].face = static_cast<std::int64_t>(i);
    records[i].confidence = confidence[i];
    records[i].person = person[i];
    records[i].first_name = ranks[i];
  }
  std::vector<face_record> by_confidence = records;
  sort_faces({{ordering::confidence, false}, {ordering::personid, true}}, by_confidence);
  EXPECT_EQ(faces_of(by_confidence), (std::vector<std::int64_t>{2, 3, 5, 0, 1, 6, 4}));
  std::vector<face_record> by_name = records;
  sort_faces({{ordering::firstname, false}, {ordering::personid, false}}, by_name);
  EXPECT_EQ(faces_of(by_name), (std::vector<std::int64_t>{6, 2, 3, 0, 5, 1, 4}));
  sort_faces({{ordering::firstname, true}}, by_name);
  EXPECT_EQ(faces_of(by_name), (std::vector<std::int64_t>{1, 4, 5, 3, 0, 6, 2}));
}

}  // namespace
}  // namespace Logic
