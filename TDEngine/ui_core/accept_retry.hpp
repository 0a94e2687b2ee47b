// What a listening server does when accepting a connection fails.
//
// Some failures belong to one connection (the peer gave up before we took it): the next accept
// may go ahead at once.  The others mean that the process or the machine is out of something
// (descriptors, above all): the pending connection stays queued, the socket stays readable, and
// accepting again at once would fail again at once, spinning a core and flooding the log.  The
// server then waits k_accept_back_off before the next try, and logs the failure once per burst
// of failures, not once per try; the first successful accept ends the burst.
//
// One object per listening socket, used by its accept chain only (one call at a time).
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <utility>

namespace Logic {

inline constexpr std::chrono::milliseconds k_accept_back_off{100};

class AcceptRetry {
 public:
  // `log_prefix` begins every line logged, e.g. "tcp_server: ".
  explicit AcceptRetry(std::string log_prefix) : log_prefix_(std::move(log_prefix)) {}

  // After a failed accept: true when the next try must wait k_accept_back_off.  Logs the first
  // failure of a burst at ERROR.
  bool failed(const boost::system::error_code& error);

  // After a successful accept; logs the end of a burst at INFO.
  void succeeded();

 private:
  const std::string log_prefix_;
  bool in_burst_ = false;
};

}  // namespace Logic
