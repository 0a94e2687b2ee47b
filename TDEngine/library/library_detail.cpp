#include "TDEngine/library/library_detail.hpp"

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <cctype>
#include <filesystem>
#include <set>
#include <utility>

#include "TDEngine/backup/backup_manager.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/library/library_access.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "dba/sqlite_error.hpp"
#include "fsmon/rules.hpp"
#include "platform/thread_priority.hpp"

namespace Logic {

namespace {

// Wiring shared by every library object; read once per use under the mutex.
struct wiring {
  std::mutex mutex;
  Library::counter_sink counters;
  std::shared_ptr<Library::file_changes> changes = std::make_shared<Library::file_changes>();
  Library::retry_clock clock;
  Library::group_limits group;
  FaceRecognition::factory recognition;
  comm::event_pool* events = nullptr;  // null: the process-wide pool
};

wiring& wires() {
  static wiring w;
  return w;
}

class idle_recognition : public FaceRecognition {
 public:
  void stop() override {}
};

constexpr std::size_t counters_threshold = 5;  // pending items before counters are touched
constexpr std::size_t counters_step = 10;

// Changes kept for lack of space are tried again after this, doubled at each failure up to
// the maximum, unless a change of the folder (freed space, often) comes first.
constexpr std::chrono::seconds first_retry_wait{5};
constexpr std::chrono::seconds longest_retry_wait{300};

constexpr const char* k_no_space = "no space for the library database, changes kept to retry: ";
constexpr const char* k_still_no_space = "still no space for the library database, changes kept: ";
constexpr const char* k_space_again = "space for the library database again";
constexpr const char* k_taken_again = "changes rolled back with a failed one are taken again: ";

}  // namespace

// --- wiring ---------------------------------------------------------------------------------

void Library::set_counter_sink(counter_sink sink) {
  std::lock_guard lock(wires().mutex);
  wires().counters = std::move(sink);
}

void Library::set_file_changes(std::shared_ptr<file_changes> handler) {
  std::lock_guard lock(wires().mutex);
  wires().changes = handler ? std::move(handler) : std::make_shared<file_changes>();
}

void Library::set_retry_clock(retry_clock clock) {
  std::lock_guard lock(wires().mutex);
  wires().clock = std::move(clock);
}

void Library::set_group_limits(group_limits limits) {
  std::lock_guard lock(wires().mutex);
  wires().group = std::move(limits);
}

void Library::set_event_pool(comm::event_pool* pool) {
  std::lock_guard lock(wires().mutex);
  wires().events = pool;
}

comm::event_pool& Library::detail::event_pool() const {
  std::lock_guard lock(wires().mutex);
  return wires().events ? *wires().events : comm::global_event_pool();
}

void Library::file_changes::process_file(detail& library, const std::string& rel) {
  library.process_file(rel);
}
void Library::file_changes::rename_file(detail& library, const std::string& rel,
                                        const std::string& old) {
  library.rename_file(rel, old);
}
void Library::file_changes::rename_dir(detail& library, const std::string& rel,
                                       const std::string& old) {
  library.rename_dir(rel, old);
}
void Library::file_changes::remove_dir(detail& library, const std::string& rel) {
  library.remove_dir(rel);
}

std::shared_ptr<FaceRecognition> FaceRecognition::create(const dba::db_sqlite& db,
                                                         comm::event_pool& events) {
  factory f;
  {
    std::lock_guard lock(wires().mutex);
    f = wires().recognition;
  }
  return f ? f(db, events) : std::make_shared<idle_recognition>();
}

void FaceRecognition::set_factory(factory f) {
  std::lock_guard lock(wires().mutex);
  wires().recognition = std::move(f);
}

// --- the library object ---------------------------------------------------------------------

struct Library::detail::loop_state {
  bool empty = true;
  std::size_t peak = 0;
  // Guards may own a null pointer: held means owned, whatever the stored pointer.
  FaceDetection::pause_guard pause;
  bool pausing() const { return pause.use_count() > 0; }
  // A change was written since the last failure for lack of space (or the last look).
  bool wrote = false;
  // Changes kept for lack of space, and when they go back on the queue (on the retry clock);
  // retry_wait is zero while nothing has failed for lack of space since the
  // last good commit.
  std::vector<fsmon::item> kept;
  std::chrono::steady_clock::time_point retry_at;
  std::chrono::steady_clock::duration retry_wait{};
  // Queued items that bring no news of the folder: those queued before the last failure, and
  // the kept changes queued again with those ahead of them.  Only a change after them, or the
  // back-off, sends the kept changes back; else a failing retry would at once meet the next
  // retried change and queue the kept ones again, without ever waiting.
  std::size_t not_news = 0;
  // Kept changes went back on the queue since the thread last waited, and one of them (or a
  // change beside them) failed again: worth one line, and a longer wait, when the round ends.
  bool retrying = false;
  bool retry_failed = false;
  // The changes taken since the last commit, and the group that commits them together.
  std::vector<fsmon::item> grouped;
  std::optional<dba::commit_group> group;
};

Library::detail::detail(std::string path, dba::db_sqlite db,
                        std::shared_ptr<FaceDetection> detection,
                        std::weak_ptr<Data::LibDB> database)
    : path_(std::move(path)),
      prefix_("Lib[" + path_ + "] "),
      db_(std::move(db)),
      detection_(std::move(detection)),
      recognition_(FaceRecognition::create(db_, event_pool())),
      database_(std::move(database)) {}

Library::detail::~detail() { TD_LOG(applog::INFO) << prefix_ << "closed"; }

std::shared_ptr<Data::LibDB> Library::detail::open_database(const std::string& path,
                                                            bool without_timer) {
  auto database = Data::LibDB::make(path);
  database->open(without_timer);
  if (!without_timer) Data::LibDB::set_current(database);
  return database;
}

std::shared_ptr<Data::LibDB> Library::detail::create_database(const std::string& path) {
  auto database = Data::LibDB::make(path);
  database->create();
  Data::LibDB::set_current(database);
  return database;
}

void Library::detail::release_database(const std::shared_ptr<Data::LibDB>& database) {
  if (!database) return;
  try {
    if (Data::LibDB::db() == database) Data::LibDB::clear_current();
  } catch (const comm::handle_error&) {
  }
  // Also one that never became the current database (a library created to be opened at the
  // next start): left open, its idle timer would hold the event loop, and the engine's exit,
  // until it fired.
  database->close();
}

bool Library::detail::is_image_file(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.front() == '.') return false;
  const std::string_view data = Data::LibDB::data_folder;
  if (rel.compare(0, data.size(), data) == 0 &&
      (rel.size() == data.size() || rel[data.size()] == '/'))
    return false;
  const auto slash = rel.rfind('/');
  return library_access::has_image_extension(
      slash == std::string::npos ? rel : std::string_view(rel).substr(slash + 1));
}

