/*
 * Holds the hand-written time conversions against the date-time library, which serves as the
 * reference. Each input goes through both, and the resulting texts, or the types of the exceptions
 * thrown, must agree.
 */
#include "dba/time_text.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

namespace time_text_test {

using boost::posix_time::ptime;

// What the date-time library's own text functions give, or the name of what they throw.
std::string library_read(const std::string& text) {
  try {
    return boost::posix_time::to_iso_string(boost::posix_time::from_iso_string(text));
  } catch (const std::exception& e) {
    // Comparing type names means that a different exception class also counts as a difference.
    return std::string("throws ") + typeid(e).name();
  }
}
std::string our_read(const std::string& text) {
  try {
    return boost::posix_time::to_iso_string(dba::from_iso_basic_text(text));
  } catch (const std::exception& e) {
    return std::string("throws ") + typeid(e).name();
  }
}

TEST(TimeText, ReadsAndWritesAsTheDateTimeLibrary) {
  // Some texts have the right shape but odd values: month 13 must throw, while 14:61:00 carries
  // over to 15:01:00.
  for (const char* text :
       {"20100307T140509", "14000101T000000", "99991231T235959", "20000229T120000",
        "20100307T140509.25", "20100307T140509,5", "20101301T000000", "20100230T000000",
        "00000101T000000", "20100307T250000", "20100307T146100", "20100307X140509",
        "2010030T140509", "20100307T14050a", "not-a-date-time", "+infinity", "-infinity", ""}) {
    EXPECT_EQ(our_read(text), library_read(text)) << text;
  }
  // 50709 seconds is 14:05:09.
  for (const ptime& t :
       {ptime(boost::gregorian::date(2010, 3, 7), boost::posix_time::seconds(50709)),
        ptime(boost::gregorian::date(1400, 1, 1)),
        ptime(boost::gregorian::date(2010, 3, 7), boost::posix_time::microseconds(999999)), ptime(),
        ptime(boost::date_time::pos_infin), ptime(boost::date_time::neg_infin)}) {
    std::string expected = boost::posix_time::to_iso_string(t);
    // Without a fraction find_first_of gives npos, the largest value, so min keeps the full
    // length.
    expected.resize(std::min(expected.size(), expected.find_first_of(".,")));
    EXPECT_EQ(dba::iso_basic_text(t), expected);
  }
}

}  // namespace time_text_test
