/*
 * Logs an exception that guarded_push caught, then decides its fate: true drops it, false makes
 * guarded_push rethrow.
 */
#include "json/decoder_input.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "applog/logger.hpp"

namespace json::detail {

bool swallow_push_exception(const char* prefix, exception_handler_base* handler,
                            const boost::exception& e) {
  // Logged before the handler is asked, so an ignored exception still leaves a trace.
  TD_LOG(applog::WARNING) << prefix << boost::diagnostic_information(e);
  return handler != nullptr && handler->handle(e);
}

bool swallow_push_exception(const char* prefix, exception_handler_base* handler,
                            const std::exception& e) {
  TD_LOG(applog::WARNING) << prefix << e.what();
  // Without a handler this is false, so the exception propagates.
  return handler != nullptr && handler->handle(e);
}

}  // namespace json::detail
