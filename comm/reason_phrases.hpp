// The reason phrases of HTTP status codes, as the engine writes them in status lines and error
// pages.  Built before main() runs and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace comm {

extern const std::map<std::uint32_t, std::string> reason_phrases;

// The phrase of `code`, or the empty text for a code without one.
const std::string& reason_phrase(std::uint32_t code);

}  // namespace comm
