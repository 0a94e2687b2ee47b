// The DEBUG lines that frame a UI handler: "Start UI::<name>()" when it begins and
// "End UI::<name>()" (with " - " and a reason on an early exit) when it returns. A handler
// that fails logs no end line: its error reply says what happened.
#pragma once

#include <string>

#include "applog/logger.hpp"

namespace Logic {

class call_log {
 public:
  explicit call_log(const char* name) : name_(name) {
    TD_LOG(applog::DEBUG) << "Start UI::" << name_ << "()";
  }
  void end(const std::string& reason = {}) const {
    TD_LOG(applog::DEBUG) << "End UI::" << name_ << "()" << (reason.empty() ? "" : " - ")
                          << reason;
  }

 private:
  const char* name_;
};

}  // namespace Logic
