// Logic::BackupConnection: the engine's conversation with the backup server (AMF3 over TLS).
//
// WHAT THIS OBJECT REPRESENTS: one connection's worth of backup work for one library.  Once
// connected it authenticates; when the server accepts, it restores the photos marked for
// restore (their encrypted fragments fetched in 64 KiB chunks, decrypted, verified and written
// under free names in the library folder) and backs the library up (new photos as encrypted
// fragments in 16 KiB chunks, then a copy of the database naming every fragment, with a
// missing pass when the server lacks some).
//
// Holders of the conversation share one hold token; the restore and backup runs carry it in
// their records.  When the last copy goes, an idle timer runs (30 s for a conversation the
// hourly timer opened, 180 s once any caller held it); when it expires with no hold, the
// conversation closes.  The manager learns the outcome through the status cell: 3 once
// authenticated, 4 once the backup run reached its end and the last hold went.
//
// Thread-safety: every public member may be called from any thread.  state_lock_ guards the
// conversation's state, restore_lock_ the restore run, each record's own mutex its replies.
// No step takes restore_lock_ while holding state_lock_.  hold_connection_open() blocks its
// caller; never call it on the conversation's pool.
#pragma once

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "comm/service_pool.hpp"
#include "comm/state.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic {

// What the manager keeps of one attempt: written by the conversation, read once it has gone.
struct BackupConnectionStatus {
  enum : std::int32_t { CONNECTING = 0, REDIRECTED = 1, AUTHENTICATED = 3, COMPLETE = 4 };
  std::atomic<std::int32_t> status{CONNECTING};
  json::value data;  // a redirect target {"host", "port"}
};

// The clock and timers of a conversation; the defaults are the engine's.
struct BackupConnectionSettings {
  using clock = std::chrono::system_clock;
  using timer_job = std::function<void(const boost::system::error_code&)>;
  // Arms `job` to run once after `delay`; the result cancels it, after which the job runs with
  // an error (boost::asio::error::operation_aborted), as an asio timer's handler would.
  using schedule_type =
      std::function<std::function<void()>(std::chrono::seconds delay, timer_job job)>;

  // hold_connection_open waits at most this long for authentication.
  std::chrono::seconds authentication_wait{60};
  // UTC now (the hour between backups, the stored dates); empty: the system clock.
  std::function<clock::time_point()> now;
  // Empty: a steady timer on the conversation's pool.
  schedule_type schedule;
};

class BackupConnection : public comm::state {
  struct passkey {};

 public:
  // Keeps the conversation open (and alive) while any copy lives.
  using hold_token = std::shared_ptr<void>;

  static constexpr unsigned idle_for_timer = 30, idle_for_caller = 180;
  static constexpr std::size_t upload_chunk = 16'384, download_chunk = 65'536;

  // A managed object (the manager's weak handle watches it).  `status` is the attempt's record;
  // `for_caller`: a caller asked for the connection (not the hourly timer).  `pool` runs the
  // idle timer unless the settings schedule it.
  static std::shared_ptr<BackupConnection> create(std::shared_ptr<Data::LibDB> library_db,
                                                  std::shared_ptr<BackupConnectionStatus> status,
                                                  bool for_caller, comm::service_pool pool,
                                                  BackupConnectionSettings settings = {});
  BackupConnection(passkey, std::shared_ptr<Data::LibDB> library_db,
                   std::shared_ptr<BackupConnectionStatus> status, bool for_caller,
                   comm::service_pool pool, BackupConnectionSettings settings);
  ~BackupConnection() override;

  // comm::state: "authenticate" once connected; every call from the server is refused.
  void connected() override;
  void connection_shutdown() override;
  handler find_method(const std::string&) override { return {}; }

  // Blocks until authenticated (at most the settings' wait) or shut down; the hold token, or
  // null when the conversation ended or authentication timed out (it is then closed).
  hold_token hold_connection_open();

  // Starts a restore run unless one is active.
  void start_restore(hold_token hold);
  // Starts the backup run (skipped within an hour of the last stored library copy).
  void start_backup(hold_token hold);

  bool is_shut_down() const;
  unsigned idle_seconds() const;

