#include "dba/time_text.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace dba {

std::string iso_basic_text(const boost::posix_time::ptime& t) {
  std::string text = boost::posix_time::to_iso_string(t);
  const std::size_t fraction = text.find_first_of(".,");
  if (fraction != std::string::npos) text.resize(fraction);
  return text;
}

boost::posix_time::ptime from_iso_basic_text(const std::string& text) {
  return boost::posix_time::from_iso_string(text);
}

}  // namespace dba
