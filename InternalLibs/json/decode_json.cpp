#include "json/decode_json.hpp"

#include "applog/logger.hpp"
#include "json/json_decoder.hpp"

namespace json {

value decode_json(const std::string& text) {
  std::string chunk(text);  // the decoder may take the bytes over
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
