// The log lines of the push framework, and the text of a caught exception.
//
// `kind` is the name of the pusher's final type (see pusher_kind_name).  Thread-safe.
#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace json::detail {

// A readable, stable name of a pusher kind's final type.
std::string pusher_kind_name(const std::type_info& final_type);

// Where in delivery an exception was caught.
enum class pusher_failure {
  push,    // from an element handler's end signal
  final,   // while building the final value or calling the final handler
  parent,  // from a parent handler
};

// ERROR "pusher[<kind>] short stream (<got> < <announced>)".
void log_short_stream(const std::string& kind, std::uint32_t got, std::uint32_t announced);
// ERROR "pusher[<kind>] exception during push: <text>", "... exception during final: <text>",
// "... exception from parent: <text>".
void log_pusher_exception(const std::string& kind, pusher_failure where, const std::string& text);
// A state dropped before completion: WARNING "pusher[<kind>] destructed before complete" when it
// had received data, announced a size or was stalled; INFO "pusher[<kind>] not used" otherwise.
void log_incomplete_pusher(const std::string& kind, bool had_data);

// Inside a catch block: the text of the exception being handled when it is a boost::exception
// (its diagnostic information) or a std::exception (what()); none for any other type.
boost::optional<std::string> current_exception_text();

}  // namespace json::detail
