/*
 * Checks the queries that count a library's photos by the date they were taken, and the text form
 * of a date. The fixture writes a date and a precision straight into the images table, then passes
 * JSON arguments to the static query functions through one local UI. Replies are often boiled down
 * to short text, such as "2002-01-01T00:00:00 3/1" for a bin, so that one string shows the whole
 * result. Precision decides how much of a date is known: 0 nothing, 1 the year, 2 also the month,
 * 3 also the day.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_library/ui_photo_queries.hpp"

namespace Logic {
namespace ui_photo_dates_test {

using testing::outcome_of;
using testing::parse;
using testing::text;

class PhotoDates : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    local_ = std::make_shared<testing::test_local_ui>(true);
  }
  // Photo `id` taken at `date` (ISO basic) with `precision`.
  void dated(int id, const std::string& date, int precision) {
    // The row has to exist before the UPDATE, which would otherwise match nothing and leave the
    // photo without its date.
    photo(id);
    exec("UPDATE images SET image_date = '" + date + "', image_date_precision = " +
         std::to_string(precision) + " WHERE imageid = " + std::to_string(id) + ";");
  }
  json::value summary(const std::string& args) {
    return UI_PhotoQueries::photosSummary(*local_, parse(args));
  }
  std::string by_date(const std::string& args) {
    return text(UI_PhotoQueries::photosByDate(*local_, parse(args)));
  }
  // "endDate withDate/withoutDate" of each bin.
  std::string bins(const json::value& s) {
    std::string out;
    for (const json::value& b : s["distribution"].get_array()) {
      out += std::string(out.empty() ? "" : ", ") + b["endDate"].get_string().str() + " " +
             text(b["withDate"]) + "/" + text(b["withoutDate"]);
      // Checked here so that each test that prints bins also proves that total is the sum of the
      // two counts.
      EXPECT_EQ(b["total"].get_integer(),
                b["withDate"].get_integer() + b["withoutDate"].get_integer());
    }
    return out;
  }

  std::shared_ptr<LocalUI> local_;
};

TEST_F(PhotoDates, EmptyLibrary) {
  // Both kinds of bins are asked for, yet with no photos the reply has neither "distribution" nor
  // "dates", just null dates and zero counts.
  EXPECT_EQ(summary(R"({"NumBins":10,"DateBins":3})"),
            parse(R"({"beginDate":null,"endDate":null,"photosWithDate":0,"photosWithoutDate":0,
                      "total":0,"totalPhotos":0,"withDate":0,"withoutDate":0})"));
  EXPECT_EQ(by_date("{}"), "[]");
  close();
  // A closed library gives an error, not the zero counts of an empty one.
  EXPECT_EQ(outcome_of([&] { return summary("{}"); }), "error: library not open");
}

TEST_F(PhotoDates, SummaryBins) {
  dated(1, "20010101T000000", 3);
  dated(2, "20010702T000000", 3);
  dated(3, "20020101T000000", 3);
  // The range is 365 days, so each bin lasts 121 days and 16 hours: the first ends on 2 May at
  // 16:00, the second on 1 September at 08:00. 2 July is day 182 and falls in the second.
  const json::value s = summary(R"({"NumBins":3})");
  EXPECT_EQ(text(s["beginDate"]) + text(s["endDate"]),
            R"("2001-01-01T00:00:00""2002-01-01T00:00:00")");
  // The latest photo falls in the last bin, which ends at endDate.
  EXPECT_EQ(bins(s), "2001-05-02T16:00:00 1/0, 2001-09-01T08:00:00 1/0, 2002-01-01T00:00:00 1/0");
  EXPECT_EQ(s.count("dates"), 0u);

  // A photo without a date counts apart and still moves the range.
  dated(4, "19990601T000000", 0);
  photo(5, "", false, false);  // absent, dated 2010: left out
  // 1980 is earlier than the other dates, so a beginDate of 1999 below shows that an absent photo
  // does not move the range either.
  exec("UPDATE images SET image_date = '19800101T000000' WHERE imageid = 5;");
  const json::value all = summary(R"({"NumBins":1})");
  EXPECT_EQ(text(all["beginDate"]) + " " + bins(all),
            R"("1999-06-01T00:00:00" 2002-01-01T00:00:00 3/1)");
  // 21 and 69 are photos 1 and 4: an image id in JSON is 16 times the row id plus 5. Photo 4,
  // which counts as undated, sets beginDate and photo 1 sets endDate.
  const json::value t = summary(R"({"NumBins":1,"Query":[{"imageids":[21,69]}]})");
  EXPECT_EQ(text(t["beginDate"]) + " " + bins(t),
            R"("1999-06-01T00:00:00" 2001-01-01T00:00:00 1/1)");
  // Six counts in one string: 1 with a date, 1 without, 2 in total, then the same three under the
  // other names.
  EXPECT_EQ(text(t["withDate"]) + text(t["withoutDate"]) + text(t["total"]) +
                text(t["photosWithDate"]) + text(t["photosWithoutDate"]) + text(t["totalPhotos"]),
            "112112");
}

TEST_F(PhotoDates, SummaryWithinOneSecond) {
  dated(1, "20050505T101010", 3);
  dated(2, "20050505T101010", 0);
  const json::value s = summary(R"({"NumBins":4})");
  // Begin and end are equal, so the bins have no length. Both photos land in the first bin, the
  // other three stay empty, and all end at the same second.
  EXPECT_EQ(bins(s),
            "2005-05-05T10:10:10 1/1, 2005-05-05T10:10:10 0/0, "
            "2005-05-05T10:10:10 0/0, 2005-05-05T10:10:10 0/0");
}

TEST_F(PhotoDates, SummaryArgumentsAndCap) {
  dated(1, "20010101T000000", 3);
  // One million bins is the largest number taken; one more is refused, not cut down to the limit.
  EXPECT_EQ(outcome_of([&] { return summary(R"({"NumBins":1000001})"); }),
            "error: invalid value for NumBins");
  EXPECT_EQ(summary(R"({"NumBins":1000000})")["distribution"].get_array().size(), 1000000u);
  // Zero, negative and null all mean no bins: the reply keeps just the eight members listed in
  // EmptyLibrary.
  for (const char* args : {R"({"NumBins":0,"DateBins":-1})", R"({"NumBins":null,"DateBins":null})"})
    EXPECT_EQ(summary(args).get_object().size(), 8u) << args;
  // A value of the wrong kind throws, even a number in quotes, whereas photosByDate takes its
  // default for "Detail":"3". A null Query is not the same as no Query.
  for (const char* args : {R"({"Query":null})", R"({"NumBins":"3"})", R"({"DateBins":true})"})
    EXPECT_THROW(summary(args), json::bad_get) << args;
  EXPECT_THROW(by_date(R"({"Query":null})"), json::bad_get);
}

TEST_F(PhotoDates, SummaryTree) {
  dated(1, "20090517T083000", 1);
  // DateBins is the depth of the tree: 2 gives years and months. Precision 1 knows just the year,
  // yet the photo is filed under month 5, since the tree goes by the stored date.
  EXPECT_EQ(summary(R"({"DateBins":2})")["dates"],
            parse(R"({"2009":{"withDate":1,"withoutDate":0,"total":1,
                              "dates":{"5":{"withDate":1,"withoutDate":0,"total":1}}}})"));
  dated(2, "20090503T000000", 0);
  dated(3, "20101231T000000", 3);
  // A depth of 7 still stops at days. Photo 2 has precision 0, so it counts as withoutDate but
  // keeps its place under 3 May 2009.
  EXPECT_EQ(summary(R"({"DateBins":7})")["dates"],
            parse(R"({"2009":{"withDate":1,"withoutDate":1,"total":2,
                              "dates":{"5":{"withDate":1,"withoutDate":1,"total":2,
                                            "dates":{"3":{"withDate":0,"withoutDate":1,"total":1},
                                                     "17":{"withDate":1,"withoutDate":0,"total":1}}}}},
                      "2010":{"withDate":1,"withoutDate":0,"total":1,
                              "dates":{"12":{"withDate":1,"withoutDate":0,"total":1,
                                             "dates":{"31":{"withDate":1,"withoutDate":0,
                                                            "total":1}}}}}})"));
  EXPECT_EQ(text(summary(R"({"DateBins":1})")["dates"]),
            R"({"2009":{"total":2,"withDate":1,"withoutDate":1},)"
            R"("2010":{"total":1,"withDate":1,"withoutDate":0}})");
}

TEST_F(PhotoDates, ByDate) {
  dated(1, "20090517T083000", 3);
  dated(2, "20090503T000000", 2);  // month known
  dated(3, "20090101T000000", 1);  // year known
  dated(4, "20100220T000000", 3);
  dated(5, "20100220T100000", 3);
  struct row {
    const char* args;
    const char* entries;  // "count:y-m-d" per entry
  };
  // Detail is how many of year, month and day to group by, and a photo stays at the level its
  // precision reaches. With Detail 2, photo 3 knows only its year and forms 1:2009, while photos 1
  // and 2 form 2:2009-5. Reverse is how many levels, from the year down, run latest first; in a
  // reversed level the less precise entry comes last.
  const row cases[] = {
      {R"({})", "3:2009 2:2010"},
      {R"({"Detail":1,"Reverse":1})", "2:2010 3:2009"},
      {R"({"Detail":2})", "1:2009 2:2009-5 2:2010-2"},
      // Years from the latest, months still ascending with the year-only entry first.
      {R"({"Detail":2,"Reverse":1})", "2:2010-2 1:2009 2:2009-5"},
      {R"({"Detail":2,"Reverse":2})", "2:2010-2 2:2009-5 1:2009"},
      {R"({"Detail":3})", "1:2009 1:2009-5 1:2009-5-17 2:2010-2-20"},
      {R"({"Detail":3,"Reverse":2})", "2:2010-2-20 1:2009-5 1:2009-5-17 1:2009"},
      {R"({"Detail":3,"Reverse":3})", "2:2010-2-20 1:2009-5-17 1:2009-5 1:2009"},
      // Clamps, and kinds other than integers take the defaults.
      {R"({"Detail":0})", "3:2009 2:2010"},
      {R"({"Detail":-5,"Reverse":-1})", "3:2009 2:2010"},
      {R"({"Detail":10,"Reverse":9})", "2:2010-2-20 1:2009-5-17 1:2009-5 1:2009"},
      {R"({"Detail":"3","Reverse":"1"})", "3:2009 2:2010"},
      {R"({"Query":[{"imageids":[21,37]}],"Detail":3})", "1:2009-5 1:2009-5-17"},
  };
  for (const row& c : cases) {
    std::string entries;
    // Kept in a variable because get_array() on a temporary could leave the loop with a reference
    // into a destroyed value.
    const json::value listed = UI_PhotoQueries::photosByDate(*local_, parse(c.args));
    for (const json::value& e : listed.get_array()) {
      std::string ymd;
      for (const json::value& n : e["ymd"].get_array()) ymd += (ymd.empty() ? "" : "-") + text(n);
      entries += (entries.empty() ? "" : " ") + text(e["count"]) + ":" + ymd;
    }
    EXPECT_EQ(entries, c.entries) << c.args;
  }
}

TEST(PhotoDateText, IsoExtendedWithoutFraction) {
  using namespace boost::posix_time;
  EXPECT_EQ(UI_PhotoQueries::date_text(from_iso_string("20090517T083000.250")),
            "2009-05-17T08:30:00");
  // Boost's special values have no calendar date and come out as words, so a reader of this text
  // must expect them.
  EXPECT_EQ(UI_PhotoQueries::date_text(ptime()), "not-a-date-time");
  EXPECT_EQ(UI_PhotoQueries::date_text(ptime(boost::date_time::pos_infin)), "+infinity");
  EXPECT_EQ(UI_PhotoQueries::date_text(ptime(boost::date_time::neg_infin)), "-infinity");
}

}  // namespace ui_photo_dates_test
}  // namespace Logic
