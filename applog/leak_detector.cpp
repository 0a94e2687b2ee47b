/*
 * Turns a detector's remaining count into one ERROR line at its destruction, naming the type in
 * readable form.
 */
#include "applog/leak_detector.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "applog/logger.hpp"

namespace applog {

std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  // The demangler allocates its result with malloc; name holds a copy by now, and free accepts the
  // null of a failure.
  std::free(demangled);
  return name;
}

leak_detector::leak_detector(const std::type_info& type)
    : core_(logger_instance()), type_name_(readable_type_name(type)) {}

leak_detector::~leak_detector() {
  const std::uint32_t live = count();
  if (live != 0) {
    TD_LOG(ERROR) << "leak_detector: " << live << " objects of type " << type_name_;
  }
}

}  // namespace applog
