// Facts about the build that the engine writes into its log when it starts, so that a log
// file shows which engine and which libraries produced it.
//
// Each function writes one INFO record; all may run on any thread.
#pragma once

#include <string>

namespace Logic {

// "sqlite config" and, on the following lines, the linked SQLite's version text, version
// number and thread-safety mode; then the two string reports below.
void report_sqlite_config();

// "std::string (<size>) has <verdict>": whether copying a std::string shares its characters.
void report_std_string_sharing();
// The same for the value library's shared immutable string, named "json::string".
void report_json_string_sharing();

// The text of a string report: `name` " (" sizeof(S) ") has " and "copy/assign optimization"
// when a copy and an assigned copy give the same character address as the original, else
// "no optimization".
template <class S>
std::string string_sharing_report(const std::string& name) {
  const S original(
      "report if string class has copy-on-write optimization (a.k.a. shallow copy/assign "
      "optimization)");
  const S copy(original);
  S assigned;
  assigned = copy;
  const bool shared = original.data() == copy.data() && copy.data() == assigned.data();
  return name + " (" + std::to_string(sizeof(S)) + ") has " +
         (shared ? "copy/assign optimization" : "no optimization");
}

}  // namespace Logic
