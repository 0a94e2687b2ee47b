// The start and end lines a UI handler writes at DEBUG: "Start UI::" + name + "()" when it
// begins and "End UI::" + name + "()" when it ends normally (a failure is logged by the RPC
// layer instead).
//
// Thread-safety: one object per call, on the call's thread.
#pragma once

#include "applog/logger.hpp"

namespace Logic {

class handler_log {
 public:
  explicit handler_log(const char* name) : name_(name) {
    TD_LOG(applog::DEBUG) << "Start UI::" << name_ << "()";
  }
  void end() const { TD_LOG(applog::DEBUG) << "End UI::" << name_ << "()"; }

 private:
  const char* name_;
};

}  // namespace Logic
