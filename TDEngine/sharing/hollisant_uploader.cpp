/*
 * Creates uploaders through one process-wide, mutex-guarded factory function, and supplies the
 * base behaviour: invitations return null, while upload, commit and rollback throw
 * comm::connection_failure.
 */
#include "TDEngine/sharing/hollisant_uploader.hpp"

#include <mutex>

#include "comm/exception.hpp"

namespace Logic {

namespace {
std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
std::function<HollisantUploader::pointer()>& factory() {
  static std::function<HollisantUploader::pointer()> f;
  return f;
}
[[noreturn]] void unreachable() {
  throw comm::connection_failure(HollisantUploader::no_connection);
}
}  // namespace

HollisantUploader::pointer HollisantUploader::create() {
  std::function<pointer()> make;
  {
    // The function is copied under the lock and called after its release, so a slow factory, or
    // one that calls create or set_factory itself, cannot deadlock here.
    std::lock_guard lock(factory_mutex());
    make = factory();
  }
  return make ? make() : std::make_shared<HollisantUploader>();
}

void HollisantUploader::set_factory(std::function<pointer()> f) {
  std::lock_guard lock(factory_mutex());
  factory() = std::move(f);
}

json::value HollisantUploader::send_invite(const image_set&, const std::string&) {
  return json::value();
}

json::value HollisantUploader::upload(const image_set&) { unreachable(); }
void HollisantUploader::commit_upload(const std::string&) { unreachable(); }
void HollisantUploader::rollback_upload(const std::string&) { unreachable(); }

}  // namespace Logic