const fsmon::name_list& Library::detail::ignored_folders() {
  static const fsmon::name_list folders{Data::LibDB::data_folder};
  return folders;
}

bool Library::detail::is_open() const {
  if (stopping_ || path_.empty()) return false;
  try {
    Data::LibDB::db();
  } catch (const comm::handle_error&) {
    return false;
  }
  return thread_ && monitor_ && monitor_->running();
}

void Library::detail::counter(const char* name, std::int64_t value) const {
  Library::counter_sink sink;
  {
    std::lock_guard lock(wires().mutex);
    sink = wires().counters;
  }
  if (sink) sink(name, value);
}

void Library::detail::open() {
  {
    dba::shared_transaction t(db_);
    counter("LibraryMonitor", 2);
    counter("RecognitionReady", 0);
    counter("BackupStatus", 0);
    counter("ImagesToBackup", 0);
    Data::Lib::Images images(db_);
    const std::uint32_t to_restore =
        images.count(dba::select_set(images),
                     dba::logical_not(images.present) &&
                         images.restore_flag == Data::Lib::Images::restore_flag_type(2));
    counter("ImagesToRestore", to_restore);
  }
  start_backup();
  monitor_ = fsmon::monitor::create(path_, ignored_folders());
  monitor_->start(queue_);
  TD_LOG(applog::INFO) << prefix_ << "opened";
  auto self = shared_from_this();
  thread_ = std::make_shared<boost::thread>([self] { self->thread_method(); });
}

