// Fuzz target of the fragment format: any bytes cut into fragments that join to the file, and
// any ciphertext with any plain hash either decrypts to bytes of that hash or fails with one of
// the documented errors.  The first byte splits the input between hash text and bytes.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/media/image_fragments.hpp"
#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  applog::logger_instance();
  applog::remove_sink(applog::console_sink());  // failed decryptions log at ERROR
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t hash_length = std::min<std::size_t>(data[0] % 48, size - 1);
  const std::string hash(reinterpret_cast<const char*>(data) + 1, hash_length);
  const stdx::binary bytes(data + 1 + hash_length, size - 1 - hash_length);

  if (!bytes.empty()) {
    std::vector<json::value> records;
    Data::Lib::fragment_image(hash, records, bytes);
    std::string joined;
    for (const json::value& r : records) joined += r["plaintext"].get_binary().chars();
    if (joined != bytes.chars()) std::abort();
  }

  try {
    const stdx::binary plain = Data::Lib::decrypt_fragment(hash, bytes);
    if (Data::Lib::tiger_hash(plain.data(), plain.size()) != hash) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error&) {
  }
  return 0;
}
