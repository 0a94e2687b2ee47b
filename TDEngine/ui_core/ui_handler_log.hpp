// The start and end lines a UI handler logs at DEBUG: "Start UI::name()" when it is made, and
// "End UI::name()" (with " - " and a reason when one is given) when the handler calls end() on
// its way out of a successful call.  A failed call logs no end line.
//
// Thread-safety: one per call, on the calling thread.
#pragma once

#include <string_view>

#include "applog/logger.hpp"

namespace Logic {

class handler_log {
 public:
  explicit handler_log(const char* name) : name_(name) {
    TD_LOG(applog::DEBUG) << "Start UI::" << name_ << "()";
  }
  void end(std::string_view reason = {}) const {
    TD_LOG(applog::DEBUG) << "End UI::" << name_ << "()" << (reason.empty() ? "" : " - ") << reason;
  }

 private:
  const char* name_;
};

// The same lines for a step that logs its end however it leaves, also by an exception.
class scoped_handler_log {
 public:
  explicit scoped_handler_log(const char* name) : name_(name) {
    TD_LOG(applog::DEBUG) << "Start UI::" << name_ << "()";
  }
  ~scoped_handler_log() { TD_LOG(applog::DEBUG) << "End UI::" << name_ << "()"; }
  scoped_handler_log(const scoped_handler_log&) = delete;
  scoped_handler_log& operator=(const scoped_handler_log&) = delete;

 private:
  const char* name_;
};

}  // namespace Logic
