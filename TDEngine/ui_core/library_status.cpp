/*
 * Keeps one hook under a mutex and calls a copy of it after unlocking, so a running hook may
 * itself replace the hook.
 */
#include "TDEngine/ui_core/library_status.hpp"

#include <mutex>
#include <utility>

namespace Logic {
namespace {

std::mutex hook_mutex;
std::function<void()> status_hook;

}  // namespace

void set_library_status_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  status_hook = std::move(hook);
}

void library_status_changed() {
  std::function<void()> f;
  {
    std::lock_guard lock(hook_mutex);
    f = status_hook;
  }
  if (f) f();
}

}  // namespace Logic
