// Data::LibDB: one photo library's database, the main file "library.db" in the library's data
// folder with the four files attached beside it, and the process's current library.
//
// WHAT THIS OBJECT REPRESENTS: a library under a base path (a folder the user chose).  The
// object is itself the library's connection (dba::db_sqlite): every table object and
// transaction of the library is bound to it.  It is made with `make` (owned through `deleter`),
// then `create`d or `open`ed once; `close` drops the connection again, after which the object is
// only destroyed.  The connection closes when its last holder (table objects and transactions
// hold it too) lets go.
//
// Idle analysis: an opened library runs ANALYZE table by table on the event loop, but only
// while no other statement runs on it.  The pool and the delay are a process-wide setting
// (`set_idle_analysis`): whoever starts the event loop installs its pool there and removes it
// before stopping it; without a pool, no analysis is armed.
//
// Thread-safety: create, open, find and close run on the calling thread, one at a time per
// object; the analysis runs on a pool thread and close waits for it to stop.  The current
// library (`db`, `set_current`, `clear_current`) may be used from any thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "comm/service_pool.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data {

class LibDB : public dba::db_sqlite, public std::enable_shared_from_this<LibDB> {
 public:
  using deadline_timer = boost::asio::steady_timer;

  struct deleter {
    void operator()(LibDB* db) const { delete db; }
  };

  // What the gate of every migration step reads.
  struct upgrade_state {
    bool active = false;       // the file held a library ("main.faces") when the run began
    std::int32_t version = 0;  // the stored version read at the start
    json::value& progress;     // the report object sent to the running call
  };

  // Where the idle analysis runs, and how long the library must have been idle before it does.
  struct idle_analysis_settings {
    std::optional<comm::service_pool> pool;
    std::chrono::milliseconds delay = std::chrono::seconds(30);
  };

  // The idle-analysis handler: the timer calls it with the wait's result.  While names remain
  // it analyses them one by one as long as no other statement ran since the last check, then
  // waits again.  It holds the database weakly, so a closed library's files are free at once.
  class analyze_timer {
   public:
    struct control;  // stop request and running mark, shared with the library's close

    analyze_timer(const dba::db_sqlite& db, std::shared_ptr<deadline_timer> timer,
                  std::set<std::string> tables, std::shared_ptr<control> stop,
                  std::chrono::milliseconds delay);
    void operator()(const boost::system::error_code& error);

   private:
    std::weak_ptr<dba::db_sqlite::connection> db_;
    std::shared_ptr<deadline_timer> timer_;
    dba::db_sqlite::busy_flag_ptr busy_;
    std::set<std::string> tables_;  // "schema.table", still to analyse
    std::shared_ptr<control> control_;
    std::chrono::milliseconds delay_;
  };

  // The files of a library: its data folder under the base path, the older hidden name of that
  // folder, the main file and the attached files with their schemas.
  static constexpr const char* data_folder = "Tandorelle Data";
  static constexpr const char* old_data_folder = ".tandorelle";
  static constexpr const char* main_file = "library.db";

  explicit LibDB(std::string base_path);
  ~LibDB();
  LibDB(const LibDB&) = delete;
  LibDB& operator=(const LibDB&) = delete;

  static std::shared_ptr<LibDB> make(std::string base_path);

  // Creates a new library under the base path (its data folder when missing, or the older
  // folder renamed) and opens it with idle analysis.  Throws std::invalid_argument "invalid base
  // path" (empty), std::runtime_error "base path directory not found" or "library exists", the
  // file system's and the database layer's errors, and the upgrade's.  Nothing is rolled back:
  // the caller discards the object.
  void create();
  // Opens the library under the base path, renaming the older data folder when only it holds
  // the main file; std::runtime_error "library not found" when neither does.  Other errors as
  // create.
  void open(bool no_idle_analysis = false);
  // Opens a single library file (no attachments, only its main tables) and upgrades it without a
  // safety copy.  std::runtime_error "library not found" when `file` does not exist.
  static std::shared_ptr<dba::db_sqlite> find(const std::filesystem::path& file);
  // Stops the idle analysis (a running one before its next table) and drops the connection.
  void close();
  // Exclusive locking, the busy timeout and the four attached files.  Called by create and open.
  void attach_databases() const;
  static void register_tables(const dba::db_sqlite& db, bool main_only);

  // The current library; comm::handle_error "library not open" when there is none.
  static std::shared_ptr<LibDB> db();
  // Makes `library` the current library unless one is current; whether it did.
  static bool set_current(std::shared_ptr<LibDB> library);
  static void clear_current();

  static void set_idle_analysis(idle_analysis_settings settings);
  static idle_analysis_settings idle_analysis();

  // Brings the library database `db` (tables registered, files attached) to the current
  // version.  An empty `base_path` skips the safety copy of the old file.
  static void upgrade(const dba::db_sqlite& db, const std::filesystem::path& base_path);
  // The gate in front of each numbered migration step: true when the step must run (and then
  // the step has been logged and reported).
  static bool upgrade_step(std::int32_t threshold, const upgrade_state& state,
                           const std::string& label, bool enabled = true);

  const std::string& base_path() const { return base_path_; }
  std::filesystem::path data_path() const;

  // The photos still due for face detection (processed NULL or below 2) are in two indexes of
  // their own, made at open, so that looking for them costs what is due, not the whole
  // library.  A condition "processed IS NULL OR (processed < d AND processed < 2)" is
  // searched through both; without the "< 2" the second cannot be used.
  static constexpr const char* detection_due_index = "images_detection_due";
  static constexpr const char* processed_null_index = "images_processed_null";
  // The photos still to be restored from the backup (restore_flag 2), in id order with their
  // presence, in an index of their own made at open: a restore step finds its next photos and
  // counts those left without reading the rest of the library.
  static constexpr const char* restore_due_index = "images_restore_due";
  // The offers of a contact's engines ("temp.transfers_current") by engine, then image: the
  // scheduler of their downloads takes an engine's next row, and the engines themselves, one
  // index step each, however many photos a copy holds.  Temporary like its table.
  static constexpr const char* offers_by_engine_index = "transfers_current_engine";

 private:
  void check_base_path() const;
  // Its SQLite failures name the file they most likely lie in (failing_file).
  void open_main_file();
  // After SQLite's recovery of every file: the super-journals of the library's commits that a
  // kill left behind, which no journal names any more.
  void remove_stale_super_journals() const;
  void index_detection_due() const;
  void index_restore_due() const;
  void index_offers_by_engine() const;
  // The first database file of the library that cannot be read and written or is not an SQLite
  // file; else the data folder.
  std::filesystem::path failing_file() const;
  void arm_idle_analysis();

  std::string base_path_;
  std::shared_ptr<deadline_timer> timer_;
  std::shared_ptr<analyze_timer::control> analysis_;
};

}  // namespace Data