void Library::detail::close() {
  TD_LOG(applog::INFO) << prefix_ << "stop requested";
  queue_.stop();
  stopping_ = true;
  TD_LOG(applog::INFO) << prefix_ << "stopping monitor";
  if (monitor_) monitor_->stop();
  TD_LOG(applog::INFO) << prefix_ << "stopping consumer";
  if (thread_) {
    thread_->interrupt();
    thread_->join();
    thread_.reset();
  }
  monitor_.reset();
  take_registered_files();
  TD_LOG(applog::INFO) << prefix_ << "stopping backup";
  if (const std::shared_ptr<BackupManager> backup = take_backup()) backup->stop();
  TD_LOG(applog::INFO) << prefix_ << "stopping recognition";
  if (recognition_) {
    recognition_->stop();
    recognition_.reset();
  }
  TD_LOG(applog::INFO) << prefix_ << "close db";
  release_database(database_.lock());
  TD_LOG(applog::INFO) << prefix_ << "stop done";
}

void Library::detail::put_image_in_album(const std::string& file, Data::Lib::AlbumId album) {
  put_image_in_album(file, album, album_generation(album));
}

void Library::detail::put_image_in_album(const std::string& file, Data::Lib::AlbumId album,
                                         std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  pending_albums_.insert_or_assign(file, album_registration{album, generation});
}

std::uint64_t Library::detail::album_generation(Data::Lib::AlbumId album) const {
  std::lock_guard lock(mutex_);
  const auto it = album_generations_.find(album);
  return it == album_generations_.end() ? 0 : it->second;
}

void Library::detail::albums_purged(const std::set<std::int64_t>& rows) {
  // Album ids are reused once their rows are gone: the registrations made for the purged albums
  // must not reach a new album of the same id.  A purge that rolls back leaves its albums
  // marked, and still without their undo, so their registrations are dropped all the same.
  std::lock_guard lock(mutex_);
  for (const std::int64_t row : rows) ++album_generations_[Data::Lib::AlbumId(row)];
}

void Library::detail::set_image_caption(const std::string& file, const std::string& caption) {
  std::lock_guard lock(mutex_);
  pending_captions_.insert_or_assign(file, caption);
}

void Library::detail::take_registered_files() {
  // The albums and captions an import registered live only here until the library takes their
  // files; the next start's scan would take the files landed meanwhile without them.
  std::set<std::string> registered;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [rel, album] : pending_albums_) registered.insert(rel);
    for (const auto& [rel, caption] : pending_captions_) registered.insert(rel);
  }
  // Only files the library lacks are new: the requests of a file it took were taken with it.
  try {
    const dba::shared_transaction t(db_, true);
    Data::Lib::ImagesFiles files(db_);
    std::erase_if(registered, [&](const std::string& rel) {
      std::error_code ec;
      if (!is_image_file(rel) || !std::filesystem::is_regular_file(full_path(rel), ec)) return true;
      return files.count(dba::select_set(files), files.file_path == std::filesystem::path(rel)) !=
             0;
    });
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "exception: " << e.what();
    return;
  }
  for (const std::string& rel : registered) {
    const fsmon::item change(fsmon::CREATE_FILE, rel);
    TD_LOG(applog::INFO) << prefix_ << change;
    try {
      take_file(rel, true);
    } catch (const boost::exception& e) {
      TD_LOG(applog::WARNING) << prefix_ << "exception: " << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << prefix_ << "exception: " << e.what();
    }
  }
}

std::map<std::string, Data::Lib::AlbumId> Library::detail::pending_albums() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, Data::Lib::AlbumId> albums;
  for (const auto& [rel, registration] : pending_albums_) albums.emplace(rel, registration.album);
  return albums;
}

std::map<std::string, std::string> Library::detail::pending_captions() const {
  std::lock_guard lock(mutex_);
  return pending_captions_;
}

std::shared_ptr<BackupManager> Library::detail::backup() const {
  std::lock_guard lock(mutex_);
  return backup_;
}

std::shared_ptr<BackupManager> Library::detail::take_backup() {
  std::lock_guard lock(mutex_);
  return std::exchange(backup_, nullptr);
}

void Library::detail::start_backup() {
  std::shared_ptr<BackupManager> fresh;
  if (std::shared_ptr<Data::LibDB> database = database_.lock(); database && !stopping_) {
    fresh = BackupManager::for_library(std::move(database));
  }
  std::shared_ptr<BackupManager> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(backup_, std::move(fresh));
  }
  // A manager made meanwhile by another change stops here, outside the mutex.
  if (replaced) replaced->stop();
}

void Library::detail::reset_backup() {
  // The old manager stops before a new one reads the setting.
  if (const std::shared_ptr<BackupManager> old = take_backup()) old->stop();
  start_backup();
}

void Library::detail::remove_killed_copies_at_start() {
  killed_copies_before_ = std::filesystem::file_time_type::clock::now();
}

