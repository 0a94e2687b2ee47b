/*
 * Makes change notifiers through an installed factory or, when that is empty, as an
 * inotify_notifier; the factory is shared state guarded by factory_mutex.
 */
#include <mutex>

#include "fsmon/change_notifier.hpp"
#include "fsmon/inotify_notifier.hpp"

namespace fsmon {

namespace {

std::mutex factory_mutex;
notifier_factory& installed_factory() {
  static notifier_factory factory;
  return factory;
}

}  // namespace

std::shared_ptr<change_notifier> create_notifier(const std::string& root,
                                                 const name_list& ignored) {
  // The copy lets the factory run unlocked, so it may itself call set_notifier_factory without
  // deadlock.
  notifier_factory factory;
  {
    std::lock_guard<std::mutex> lock(factory_mutex);
    factory = installed_factory();
  }
  if (factory) return factory(root, ignored);
  return std::make_shared<inotify_notifier>(root, ignored);
}

void set_notifier_factory(notifier_factory factory) {
  std::lock_guard<std::mutex> lock(factory_mutex);
  installed_factory() = std::move(factory);
}

}  // namespace fsmon
