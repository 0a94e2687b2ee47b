// Logic::BackupManager: keeps one library's conversation with the backup server.
//
// WHAT THIS OBJECT REPRESENTS: the backup service of the open library, made by the library while
// it is open and the user's "backup/enabled" is true.  It opens a BackupConnection when its
// timer fires (1 s after creation, then hourly) or when a caller asks for one, presents the
// engine's client certificate ("remote/certificate", "reg/rsakey"), and hands the conversation
// out with a hold token that keeps it open.  When a conversation has gone, its status decides
// the next wait: complete work puts the manager to sleep for good (only callers connect then);
// anything else counts as a failure and the next attempt comes an hour later, back at the
// default endpoint after enough failures in a row (the hourly variant of ServiceRetry).
//
// Stopping (the library closes, or the backup setting changed) drops the client context,
// cancels the timer, stops the live conversation's connection and joins the pool: after stop()
// no conversation of this manager writes to the library.
//
// Thread-safety: every member may be called from any thread but the manager's own pool.
// get_connection holds the manager's mutex while it waits for authentication (bounded by the
// conversation's wait); the timer and the end of a conversation wait for it meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/backup/backup_connection.hpp"
#include "TDEngine/base/reconnect_backoff.hpp"
#include "comm/tls_connection.hpp"

namespace Logic {

// What a caller gets of the open library's backup manager (BackupManager::connection_type):
// the conversation and its hold token, both empty when no connection could be had.  While the
// pair lives the conversation stays open.
struct BackupConnectionHandle {
  std::shared_ptr<BackupConnection> first;
  std::shared_ptr<void> second;

  explicit operator bool() const { return first && second; }
  // The hold goes first, then the conversation.
  void reset() {
    second.reset();
    first.reset();
  }
};

struct BackupManagerSettings {
  // The server of the first attempt, and the one the manager falls back to.
  Endpoint endpoint;
  Endpoint default_endpoint;
  // Trusted CA of the server (PEM); empty: the service CA (service_tls.hpp).
  std::string ca_pem;
  // The delay before the first attempt, the hourly wait and the wait after a redirect.
  std::chrono::seconds first_delay{1};
  std::chrono::seconds hour{3600};
  std::chrono::seconds redirect_delay{1};
  // The manager's timer; empty: a steady timer on the manager's pool.
  BackupConnectionSettings::schedule_type schedule;
  // Given to every conversation (its clock, idle timer and authentication wait).
  BackupConnectionSettings connection;

  // The build's default server (port "8301"), or the option `backup` ("host:port", split at the
  // last ':').
  static BackupManagerSettings from_options();
};

class BackupManager {
 public:
  using connection_type = BackupConnectionHandle;
  struct internal;

  // The settings of the managers made from now on (tests; the engine uses from_options()).
  static void configure(std::optional<BackupManagerSettings> settings);
  // A running manager for `library` when the user's "backup/enabled" is the boolean true, else
  // null.  Reads the user database.
  static std::shared_ptr<BackupManager> for_library(std::shared_ptr<Data::LibDB> library);
  // A running manager with `settings`; its first attempt comes after settings.first_delay.
  static std::shared_ptr<BackupManager> create(std::shared_ptr<Data::LibDB> library,
                                               BackupManagerSettings settings);

  // Stops the manager (stop()).
  ~BackupManager();
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // The conversation, authenticated, and a hold on it; an empty pair when the manager is stopped
  // or the conversation ended before authenticating.
  connection_type get_connection();
  // Idempotent; see above.  Must not run on the manager's pool.
  void stop();

  // Tests: the failure counter, the next endpoint, whether the work was done.
  unsigned backoff() const;
  Endpoint endpoint() const;
  bool work_done() const;

  explicit BackupManager(std::shared_ptr<internal> state);

 private:
  const std::shared_ptr<internal> state_;
};

}  // namespace Logic
