// What the handles of the exported interface point to, and the allocation of the arrays and
// texts handed out in list records (malloc, so that the caller's free functions and the
// library's agree). Used on the caller's thread; no state.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "production/core/detection/object.hpp"
#include "production/core/general/bad_allocation.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/types/image.hpp"
#include "sdk/zvr.hpp"

// An image handle: one share of an image; several handles may share it.
struct zvr_image_struct {
  boost::shared_ptr<Image> image;
};

namespace shared_internals {

// A face handle is the face record itself, ended through its virtual destructor.
inline Object* face_object(zvr_face_type face) { return reinterpret_cast<Object*>(face); }
inline zvr_face_type face_handle(Object* face) { return reinterpret_cast<zvr_face_type>(face); }

// The recognizer a gallery handed out by the interface keeps for itself, made before the
// gallery that points to it and ended after it.
class Recognizer_Holder {
 protected:
  explicit Recognizer_Holder(const Recognizer& recognizer)
      : held_recognizer_(std::make_unique<Recognizer>(recognizer)) {}
  std::unique_ptr<Recognizer> held_recognizer_;
};

// A gallery handle is a Gallery; the ones the interface makes own a copy of their context's
// recognizer, so that they outlive the context (and the library's finalisation) and serve any
// later context of that recognizer type. Ended through Gallery's virtual destructor.
class Owned_Gallery : private Recognizer_Holder, public Gallery {
 public:
  explicit Owned_Gallery(const Recognizer& recognizer)
      : Recognizer_Holder(recognizer), Gallery(held_recognizer_.get()) {}
  // Read from the gallery's dictionary form.
  Owned_Gallery(const Data_Dictionary& dictionary, const Recognizer& recognizer)
      : Recognizer_Holder(recognizer), Gallery(dictionary, held_recognizer_.get()) {}
};

inline Gallery* gallery_object(zvr_gallery_type gallery) {
  return reinterpret_cast<Gallery*>(gallery);
}
inline zvr_gallery_type gallery_handle(Gallery* gallery) {
  return reinterpret_cast<zvr_gallery_type>(gallery);
}
// A matrix handle is the Similarity_Matrix itself (it keeps its own recognizer copy).
inline Similarity_Matrix* matrix_object(zvr_similarity_matrix_type matrix) {
  return reinterpret_cast<Similarity_Matrix*>(matrix);
}
inline zvr_similarity_matrix_type matrix_handle(Similarity_Matrix* matrix) {
  return reinterpret_cast<zvr_similarity_matrix_type>(matrix);
}

// count uninitialised elements taken with malloc; null for count 0; bad_alloc when memory
// is short.
template <typename T>
T* allocate_array(std::size_t count) {
  if (count == 0) return nullptr;
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw Bad_Allocation();
  void* memory = std::malloc(count * sizeof(T));
  if (memory == nullptr) throw Bad_Allocation();
  return static_cast<T*>(memory);
}

// The empty value of a face list output, to be stored before anything can fail.
inline zvr_face_list_type empty_face_list() { return zvr_face_list_type{0, nullptr, 0, nullptr}; }
// A face list output after a failure, stored before anything can fail: every field written, so
// freeing it never meets what the caller's record held.
inline zvr_face_list_type failed_face_list() { return zvr_face_list_type{-1, nullptr, 0, nullptr}; }

// A face list of copies of the faces, without a source name.
template <typename Faces>
zvr_face_list_type make_face_list(const Faces& faces) {
  zvr_face_list_type list = empty_face_list();
  const int count = static_cast<int>(faces.size());
  list.faces = allocate_array<zvr_face_type>(faces.size());
  try {
    for (const Object& face : faces) {
      list.faces[list.length] = face_handle(new Object(face));
      ++list.length;
    }
  } catch (...) {
    zvr_free_face_list(list);
    throw;
  }
  list.length = count;
  return list;
}

}  // namespace shared_internals
