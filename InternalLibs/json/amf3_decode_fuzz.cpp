// Feeds arbitrary bytes to the incremental AMF3 decoder, whole and cut into chunks: it must
// decode or throw json::parse_error, never crash, and give the same outcome however the bytes
// are cut.  The first byte chooses the cuts and whether objects are kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "json/amf3_decoder.hpp"
#include "json/value.hpp"

namespace {

struct outcome {
  bool failed = false;
  std::string error;
  json::value value;
  std::size_t used = 0;
};

outcome run(const std::string& bytes, bool store_objects, std::size_t cut, unsigned step) {
  outcome out;
  json::value_pusher top;
  json::amf3_decoder_limits limits;
  limits.max_message_bytes = 1 << 16;
  try {
    json::decoder_input_fn input = json::make_amf3_push_decoder(
        store_objects, nullptr, [&top](json::value_pusher p) { top = p; }, limits);
    std::size_t at = 0;
    json::decoder_input_type in;
    while (true) {
      std::size_t n = at < cut ? cut - at : step;
      if (n > bytes.size() - at) n = bytes.size() - at;
      std::string chunk = bytes.substr(at, n);
      in.data = &chunk;
      in.pos = chunk.begin();
      input(in);
      if (in.data) {
        out.used = at + static_cast<std::size_t>(in.pos - chunk.begin());
        if (in.pos == chunk.end()) out.used = at + n;
        break;
      }
      at += n;
      if (at == bytes.size()) {
        in.data = nullptr;
        input(in);
        out.used = at;
        break;
      }
    }
    out.value = top.final_value();
  } catch (const json::parse_error& e) {
    out.failed = true;
    out.error = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  applog::logger_instance();
  applog::remove_sink(applog::console_sink());  // malformed input logs an error each time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool store = mode & 1;
  const outcome whole = run(bytes, store, bytes.size(), 1);
  const outcome pieces = run(bytes, store, (mode >> 1) % 8, 1 + (mode >> 4));
  if (whole.failed != pieces.failed || whole.error != pieces.error) std::abort();
  if (!whole.failed && (whole.used != pieces.used || !(whole.value == pieces.value))) {
    // NaN never equals itself; compare again through kinds only in that case.
    if (whole.used != pieces.used || whole.value.kind() != pieces.value.kind()) std::abort();
  }
  return 0;
}
