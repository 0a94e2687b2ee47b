// The file reads on arbitrary file contents: zvr_read_gallery, zvr_read_similarity_matrix,
// zvr_read_gallery_group, and a stream of raw reads and gallery groups (the first byte chooses,
// the second lays out the stream). The file is a memory file named through /proc, so nothing
// reaches the disk. Whatever a read gives must flatten; any fault aborts.
#include "sdk/face_flat_forms_fuzz_support.hpp"

namespace {

template <typename Object, typename Flatten>
void must_flatten(zvr_context_type context, Object object, Flatten flatten) {
  zvr_flat_data_type flat{};
  if (flatten(context, object, &flat) != 0) std::abort();
  zvr_free_flat_data(flat);
}

void read_stream(zvr_context_type context, unsigned layout) {
  zvr_file_reader_type reader = nullptr;
  if (zvr_open_file_reader(fuzz_support::memory_file::get().name.c_str(), &reader) != 0)
    std::abort();
  // Each bit of the layout: a gallery group (1) or a few raw bytes (0), until a read fails.
  for (int step = 0; step < 8; ++step, layout >>= 1) {
    if (layout & 1u) {
      zvr_gallery_group_type group = nullptr;
      if (zvr_read_gallery_group_from_reader(context, reader, &group) != 0) break;
      must_flatten(context, group, zvr_flatten_gallery_group);
      zvr_free_gallery_group(group);
    } else {
      unsigned char bytes[7];
      if (zvr_raw_read(reader, bytes, sizeof bytes) != 0) break;
    }
  }
  zvr_close_file_reader(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  zvr_context_type context = fuzz_support::recognition_context();
  const unsigned choice = data[0] % 4;
  const unsigned layout = data[1];
  fuzz_support::memory_file::get().store(data + 2, size - 2);
  const char* name = fuzz_support::memory_file::get().name.c_str();
  switch (choice) {
    case 0: {
      zvr_gallery_type gallery = nullptr;
      if (zvr_read_gallery(context, name, &gallery) == 0) {
        must_flatten(context, gallery, zvr_flatten_gallery);
        zvr_free_gallery(gallery);
      }
      break;
    }
    case 1: {
      zvr_gallery_type query = nullptr;
      zvr_gallery_type target = nullptr;
      zvr_similarity_matrix_type matrix = nullptr;
      if (zvr_read_similarity_matrix(context, name, &query, &target, &matrix) == 0) {
        must_flatten(context, matrix, zvr_flatten_similarity_matrix);
        zvr_free_similarity_matrix(matrix);
        zvr_free_gallery(query);
        zvr_free_gallery(target);
      }
      break;
    }
    case 2: {
      zvr_gallery_group_type group = nullptr;
      if (zvr_read_gallery_group(context, name, &group) == 0) {
        must_flatten(context, group, zvr_flatten_gallery_group);
        zvr_free_gallery_group(group);
      }
      break;
    }
    default:
      read_stream(context, layout);
  }
  return 0;
}
