// The log text of the exception being handled: the diagnostic information of a
// boost::exception, else what() of a std::exception.
#pragma once

#include <string>
#include <string_view>

namespace comm {

// Requires: called inside a catch block.
std::string current_exception_text();

// A name from outside (a method, a key) fit to quote in an error text or a log line: valid UTF-8
// with no control characters.  Printable text stays; a control character, a byte that begins
// no valid UTF-8 sequence (an overlong form or a surrogate among them) or a cut sequence becomes
// "\xNN"; a backslash becomes "\\" so that nothing reads as an escape it is not.
std::string quotable_name(std::string_view name);

}  // namespace comm
