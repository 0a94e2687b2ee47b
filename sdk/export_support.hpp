// Pieces the exports share beyond the argument checks: output records built from library
// values (malloc'd, as the free functions expect), the flat-data byte form, the public score
// scale and the face's geometry detection. Stateless: any thread.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "production/core/detection/object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "sdk/export_frame.hpp"
#include "sdk/handles.hpp"

namespace shared_internals {

// Public code of a null destination that an export reports before its frame starts.
inline constexpr int kNullDestination = 11;

// The version every flat form carries under "sdk_version".
inline constexpr const char* kFlatFormVersion = "5.2.2";

// Raises SDK_NULL_DESTINATION from function when pointer is null.
inline void check_destination(const void* pointer, const char* function) {
  if (pointer == nullptr) ZVR_RAISE(SDK_NULL_DESTINATION, function, __LINE__);
}

// The caller's handle behind a handle pointer: 11 for a null pointer, 7 for a null handle.
inline Object& face_at(zvr_face_type* face, const char* function) {
  check_destination(face, function);
  if (*face == nullptr) ZVR_RAISE(SDK_NULL_FACE, function, __LINE__);
  return *face_object(*face);
}

// length ids in a block of their own, allocated also for length 0 (so the caller always gets an
// array to free).
inline zvr_id_list_type make_id_list(const Array<int>& ids) {
  const int length = ids.size() > 0 ? ids.size() : 0;
  int* block = static_cast<int*>(std::malloc(sizeof(int) * (length > 0 ? length : 1)));
  if (block == nullptr) throw Bad_Allocation();
  if (length > 0) std::memcpy(block, ids.data(), sizeof(int) * length);
  return zvr_id_list_type{length, block};
}

// The characters of text and a terminating zero, in a block of length + 1 bytes.
inline zvr_string_type make_string(const std::string& text) {
  char* block = allocate_array<char>(text.size() + 1);
  std::memcpy(block, text.c_str(), text.size() + 1);
  return zvr_string_type{static_cast<int>(text.size()), block};
}

// Scores on the public scale (or raw, when public_scale is false) with their ids, both arrays
// allocated also for length 0.
zvr_score_list_type make_score_list(const Array<int>& ids, const Array<float>& scores,
                                    bool public_scale);

// Clusters of ids into *out: first {-1, null}, then every element {-1, null} before it is
// filled, the length last, so that a failure part-way never shows more than was made.
void cluster_list_to_zvr(const Array<Array<int>>& clusters, zvr_cluster_list_type* out);

// A gallery read from its dictionary form, keeping its own copy of the recognizer.
Gallery* gallery_from_dictionary(const Data_Dictionary& dictionary, const Recognizer& recognizer);

// A query-target matrix with both galleries (8 without them; a self matrix raises
// ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX).
Data_Dictionary matrix_to_dictionary(const Similarity_Matrix& matrix);

// A matrix and the two galleries it refers to, read from the form with galleries: the matrix
// keys first, then the query gallery, then the target gallery (a gallery form missing or not a
// dictionary: ERR_NULL_GALLERY). The matrix is released first on failure.
struct matrix_parts_t {
  std::unique_ptr<Gallery> query, target;
  std::unique_ptr<Similarity_Matrix> matrix;
};
matrix_parts_t matrix_from_dictionary(const Data_Dictionary& dictionary,
                                      const Recognizer& recognizer);

// Text as XML attribute content: the five markup characters and tab, line feed and carriage
// return as references; other control characters and bytes that are not UTF-8 as U+FFFD.
std::string xml_escaped(const std::string& text);

// Where a stored form is read from: memory (a flat data) or a file or stream.
enum class form_source { memory, file };

// The frame of a reader export: a form that does not read whole (no "DATA", a missing key, a
// value of another type, and in memory also bytes cut short) answers corrupt_code; from a file
// a short read stays a read error (91).
template <typename Body>
int reader_frame(int corrupt_code, form_source source, Body&& body) {
  if (source == form_source::memory) {
    return export_frame(std::forward<Body>(body), no_cleanup{},
                        {{ERR_IO_ERROR, corrupt_code},
                         {ERR_READ_ERROR, corrupt_code},
                         {ERR_KEY_NOT_FOUND, corrupt_code},
                         {ERR_INVALID_VALUE_TYPE, corrupt_code}});
  }
  return export_frame(std::forward<Body>(body), no_cleanup{},
                      {{ERR_IO_ERROR, corrupt_code},
                       {ERR_KEY_NOT_FOUND, corrupt_code},
                       {ERR_INVALID_VALUE_TYPE, corrupt_code}});
}

// Raises SDK_NULL_FILE_NAME for a null name.
void check_file_name(const char* file_name, const char* function);
// Creates or truncates the file, writes the dictionary and closes the file, reporting a failed
// close (ERR_WRITE_ERROR) rather than losing it.
void write_dictionary_file(const Data_Dictionary& dictionary, const char* file_name);
// One dictionary read from the start of the file.
Data_Dictionary read_dictionary_file(const char* file_name);

// The bytes of the dictionary in a new malloc'd flat data; *flat is written only on success.
void flat_data_encode(const Data_Dictionary& dictionary, zvr_flat_data_type* flat);
// One dictionary read from the first length bytes; nothing beyond them is read.
Data_Dictionary flat_data_decode(zvr_flat_data_type flat);

// The public value of a raw score: the three reserved values by exact comparison.
inline float public_score(float raw) {
  if (raw == -31.0f) return -500.0f;
  if (raw == 30.0f) return 100.0f;
  if (raw == -30.0f) return -100.0f;
  return raw;
}

// The detection that stands for the face's geometry: the tracked one inside a track.
inline const Detected_Object& geometry_detection(const Object& face) {
  if (face.tracked_object.track_id != -1) return face.tracked_object;
  return face.detection;
}

}  // namespace shared_internals
