// Optional process-wide locks around the codecs, for codec builds that are not safe to run
// in parallel.  Each codec has one mutex and one switch; a switch only ever goes from off
// to on (at start-up, before any image is loaded).  With a switch off the codec runs
// unlocked.  All functions are safe to call from any thread.
#pragma once

#include <mutex>

namespace Image {
void enable_jpeg_locking();
void enable_png_locking();
void enable_tiff_locking();
}  // namespace Image

namespace icache::detail {

enum class codec { jpeg = 0, png = 1, tiff = 2 };

// Whether the codec's switch is on.
bool locking_enabled(codec c);

// Holds the codec's mutex for its lifetime when the codec's switch is on, and then logs
// `line` at DEBUG once the mutex is taken; does nothing otherwise.  A null line logs nothing.
class codec_lock {
 public:
  codec_lock(codec c, const char* line);
  codec_lock(const codec_lock&) = delete;
  codec_lock& operator=(const codec_lock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace icache::detail
