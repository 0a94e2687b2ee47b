// Feeds arbitrary bytes, read as a dictionary, to the face list reader: it must raise or
// succeed, never crash or read out of bounds. What it reads must write back.
#include <cstddef>
#include <cstdint>

#include "production/core/detection/object.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/io/memory_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Memory_Reader reader(data, static_cast<std::uint32_t>(size));
  Data_Dictionary d;
  try {
    d.read_dictionary(reader);
  } catch (const Exception&) {
  }
  try {
    Array_List<Object> faces = Object::list_from_data_dictionary(d);
    for (const Object& face : faces) face.to_data_dictionary();
  } catch (const Exception&) {
  }
  return 0;
}
