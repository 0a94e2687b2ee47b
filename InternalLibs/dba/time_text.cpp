#include "dba/time_text.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace dba {
namespace {

// Every stored time passes through these two on each read and write; the date-time library's
// stream-based forms cost a string stream per call, so the common shape is done by hand and
// everything else (special values, fractions, other shapes) is left to the library.

void put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

bool read_digits(const std::string& text, std::size_t at, int width, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + static_cast<std::size_t>(width); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string iso_basic_text(const boost::posix_time::ptime& t) {
  if (!t.is_special()) {
    const boost::gregorian::date::ymd_type ymd = t.date().year_month_day();
    const boost::posix_time::time_duration day_time = t.time_of_day();
    std::string text(15, 'T');
    put_digits(&text[0], ymd.year, 4);
    put_digits(&text[4], ymd.month, 2);
    put_digits(&text[6], ymd.day, 2);
    put_digits(&text[9], static_cast<unsigned>(day_time.hours()), 2);
    put_digits(&text[11], static_cast<unsigned>(day_time.minutes()), 2);
    put_digits(&text[13], static_cast<unsigned>(day_time.seconds()), 2);
    return text;
  }
  std::string text = boost::posix_time::to_iso_string(t);
  const std::size_t fraction = text.find_first_of(".,");
  if (fraction != std::string::npos) text.resize(fraction);
  return text;
}

boost::posix_time::ptime from_iso_basic_text(const std::string& text) {
  int year, month, day, hours, minutes, seconds;
  if (text.size() == 15 && text[8] == 'T' && read_digits(text, 0, 4, year) &&
      read_digits(text, 4, 2, month) && read_digits(text, 6, 2, day) &&
      read_digits(text, 9, 2, hours) && read_digits(text, 11, 2, minutes) &&
      read_digits(text, 13, 2, seconds)) {
    // The date's constructor refuses what the parser refuses (bad_year, bad_month ...).
    return boost::posix_time::ptime(boost::gregorian::date(static_cast<unsigned short>(year),
                                                           static_cast<unsigned short>(month),
                                                           static_cast<unsigned short>(day)),
                                    boost::posix_time::hours(hours) +
                                        boost::posix_time::minutes(minutes) +
                                        boost::posix_time::seconds(seconds));
  }
  return boost::posix_time::from_iso_string(text);
}

}  // namespace dba
