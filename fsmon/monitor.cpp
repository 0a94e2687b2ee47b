/*
 * Feeds a change queue in two ways: a thread forwards live changes from a notifier, and a
 * comparison of the disk with a remembered state queues the differences. The thread takes changes
 * in batches, and after each new folder's item it also walks that folder to queue the files
 * already in it. The comparison consumes the remembered state as it recurses, so that what is left
 * over stands for things gone. Both recursions apply the same rules for skipped names, restricted
 * folders and restricted files.
 */
#include "fsmon/monitor.hpp"

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <cerrno>
#include <filesystem>
#include <iterator>

#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "fsmon/listing.hpp"

namespace fsmon {

namespace {

// True for paths strictly below `top`: "a/b" is under "a", but "ab" is not, since its next
// character is no "/", and neither is "a" itself. An empty `top` is the root and covers every
// path.
bool under(const std::string& path, const std::string& top) {
  return top.empty() || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                         path[top.size()] == '/');
}

}  // namespace

std::shared_ptr<monitor> monitor::create(std::string root, name_list ignored) {
  return std::shared_ptr<monitor>(new monitor(std::move(root), std::move(ignored)));
}

// The prefix reads the member root_, since the parameter has been moved from by then; this relies
// on root_ being declared before prefix_.
monitor::monitor(std::string root, name_list ignored)
    : root_(std::move(root)), ignored_(std::move(ignored)), prefix_("monitor[" + root_ + "] ") {
  TD_LOG(applog::INFO) << prefix_ << "constructed with " << ignored_.size() << " folders ignored";
}

monitor::~monitor() {
  TD_LOG(applog::INFO) << prefix_ << "destructed";
  if (thread_ && thread_->joinable()) thread_->detach();  // only when its own thread ends it
}

void monitor::start(queue& output) {
  if (running_) {
    TD_LOG(applog::WARNING) << prefix_ << "start request while already running";
    return;
  }
  // A thread that ended by itself, say after the root's removal, is still there to be joined. The
  // join is left out when the caller is that very thread, which would wait for itself.
  if (notifier_) notifier_->stop();
  if (thread_) {
    if (thread_->joinable() && thread_->get_id() != boost::this_thread::get_id()) thread_->join();
    thread_.reset();
  }
  TD_LOG(applog::INFO) << prefix_ << "starting";
  notifier_ = create_notifier(root_, ignored_);
  // Set before the thread exists: a thread that ended at once would clear the flag first, and
  // setting it afterwards would leave it true for good. The notifier comes earlier still, so that
  // its failure leaves the flag false.
  running_ = true;
  auto self = shared_from_this();
  thread_ = std::make_shared<boost::thread>([self, &output] { self->thread_method(output); });
}

void monitor::stop() {
  TD_LOG(applog::INFO) << prefix_ << "stop request";
  // The notifier must be stopped before the join, or the join could wait on a thread that sits
  // waiting for changes. The running flag is cleared by the thread itself, so it is false once the
  // join returns.
  if (notifier_) notifier_->stop();
  if (thread_) {
    if (thread_->joinable()) thread_->join();
    thread_.reset();
  }
  notifier_.reset();
  TD_LOG(applog::INFO) << prefix_ << "stopped";
}

void monitor::thread_method(queue& output) {
  applog::scoped_module scope(applog::module("FSMON", applog::module::thread_module), applog::INFO);
  const std::shared_ptr<change_notifier> notifier = notifier_;
  try {
    std::vector<item> batch;
    for (bool root_removed = false; !root_removed;) {
      batch.clear();
      notifier->next_changes(batch);
      // Runs of plain changes go onto the queue in one step; a new folder is walked right after
      // its own item, and the root's removal ends the thread.
      auto run = batch.begin();
      for (auto it = batch.begin(); it != batch.end(); ++it) {
        TD_LOG(applog::DEBUG) << prefix_ << *it;
        // For a batch of MODIFY_FILE a.jpg, CREATE_DIR n and CREATE_FILE b.jpg, the first two are
        // pushed on reaching n, then the files found in n, and b.jpg follows after the loop.
        // Whatever stands behind a REMOVE_ROOT in the batch is dropped.
        if (it->kind != CREATE_DIR && it->kind != REMOVE_ROOT) continue;
        const item last = *it;  // the run is moved onto the queue
        output.push_all(std::make_move_iterator(run), std::make_move_iterator(it + 1));
        run = it + 1;
        if (last.kind == REMOVE_ROOT) {
          TD_LOG(applog::WARNING) << prefix_ << "root removed";
          root_removed = true;
          break;
        }
        walk_new_folder(output, last.path);
      }
      if (!root_removed)
        output.push_all(std::make_move_iterator(run), std::make_move_iterator(batch.end()));
    }
  } catch (const change_notifier::aborted&) {
    TD_LOG(applog::INFO) << prefix_ << "change notifier shutdown";
  } catch (const queue::shutdown&) {
    TD_LOG(applog::INFO) << prefix_ << "queue shutdown";
  } catch (const boost::exception& e) {
    TD_LOG(applog::ERROR) << prefix_ << "boost exception " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << prefix_ << "std exception " << e.what();
  } catch (...) {
    TD_LOG(applog::ERROR) << prefix_ << "unknown exception";
    // Cleared here as well, because the rethrow skips the last line of the method.
    running_ = false;
    throw;
  }
  TD_LOG(applog::INFO) << prefix_ << "thread terminated";
  running_ = false;
}

