#include "production/core/general/exception.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace {

constexpr const char kFatalPrefix[] = "FATAL: ";

}  // namespace

Exception::Exception(int code, const char* code_name, const char* function, const char* file,
                     int line, const char* message)
    : code_(code) {
  std::ostringstream out;
  out << "error '" << (code_name ? code_name : "") << "' (code=" << code << ") occured in function "
      << (function ? function : "") << "() at " << (file ? file : "") << ":" << line;
  if (message != nullptr) out << ": " << message;
  text_ = out.str();
  if (code == ERR_FATAL) {
    // An internal inconsistency: nothing above may go on with corrupt state, so the process
    // ends here instead of unwinding through handlers that could swallow it. abort, not
    // terminate: the terminate handler would add a line of its own after ours.
    std::cerr << kFatalPrefix << text_ << std::endl;
    std::abort();
  }
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return text_.c_str(); }
