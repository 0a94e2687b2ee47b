// The folder monitor of one open library: feeds the library's change queue with what changes
// under its root, live and since the library was last open.
//
// WHAT THIS OBJECT REPRESENTS: a root folder and the names to skip under it.  `start` makes a
// change notifier and a thread "FSMON" that pushes each of its changes onto the queue (and walks
// every new folder, so that what it already holds is queued too); `stop` stops the notifier
// and joins the thread.  `diff_tree` compares the tree on disk with what the library
// remembers and queues one item per difference; the library thread calls it once at open.
//
// Owned by a shared pointer (make it with `create`); the thread holds a strong reference, so a
// monitor lives until its thread has ended.  `start`, `stop` run on the library's opening and
// closing thread; `running` may be read anywhere; `diff_tree` runs on the library thread, maybe
// while the monitor thread pushes onto the same queue.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fsmon/change_notifier.hpp"
#include "fsmon/item.hpp"
#include "fsmon/rules.hpp"

namespace fsmon {

struct file_state {
  std::uint32_t size = 0;
  boost::posix_time::ptime mtime;  // whole seconds
};
using dir_state = std::map<std::string, file_state>;  // file name → state
using tree_state = std::map<std::string, dir_state>;  // folder ("" = root) → its files

// Decides which new files the comparison reports; empty: all.
using file_filter = std::function<bool(const std::string& rel)>;

class monitor : public std::enable_shared_from_this<monitor> {
 public:
  static std::shared_ptr<monitor> create(std::string root, name_list ignored);
  ~monitor();
  monitor(const monitor&) = delete;
  monitor& operator=(const monitor&) = delete;

  // Makes a notifier (its errors leave the call, nothing started) and starts the thread.
  // `output` must outlive the thread.
  void start(queue& output);
  void stop();
  bool running() const { return running_; }

  // Queues the differences between the disk and `state`, consuming the entries that match.
  // Errors (a file-system error, the queue shut down) leave the call with what was queued.
  void diff_tree(tree_state& state, queue& output, const file_filter& filter) const;
  // Queues CREATE_FILE for every visible, unrestricted file under the folder `rel`.
  void walk_tree(queue& output, const std::string& rel) const;

  bool is_ignored(std::string_view name) const { return skip_name(name, ignored_); }
  const std::string& root() const { return root_; }

 private:
  monitor(std::string root, name_list ignored);
  void thread_method(queue& output);
  void walk_new_folder(queue& output, const std::string& rel) const;
  void compare(const std::string& rel, tree_state& state, queue& output,
               const file_filter& filter) const;

  const std::string root_;
  const name_list ignored_;
  const std::string prefix_;
  std::shared_ptr<boost::thread> thread_;
  std::shared_ptr<change_notifier> notifier_;
  std::atomic<bool> running_{false};
};

}  // namespace fsmon
