/*
 * Turns the face library's C handles, records and error codes into shared holders and exceptions.
 * Contexts are counted under one mutex: the first initialises the library, and the last to go
 * finalises it. A second lock, shared by calls and frees, is held exclusively while the library
 * starts or stops. A typical wrapper makes its call through locked_call, hands the code to check,
 * which logs and throws on failure, and only then gives the new handle to a holder that frees it.
 * The models path has to be set before the first context is created to have an effect on it.
 */
#include "zvr/internal.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "applog/assert.hpp"
#include "applog/logger.hpp"

namespace zvr {
namespace {

// The library's global state as this layer sees it. Never destroyed: holders may be released
// while the process exits.
struct library_state {
  std::mutex mutex;            // guards models and contexts; taken before `calls`
  std::string models;          // the folder of the next initialisation
  unsigned long contexts = 0;  // contexts being created or alive
  std::shared_mutex calls;     // shared by calls and frees, exclusive by (de)initialisation
};

// The static pointer is initialised once, even when several threads make the first call together.
library_state& state() {
  static library_state* const s = new library_state;
  return *s;
}

// Takes a library reference for a context about to be made; initialises the library on the
// first one. Throws zvr::error when the library refuses to initialise (nothing is taken then).
void acquire_library() {
  library_state& s = state();
  // Held through the whole initialisation, so a second thread creating a context waits for a ready
  // library and does not initialise it again.
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.contexts == 0) {
    TD_LOG(applog::INFO) << "Zentrova: models directory " << s.models;
    int code;
    {
      // Needed even with no context alive: images and other holders can outlive the contexts, and
      // one of them may be in the middle of a free.
      std::unique_lock<std::shared_mutex> exclusive(s.calls);
      code = zvr_initialize_sdk(s.models.c_str());
    }
    // The count has not been raised yet, so after a failure the next context tries the
    // initialisation again.
    if (code != 0) fail(code, "zvr_initialize_sdk(models_path.c_str())");
    TD_LOG(applog::INFO) << zvr_version();
  }
  ++s.contexts;
}

// Gives a library reference back; the last one finalises the library, while no call runs.
void release_library() {
  library_state& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  // With two contexts the first release goes from 2 to 1 and returns; the second reaches 0 and
  // goes on to finalise. The mutex stays held, so no new context can start in between.
  if (--s.contexts != 0) return;
  TD_LOG(applog::INFO) << "Zentrova: finalize sdk";
  // Taken after the mutex, the same order as in acquire_library; the reverse order could deadlock.
  std::unique_lock<std::shared_mutex> exclusive(s.calls);
  zvr_finalize_sdk();
}

// One context handle and the library reference it holds. A failed context initialisation
// leaves the handle null: destruction then only gives the reference back.
class thread_context {
 public:
  // When this throws, the destructor does not run, which fits: no reference was taken.
  thread_context() { acquire_library(); }
  ~thread_context() {
    if (handle_ != nullptr) {
      TD_LOG(applog::DEBUG) << "Zentrova: finalize context";
      // A failure is logged and not thrown, because an exception leaving a destructor would end
      // the process.
      const int code = locked_call([&] { return zvr_finalize_context(handle_); });
      if (code != 0)
        TD_LOG(applog::WARNING) << "Zentrova: exception during finalize_context " << code << ": "
                                << zvr_error_message(code);
    }
    // Comes last, since the context has to be finalised while the library is still up. It also has
    // to follow the return of locked_call: release_library may want `calls` exclusively, and a
    // thread still holding it shared would block itself.
    release_library();
  }
  // A copy would finalise the same handle and give back the same reference twice.
  thread_context(const thread_context&) = delete;
  thread_context& operator=(const thread_context&) = delete;

  // Separate from the constructor on purpose of cleanup: when this throws, the object already
  // exists, so its destructor runs and returns the library reference.
  void initialize(zvr_settings_type settings) {
    TD_LOG(applog::DEBUG) << "Zentrova: initialize context";
    // A local receives the handle, so handle_ is set only after success and a failed call leaves
    // nothing to finalise.
    zvr_context_struct* context = nullptr;
    const int code = locked_call([&] { return zvr_initialize_context(settings, &context); });
    if (code != 0) fail(code, "zvr_initialize_context(settings,&context)");
    handle_ = context;
  }
  zvr_context_struct* handle() const { return handle_; }

