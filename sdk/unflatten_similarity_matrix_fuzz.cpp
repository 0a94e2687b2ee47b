// zvr_unflatten_similarity_matrix on arbitrary bytes (seeds: testdata/matrix.flat). Its three
// objects come together: whatever unflattens must flatten, and those bytes must come back the
// same through a second round.
#include "sdk/face_flat_forms_fuzz_support.hpp"

namespace {

struct matrix_objects {
  zvr_gallery_type query = nullptr;
  zvr_gallery_type target = nullptr;
  zvr_similarity_matrix_type matrix = nullptr;

  // The matrix refers to its galleries, so it goes first.
  void free() {
    zvr_free_similarity_matrix(matrix);
    zvr_free_gallery(query);
    zvr_free_gallery(target);
  }
};

bool unflatten(zvr_context_type context, zvr_flat_data_type flat, matrix_objects& out) {
  return zvr_unflatten_similarity_matrix(context, flat, &out.query, &out.target, &out.matrix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  zvr_context_type context = fuzz_support::recognition_context();
  std::vector<unsigned char> input(data, data + size);
  matrix_objects first;
  if (!unflatten(context, zvr_flat_data_type{static_cast<unsigned>(size), input.data()}, first)) {
    return 0;
  }
  zvr_flat_data_type once{};
  if (zvr_flatten_similarity_matrix(context, first.matrix, &once) != 0) std::abort();
  first.free();
  matrix_objects second;
  if (!unflatten(context, once, second)) std::abort();
  zvr_flat_data_type twice{};
  if (zvr_flatten_similarity_matrix(context, second.matrix, &twice) != 0) std::abort();
  second.free();
  if (once.length != twice.length || std::memcmp(once.data, twice.data, once.length) != 0) {
    std::abort();
  }
  zvr_free_flat_data(once);
  zvr_free_flat_data(twice);
  return 0;
}
