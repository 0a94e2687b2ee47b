/*
 * Keeps one replaceable maker of uploaders behind a mutex, with the base class as the fallback
 * when none is set.
 */
#include "TDEngine/logic/hollisant_uploader.hpp"

#include <mutex>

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
}  // namespace

HollisantUploader::pointer HollisantUploader::create() {
  std::function<pointer()> make;
  {
    std::lock_guard lock(factory_mutex());
    // Copied under the lock but called after it is released, so a maker may itself call
    // set_factory without deadlock.
    make = factory();
  }
  return make ? make() : std::make_shared<HollisantUploader>();
}

void HollisantUploader::set_factory(std::function<pointer()> f) {
  std::lock_guard lock(factory_mutex());
  factory() = std::move(f);
}

json::value HollisantUploader::send_invite(const std::set<Data::Lib::ImageId>&,
                                           const std::string&) {
  return json::value();
}

}  // namespace Logic
