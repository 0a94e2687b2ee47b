// One open photo library: its database, recognition service, folder monitor, change queue and
// the LIBRARY thread that drains that queue.
//
// WHAT THIS OBJECT REPRESENTS: the library under base folder `path()`.  Made by
// Logic::Library's open or create (library.hpp) and only held through shared pointers; `open`
// starts the monitor and the thread, `close` (run by the library's stop object) stops
// everything.  The thread first hands the monitor the files the database knows, so that what
// changed while the library was closed is queued, then takes one change at a time: while changes
// are pending it keeps face detection paused, the changes taken together are committed to the
// file together (a group, Library::group_limits), and it reports its progress in the counters
// "LibraryMonitor", "FilesInQueue" and "FilesTotal".
//
// Thread-safety: `open` and `close` on the thread that opens or closes the library; the
// request tables under their mutex from any thread; `stopping` and `is_open` anywhere.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/types.hpp>
#include <optional>
#include <set>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/library/exif_reader.hpp"
#include "TDEngine/library/library.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"
#include "fsmon/monitor.hpp"
#include "platform/files.hpp"

namespace Logic {

// Files of this size or more are not taken into a library.
inline constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;

class Library::detail : public std::enable_shared_from_this<Library::detail> {
 public:
  // Creates the library's recognition service on `db`.
  detail(std::string path, dba::db_sqlite db, std::shared_ptr<FaceDetection> detection,
         std::weak_ptr<Data::LibDB> database);
  ~detail();
  detail(const detail&) = delete;
  detail& operator=(const detail&) = delete;

  // Data::LibDB::open or create under `path`.  The library's own open (with the idle timer)
  // makes it the process-wide library database when none is; an open without the timer (a
  // probe) never does.
  static std::shared_ptr<Data::LibDB> open_database(const std::string& path, bool without_timer);
  static std::shared_ptr<Data::LibDB> create_database(const std::string& path);
  // Closes `database` and clears the process-wide library database when it is that one.
  static void release_database(const std::shared_ptr<Data::LibDB>& database);

  // Whether a relative path names a photo the library imports: not rooted, not inside a hidden
  // top folder or the data folder, and a ".jpg", ".jpeg", ".tif", ".tiff" or ".png" file.
  static bool is_image_file(const std::string& rel);
  // The folder names the monitor skips at every depth besides hidden ones: the data folder.
  static const fsmon::name_list& ignored_folders();

  bool is_open() const;
  void open();
  void close();
  // Unfinished copies (library_access::unfinished_copy_name) that a killed import left are
  // removed by the library thread before its start-up scan: those older than this call, so
  // never one an import of this run is writing.
  void remove_killed_copies_at_start();

  // A registration remembers the album's generation: how often rows of that id were removed for
  // good (purged) while the library is open.  A caller that checked the album earlier passes
  // the generation it read with its check; the two-argument form reads the current one.  An
  // album purged in between, and a new album that took its id, receive nothing of it.
  void put_image_in_album(const std::string& file, Data::Lib::AlbumId album);
  void put_image_in_album(const std::string& file, Data::Lib::AlbumId album,
                          std::uint64_t generation);
  std::uint64_t album_generation(Data::Lib::AlbumId album) const;
  // Inside the purge's UNIQUE level: the albums of `rows` are gone for good.
  void albums_purged(const std::set<std::int64_t>& rows);
  void set_image_caption(const std::string& file, const std::string& caption);
  // On the closing thread once the LIBRARY thread has ended: the files that have an album or a
  // caption registered and lie in the library are taken as new files, so that a stop in the
  // middle of an import keeps what it registered for the files already landed.
  void take_registered_files();

  const std::string& path() const { return path_; }
  const dba::db_sqlite& db() const { return db_; }
  const std::shared_ptr<FaceDetection>& detection() const { return detection_; }
  bool stopping() const { return stopping_; }
  // The backup manager while backup is on ("backup/enabled"); null otherwise.
  std::shared_ptr<BackupManager> backup() const;
  // Stops the manager, then makes a new one when backup is on.
  void reset_backup();
  fsmon::queue& queue() { return queue_; }
  // Under the library's mutex: the album and caption requested for a file, if any.
  std::map<std::string, Data::Lib::AlbumId> pending_albums() const;
  std::map<std::string, std::string> pending_captions() const;

