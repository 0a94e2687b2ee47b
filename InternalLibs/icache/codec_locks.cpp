/*
 * Each codec's enum value indexes both arrays, so a new enumerator needs a slot in each; a release
 * store on a switch pairs with the acquire load made by every later lock.
 */
#include "icache/codec_locks.hpp"

#include <atomic>

#include "applog/logger.hpp"

namespace icache::detail {
namespace {

std::atomic<bool> g_switch[3];
std::mutex g_mutex[3];

}  // namespace

bool locking_enabled(codec c) {
  return g_switch[static_cast<int>(c)].load(std::memory_order_acquire);
}

codec_lock::codec_lock(codec c, const char* line) {
  const auto i = static_cast<int>(c);
  // The switch is read only here, so a lock built while it is off stays empty for life.
  if (!g_switch[i].load(std::memory_order_acquire)) return;
  lock_ = std::unique_lock<std::mutex>(g_mutex[i]);
  if (line) TD_LOG(applog::DEBUG) << line;
}

}  // namespace icache::detail

namespace Image {
using icache::detail::codec;
using icache::detail::g_switch;
void enable_jpeg_locking() { g_switch[int(codec::jpeg)].store(true, std::memory_order_release); }
void enable_png_locking() { g_switch[int(codec::png)].store(true, std::memory_order_release); }
void enable_tiff_locking() { g_switch[int(codec::tiff)].store(true, std::memory_order_release); }
}  // namespace Image
