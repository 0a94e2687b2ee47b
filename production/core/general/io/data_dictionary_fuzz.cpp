// Feeds arbitrary bytes to the dictionary reader: it must raise or succeed, never crash, read
// out of bounds or allocate beyond what the bytes can describe. What it reads must write.
#include <cstddef>
#include <cstdint>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/general/io/memory_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Memory_Reader reader(data, static_cast<std::uint32_t>(size));
  Data_Dictionary d;
  try {
    d.read_dictionary(reader);
  } catch (const Exception&) {
  }
  Memory_Writer writer(true);
  d.write_dictionary(writer);
  return 0;
}
