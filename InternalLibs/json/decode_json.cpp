#include "json/decode_json.hpp"

#include "applog/logger.hpp"
#include "json/json_decoder.hpp"

namespace json {

value decode_json(const std::string& text) {
  // The decoder takes a chunk's bytes over only when the chunk lies wholly inside a string that
  // began in an earlier chunk; the one chunk here holds the opening quotation mark of each of its
  // strings, so its bytes are read in place, never changed.
  std::string& chunk = const_cast<std::string&>(text);
  value_pusher result;
  decoder_input_fn input = make_json_push_decoder([&result](value_pusher v) { result = v; });
  decoder_input_type in{&chunk, chunk.begin()};
  input(in);
  if (in.data == nullptr) {
    // The text ended inside the value: a top-level number or literal completes here.
    TD_LOG(applog::DEBUG) << "decode_json: sending end-of-stream";
    input(in);
  }
  return result.final_value();
}

}  // namespace json