  // --- File change processing (library_files.cpp), on the LIBRARY thread, and for a failed
  // image load on a detection worker.  Paths are relative to the base folder ("/" separators;
  // a rooted path is used as it is).  Each step commits its own UNIQUE transaction; every
  // exception leaves the step rolled back and passes to the caller.
  //
  // A file that appeared, changed or vanished: an unchanged known file (size and time as
  // stored) is not read; new content becomes a new image (the old one its parent); content the
  // library knows relinks to that image; a vanished file's row goes.
  void process_file(const std::string& p);
  void rename_file(const std::string& to, const std::string& from);
  void remove_dir(const std::string& folder);
  void rename_dir(const std::string& to, const std::string& from);

  // --- Import (library_import.cpp) ------------------------------------------------------------
  // Width and height of base/rel, from the JPEG header or else a full decode; nothing (after
  // WARNING lines) when neither reads it.
  std::optional<cv::Size> image_dimensions(const std::string& rel) const;
  // The same for a path naming the file; std::runtime_error "failed to load image".
  static cv::Size file_dimensions(const std::string& path);
  // Adds the image of one new file (its rows, albums, detection queue) inside `t`; nothing
  // when the file cannot be measured.  `parent`: the null id, or the image it replaces.
  void add_image(dba::unique_transaction& t, const std::string& rel,
                 const boost::posix_time::ptime& file_date, const std::string& hash,
                 std::uint32_t size, Data::Lib::ImageId parent);
  // An images row (present false, no file row) for a file another service brings in.
  // std::runtime_error "file too large" for 4 GiB or more, "failed to load image".
  Data::Lib::ImageId create_image_record(const std::string& path, dba::unique_transaction& t,
                                         const std::string& hash);
  // The image of the row `files` stands on lost its last file: absent, its restore list set,
  // Data::Lib::ImagesNotPresent posted once `t`'s outermost level commits.
  void last_file_deleted(dba::unique_transaction& t, Data::Lib::ImagesFiles& files);
  // Drops the image's file rows, marks it absent and processes its former paths again.
  void image_load_failed(Data::Lib::ImageId id);
  void mark_faces_dirty(dba::unique_transaction& t, Data::Lib::Images& image);
  void queue_for_detection(dba::unique_transaction& t, Data::Lib::ImageId id);

  // --- Albums of new images (library_albums.cpp) ------------------------------------------------
  // The album registered for `rel` (used once), unless the image is in an album of the same
  // exclusive type already.
  void place_in_albums(dba::unique_transaction& t, const std::string& rel,
                       Data::Lib::ImageId image);
  // The type of the album's row, also of an album deleted but not yet purged; none without a
  // row.  In the thread's UNIQUE level.
  std::optional<std::string> stored_album_type(Data::Lib::AlbumId album) const;
  // The parent's albums, but no second album of an exclusive type the image is in already.
  void copy_parent_albums(dba::unique_transaction& t, Data::Lib::ImageId parent,
                          Data::Lib::ImageId image);

  // How many files were hashed by the file change processing since the process started (tests
  // show that unchanged files are not read).
  static std::uint64_t files_hashed();
  // Tests: runs on the thread that hashed a file (its full path), before any row of it is
  // written.  Set before any file change runs.
  void set_hashed_hook(std::function<void(const std::string& full)> hook) {
    hashed_hook_ = std::move(hook);
  }

 private:
  struct loop_state;

