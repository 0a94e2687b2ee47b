// Decompresses arbitrary bytes as JPEG: a failure must be raised, never end the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/compressed_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  Array<unsigned char> bytes(static_cast<int>(size));
  std::memcpy(bytes.data(), data, size);
  Compressed_Image image;
  image.set_bytes(bytes);
  zvr_raw_image_type raw;
  try {
    image.decompress_to_raw_image(&raw);
    zvr_raw_image_free(raw);
  } catch (const Exception&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
