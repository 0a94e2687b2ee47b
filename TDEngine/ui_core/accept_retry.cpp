/*
 * Decides whether a failed accept calls for a pause before the next try, and logs a run of
 * failures once instead of every time. failed() opens the run and succeeded() closes it.
 */
#include "TDEngine/ui_core/accept_retry.hpp"

#include <cerrno>

#include "applog/logger.hpp"

namespace Logic {

namespace {

// Failures of the one connection being accepted; the listening socket itself is fine.
bool belongs_to_one_connection(const boost::system::error_code& error) {
  // Error numbers mean errno values only in these two categories; elsewhere the same number can
  // stand for something else.
  if (error.category() != boost::system::system_category() &&
      error.category() != boost::system::generic_category())
    return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // refused by the firewall
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool AcceptRetry::failed(const boost::system::error_code& error) {
  // Such an error neither starts nor ends a burst.
  if (belongs_to_one_connection(error)) return false;
  if (!in_burst_) {
    in_burst_ = true;
    TD_LOG(applog::ERROR) << log_prefix_ << "accept failed: " << error.message()
                          << "; retrying every " << k_accept_back_off.count() << " ms";
  }
  return true;
}

void AcceptRetry::succeeded() {
  if (!in_burst_) return;
  in_burst_ = false;
  TD_LOG(applog::INFO) << log_prefix_ << "accepting again";
}

}  // namespace Logic