// A folder may vanish before it is walked; file-system errors end here so that they do not end the
// monitor thread, while a queue shutdown passes on to it. The folder was already watched when its
// item came, so a file made in between can be queued twice, by this walk and by its live change.
void monitor::walk_new_folder(queue& output, const std::string& rel) const {
  TD_LOG(applog::DEBUG) << prefix_ << "walking directory '" << rel << "'";
  try {
    walk_tree(output, rel);
    TD_LOG(applog::DEBUG) << prefix_ << "finished walking directory '" << rel << "'";
  } catch (const std::filesystem::filesystem_error& e) {
    TD_LOG(applog::ERROR) << prefix_ << "exception while walking directory '" << rel
                          << "': " << e.what();
  }
}

// Goes depth first, with one reader open per level. A folder that cannot be opened, at whatever
// depth, throws out of the whole walk; files pushed before that stay queued.
void monitor::walk_tree(queue& output, const std::string& rel) const {
  TD_LOG(applog::DEBUG) << "walk_tree: " << rel;
  if (is_restricted(rel, root_)) return;
  const std::string path = join(root_, rel);
  folder_reader reader(path);
  if (reader.error() != 0) throw_listing_error(path, reader.error());
  std::string_view name;
  folder_reader::entry_kind kind;
  while (reader.next(name, kind)) {
    if (skip_name(name, ignored_)) continue;
    std::string child = child_path(rel, name);
    if (kind == folder_reader::entry_kind::folder)
      walk_tree(output, child);
    else if (kind == folder_reader::entry_kind::file && !is_restricted_file(child, root_))
      output.push(item(CREATE_FILE, std::move(child)));
  }
}

// If the state holds a.jpg in the root and b.jpg in "old", and the disk has only a newer a.jpg,
// the result is MODIFY_FILE a.jpg, then REMOVE_DIR old. The files of a leftover folder get no
// items of their own.
void monitor::diff_tree(tree_state& state, queue& output, const file_filter& filter) const {
  TD_LOG(applog::INFO) << prefix_ << "diff_tree start";
  compare("", state, output, filter);
  for (const auto& [folder, files] : state) output.push(item(REMOVE_DIR, folder));
  TD_LOG(applog::INFO) << prefix_ << "diff_tree done";
}

void monitor::compare(const std::string& rel, tree_state& state, queue& output,
                      const file_filter& filter) const {
  const std::string path = join(root_, rel);
  folder_reader reader(path);
  if (reader.error() == EACCES || reader.error() == EPERM) {
    // Nothing can be said about what lies there; the library keeps what it knows.
    TD_LOG(applog::WARNING) << prefix_ << "cannot list '" << path << "', left as it was";
    auto it = state.lower_bound(rel);
    while (it != state.end() && (it->first == rel || under(it->first, rel))) it = state.erase(it);
    return;
  }
  // A missing subfolder keeps its entry in the state and so ends as a REMOVE_DIR, but a missing
  // root throws instead of reporting the whole library as removed.
  if (reader.error() == ENOENT && !rel.empty()) return;  // gone since its parent was listed
  if (reader.error() != 0) throw_listing_error(path, reader.error());

  auto found = state.find(rel);
  dir_state none;
  if (found == state.end())
    TD_LOG(applog::DEBUG) << prefix_ << "in diff_tree() rel_path '" << rel
                          << "' not found in old state";
  // A folder new to the state gets the empty `none`, so each of its files counts as new. Otherwise
  // this reference and `found` are held across the recursion, which a std::map allows because
  // erasing other nodes leaves them valid.
  dir_state& files = found == state.end() ? none : found->second;

  std::string_view name;
  folder_reader::entry_kind kind;
  while (reader.next(name, kind)) {
    if (skip_name(name, ignored_)) continue;
    std::string child = child_path(rel, name);
    if (kind == folder_reader::entry_kind::folder) {
      // A restricted folder is not entered, so if the state knows it, its entry is left over and
      // becomes a REMOVE_DIR.
      if (!is_restricted(child, root_)) compare(child, state, output, filter);
      continue;
    }
    if (kind != folder_reader::entry_kind::file || is_restricted_file(child, root_)) continue;
    const auto known = files.find(std::string(name));
    if (known == files.end()) {
      // The filter is asked about unknown files only; changes to known files are queued without
      // it.
      if (!filter || filter(child)) output.push(item(CREATE_FILE, std::move(child)));
      continue;
    }
    struct stat st;
    if (!reader.stat(name, st)) {
      if (errno == ENOENT) continue;  // vanished before its stat: absent, reported below
      throw_listing_error(join(root_, child), errno);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Only whole seconds are compared: 12:00:05.9 on disk matches a remembered 12:00:05. An older
    // time counts as a change just as a newer one does.
    const bool same = size == known->second.size &&
                      boost::posix_time::from_time_t(st.st_mtim.tv_sec) == known->second.mtime;
    if (!same) output.push(item(MODIFY_FILE, std::move(child)));
    files.erase(known);
  }
  // Files met above were taken out, so the rest are reported as removed. The folder's own entry is
  // then erased, or diff_tree would report the folder as removed too.
  for (const auto& [file, unused] : files) output.push(item(REMOVE_FILE, child_path(rel, file)));
  // Found again: re-find, the recursion above may have changed the map (never this node).
  if (found != state.end()) state.erase(found);
}

}  // namespace fsmon
