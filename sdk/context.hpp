// The context record behind a zvr_context_type, and the process-wide registry of live
// contexts.
//
// A context is made from one settings record and holds the detector, template extractor and
// recognizer the settings ask for. It is used by one thread at a time (the caller arranges
// that); the registry lets any thread tell a live handle from a stale or invented one without
// reading the memory it points to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "production/core/detection/threaded/combined_face_detector.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/recognition/template_extractor.hpp"
#include "sdk/zvr.hpp"

class Online_Face_Detector;
class Offline_Face_Detector;

struct zvr_context_struct {
  // "ZCON", 'Z' at the lowest address.
  static constexpr std::uint32_t kMagic = 'Z' | 'C' << 8 | 'O' << 16 | 'N' << 24;

  // The magic word, the settings copy and the configuration their words give; no detector,
  // extractor or recognizer yet (build_context makes them).
  explicit zvr_context_struct(const zvr_settings_type& settings_in);
  // The serial detector, the batch detector, the extractor and the recognizer, in this order.
  ~zvr_context_struct();
  zvr_context_struct(const zvr_context_struct&) = delete;
  zvr_context_struct& operator=(const zvr_context_struct&) = delete;

  bool has_magic() const { return magic == kMagic; }

  std::uint32_t magic = kMagic;
  zvr_settings_type settings;
  detector_configuration_t configuration;
  std::unique_ptr<Online_Face_Detector> serial_detector;
  std::unique_ptr<Offline_Face_Detector> batch_detector;
  int recognizer_type = 0;  // 2, 3 or 4 with extraction or comparison
  std::unique_ptr<Template_Extractor> extractor;
  std::unique_ptr<Recognizer> recognizer;
};

using sdk_context_t = zvr_context_struct;

namespace shared_internals {

// A context made from checked settings: its configuration, then its extractor and recognizer
// (models from the recognition registry), then its detector (which loads its models).
std::unique_ptr<sdk_context_t> build_context(const zvr_settings_type& settings);

// The batch detector's per-image callback: hands the caller's results callback an image
// handle and a face list of copies, valid during the call, and returns its result.
int results_adapter(int image_index, boost::shared_ptr<Image> image, std::vector<Object>* faces,
                    void* caller_callback);

// Whether the calling thread is inside a results callback of this context.
bool in_results_callback_of(const sdk_context_t* context);

}  // namespace shared_internals

namespace context_registry_detail {

// Counts the registry's changes; odd while one runs.
extern constinit std::atomic<std::uint64_t> changes;

// The context a thread last found, and the change count it was found under (odd: none). The
// library is linked when its caller starts, so its few thread-local bytes are static ones.
struct last_found_t {
  const sdk_context_t* context;
  std::uint64_t changes;
};
extern constinit thread_local last_found_t last_found __attribute__((tls_model("initial-exec")));

bool contains_looked_up(const sdk_context_t* context);

}  // namespace context_registry_detail

// Every context made by zvr_initialize_context and not yet finalized, in order of creation.
class context_registry {
 public:
  static void add(sdk_context_t* context);
  // Removes the first entry equal to the pointer, if any.
  static void remove(sdk_context_t* context);
  // Compares pointers only; never reads the context. Every export asks, mostly about the
  // context the same thread asked about last: that answer stands while nothing was added or
  // removed since, and is given without looking the pointer up again.
  static bool contains(const sdk_context_t* context) {
    using namespace context_registry_detail;
    if (context == last_found.context &&
        changes.load(std::memory_order_acquire) == last_found.changes) {
      return true;
    }
    return contains_looked_up(context);
  }
  // Empties the registry, then destroys its contexts in creation order outside the lock, so
  // that a callback still checking a context while its detector stops cannot deadlock.
  static void finalize_all();
};
