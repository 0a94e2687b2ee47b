// variable_precision_date: a photo date known only to the year, month, day, hour, minute or
// second, kept as a full point in time plus how many of its parts were given.
//
// UI text (parse): ISO basic digits cut after the known parts and padded back to a full time:
//
//   precision  given          text (length)       padding
//   1          year           YYYY (4)            "0101T000000"
//   2          month          YYYYMM (6)          "01T000000"
//   3          day            YYYYMMDD (8)        "T000000"
//   4          hour           YYYYMMDDTHH (11)    "0000"
//   5          minute         YYYYMMDDTHHMM (13)  "00"
//   6          second         YYYYMMDDTHHMMSS (15)
//   0          none           full text expected
//
// Stored text (the column form, dba::type_ops<variable_precision_date>): the time's ISO basic
// text, a blank, the precision, and, when present, a blank and the second time's text
// ("20100301T000000 2").
//
// Thread-safety: a plain value; the functions are pure.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "dba/type_ops.hpp"
#include "json/value.hpp"

class variable_precision_date {
 public:
  variable_precision_date() = default;
  variable_precision_date(boost::posix_time::ptime time, int precision,
                          std::optional<boost::posix_time::ptime> second_time = std::nullopt)
      : time(time), precision(precision), second_time(second_time) {}

  // Reads the UI form.  A given precision is clamped to 0..6; without one it follows from the
  // text's length.  Errors: std::invalid_argument "invalid date format" (a length that gives no
  // precision, or a text shorter than its precision needs); the time parser's error for padded
  // text that is not a time.
  static variable_precision_date parse(const std::string& text,
                                       std::optional<std::int64_t> precision = std::nullopt);

  friend bool operator==(const variable_precision_date&, const variable_precision_date&) = default;

  boost::posix_time::ptime time;
  std::int32_t precision = 0;
  std::optional<boost::posix_time::ptime> second_time;
};

// A time as a JSON string in the stored form's time text (ISO basic, no fraction).
json::value time_to_json(const boost::posix_time::ptime& t);

namespace dba {

// Stored as text (see above), converted when a row's value is read.
template <>
struct type_ops<variable_precision_date> : text_stored_ops<variable_precision_date> {
  static sql_text to_text(const variable_precision_date& d);
  // Errors: std::runtime_error "invalid variable precision date" for other than 2 or 3
  // blank-separated pieces; boost::bad_lexical_cast for a precision that is not a decimal int;
  // the time parser's error for a time that is not one.
  static variable_precision_date from_text(const std::string& stored);
};

}  // namespace dba
