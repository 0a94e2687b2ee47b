// Fuzz target of the HTTP message parser: arbitrary bytes, split where the first byte says, read
// as a request and as a reply.  Malformed input may throw std::logic_error, or
// boost::bad_lexical_cast for a bad number (the connection ends); nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "comm/http_object.hpp"

namespace {

template <class Message>
void parse(const std::string& first, const std::string& second) {
  Message m;
  bool head_done = false;
  try {
    for (const std::string* piece : {&first, &second}) {
      std::size_t cursor = 0;
      if (!head_done) head_done = !m.parse_head(nullptr, *piece, cursor);
      if (head_done && !m.parse_body(cursor, *piece)) break;
    }
    (void)m.keep_alive();
    (void)m.received_total();
  } catch (const std::logic_error&) {
  } catch (const boost::bad_lexical_cast&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (text.size() + 1);
  parse<comm::http_request>(text.substr(0, split), text.substr(split));
  parse<comm::http_reply>(text.substr(0, split), text.substr(split));
  try {
    (void)comm::url_decode(text);
  } catch (const std::exception&) {
  }
  try {
    (void)comm::http_request::parse_url(text);
  } catch (const std::exception&) {
  }
  return 0;
}
