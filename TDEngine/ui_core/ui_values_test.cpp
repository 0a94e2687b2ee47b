/*
 * Checks the trimming of person names, their storage in a nullable column, the text of album paths
 * and the difference of two points. A small fake column records whether it was written, which
 * separates storing NULL from leaving the old value alone.
 */
#include "TDEngine/ui_core/ui_values.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <sstream>

#include "TDEngine/testing/ui_test_methods.hpp"

namespace Logic {
namespace {

using testing::parse;

// A nullable text column: what was last assigned, and whether anything was.
struct text_column {
  void set(const std::string& v) { value = v, assigned = true; }
  void set_null() { value.reset(), assigned = true; }
  // Starts with a text that no case stores, so an untouched column can be told from one set to
  // NULL or to a name.
  std::optional<std::string> value = "old";
  bool assigned = false;
};

TEST(UiValues, TrimmedNames) {
  const struct {
    const char* json;
    std::optional<std::string> stored;
  } cases[] = {
      {"null", std::nullopt},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {R"(" \t\n\u000b\f\r")", std::nullopt},
      {R"("  van der Berg\t")", "van der Berg"},
      {R"("\nAnna\r\n")", "Anna"},
      {R"("Anna Maria")", "Anna Maria"},
      // A UTF-8 no-break space is not white space here.
      {"\"\xc2\xa0Jo\xc2\xa0\"", "\xc2\xa0Jo\xc2\xa0"},
      {"\" \xc3\xa9lise \"", "\xc3\xa9lise"},
  };
  for (const auto& c : cases) {
    text_column column;
    UI_Values::set_trimmed_name(parse(c.json), column);
    EXPECT_TRUE(column.assigned) << c.json;
    EXPECT_EQ(column.value, c.stored) << c.json;
  }
}

// The kind of the value must be checked before the column is written; a setter that cleared the
// column first would fail here.
TEST(UiValues, TrimmedNameRefusesOtherKindsUntouched) {
  for (const char* json : {"5", "true", "[]", R"({"a":1})"}) {
    text_column column;
    EXPECT_THROW(UI_Values::set_trimmed_name(parse(json), column), json::bad_get) << json;
    EXPECT_FALSE(column.assigned);
    EXPECT_EQ(column.value, "old");
  }
}

TEST(UiValues, TrimIgnoresTheLocale) {
  // Under a locale whose isspace would take other bytes, the same six bytes are trimmed.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // If this locale is not installed, setlocale changes nothing and the expectations below still
  // hold. The old name was copied into a string because a later setlocale call may overwrite the
  // returned buffer.
  std::setlocale(LC_ALL, "C.UTF-8");
  // The blank and the tab lie inside the 0xa0 bytes, so neither end has anything to trim.
  EXPECT_EQ(UI_Values::trim_name("\xa0 x\t\xa0"), "\xa0 x\t\xa0");
  EXPECT_EQ(UI_Values::trim_name("\v x \f"), "x");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(UiValues, AlbumPathsAndPointDifference) {
  const struct {
    std::vector<std::string> path;
    const char* text;
  } cases[] = {{{"Trips", "2010", "Rome"}, "Trips/2010/Rome"}, {{"Trips"}, "Trips"}, {{}, ""}};
  for (const auto& c : cases) {
    std::ostringstream out;
    // Comparing addresses shows that the caller's own stream is returned, so calls can be chained.
    EXPECT_EQ(&write_album_path(out, c.path), &out);
    EXPECT_EQ(out.str(), c.text);
  }
  // The expected x repeats the same float subtraction, so exact equality is meant; y is 2 - 5 =
  // -3.
  const cv::Point2f d = point_difference({0.1f, 5.0f}, {0.3f, 2.0f});
  EXPECT_EQ(d.x, 0.3f - 0.1f);
  EXPECT_EQ(d.y, -3.0f);
}

}  // namespace
}  // namespace Logic