  // A JSON path as text: a string as it is; an array of strings joined, with "/" before each
  // further component unless it is empty or begins with a slash or backslash; backslashes
  // become "/".  json::bad_get for any other value or element.
  static std::string json_to_path(const json::value& v);
  // The components of a relative path that stays below its base: "." and empty components
  // dropped; nullopt for an absolute path or one holding ".." or a NUL.
  static std::optional<std::vector<std::string>> relative_components(const std::string& path);
  // A stored time (the library's text form, or the ISO extended form with "-" and ":") in whole
  // seconds, read as UTC; nullopt for anything else.
  static std::optional<std::chrono::system_clock::time_point> stored_time(const json::value& v);

 private:
  struct image_struct;
  struct libdb_struct;
  struct restore_task;
  struct download_struct;

  BackupConnectionSettings::clock::time_point utc_now() const;
  void authenticate_reply(const json::value& reply);
  hold_token make_hold(const std::unique_lock<std::mutex>& lock);
  void hold_released();
  void idle_timeout(const boost::system::error_code& error);
  void close_protocol();
  // Sends a call whose reply runs `f` on this conversation (kept alive by the pending call).
  void call_bound(const std::string& method, const json::value& args, applog::log_level level,
                  std::function<void(BackupConnection&, const json::value&)> f);
  // Work a reply handler of call_bound leaves for after the calls it sent have gone out: posted
  // to the pool behind their writes; dropped outside such a handler.  Only for work whose
  // result is also reached without it.
  static void after_calls(std::function<void()> work);
  // Whether the conversation has shut down; logs "connection shutdown" when it has.
  bool shut_down_now() const;
  // Logs an error reply of `what` ("authenticate", "upload", "download"); false for success.
  static bool call_failed(const char* what, const json::value& reply);

  // Upload (backup_upload.cpp).
  void upload_next_image(hold_token hold, std::optional<std::set<Data::Lib::ImageId>> missing);
  void start_fragment(const std::shared_ptr<image_struct>& record);
  void upload_reply(const json::value& reply, const std::shared_ptr<image_struct>& record,
                    bool complete);
  void upload_library(bool missing_pass, std::set<std::string> hashes, hold_token hold);
  void library_reply(const json::value& reply, const std::shared_ptr<libdb_struct>& record,
                     bool complete);
  template <class Record>
  void send_chunk(const std::shared_ptr<Record>& record);
  // Whether a reply ends the upload of `record` (an error reply, earlier or now, or shutdown);
  // the record's lock is held.
  template <class Record>
  bool run_stops(const json::value& reply, Record& record);
  void backup_finished();

  // Restore (backup_restore.cpp).
  void restore_next_image(std::unique_lock<std::mutex>& lock,
                          const std::shared_ptr<restore_task>& task);
  void request_piece(const std::shared_ptr<download_struct>& record);
  void download_reply(const json::value& reply, const std::shared_ptr<download_struct>& record,
                      bool complete);
  void abandon(const std::shared_ptr<download_struct>& record, std::unique_lock<std::mutex>* lock);
  void set_restore_flag(Data::Lib::ImageId id, std::int32_t flag, bool only_if_requested);
  void save_downloaded_image(const download_struct& record);

  // The first pass of an upload run walks the photos in image id order from where its last
  // step stopped, so that a step reads the row it takes rather than every photo left; the
  // photos left are counted once, at the run's start, and counted down as they are taken.
  // Only the run's own chain of steps touches these, one step at a time.
  Data::Lib::ImageId upload_after_{};
  std::uint32_t upload_left_ = 0;

  std::mutex restore_lock_;
  std::weak_ptr<restore_task> running_restore_;
  // The photos left to restore, as the run's last count left them and its own steps have
  // taken them out since; none when the set may have changed under the run (its start, a start
  // asked for while it runs) or when its last look found few left, and the next step then
  // counts them.  Under restore_left_lock_, taken after restore_lock_ and before any library
  // transaction (an abandoned photo's step updates it before it takes restore_lock_).
  std::mutex restore_left_lock_;
  std::optional<std::uint32_t> restore_left_;
  const std::shared_ptr<Data::LibDB> library_db_;
  const std::shared_ptr<BackupConnectionStatus> status_;
  const comm::service_pool pool_;
  const BackupConnectionSettings settings_;

  mutable std::mutex state_lock_;
  std::condition_variable authenticated_signal_;
  bool authenticated_ = false;
  std::weak_ptr<void> hold_;
  unsigned idle_seconds_;
  bool shut_down_ = false;
  std::function<void()> idle_cancel_;  // the armed idle timer's cancel; empty when none
  bool backup_done_ = false;           // the backup run reached its end
};

}  // namespace Logic