// --- the LIBRARY thread ---------------------------------------------------------------------

// A photo copied into the library is written under a hidden name of the engine's own
// (library_access::unfinished_copy_name) and renamed when whole; a copy killed half-way leaves
// that file, which no one would ever import or remove.  Only such names are removed, in the
// folders the monitor walks: a "<name>.part" is another program's (or an older engine's, which
// cannot be told from it) and stays.  On this thread, not before the engine answers: the walk
// reads every file name of the library.
void Library::detail::remove_killed_copies(std::filesystem::file_time_type before) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied,
                                           ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (fsmon::skip_name(name, ignored_folders())) it.disable_recursion_pending();
      continue;
    }
    if (!library_access::is_unfinished_copy(name) || !it->is_regular_file(ec) || it->is_symlink(ec))
      continue;
    // Written since the open: an import of this run copies it now.
    std::error_code unknown;
    const fs::file_time_type written = fs::last_write_time(it->path(), unknown);
    if (unknown || written >= before) continue;
    std::error_code removed;
    if (fs::remove(it->path(), removed))
      TD_LOG(applog::INFO) << prefix_ << "removed an unfinished copy: '"
                           << it->path().lexically_relative(path_).string() << "'";
  }
}

void Library::detail::thread_method() {
  applog::scoped_module scope(applog::module("LIBRARY", applog::module::thread_module),
                              applog::INFO);
  platform::set_thread_priority_below_normal();
  loop_state state;
  {
    std::lock_guard lock(wires().mutex);
    state.group.emplace(db_, wires().group);
  }
  // However the thread ends (a stop interrupts it anywhere), the changes it took are committed
  // before face detection may resume.
  struct end_of_thread {
    detail& library;
    loop_state& state;
    ~end_of_thread() {
      library.commit_changes(state);
      state.pause.reset();
    }
  } ending{*this, state};
  if (killed_copies_before_) remove_killed_copies(*killed_copies_before_);
  try {
    scan(state);
    if (detection_) state.pause = detection_->pause();
    boost::this_thread::interruption_point();
    state.empty = queue_.empty();
    for (;;) {
      top_of_loop(state);
      if (!take_item(state)) break;
    }
  } catch (const fsmon::queue::shutdown&) {
    TD_LOG(applog::INFO) << prefix_ << "queue shutdown";
    TD_LOG(applog::INFO) << prefix_ << "thread terminated";
  }
}

void Library::detail::scan(loop_state& state) {
  try {
    TD_LOG(applog::INFO) << prefix_ << "checking all image files listed in db";
    fsmon::tree_state tree;
    {
      Data::Lib::ImagesWithFiles files(db_);
      dba::select_set(files.file_path, files.file_date, files.file_size)
          .select(dba::sql_boolean::constant(true));
      for (; files.current_row() < files.row_count(); files.next()) {
        const std::filesystem::path file = files.file_path.get();
        if (file.has_root_path() || files.file_date.is_null() || files.file_size.is_null()) {
          queue_.push(fsmon::item(fsmon::MODIFY_FILE, file.string()));
          continue;
        }
        tree[file.parent_path().string()][file.filename().string()] = {files.file_size.get(),
                                                                       files.file_date.get()};
      }
    }
    boost::this_thread::interruption_point();
    monitor_->diff_tree(tree, queue_, &detail::is_image_file);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "exception: " << e.what();
  }
  const std::size_t n = queue_.size();
  {
    dba::shared_transaction t(db_);
    counter("FilesInQueue", static_cast<std::int64_t>(n));
    counter("FilesTotal", static_cast<std::int64_t>(n));
  }
  state.peak = n;
}

void Library::detail::space_again(loop_state& state) {
  const bool wrote = std::exchange(state.wrote, false);
  // Something written again: the next failure for lack of space is news worth a WARNING.
  if (!wrote || state.retry_wait == state.retry_wait.zero()) return;
  state.retry_wait = state.retry_wait.zero();
  TD_LOG(applog::INFO) << prefix_ << k_space_again;
}

