// Reads a sparse matrix from the dictionary form in arbitrary bytes and reads every cell back.
#include <cstddef>
#include <cstdint>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "production/core/general/io/sparse_score_matrix.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Memory_Reader reader(data, static_cast<std::uint32_t>(size));
  Data_Dictionary d;
  try {
    d.read_dictionary(reader);
    const Sparse_Matrix m(d);
    for (int r = m.get_y_range().start; r <= m.get_y_range().end; ++r) {
      for (auto it = m.row_begin(r); !it.done(); it.next()) (void)m.get(r, it.column());
    }
    (void)m.to_data_dictionary();
  } catch (const Exception&) {
  }
  return 0;
}
