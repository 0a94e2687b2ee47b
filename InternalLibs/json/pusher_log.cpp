/*
 * Formats the push framework's log lines, each with the pusher kind in brackets, and extracts the
 * text of a caught exception for use in them.
 */
#include "json/pusher_log.hpp"

#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <exception>

#include "applog/logger.hpp"

namespace json::detail {

std::string pusher_kind_name(const std::type_info& final_type) {
  return boost::core::demangle(final_type.name());
}

void log_short_stream(const std::string& kind, std::uint32_t got, std::uint32_t announced) {
  TD_LOG(applog::ERROR) << "pusher[" << kind << "] short stream (" << got << " < " << announced
                        << ")";
}

void log_pusher_exception(const std::string& kind, pusher_failure where, const std::string& text) {
  const char* what = where == pusher_failure::push    ? "] exception during push: "
                     : where == pusher_failure::final ? "] exception during final: "
                                                      : "] exception from parent: ";
  TD_LOG(applog::ERROR) << "pusher[" << kind << what << text;
}

void log_incomplete_pusher(const std::string& kind, bool had_data) {
  if (had_data) {
    TD_LOG(applog::WARNING) << "pusher[" << kind << "] destructed before complete";
  } else {
    TD_LOG(applog::INFO) << "pusher[" << kind << "] not used";
  }
}

boost::optional<std::string> current_exception_text() {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type; with
    // none being handled, a bare throw would end the program. boost::exception is tried first
    // because an exception can derive from both bases, and its diagnostic information says more
    // than what().
    throw;
  } catch (const boost::exception& e) {
    return boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return boost::none;
  }
}

}  // namespace json::detail