 private:
  zvr_context_struct* handle_ = nullptr;
};

// Gives a flat-data record back to the library.
struct free_flat_data {
  // The pointer argument goes unused because the library takes back the whole record, length
  // included. A shared_ptr runs its deleter for a null pointer too, so a record without data also
  // gets here.
  void operator()(unsigned char*) const {
    locked_call([&] { zvr_free_flat_data(record); });
  }
  zvr_flat_data_type record;
};

// Pairs a handle with the library function that frees it. The deleter has to be an armed_free,
// because handle_ref looks it up by that exact type.
template <class T>
std::shared_ptr<T> hold(T* handle, void (*free)(T*)) {
  return std::shared_ptr<T>(handle, armed_free<T>(free));
}

// Passes the library the address of a handle variable for an editing call. When the call wrote
// a different handle, the holder takes the new one and the old holder no longer frees the old.
template <class T>
class handle_ref {
 public:
  // Keeps a reference to the caller's holder and a copy of its handle; the call edits the copy,
  // and the destructor compares the two.
  explicit handle_ref(std::shared_ptr<T>& holder) : holder_(holder), ref_(holder.get()) {}
  ~handle_ref() {
    if (ref_ == holder_.get()) return;
    // Finds a deleter only when the holder was made by hold; a holder with another deleter type
    // fails the assertion.
    auto* old = std::get_deleter<armed_free<T>>(holder_);
    TD_ASSERT(old != nullptr);
    // Disarmed before the assignment below, which drops the old holder and so runs its deleter.
    // `old` is still valid when its `free` is read, as the new holder is built first.
    old->armed = false;
    holder_ = hold(ref_, old->free);
  }
  handle_ref(const handle_ref&) = delete;
  handle_ref& operator=(const handle_ref&) = delete;
  T** get() { return &ref_; }

 private:
  std::shared_ptr<T>& holder_;
  T* ref_;
};

// Zero means success; `call_text` goes into the log as written.
void check(int code, const char* call_text) {
  if (code != 0) fail(code, call_text);
}

}  // namespace

// The exception carries only the code, and the text is looked up when asked for.
const char* error::what() const noexcept { return zvr_error_message(code_); }
const char* raw_image_error::what() const noexcept { return zvr_raw_image_error_message(code_); }

// These two give code outside this file the shared side of the lock while the state itself stays
// private here. Each lock needs its unlock on the same thread.
void lock_calls_shared() { state().calls.lock_shared(); }
void unlock_calls_shared() { state().calls.unlock_shared(); }

// Does not return: the record is written first, so the failure is in the log even when a caller
// swallows the exception.
void fail(int code, const char* call_text) {
  TD_LOG(applog::ERROR) << "Zentrova Exception " << code << ": " << zvr_error_message(code)
                        << applog::line_break << "\t" << call_text;
  throw error(code);
}

void fail_raw(int code, const char* call_text) {
  TD_LOG(applog::ERROR) << "Zentrova Exception " << code << ": "
                        << zvr_raw_image_error_message(code) << applog::line_break << "\t"
                        << call_text;
  throw raw_image_error(code);
}

// A null pointer means the library never filled the list, as after a failed call, and there is
// nothing to give back. The other two lists follow the same rule.
landmark_list_internal::~landmark_list_internal() {
  if (landmarks != nullptr) locked_call([&] { zvr_free_landmark_list(*this); });
}
id_list_internal::~id_list_internal() {
  if (ids != nullptr) locked_call([&] { zvr_free_id_list(*this); });
}
face_list_internal::~face_list_internal() {
  if (faces == nullptr) return;
  TD_LOG(applog::TRACE) << "zvr_free_face_list";
  locked_call([&] { zvr_free_face_list(*this); });
}

// Copies the path, which must not be null. While contexts are alive the new folder has no effect;
// it is read when the count next rises from zero.
void set_models_path(const char* path) {
  library_state& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.models = path;
}

context_ptr create_context(const zvr_settings_type& settings) {
  auto owner = std::make_shared<thread_context>();
  owner->initialize(settings);
  // The result points at the library's handle but shares ownership of the thread_context, so the
  // last copy to go finalises the context and gives the library reference back.
  return context_ptr(owner, owner->handle());
}

image_ptr create_image(zvr_raw_image_type raw_image) {
  zvr_image_struct* image = nullptr;
  check(locked_call([&] { return zvr_create_image(raw_image, &image); }),
        "zvr_create_image(raw_image,&image)");
  // Reached only after success, so a failed creation makes no holder and frees nothing.
  return hold(image, zvr_free_image);
}

face_list_ptr detect_faces(const context_ptr& context, const image_ptr& image) {
  // The list has its owner before the call, so whatever the library put in it is released even
  // when check throws.
  auto ptr = std::make_shared<face_list_internal>();
  check(locked_call([&] { return zvr_detect_faces(context.get(), image.get(), ptr.get()); }),
        "zvr_detect_faces(context.get(),image.get(),ptr.get())");
  TD_LOG(applog::TRACE) << "zvr_detect_faces: " << ptr->length << " faces";
  return ptr;
}

zvr_face_attributes_type get_face_attributes(zvr_face_type face) {
  zvr_face_attributes_type attr{};
  check(locked_call([&] { return zvr_get_face_attributes(face, &attr); }),
        "zvr_get_face_attributes(face,&attr)");
  return attr;
}

landmark_list_ptr get_face_landmarks(zvr_face_type face) {
  auto ptr = std::make_shared<landmark_list_internal>();
  check(locked_call([&] { return zvr_get_face_landmarks(face, ptr.get()); }),
        "zvr_get_face_landmarks(face,ptr.get())");
  return ptr;
}