void Library::detail::keep_for_retry(loop_state& state, const fsmon::item* failed,
                                     const std::exception& error) {
  state.kept.insert(state.kept.end(), state.grouped.begin(), state.grouped.end());
  state.grouped.clear();
  if (failed) state.kept.push_back(*failed);
  state.wrote = false;
  state.not_news = queue_.size();
  if (state.retry_wait == state.retry_wait.zero()) {
    TD_LOG(applog::WARNING) << prefix_ << k_no_space << db_.path() << ": " << error.what();
    state.retry_wait = first_retry_wait;
    state.retry_at = retry_now() + state.retry_wait;
    state.retrying = false;  // the rounds of an earlier shortage are over
  } else if (state.retrying) {
    state.retry_failed = true;
  }
}

std::optional<fsmon::item> Library::detail::next_item(loop_state& state, bool& empty) {
  // Every change the thread had is kept or done: before it waits, what it took meanwhile is
  // committed (which may keep that too).
  if (!state.kept.empty() && state.not_news == 0) commit_changes(state);
  if (state.kept.empty() || state.not_news > 0) {
    std::optional<fsmon::item> next = queue_.pop(empty);
    if (state.not_news > 0) --state.not_news;
    return next;
  }
  // It waits now, once per back-off, with nothing held.
  if (state.retry_failed) {
    TD_LOG(applog::INFO) << prefix_ << k_still_no_space << state.kept.size();
    state.retry_wait =
        std::min<std::chrono::steady_clock::duration>(2 * state.retry_wait, longest_retry_wait);
    state.retry_at = retry_now() + state.retry_wait;
  }
  state.retrying = false;
  state.retry_failed = false;
  std::optional<fsmon::item> next;
  for (;;) {
    const auto left = state.retry_at - retry_now();
    if (left <= left.zero()) break;
    next = queue_.pop_until(std::chrono::steady_clock::now() + left, empty);
    if (next) break;
  }
  state.not_news = queue_.push_all(state.kept.begin(), state.kept.end()) + state.kept.size();
  state.kept.clear();
  state.retrying = true;
  empty = false;
  return next;
}

std::chrono::steady_clock::time_point Library::detail::retry_now() {
  std::function<std::chrono::steady_clock::time_point()> now;
  {
    std::lock_guard lock(wires().mutex);
    now = wires().clock.now;
  }
  return now ? now() : std::chrono::steady_clock::now();
}

void Library::detail::top_of_loop(loop_state& state) {
  try {
    if (state.empty) {
      monitor_busy_ = false;
      state.peak = 0;
      commit_changes(state);
      space_again(state);
      {
        dba::shared_transaction t(db_);
        counter("FilesInQueue", 0);
        counter("LibraryMonitor", 0);
        counter("FilesTotal", 0);
      }
      resume_face_detection();
      if (state.pausing()) {
        TD_LOG(applog::INFO) << prefix_ << "resuming face detection";
        state.pause.reset();
      }
      return;
    }
    const std::size_t n = queue_.size();
    if (n <= counters_threshold) return;
    {
      dba::shared_transaction t(db_);
      if (!monitor_busy_) counter("LibraryMonitor", 1);
      if (n > state.peak) {
        state.peak = n;
        counter("FilesInQueue", static_cast<std::int64_t>(n));
        counter("FilesTotal", static_cast<std::int64_t>(n));
      } else if (n % counters_step == 0) {
        counter("FilesInQueue", static_cast<std::int64_t>(n));
      }
    }
  } catch (const boost::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "(top) exception: " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "(top) exception: " << e.what();
  } catch (...) {
    TD_LOG(applog::WARNING) << prefix_ << "(top) unknown exception";
    throw;
  }
}

bool Library::detail::take_item(loop_state& state) {
  try {
    bool empty = false;
    const std::optional<fsmon::item> next = next_item(state, empty);
    state.empty = empty;
    if (!next) return true;  // the kept changes are queued again
    const fsmon::item& change = *next;
    TD_LOG(applog::INFO) << prefix_ << change;
    if (!empty && !state.pausing() && detection_) {
      TD_LOG(applog::INFO) << prefix_ << "pausing face detection";
      state.pause = detection_->pause();
    }
    switch (change.kind) {
      case fsmon::REMOVE_ROOT:
      case fsmon::RENAME_ROOT:
        TD_LOG(applog::INFO) << prefix_ << "library base directory removed";
        commit_changes(state);
        stopping_ = true;
        queue_.stop();
        release_database(database_.lock());
        TD_LOG(applog::INFO) << prefix_ << "thread terminated";
        return false;
      case fsmon::RESCAN:
        // Changes were lost: compare the whole tree again, as at start (a walk of the whole
        // folder, which nobody should wait for).
        commit_changes(state);
        scan(state);
        state.empty = queue_.empty();
        return true;
      default:
        take_change(state, change);
        return true;
    }
  } catch (const fsmon::queue::shutdown&) {
    TD_LOG(applog::INFO) << prefix_ << "queue shutdown";
    TD_LOG(applog::INFO) << prefix_ << "thread terminated";
    return false;
  } catch (const boost::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "exception: " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "exception: " << e.what();
  } catch (...) {
    TD_LOG(applog::WARNING) << prefix_ << "unknown exception";
    throw;
  }
  return true;
}

