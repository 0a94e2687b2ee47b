// The source of live changes under one folder tree, one `item` per call.
//
// A notifier is made by `create_notifier` at every start of a monitor and is never restarted.
// `next_change` runs on the monitor's thread; `stop` may run on any thread, also while
// `next_change` waits, and makes that call and every later one throw `aborted`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsmon/item.hpp"
#include "fsmon/rules.hpp"

namespace fsmon {

class change_notifier {
 public:
  struct aborted {};  // not a std::exception: handlers of those let it pass

  change_notifier() = default;
  change_notifier(const change_notifier&) = delete;
  change_notifier& operator=(const change_notifier&) = delete;
  virtual ~change_notifier() = default;

  virtual void stop() = 0;
  // Blocks until the next change and returns it.
  virtual item next_change() = 0;
  // Blocks until there is a change and moves every change seen so far into `out` (at least
  // one), in order.  By default one at a time.
  virtual void next_changes(std::vector<item>& out) { out.push_back(next_change()); }
};

using notifier_factory =
    std::function<std::shared_ptr<change_notifier>(const std::string& root, const name_list&)>;

// The inotify notifier, or what `set_notifier_factory` installed (tests); errors of the
// notifier's construction leave the call.
std::shared_ptr<change_notifier> create_notifier(const std::string& root, const name_list& ignored);
// Replaces the factory used by create_notifier; an empty one restores the inotify notifier.
void set_notifier_factory(notifier_factory factory);

}  // namespace fsmon
