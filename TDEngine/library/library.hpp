// The open photo library: at most one per process, reached by every other component through
// the static operations of Logic::Library.
//
// WHAT THIS REPRESENTS: `open`, `create` and `start` make a library object (library_detail.hpp)
// for a base folder, start its folder monitor ("FSMON") and its library thread ("LIBRARY"), and
// make its database the process-wide library database; `close` stops them in that order's
// reverse and releases the database.  open and create return a shared transaction on the new
// library's database: while the caller holds it, the library thread cannot commit a change.
//
// Thread-safety: open, create, start and close are serialised by one mutex and must not be
// called from the library's own threads.  The other operations may run on any thread, also
// while a library opens or closes; they see a library until its object is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TDEngine/base/services.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/library/library_interfaces.hpp"
#include "dba/commit_group.hpp"
#include "dba/transaction.hpp"

namespace comm {
class event_pool;
}

namespace Logic {

class Library {
 public:
  class detail;
  using transaction_ptr = std::shared_ptr<dba::shared_transaction>;

  // Where the library's counters go ("LibraryMonitor", "FilesInQueue", ...): the engine sends
  // them to the UI notifier's set_counter; by default nowhere.  Called inside a shared transaction
  // on the library database.
  using counter_sink = std::function<void(const std::string& name, std::int64_t value)>;

  // The processing of one change of the library folder, run on the LIBRARY thread.  By default
  // the library's own import (library_detail.hpp); tests may record instead.
  class file_changes {
   public:
    virtual ~file_changes() = default;
    virtual void process_file(detail& library, const std::string& rel);
    virtual void rename_file(detail& library, const std::string& rel, const std::string& old);
    virtual void rename_dir(detail& library, const std::string& rel, const std::string& old);
    virtual void remove_dir(detail& library, const std::string& rel);
  };

  // The clock on which the library thread times its back-off after a shortage of space.
  struct retry_clock {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  };

  // How the library thread groups the changes it commits together (dba/commit_group.hpp).
  using group_limits = dba::commit_group::limits;

  Library() = delete;

  // std::logic_error "library is already open" when one is open (after an ERROR line); the
  // errors of Data::LibDB, and Data::UserDB::get's, leave the call.  A failed open leaves no
  // library, no thread and "library_basepath" unchanged.
  static transaction_ptr open(const std::string& path, std::shared_ptr<FaceDetection> detection);
  static transaction_ptr create(const std::string& path, std::shared_ptr<FaceDetection> detection);
  // Opens the library that "library_basepath" names; an empty pointer when none is named, one
  // is open already, or it cannot be opened (logged at INFO).
  static transaction_ptr start(std::shared_ptr<FaceDetection> detection);
  // Stops and releases the open library, if any.
  static void close();

  // The open library's base folder; empty when none is open or it is stopping.
  static std::string getLibraryPath();
  // Requests applied when the import meets the file (the path relative to the base folder).
  // Without a library: applog::assertion_failure.
  static void putImageInAlbum(const std::string& path, Data::Lib::AlbumId album);
  // The same for a caller that checked the album earlier: `generation` is what albumGeneration
  // answered with that check, so that an album removed for good since, and a new album given
  // its id, take none of the caller's files (library_detail.hpp).
  static void putImageInAlbum(const std::string& path, Data::Lib::AlbumId album,
                              std::uint64_t generation);
  static std::uint64_t albumGeneration(Data::Lib::AlbumId album);
  static void setImageCaption(const std::string& path, const std::string& caption);
  static void processImageNow(Data::Lib::ImageId image);
  // An images row for a file that another service brings into the library (see
  // library_detail.hpp, create_image_record); the caller commits `t`.
  static Data::Lib::ImageId createImageRecord(dba::unique_transaction& t, const std::string& path,
                                              const std::string& hash);
  // A detection worker could not load the image: its files are processed again.
  static void imageLoadFailed(Data::Lib::ImageId image);
  // The backup setting changed: the open library's manager stops, and a new one starts when
  // backup is on; with no library open the next one opened reads the setting.
  static void backupConfigChanged();
  // The backup manager's conversation and hold (backup_manager.hpp); std::runtime_error "backup
  // not enabled" while the library has no manager.
  static BackupConnectionHandle getBackupServerConnection();

  // Wiring, also for tests.
  static void set_counter_sink(counter_sink sink);
  static void set_file_changes(std::shared_ptr<file_changes> handler);
  static void set_retry_clock(retry_clock clock);
  static void set_group_limits(group_limits limits);
  // The event pool of the library's change events (by default the process-wide one).
  static void set_event_pool(comm::event_pool* pool);
  // The library object that the static operations see now (tests).
  static std::shared_ptr<detail> current();

  // The application frame's steps "startLibrary()" and "stopLibrary()".
  static std::shared_ptr<LibraryService> service();

 private:
  static transaction_ptr open_locked(const std::string& path,
                                     std::shared_ptr<FaceDetection> detection, bool create);
};

}  // namespace Logic
