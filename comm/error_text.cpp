/*
 * Turns the exception in flight, or a name from outside, into text that can be logged or quoted.
 * Neither function keeps state.
 */
#include "comm/error_text.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <cstdio>
#include <exception>

#include "platform/text.hpp"

namespace comm {

std::string current_exception_text() {
  try {
    // Rethrown so the handlers can sort it by type; with no exception in flight this would end in
    // std::terminate.
    throw;
  } catch (const boost::exception& e) {
    return boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string quotable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length 0 means no valid sequence starts here, so one byte is escaped and the scan resumes at
    // the next: E2 82 becomes "\xE2\x82" in two rounds.
    if (const std::size_t n = c >= 0x80 ? platform::utf8_sequence_length(name.substr(i)) : 0; n != 0) {
      out.append(name.substr(i, n));
      i += n;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
    out += escaped;
    ++i;
  }
  return out;
}

}  // namespace comm
