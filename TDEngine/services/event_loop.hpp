// The engine's event loop: the workers of the process-wide event pool
// (comm::global_event_pool(), "EVENT"), which deliver the engine's events and run its timers,
// among them the libraries' idle analysis.
//
// The pool can run once per process: after join() it takes no workers again.  Main thread only.
#pragma once

#include "TDEngine/logic/services.hpp"

namespace Logic {

class EngineEventLoop final : public EventLoop {
 public:
  // Starts `threads` workers and lets libraries opened from now on arm their idle analysis on
  // the pool.
  void start(unsigned threads) override;
  void release_work() override;
  void join() override;
};

}  // namespace Logic
