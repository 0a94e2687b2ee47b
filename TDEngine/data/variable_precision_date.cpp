/*
 * Parses dates given to a precision between a year and a second, and converts them to and from
 * their database text. The precision says how much of the time was really given; the rest is
 * padded with the earliest month, day and time, so that a complete time can be stored beside it.
 */
#include "variable_precision_date.hpp"

#include <algorithm>
#include <array>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <stdexcept>
#include <vector>

#include "dba/time_text.hpp"

namespace {

constexpr const char* invalid_format_message = "invalid date format";
constexpr const char* invalid_stored_message = "invalid variable precision date";

struct precision_form {
  std::size_t length;   // characters given at this precision
  const char* padding;  // what completes them to YYYYMMDDTHHMMSS
};

// Indexed by precision 0..6; 0 and 6 take the text as it is.
constexpr std::array<precision_form, 7> forms = {{
    {0, ""},
    {4, "0101T000000"},
    {6, "01T000000"},
    {8, "T000000"},
    {11, "0000"},
    {13, "00"},
    {15, ""},
}};

// Starts at 1, so an empty text is refused and not taken as precision 0. A length without an
// entry, such as 5, throws as well.
int precision_of_length(std::size_t length) {
  for (int p = 1; p <= 6; ++p) {
    if (forms[p].length == length) return p;
  }
  throw std::invalid_argument(invalid_format_message);
}

}  // namespace

// A `given` precision is clamped to 0..6 and wins over the text's length: "20240315" with 1
// becomes 20240101T000000. Without it the length decides, so "202403" has precision 2.
variable_precision_date variable_precision_date::parse(const std::string& text,
                                                       std::optional<std::int64_t> given) {
  const int precision = given ? static_cast<int>(std::clamp<std::int64_t>(*given, 0, 6))
                              : precision_of_length(text.size());
  std::string full = text;
  if (precision >= 1 && precision <= 5) {
    const precision_form& form = forms[precision];
    // Longer text is cut to the precision, but shorter text must be refused: resize would fill the
    // gap with null characters.
    if (text.size() < form.length) throw std::invalid_argument(invalid_format_message);
    full.resize(form.length);
    full += form.padding;
  }
  return variable_precision_date(dba::from_iso_basic_text(full), precision);
}

json::value time_to_json(const boost::posix_time::ptime& t) {
  return json::value(dba::iso_basic_text(t));
}

namespace dba {

sql_text type_ops<variable_precision_date>::to_text(const variable_precision_date& d) {
  std::string text = iso_basic_text(d.time) + " " + std::to_string(d.precision);
  // Left out when not set, so from_text tells the two forms apart by counting two or three pieces.
  if (d.second_time) text += " " + iso_basic_text(*d.second_time);
  return {std::move(text), true};
}

variable_precision_date type_ops<variable_precision_date>::from_text(const std::string& stored) {
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, stored, boost::algorithm::is_space(),
                          boost::algorithm::token_compress_on);
  if (pieces.size() < 2 || pieces.size() > 3) throw std::runtime_error(invalid_stored_message);
  variable_precision_date d(from_iso_basic_text(pieces[0]), boost::lexical_cast<int>(pieces[1]));
  if (pieces.size() == 3) d.second_time = from_iso_basic_text(pieces[2]);
  return d;
}

}  // namespace dba
