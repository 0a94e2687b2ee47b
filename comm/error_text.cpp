#include "comm/error_text.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <exception>

namespace comm {

std::string current_exception_text() {
  try {
    throw;
  } catch (const boost::exception& e) {
    return boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace comm
