// The change notifier on Linux: one inotify watch per visible folder of the tree.
//
// WHAT THIS OBJECT REPRESENTS: the live changes under `root`.  A new folder (created or moved
// in) is watched, with every folder below it, before its item is handed out.  The halves of a
// move are paired by the kernel's cookie (a lone "moved from" waits up to 10 ms for its other
// half); an unpaired half is a move out of the tree (REMOVE_DIR, its watches dropped) or into it
// (CREATE_*).  A lost kernel queue yields RESCAN after the watches are renewed.  Names that
// `skip_name` refuses are neither watched nor reported, and a move across one is a move out or
// in.  "\" is an ordinary name character.
//
// Item kinds: created → CREATE_DIR / CREATE_FILE; written and closed or attributes changed
// (files only) → MODIFY_FILE; deleted → REMOVE_DIR (files too); renamed → RENAME_DIR /
// RENAME_FILE; the root deleted or unmounted → REMOVE_ROOT, the root moved → RENAME_ROOT (each
// once, from whichever of the root's own watch and its parent's reports it first).
//
// Thread-safety: `next_change` on one thread at a time; `stop` on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fsmon/change_notifier.hpp"
#include "platform/inotify.hpp"

struct inotify_event;

namespace fsmon {

class inotify_notifier : public change_notifier {
 public:
  // Watches the tree under `root`.  Throws std::runtime_error when `root` cannot be watched.
  inotify_notifier(std::string root, name_list ignored);
  ~inotify_notifier() override;

  void stop() override;
  item next_change() override;
  void next_changes(std::vector<item>& out) override;

  // The number of folders watched (tests).
  std::size_t watch_count() const;

 private:
  struct pending_move {
    std::uint32_t cookie;
    std::size_t index;  // of its placeholder in ready_
    std::string path;
    bool folder;
  };

  // Watches `rel` and the visible folders below it.
  void watch_tree(const std::string& rel);
  bool watch(const std::string& rel);
  void drop_tree(const std::string& rel);
  void move_tree(const std::string& from, const std::string& to);
  void rewatch_all();

  void read_events();
  void parse(std::size_t size);
  void handle(const inotify_event& event);
  void move_out(const pending_move& move);
  void report_root(kind_type kind);

  const std::string root_;
  const name_list ignored_;
  const std::string prefix_;  // of every log line
  platform::inotify inotify_;
  std::atomic<bool> aborted_{false};
  mutable std::mutex mutex_;
  std::vector<char> buffer_;
  int root_wd_ = -1;
  // The folder holding the root: a removed root whose folder is still open somewhere (the
  // library's own database files) reports its own deletion only once the last of those closes,
  // while its parent hears of it at once.
  int parent_wd_ = -1;
  std::string root_name_;
  bool root_reported_ = false;
  std::unordered_map<int, std::string> paths_;  // watch → folder
  std::map<std::string, int> watches_;          // folder → watch
  std::deque<item> ready_;
  std::vector<pending_move> pending_;
  bool limit_logged_ = false;
};

}  // namespace fsmon
