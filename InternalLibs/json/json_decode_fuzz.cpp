// Fuzz target of the JSON text decoder: no input may crash it or fail one of its assertions, and
// the chunking of the input must not change the result.  The first byte picks the chunk size.
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/json_decoder.hpp"

namespace {

// The value as encoded text, or the error; either way comparable.
std::string outcome_of(const std::string& text, std::size_t step) {
  try {
    json::value_pusher result;
    json::decoder_input_fn input =
        json::make_json_push_decoder([&](json::value_pusher v) { result = v; });
    std::size_t at = 0;
    json::decoder_input_type in;
    for (;;) {
      const std::size_t n = std::min(step, text.size() - at);
      std::string chunk = text.substr(at, n);
      at += n;
      in = {&chunk, chunk.begin()};
      input(in);
      if (in.data != nullptr) break;
      if (at == text.size()) {
        input(in);
        break;
      }
    }
    std::string out = "ok:";
    json::encode_json(out, result.final_value());
    return out;
  } catch (const json::parse_error& e) {
    return std::string("parse_error:") + e.what();
  } catch (const boost::bad_lexical_cast&) {
    return "bad_lexical_cast";
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error:") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  applog::logger_instance();
  applog::remove_sink(applog::console_sink());  // invalid tokens log a warning each
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t step = data[0] % 17 + 1;
  const std::string whole = outcome_of(text, text.size() + 1);
  if (outcome_of(text, step) != whole) std::abort();
  if (whole.compare(0, 3, "ok:") == 0) {
    // What the encoder writes reads back to the same text (after one round: a whole real such as
    // -0.0 is written "-0" and reads back as an integer).
    std::string once, twice;
    json::encode_json(once, json::decode_json(whole.substr(3)));
    json::encode_json(twice, json::decode_json(once));
    if (twice != once) std::abort();
  }
  return 0;
}
