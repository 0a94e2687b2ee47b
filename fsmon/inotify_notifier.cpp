/*
 * Turns the kernel's inotify events for a folder tree into an ordered queue of items. An inotify
 * watch covers a single folder, so the tree is walked to set one per folder; paths_ leads from
 * descriptor to relative path and watches_ back, with the root as the empty path. When ready_ is
 * empty, next_change and next_changes call read_events, which passes batches through parse to
 * handle. A move arrives as two events, so its first half waits in pending_ with a placeholder in
 * ready_.
 */
#include "fsmon/inotify_notifier.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "applog/logger.hpp"
#include "fsmon/listing.hpp"

namespace fsmon {

namespace {

// With IN_ONLYDIR, a path that has meanwhile become a file fails with ENOTDIR, which watch() takes
// as gone.
constexpr std::uint32_t folder_mask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;
// The root may itself be a symlink to the folder; only its own fate is watched on top.
constexpr std::uint32_t root_mask = folder_mask | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::size_t buffer_size = 256 * 1024;
constexpr int pair_wait_ms = 10;

bool in_tree(const std::string& path, const std::string& top) {
  return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

inotify_notifier::inotify_notifier(std::string root, name_list ignored)
    : root_(std::move(root)),
      ignored_(std::move(ignored)),
      prefix_("inotify_notifier[" + root_ + "] "),
      buffer_(buffer_size) {
  root_wd_ = inotify_.add_watch(root_, root_mask);
  if (root_wd_ < 0)
    throw std::runtime_error("inotify_add_watch failed: " + root_ + ": " +
                             std::strerror(-root_wd_));
  paths_[root_wd_] = "";
  watches_[""] = root_wd_;
  std::error_code error;
  // The parent is that of the resolved folder, since root_ may be a symlink. Failing to watch it
  // is no error: the root's own self events remain.
  const std::filesystem::path real = std::filesystem::canonical(root_, error);
  if (!error && real.has_parent_path() && real.has_filename()) {
    root_name_ = real.filename().string();
    parent_wd_ =
        inotify_.add_watch(real.parent_path().string(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  }
  watch_tree("");
  TD_LOG(applog::INFO) << prefix_ << "constructed";
}

inotify_notifier::~inotify_notifier() {
  aborted_ = true;
  inotify_.signal();
  TD_LOG(applog::INFO) << prefix_ << "destructed";
}

void inotify_notifier::stop() {
  TD_LOG(applog::INFO) << prefix_ << "stop request";
  aborted_ = true;
  inotify_.signal();
  TD_LOG(applog::INFO) << prefix_ << "stopped";
}

std::size_t inotify_notifier::watch_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watches_.size();
}

// read_events may queue nothing, for example when only ignored names changed, hence the loop. It
// returns only with pending_ empty, so no unfilled placeholder is handed out.
item inotify_notifier::next_change() {
  if (aborted_) throw aborted();
  std::lock_guard<std::mutex> lock(mutex_);
  while (ready_.empty()) read_events();
  item next = std::move(ready_.front());
  ready_.pop_front();
  return next;
}

void inotify_notifier::next_changes(std::vector<item>& out) {
  if (aborted_) throw aborted();
  std::lock_guard<std::mutex> lock(mutex_);
  while (ready_.empty()) read_events();
  std::move(ready_.begin(), ready_.end(), std::back_inserter(out));
  ready_.clear();
}

bool inotify_notifier::watch(const std::string& rel) {
  const int wd = inotify_.add_watch(join(root_, rel), folder_mask | IN_DONT_FOLLOW);
  if (wd >= 0) {
    // The same folder may come back under a new name (a move in after a move out).
    auto old = paths_.find(wd);
    if (old != paths_.end()) watches_.erase(old->second);
    paths_[wd] = rel;
    watches_[rel] = wd;
    return true;
  }
  switch (-wd) {
    case ENOENT:
    case ENOTDIR:
      return false;  // gone again already; its removal is reported by its parent
    case ENOSPC:
      // Logged once, since further folders would fail alike.
      if (!limit_logged_) {
        limit_logged_ = true;
        TD_LOG(applog::ERROR) << prefix_ << "cannot watch '" << rel
                              << "': the limit fs.inotify.max_user_watches is reached; raise it"
                              << " to see changes in every folder";
      }
      return false;
    case EACCES:
    case EPERM:
      TD_LOG(applog::WARNING) << prefix_ << " file " << rel << ": access denied";
      return false;
    default:
      throw std::runtime_error("inotify_add_watch failed: " + join(root_, rel) + ": " +
                               std::strerror(-wd));
  }
}

void inotify_notifier::watch_tree(const std::string& top) {
  // The root already has its watch; adding it again through watch() would replace root_mask by
  // folder_mask and lose the self events.
  if (!top.empty() && !watch(top)) return;
  std::vector<std::string> folders{top};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    folder_reader reader(join(root_, rel));
    // Its watch is set, so a folder made in it from now on is reported: a folder of photos
    // alone (the most of a library) need not be listed, which at start is most of the walk.
    if (reader.surely_without_folders()) continue;
    std::string_view name;
    folder_reader::entry_kind kind;
    while (reader.next(name, kind)) {
      if (kind != folder_reader::entry_kind::folder || skip_name(name, ignored_)) continue;
      std::string child = child_path(rel, name);
      if (watch(child)) folders.push_back(std::move(child));
    }
  }
}

void inotify_notifier::drop_tree(const std::string& top) {
  auto it = watches_.lower_bound(top);
  while (it != watches_.end() && in_tree(it->first, top)) {
    if (it->second != root_wd_) {
      // The kernel answers with an IN_IGNORED event; with the paths_ entry gone, handle passes
      // over it and over events still queued for this descriptor.
      inotify_.remove_watch(it->second);
      paths_.erase(it->second);
    }
    it = watches_.erase(it);
  }
}

// A watch belongs to the folder, not to its name, so after a rename the descriptors stay valid and
// only paths change: from "a" to "b", "a/x" becomes "b/x".
void inotify_notifier::move_tree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> moved;
  auto it = watches_.lower_bound(from);
  while (it != watches_.end() && in_tree(it->first, from)) {
    moved.emplace_back(to + it->first.substr(from.size()), it->second);
    it = watches_.erase(it);
  }
  for (auto& [path, wd] : moved) {
    paths_[wd] = path;
    watches_[std::move(path)] = wd;
  }
}

// Builds both maps anew from the folders on disk. A folder still watched gets its old descriptor
// back: with 2 for "a" and 3 for a deleted "b", the walk meets 2 again and only 3 is removed.
void inotify_notifier::rewatch_all() {
  std::unordered_map<int, std::string> before;
  before.swap(paths_);
  watches_.clear();
  paths_[root_wd_] = "";
  watches_[""] = root_wd_;
  watch_tree("");
  for (const auto& [wd, path] : before)
    if (paths_.find(wd) == paths_.end()) inotify_.remove_watch(wd);
}

void inotify_notifier::read_events() {
  std::size_t size = 0;
  if (inotify_.read(buffer_.data(), buffer_.size(), size, -1) ==
      platform::inotify::wait_result::stopped) {
    aborted_ = true;
    throw aborted();
  }
  parse(size);
  // The second half of a move may come in a later batch. If nothing arrives within pair_wait_ms,
  // the target is taken to lie outside the watched folders and the move becomes a removal.
  while (!pending_.empty()) {
    const auto result = inotify_.read(buffer_.data(), buffer_.size(), size, pair_wait_ms);
    if (result == platform::inotify::wait_result::stopped) {
      aborted_ = true;
      throw aborted();
    }
    if (result == platform::inotify::wait_result::timed_out) {
      for (const pending_move& move : pending_) move_out(move);
      pending_.clear();
      break;
    }
    parse(size);
  }
}

// An event takes 16 bytes plus len, the padded size of the name: "photo.jpg" is padded to 16, so
// the next event starts 32 bytes on.
void inotify_notifier::parse(std::size_t size) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event event;
    std::memcpy(&event, buffer_.data() + offset, sizeof event);
    // The name follows the fixed part; handle() reads it from the buffer.
    handle(*reinterpret_cast<const inotify_event*>(buffer_.data() + offset));
    offset += sizeof(inotify_event) + event.len;
  }
}

