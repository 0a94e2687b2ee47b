// The version a library upgrade brings a file to, and its progress reports to the running call.
#pragma once

#include <cstdint>
#include <string>

#include "comm/state.hpp"
#include "json/value.hpp"

namespace Data {

inline constexpr std::int32_t library_version = 31;

// Writes "complete" and "step" into the report object and sends it as the call status of the
// RPC call running on this thread (an interruption point even when none runs).
inline void report_progress(json::value& progress, std::int32_t complete, const std::string& step) {
  progress["complete"] = json::value(complete);
  progress["step"] = json::value(step);
  comm::send_call_status(progress);
}

}  // namespace Data