void Library::detail::take_change(loop_state& state, const fsmon::item& change) {
  try {
    state.group->run([&] { dispatch(change); });
  } catch (const sqlite::full_error& e) {
    // What the group holds would most likely fail to commit the same way, if SQLite has not
    // rolled it back already: all of it is kept.
    state.group->rollback();
    keep_for_retry(state, &change, e);
    return;
  } catch (...) {
    if (!state.group->open()) take_lost_changes_again(state);
    throw;
  }
  state.grouped.push_back(change);
  if (state.group->due()) commit_changes(state);
}

void Library::detail::commit_changes(loop_state& state) {
  if (!state.group || !state.group->open()) {
    state.grouped.clear();
    return;
  }
  try {
    state.group->commit();
    state.wrote = state.wrote || !state.grouped.empty();
    state.grouped.clear();
  } catch (const sqlite::full_error& e) {
    keep_for_retry(state, nullptr, e);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "exception: " << e.what();
    take_lost_changes_again(state);
  }
}

void Library::detail::take_lost_changes_again(loop_state& state) {
  // Rolled back with a failed change or commit of their group, though each of them worked.
  if (state.grouped.empty()) return;
  TD_LOG(applog::WARNING) << prefix_ << k_taken_again << state.grouped.size();
  std::vector<fsmon::item> lost = std::move(state.grouped);
  state.grouped.clear();
  try {
    queue_.push_all(lost.begin(), lost.end());
    state.empty = false;
  } catch (const fsmon::queue::shutdown&) {
    // The library closes: the next start's scan finds these files again.
  }
}

void Library::detail::dispatch(const fsmon::item& change) {
  std::shared_ptr<Library::file_changes> changes;
  {
    std::lock_guard lock(wires().mutex);
    changes = wires().changes;
  }
  switch (change.kind) {
    case fsmon::CREATE_FILE:
    case fsmon::MODIFY_FILE:
    case fsmon::REMOVE_FILE:
      changes->process_file(*this, change.path);
      break;
    case fsmon::RENAME_FILE:
      changes->rename_file(*this, change.path, change.old_path);
      break;
    case fsmon::RENAME_DIR:
      changes->rename_dir(*this, change.path, change.old_path);
      break;
    case fsmon::REMOVE_DIR:
      changes->remove_dir(*this, change.path);
      break;
    default:
      break;  // a new folder's files come as items of their own
  }
}

void Library::detail::resume_face_detection() {
  if (!detection_) return;
  TD_LOG(applog::INFO) << prefix_ << "checking for images that need face detection";
  try {
    // Without usable models a photo processed once has had all that this run can give it (its
    // thumbnail, else made when shown); queueing it at every change or start would only walk
    // the whole library again.  At a start with models it is below 2, so detected, again.
    const auto due_below =
        static_cast<Data::Lib::Images::processed_flag>(detection_->can_detect() ? 2 : 1);
    Data::Lib::Images images(db_);
    // "processed < 2" lets SQLite search the index of the due photos (Data::LibDB), so that
    // the look costs what is due; the rows are those of "processed < due_below" alone.
    const dba::sql_boolean due =
        dba::is_null(images.processed) ||
        (dba::less(images.processed, due_below) &&
         dba::less(images.processed, Data::Lib::Images::processed_flag(2)));
    dba::select_set(images.imageid, images.processed)
        .select(images.present && due, dba::sql_boolean::constant(true),
                dba::order_by{{images.processed, dba::ascending}});
    for (; images.current_row() < images.row_count(); images.next()) {
      // The photos processed once come last; while it is not known whether the models serve,
      // they are tried before those photos are queued.
      if (!images.processed.is_null() &&
          images.processed.get() != Data::Lib::Images::not_processed &&
          !detection_->can_detect(true))
        break;
      detection_->enqueue(images.imageid.get(), db_);
    }
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "exception: " << e.what();
  }
}

}  // namespace Logic
