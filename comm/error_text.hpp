// The log text of the exception being handled: the diagnostic information of a
// boost::exception, else what() of a std::exception.
#pragma once

#include <string>

namespace comm {

// Requires: called inside a catch block.
std::string current_exception_text();

}  // namespace comm
