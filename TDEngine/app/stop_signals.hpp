// The signals that end the engine as the end of its standard input does: SIGTERM (a logout, a
// service manager's stop), SIGINT (Ctrl-C) and SIGHUP (the terminal closed).  Left to their
// default action they would kill the process in the middle of what it writes.
//
// WHAT THIS OBJECT REPRESENTS: those signals blocked in the thread that makes it, and so in
// every thread that thread starts later, and a descriptor that becomes readable when one of them
// is pending.  The main loop waits on it beside standard input; nothing else ever receives them.
// Made first in `main`, before any thread exists (a thread started earlier would still take
// them with their default action).  Programs the engine starts get the signals unblocked
// again (platform/shell.cpp).
//
// Thread-safety: made and read on the main thread.
#pragma once

#include <string>

namespace Logic {

class stop_signals {
 public:
  // Blocks the signals and opens the descriptor; std::system_error when it cannot.
  stop_signals();
  ~stop_signals();
  stop_signals(const stop_signals&) = delete;
  stop_signals& operator=(const stop_signals&) = delete;

  // Readable while a signal is pending.
  int descriptor() const { return fd_; }
  // Takes one pending signal: its name ("SIGTERM"), or "" when none is pending.
  std::string take() const;

 private:
  int fd_ = -1;
};

}  // namespace Logic
