#include "json/whole_value.hpp"

#include <string>

#include "applog/logger.hpp"
#include "json/amf3_decoder.hpp"
#include "json/amf3_pull_encoder.hpp"

namespace json {

value decode_amf3(const stdx::binary& bytes) {
  std::string chunk(bytes.chars());  // the decoder may take the bytes over
  value_pusher result;
  amf3_decoder_limits limits;
  // Nothing beyond the buffer can arrive: lengths that the buffer cannot hold fail at once.
  limits.max_message_bytes = chunk.size();
  decoder_input_fn input = make_amf3_push_decoder(
      true, nullptr, [&result](value_pusher v) { result = v; }, limits);
  decoder_input_type in{&chunk, chunk.begin()};
  input(in);
  if (in.data == nullptr) {
    // The buffer ended inside the value: the end of the stream completes it or fails.
    TD_LOG(applog::DEBUG) << "decode_amf3: sending end-of-stream";
    input(in);
  }
  return result.final_value();
}

value decode(const stdx::binary& bytes) {
  if (bytes.empty() || bytes[0] < 0x20) return decode_amf3(bytes);
  return decode_json(std::string(bytes.chars()));
}

stdx::binary encode_amf3(const value& v) {
  constexpr std::uint32_t kBufferSize = 8192;
  constexpr std::uint32_t kCopyThreshold = 512;
  return pull_encode_amf3(value_puller(v), kBufferSize, kCopyThreshold, false).read_all();
}

}  // namespace json