  void thread_method();
  void remove_killed_copies(std::filesystem::file_time_type before) const;
  // Start-up steps: queue what differs between the database and the folder, then the counters.
  void scan(loop_state& state);
  void top_of_loop(loop_state& state);
  // Takes and handles one item; false when the thread must end.
  bool take_item(loop_state& state);
  // Runs one change in the group of changes committed together, and commits the group when it
  // is due.  A change failing for lack of space rolls the group back and keeps it all.
  void take_change(loop_state& state, const fsmon::item& change);
  // Commits the group of changes taken so far (nothing when none is open); a failure for lack
  // of space keeps them to retry, any other failure queues them again.
  void commit_changes(loop_state& state);
  void take_lost_changes_again(loop_state& state);
  void dispatch(const fsmon::item& change);
  // When the queue runs empty: a shortage of space that was reported is over once a change was
  // written since.
  void space_again(loop_state& state);
  // After a write failed for lack of space (`failed`: the change whose own write failed, if
  // any): that change is kept, to run again at the next change of the folder or after a
  // back-off.
  void keep_for_retry(loop_state& state, const fsmon::item* failed, const std::exception& error);
  // The next item; while changes are kept, they go back on the queue behind the next change of
  // the folder or when the back-off has passed, whichever comes first (nothing then): never
  // before every change queued at the last failure, and the kept ones sent back, have been
  // taken.
  std::optional<fsmon::item> next_item(loop_state& state, bool& empty);
  // The retry clock, which times the back-off.
  static std::chrono::steady_clock::time_point retry_now();
  void resume_face_detection();
  void counter(const char* name, std::int64_t value) const;
  void start_backup();
  std::shared_ptr<BackupManager> take_backup();

  // Steps of process_file.  `queue`: whether an image that gets a file back is queued for
  // detection (not when its load just failed).
  struct hashed_file;
  void process_file(const std::string& p, bool queue);
  // process_file's work, also while the library stops.
  void take_file(const std::string& p, bool queue);
  std::string full_path(const std::string& p) const;
  comm::event_pool& event_pool() const;
  std::optional<hashed_file> hash_stable(const std::string& full,
                                         const platform::file_status& status) const;
  // False, with nothing written, when `recheck` and the image of p's row is no longer the one
  // `stored` read (none for new_file): another thread wrote it while the file was hashed.
  bool known_file(const std::string& p, const std::string& full,
                  const platform::file_status& status, Data::Lib::ImagesWithFiles& stored,
                  bool queue, bool recheck);
  bool new_file(const std::string& p, const std::string& full, const platform::file_status& status,
                bool queue, bool recheck);
  // The image of p's file row as `t` sees it, read without a log line of its own.
  std::optional<std::int64_t> image_of_file(const dba::unique_transaction& t,
                                            const std::string& p) const;
  void vanished(const std::string& p);
  // Steps 11-14 and 21: the file shows `match`, an image the library has.
  void restore_match(dba::unique_transaction& t, const std::string& p, Data::Lib::Images& match,
                     bool queue);
  // The caption requested for p, taken out of the requests (put back if the current level rolls
  // back): a request is for one file, never for a later one saved under the same name.
  std::optional<std::string> take_caption(const std::string& p);
  // The requests left for p once its file is taken, applied to the image its row now shows: a
  // photo the library had, moved by an import to a name that import registered, is reported as a
  // rename and adds no image, so nothing took them before.
  void apply_registrations_left(const std::string& p);
  // Deletes the file rows of `p`; when none of `image` is left, last_file_deleted on `row`.
  void drop_file_row(dba::unique_transaction& t, const std::string& p, Data::Lib::ImageId image,
                     Data::Lib::ImagesFiles& row);

  const std::string path_;
  const std::string prefix_;  // "Lib[" + path + "] "
  const dba::db_sqlite db_;
  const std::shared_ptr<FaceDetection> detection_;
  std::shared_ptr<FaceRecognition> recognition_;
  std::shared_ptr<BackupManager> backup_;
  fsmon::queue queue_;
  bool monitor_busy_ = true;  // LIBRARY thread only
  // Set before the thread starts, read by it.
  std::optional<std::filesystem::file_time_type> killed_copies_before_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<fsmon::monitor> monitor_;
  std::function<void(const std::string&)> hashed_hook_;
  std::shared_ptr<boost::thread> thread_;
  const std::weak_ptr<Data::LibDB> database_;
  mutable std::mutex mutex_;
  struct album_registration {
    Data::Lib::AlbumId album;
    std::uint64_t generation;
  };
  std::map<std::string, album_registration> pending_albums_;
  std::map<Data::Lib::AlbumId, std::uint64_t> album_generations_;
  std::map<std::string, std::string> pending_captions_;
};

}  // namespace Logic