bool face_has_template(const context_ptr& context, zvr_face_type face) {
  int result = 0;
  check(locked_call([&] { return zvr_face_has_template(context.get(), face, &result); }),
        "zvr_face_has_template(context.get(),face,&result)");
  return result != 0;
}

flat_data flatten_face(const context_ptr& context, zvr_face_type face) {
  zvr_flat_data_type flat{0, nullptr};
  check(locked_call([&] { return zvr_flatten_face(context.get(), face, &flat); }),
        "zvr_flatten_face(context.get(),face,&flat)");
  // The deleter keeps its own copy of the record. If the holder cannot be allocated, shared_ptr
  // runs the deleter at once and the data is not leaked.
  return flat_data{std::shared_ptr<unsigned char>(flat.data, free_flat_data{flat}), flat.length};
}

face_ptr unflatten_face(const context_ptr& context, const flat_data& flat) {
  // Only borrows the bytes: `flat` remains their owner.
  const zvr_flat_data_type fd{flat.length, flat.data.get()};
  zvr_face_struct* face = nullptr;
  check(locked_call([&] { return zvr_unflatten_face(context.get(), fd, &face); }),
        "zvr_unflatten_face(context.get(),fd,&face)");
  return hold(face, zvr_free_face);
}

gallery_ptr create_gallery(const context_ptr& context) {
  zvr_gallery_struct* gallery = nullptr;
  check(locked_call([&] { return zvr_create_gallery(context.get(), &gallery); }),
        "zvr_create_gallery(context.get(),&gallery)");
  return hold(gallery, zvr_free_gallery);
}

void add_face(const context_ptr& context, gallery_ptr& gallery, zvr_face_type face, int subject_id,
              int face_id) {
  // Adding a face may replace the gallery's handle. Another copy of the holder would be left with
  // the old handle, so the caller must own the only one.
  TD_ASSERT(gallery.use_count() == 1);
  int code;
  {
    // The scope ends before check, so the gallery already holds the handle the library wrote when
    // an error code is thrown.
    handle_ref<zvr_gallery_struct> ref(gallery);
    code = locked_call(
        [&] { return zvr_add_face(context.get(), ref.get(), face, subject_id, face_id); });
  }
  check(code, "zvr_add_face(context.get(),ref,face,subject_id,face_id)");
}

int get_num_faces(const context_ptr& context, const gallery_ptr& gallery) {
  int result = 0;
  check(locked_call([&] { return zvr_get_num_faces(context.get(), gallery.get(), &result); }),
        "zvr_get_num_faces(context.get(),gallery.get(),&result)");
  return result;
}

id_list_ptr get_face_id_list(const context_ptr& context, const gallery_ptr& gallery) {
  auto ptr = std::make_shared<id_list_internal>();
  check(locked_call([&] { return zvr_get_face_id_list(context.get(), gallery.get(), ptr.get()); }),
        "zvr_get_face_id_list(context.get(),gallery.get(),ptr.get())");
  return ptr;
}

id_list_ptr get_subject_id_list(const context_ptr& context, const gallery_ptr& gallery) {
  auto ptr = std::make_shared<id_list_internal>();
  check(
      locked_call([&] { return zvr_get_subject_id_list(context.get(), gallery.get(), ptr.get()); }),
      "zvr_get_subject_id_list(context.get(),gallery.get(),ptr.get())");
  return ptr;
}

// Query first, target second: the score lookups below take their ids in the same order.
matrix_ptr compare_galleries(const context_ptr& context, const gallery_ptr& query_gallery,
                             const gallery_ptr& target_gallery) {
  zvr_similarity_matrix_struct* matrix = nullptr;
  check(locked_call([&] {
          return zvr_compare_galleries(context.get(), query_gallery.get(), target_gallery.get(),
                                       &matrix);
        }),
        "zvr_compare_galleries( context.get(),query_gallery.get(),target_gallery.get(),&matrix)");
  return hold(matrix, zvr_free_similarity_matrix);
}

float get_face_similarity_score(const context_ptr& context, const matrix_ptr& similarity_matrix,
                                int query_face_id, int target_face_id) {
  // Returned only after a successful call, so a score of 0 comes from the library and does not
  // stand for an error.
  float result = 0;
  check(locked_call([&] {
          return zvr_get_face_similarity_score(context.get(), similarity_matrix.get(),
                                               query_face_id, target_face_id, &result);
        }),
        "zvr_get_face_similarity_score( context.get(),similarity_matrix.get(), "
        "query_face_id,target_face_id,&result)");
  return result;
}

float get_subject_similarity_score(const context_ptr& context, const matrix_ptr& similarity_matrix,
                                   int query_subject_id, int target_subject_id) {
  float result = 0;
  check(locked_call([&] {
          return zvr_get_subject_similarity_score(context.get(), similarity_matrix.get(),
                                                  query_subject_id, target_subject_id, &result);
        }),
        "zvr_get_subject_similarity_score( context.get(),similarity_matrix.get(), "
        "query_subject_id,target_subject_id,&result)");
  return result;
}

}  // namespace zvr
