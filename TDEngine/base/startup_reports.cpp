/*
 * Logs which SQLite is linked, how it was built for threads, and whether copies of two string
 * types share their characters. The SQLite report calls the two string reports after its own
 * record, so one call gives three records; each string report can also be called alone.
 */
#include "TDEngine/base/startup_reports.hpp"

#include <sqlite3.h>

#include "applog/logger.hpp"
#include "stdext/const_string.hpp"

namespace Logic {

namespace {

// The numbers are the values of SQLite's SQLITE_THREADSAFE build setting, where 1 is stricter than
// 2.
const char* threadsafe_mode_name(int mode) {
  switch (mode) {
    case 0:
      return "SINGLE-THREAD";
    case 1:
      return "SERIALIZED";
    case 2:
      return "MULTI-THREAD";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

void report_sqlite_config() {
  // This is the setting SQLite was compiled with; a later sqlite3_config call does not change it.
  const int mode = sqlite3_threadsafe();
  TD_LOG(applog::INFO) << "sqlite config" << applog::line_break
                       << "  sqlite3_libversion: " << sqlite3_libversion() << applog::line_break
                       << "  sqlite3_libversion_number: " << sqlite3_libversion_number()
                       << applog::line_break << "  sqlite3_threadsafe: " << mode << " ("
                       << threadsafe_mode_name(mode) << ")";
  report_std_string_sharing();
  report_json_string_sharing();
}

void report_std_string_sharing() {
  TD_LOG(applog::INFO) << string_sharing_report<std::string>("std::string");
}

void report_json_string_sharing() {
  TD_LOG(applog::INFO) << string_sharing_report<stdx::const_string>("json::string");
}

}  // namespace Logic
