// One open photo library: its database, recognition service, folder monitor, change queue and
// the LIBRARY thread that drains that queue.
//
// WHAT THIS OBJECT REPRESENTS: the library under base folder `path()`.  Made by
// Logic::Library's open or create (library.hpp) and only held through shared pointers; `open`
// starts the monitor and the thread, `close` (run by the library's stop object) stops
// everything.  The thread first hands the monitor the files the database knows, so that what
// changed while the library was closed is queued, then takes one change at a time: while changes
// are pending it keeps face detection paused and the database's write transaction open (dropped
// when the queue runs empty, at each multiple of 50 while a burst shrinks, after the hold's time
// limit and at the end), and it reports its progress in the counters "LibraryMonitor",
// "FilesInQueue" and "FilesTotal".
//
// Thread-safety: `open` and `close` on the thread that opens or closes the library; the
// request tables under their mutex from any thread; `stopping` and `is_open` anywhere.
#pragma once

#include <atomic>
#include <boost/thread/thread.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/logic/library.hpp"
#include "dba/handles.hpp"
#include "fsmon/monitor.hpp"

namespace Logic {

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

  bool is_open() const;
  void open();
  void close();

  void put_image_in_album(const std::string& file, Data::Lib::AlbumId album);
  void set_image_caption(const std::string& file, const std::string& caption);

  const std::string& path() const { return path_; }
  const dba::db_sqlite& db() const { return db_; }
  const std::shared_ptr<FaceDetection>& detection() const { return detection_; }
  bool stopping() const { return stopping_; }
  std::shared_ptr<BackupManager> backup() const;
  void reset_backup();
  fsmon::queue& queue() { return queue_; }
  // Under the library's mutex: the album and caption requested for a file, if any.
  std::map<std::string, Data::Lib::AlbumId> pending_albums() const;
  std::map<std::string, std::string> pending_captions() const;

 private:
  struct loop_state;

  void thread_method();
  // Start-up steps: queue what differs between the database and the folder, then the counters.
  void scan(loop_state& state);
  void top_of_loop(loop_state& state);
  // Takes and handles one item; false when the thread must end.
  bool take_item(loop_state& state);
  void dispatch(const fsmon::item& change);
  void drop_hold(loop_state& state);
  void resume_face_detection();
  void counter(const char* name, std::int64_t value) const;

  const std::string path_;
  const std::string prefix_;  // "Lib[" + path + "] "
  const dba::db_sqlite db_;
  const std::shared_ptr<FaceDetection> detection_;
  std::shared_ptr<FaceRecognition> recognition_;
  std::shared_ptr<BackupManager> backup_;
  fsmon::queue queue_;
  bool monitor_busy_ = true;  // LIBRARY thread only
  std::atomic<bool> stopping_{false};
  std::shared_ptr<fsmon::monitor> monitor_;
  std::shared_ptr<boost::thread> thread_;
  const std::weak_ptr<Data::LibDB> database_;
  mutable std::mutex mutex_;
  std::map<std::string, Data::Lib::AlbumId> pending_albums_;
  std::map<std::string, std::string> pending_captions_;
};

}  // namespace Logic
