// The stored text of points in time: ISO basic form, whole seconds ("20100307T140509").
//
// Thread-safe: pure functions.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>

namespace dba {

// YYYYMMDDTHHMMSS; a fraction of a second is cut off.  Special values give "not-a-date-time",
// "-infinity" and "+infinity".
std::string iso_basic_text(const boost::posix_time::ptime& t);

// Reads YYYYMMDD "T" HHMMSS (an optional fraction allowed).  Throws what the date-time parser
// throws (std::out_of_range family, boost::bad_lexical_cast ...) for text that is not a time.
boost::posix_time::ptime from_iso_basic_text(const std::string& text);

}  // namespace dba
