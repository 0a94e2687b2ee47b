// The engine's one road to the face library (libzentrova_sdk.so).
//
// WHAT THIS REPRESENTS: thin wrappers of the library's C calls. A failing call is logged at
// ERROR as one record of two lines ("Zentrova Exception <code>: <text>", then a tab and the call)
// and thrown as zvr::error; every handle or list the library returns is held by a shared
// pointer whose deleter gives it back, so no caller frees a library object by hand.
//
// LIFETIME: the library is initialised when the first context is created and finalised when the
// last context is released (contexts are counted from the start of their creation, under one
// global mutex). Finalisation never overlaps a call: every call and free of this layer holds a
// process-wide shared lock, the finalisation holds it exclusively.
//
// THREADS: any function may run on any thread. A context, and every object made through it, is
// used by one thread at a time (the library's rule); holders may be released on any thread.
#pragma once

#include <exception>
#include <memory>

#include "sdk/zvr.hpp"

namespace zvr {

// Base of the layer's errors; never thrown itself.
class exception : public std::exception {};

// A failed face-library call. The text is the library's, looked up when asked.
class error : public exception {
 public:
  explicit error(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override;

 private:
  int code_;
};

// A failed raw-image library call.
class raw_image_error : public exception {
 public:
  explicit raw_image_error(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override;

 private:
  int code_;
};

// Gives a handle back with its library free function while armed. A handle the library replaced
// inside a call (an editing call that returns a new handle) is disarmed, so it is not freed
// twice.
template <class T>
struct armed_free {
  explicit armed_free(void (*f)(T*)) : free(f) {}
  void operator()(T* handle) const;
  bool armed = true;
  void (*free)(T*);
};

using context_ptr = std::shared_ptr<zvr_context_struct>;
using image_ptr = std::shared_ptr<zvr_image_struct>;
using face_ptr = std::shared_ptr<zvr_face_struct>;
using gallery_ptr = std::shared_ptr<zvr_gallery_struct>;
using matrix_ptr = std::shared_ptr<zvr_similarity_matrix_struct>;

// The layer's by-value list records: filled by the library through a pointer to the record,
// given back when the holder goes (nothing when the library left no array).
struct landmark_list_internal : zvr_landmark_list_type {
  landmark_list_internal() : zvr_landmark_list_type{0, nullptr} {}
  ~landmark_list_internal();
  landmark_list_internal(const landmark_list_internal&) = delete;
  landmark_list_internal& operator=(const landmark_list_internal&) = delete;
};
struct id_list_internal : zvr_id_list_type {
  id_list_internal() : zvr_id_list_type{0, nullptr} {}
  ~id_list_internal();
  id_list_internal(const id_list_internal&) = delete;
  id_list_internal& operator=(const id_list_internal&) = delete;
};
struct face_list_internal : zvr_face_list_type {
  face_list_internal() : zvr_face_list_type{0, nullptr, 0, nullptr} {}
  ~face_list_internal();
  face_list_internal(const face_list_internal&) = delete;
  face_list_internal& operator=(const face_list_internal&) = delete;
};
using landmark_list_ptr = std::shared_ptr<landmark_list_internal>;
using id_list_ptr = std::shared_ptr<id_list_internal>;
using face_list_ptr = std::shared_ptr<face_list_internal>;

// A face's flat form: bytes the library allocated, given back with zvr_free_flat_data.
struct flat_data {
  std::shared_ptr<unsigned char> data;
  unsigned int length = 0;
};

// Runs `call` under the layer's shared lock: no library finalisation overlaps it. Never nest.
template <class Call>
auto locked_call(Call&& call) -> decltype(call());
void lock_calls_shared();
void unlock_calls_shared();

// Logs the two-line ERROR record of a failed face-library call and throws zvr::error(code).
[[noreturn]] void fail(int code, const char* call_text);
// Same for the raw-image library and zvr::raw_image_error.
[[noreturn]] void fail_raw(int code, const char* call_text);

// Library lifetime.
// The models folder of the next initialisation of the library.
void set_models_path(const char* path);
// A new context from `settings` (start from zvr_get_default_settings()); initialises the library
// when no context lives. Throws zvr::error (initialisation or settings refused).
context_ptr create_context(const zvr_settings_type& settings);

// Call wrappers: each throws zvr::error after the ERROR record on a non-zero result.
image_ptr create_image(zvr_raw_image_type raw_image);
face_list_ptr detect_faces(const context_ptr& context, const image_ptr& image);
zvr_face_attributes_type get_face_attributes(zvr_face_type face);
landmark_list_ptr get_face_landmarks(zvr_face_type face);
bool face_has_template(const context_ptr& context, zvr_face_type face);
flat_data flatten_face(const context_ptr& context, zvr_face_type face);
face_ptr unflatten_face(const context_ptr& context, const flat_data& flat);
gallery_ptr create_gallery(const context_ptr& context);
// Requires: `gallery` is the only owner of its gallery (callers fill galleries they just made).
void add_face(const context_ptr& context, gallery_ptr& gallery, zvr_face_type face, int subject_id,
              int face_id);
int get_num_faces(const context_ptr& context, const gallery_ptr& gallery);
id_list_ptr get_face_id_list(const context_ptr& context, const gallery_ptr& gallery);
id_list_ptr get_subject_id_list(const context_ptr& context, const gallery_ptr& gallery);
matrix_ptr compare_galleries(const context_ptr& context, const gallery_ptr& query_gallery,
                             const gallery_ptr& target_gallery);
float get_face_similarity_score(const context_ptr& context, const matrix_ptr& similarity_matrix,
                                int query_face_id, int target_face_id);
float get_subject_similarity_score(const context_ptr& context, const matrix_ptr& similarity_matrix,
                                   int query_subject_id, int target_subject_id);

// ---- implementation of the templates ----

template <class Call>
auto locked_call(Call&& call) -> decltype(call()) {
  struct unlock_at_end {
    unlock_at_end() { lock_calls_shared(); }
    ~unlock_at_end() { unlock_calls_shared(); }
  } lock;
  return call();
}

template <class T>
void armed_free<T>::operator()(T* handle) const {
  if (armed) locked_call([&] { free(handle); });
}

}  // namespace zvr