// The removal fills the placeholder. The index still holds because nothing is taken from ready_
// while a move is pending.
void inotify_notifier::move_out(const pending_move& move) {
  ready_[move.index] = item(REMOVE_DIR, move.path);
  if (move.folder) drop_tree(move.path);
}

void inotify_notifier::report_root(kind_type kind) {
  // The root's deletion or move can show up both at the parent's watch and at its own; only the
  // first is reported.
  if (root_reported_) return;
  root_reported_ = true;
  ready_.emplace_back(kind, std::string());
}

void inotify_notifier::handle(const inotify_event& event) {
  const std::uint32_t mask = event.mask;
  if (mask & IN_Q_OVERFLOW) {
    TD_LOG(applog::WARNING) << prefix_ << "event queue overflow, rescanning";
    // Second halves may be among the lost events, so waiting moves are settled as removals before
    // the watches are rebuilt.
    for (const pending_move& move : pending_) move_out(move);
    pending_.clear();
    rewatch_all();
    ready_.emplace_back(RESCAN, std::string());
    return;
  }
  if (event.wd == parent_wd_ && event.wd != root_wd_) {
    if (event.len != 0 && root_name_ == event.name && (mask & IN_ISDIR))
      report_root(mask & IN_DELETE ? REMOVE_ROOT : RENAME_ROOT);
    return;
  }
  const auto where = paths_.find(event.wd);
  if (where == paths_.end()) return;
  if (mask & IN_IGNORED) {
    if (event.wd != root_wd_) {
      auto it = watches_.find(where->second);
      // Another folder may have taken this path with its own descriptor, for example by a rename
      // over it; that entry stays.
      if (it != watches_.end() && it->second == event.wd) watches_.erase(it);
      paths_.erase(where);
    }
    return;
  }
  // Without a name the event is about the watched folder itself; for a subfolder, the parent's
  // watch reports its removal or move by name.
  if (event.len == 0) {
    if (event.wd != root_wd_) return;
    if (mask & (IN_DELETE_SELF | IN_UNMOUNT))
      report_root(REMOVE_ROOT);
    else if (mask & IN_MOVE_SELF)
      report_root(RENAME_ROOT);
    return;
  }
  const std::string_view name(event.name);
  const bool folder = (mask & IN_ISDIR) != 0;
  const bool skipped = skip_name(name, ignored_);
  std::string path = child_path(where->second, name);

  if (mask & IN_MOVED_FROM) {
    if (skipped) return;
    pending_.push_back({event.cookie, ready_.size(), std::move(path), folder});
    ready_.emplace_back();  // placeholder, keeps the move in the order of events
    return;
  }
  if (mask & IN_MOVED_TO) {
    auto half = std::find_if(pending_.begin(), pending_.end(),
                             [&](const pending_move& m) { return m.cookie == event.cookie; });
    if (half != pending_.end()) {
      // A rename to an ignored name counts as a removal.
      if (skipped) {
        move_out(*half);
      } else {
        ready_[half->index] = item(folder ? RENAME_DIR : RENAME_FILE, path, half->path);
        if (folder) move_tree(half->path, path);
      }
      pending_.erase(half);
      return;
    }
    if (skipped) return;
    // Without a first half, the entry came from outside or from an ignored name, so it counts as
    // new and a folder's subtree needs watches.
    if (folder) watch_tree(path);
    ready_.emplace_back(folder ? CREATE_DIR : CREATE_FILE, std::move(path));
    return;
  }
  if (skipped) return;
  if (mask & IN_CREATE) {
    if (folder) watch_tree(path);
    ready_.emplace_back(folder ? CREATE_DIR : CREATE_FILE, std::move(path));
  } else if (mask & IN_DELETE) {
    if (folder) drop_tree(path);
    ready_.emplace_back(REMOVE_DIR, std::move(path));
  } else if ((mask & (IN_CLOSE_WRITE | IN_ATTRIB)) && !folder) {
    ready_.emplace_back(MODIFY_FILE, std::move(path));
  }
}

}  // namespace fsmon
