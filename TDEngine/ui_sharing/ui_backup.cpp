/*
 * Serves the UI's backup calls over three things: a setting in the user database, restore marks in
 * the open library's image rows, and a conversation with the backup server. A restore is a request
 * left in the database: mark() changes restore_flag and queues the count of waiting photos, and
 * the backup manager is then told to start. Rebuilding a library runs in a fixed order of
 * download, temporary file, integrity check, merge, counter and restore start, so a damaged copy
 * is turned away before the merge. Handlers that need the server ask for the connection before
 * they write, so without one the database stays as it was.
 */
#include "TDEngine/ui_sharing/ui_backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "TDEngine/backup/backup_download.hpp"
#include "TDEngine/backup/backup_manager.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/libdb/library_merge.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_backup {
namespace {

using Data::Lib::ImageId;
using Data::Lib::Images;

constexpr const char* k_enabled = "backup/enabled";
constexpr const char* k_to_restore = "ImagesToRestore";
constexpr const char* k_no_connection = "connection to backup server failed";
constexpr Images::restore_flag_type k_marked{2}, k_unmarked{0};

// Turns an empty handle into an exception, so callers can use handle.first without a test. Backup
// being switched off is reported by the library call itself, as the tests' "backup not enabled"
// shows.
BackupConnectionHandle required_connection() {
  BackupConnectionHandle handle = Library::getBackupServerConnection();
  if (!handle) throw comm::connection_failure(k_no_connection);
  return handle;
}

// Counts photos that are marked and still missing. A marked photo whose file has come back is left
// out, although its flag is still 2.
std::uint32_t waiting_for_restore(const dba::db_sqlite& db) {
  Images rows(db);
  return dba::select_set(rows.imageid)
      .count(rows.restore_flag == k_marked && dba::logical_not(rows.present));
}

// Among `requested`, the photos where `condition` holds get restore_flag `flag`, and the
// counter follows, in one notifying transaction; the ids changed.
template <class Condition>
id_set<ImageId> mark(const id_set<ImageId>& requested, Condition condition,
                     Images::restore_flag_type flag) {
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Opened before the select, so that testing a row and updating it fall in the same transaction.
  Notifier transaction(db);
  id_set<ImageId> changed;
  {
    // The ids are collected first and the select ends with this scope, before the updates below
    // write to the same table.
    Images rows(*db);
    // The database applies the condition and this loop applies the request. If 1, 2, 3, 4 and 6
    // are requested and the condition holds for 1 and 5, only 1 is changed; a requested id with no
    // row is simply never met.
    for (rows.select(condition(rows)); rows.current_row() < rows.row_count(); rows.next()) {
      if (requested.count(rows.imageid.get())) changed.insert(rows.imageid.get());
    }
  }
  for (const ImageId id : changed) {
    Images rows(*db);
    rows.restore_flag.set(flag);
    rows.update(rows.imageid == id);
  }
  // Counted after the updates and inside the transaction, so the number includes them. It is
  // queued even when no photo changed; the tests expect an unchanged count not to be broadcast
  // again.
  transaction.queue_counter(k_to_restore, waiting_for_restore(*db));
  transaction.commit();
  return changed;
}

// The downloaded copy on disk: created private and exclusively, removed however the restore
// ends.
class temporary_library {
 public:
  temporary_library(const std::filesystem::path& folder, const stdx::binary& bytes) {
    int fd = -1;
    // O_EXCL makes open fail on an existing name instead of reusing that file. Only this clash
    // (EEXIST) is worth another random name, up to three in all; any other error would just
    // repeat.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
      path_ = UI_Backup::temporary_library_name(folder);
      fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    // path_ may now name a file that something else created. Throwing from the constructor means
    // the destructor does not run, so that file is not deleted.
    if (fd < 0) {
      TD_LOG(applog::WARNING) << "restoreLibraryAndMerge: cannot create " << path_.string() << ": "
                              << std::generic_category().message(errno);
      throw std::runtime_error("failed to save library file");
    }
    bool written = true;
    // write may take only part of the data: of 10000 bytes it may accept 4096, and the next round
    // offers the remaining 5904 from there. An interrupted call is repeated, while a result of 0
    // counts as failure, or the loop might never end.
    for (std::size_t done = 0; written && done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    // close can be the first call to report a failed write, so its result counts as well.
    if (::close(fd) != 0) written = false;
    if (!written) {
      // The destructor does not run for an object whose constructor throws, so the partial file is
      // removed here.
      remove();
      throw std::runtime_error("failed to save library file");
    }
  }
  ~temporary_library() { remove(); }
  // Two objects with one path would each delete the file, the first while the other still needs
  // it.
  temporary_library(const temporary_library&) = delete;
  temporary_library& operator=(const temporary_library&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy that is not a sound SQLite database must not reach the merge.
  void check_integrity() const {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite can hand back a handle even when opening fails, so it is owned before the result is
    // looked at.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    std::string result;
    const auto collect = [](void* target, int n, char** values, char**) {
      auto& out = *static_cast<std::string*>(target);
      for (int i = 0; i < n; ++i)
        out += std::string(out.empty() ? "" : "\n") + (values[i] ? values[i] : "");
      return 0;
    };
    const int checked = opened == SQLITE_OK
                            ? sqlite3_exec(raw, "PRAGMA integrity_check", collect, &result, nullptr)
                            : opened;
    if (checked != SQLITE_OK || result != "ok") {
      TD_LOG(applog::WARNING) << "restoreLibraryAndMerge: integrity check failed: "
                              << (checked != SQLITE_OK ? sqlite3_errstr(checked) : result);
      throw std::runtime_error("library copy damaged");
    }
  }

 private:
  // Runs in the destructor, so errors go to ec and are dropped; a file that is already gone does
  // no harm.
  void remove() noexcept {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
  std::filesystem::path path_;
};

}  // namespace
}  // namespace ui_backup

// Only makes up a name and touches no file; the exclusive create in temporary_library settles a
// clash.
std::filesystem::path UI_Backup::temporary_library_name(const std::filesystem::path& folder) {
  const stdx::binary random = comm::random_bytes(8);
  return folder / ("lib-" + comm::hex_encode(random.data(), random.size()) + ".db");
}

json::value UI_Backup::getBackupConfig(LocalUI&, const json::value&) {
  handler_log log("getBackupConfig");
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::shared_transaction read(*users);
  json::value enabled = Data::User::Config(*users).get(ui_backup::k_enabled);
  // Only a missing setting becomes false. Any other stored value is returned as it is, even one
  // that is no boolean.
  if (enabled.is_null()) enabled = json::value(false);
  json::value result = json::value::make_object();
  result["Enabled"] = enabled;
  log.end();
  return result;
}

json::value UI_Backup::setBackupConfig(LocalUI&, const json::value& args) {
  handler_log log("setBackupConfig");
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  bool enabled;
  {
    dba::upgrade_transaction upgrade(*users);
    Data::User::Config config(*users);
    const json::value& given = args.member_or_null("Enabled");
    // Tests whether the member exists, not whether it is null: without "Enabled" the stored value
    // is kept, while an explicit null is taken as given. Only a boolean true switches backup on,
    // so "yes", 1 and null all store false.
    const json::value chosen =
        args.get_object().count("Enabled") ? given : config.get(ui_backup::k_enabled);
    enabled = chosen.is_boolean() && chosen.get_boolean();
    dba::unique_transaction write(upgrade);
    config.set(ui_backup::k_enabled, json::value(enabled));
    write.commit();
  }
  // Outside the user database's transaction: the old manager's pool is joined here.
  Library::backupConfigChanged();
  json::value result = json::value::make_object();
  result["Enabled"] = json::value(enabled);
  log.end();
  return result;
}

json::value UI_Backup::getBackupInstances(LocalUI&, const json::value&) {
  handler_log log("getBackupInstances");
  const BackupConnectionHandle handle = ui_backup::required_connection();
  // The handle lives until the function returns, which holds the conversation open while this call
  // waits.
  json::value reply = handle.first->call_and_wait("getLibraryInstances", json::value::make_object(),
                                                  applog::INFO, call_timeout_seconds);
  log.end();
  return reply;
}

json::value UI_Backup::restorePhotos(LocalUI& ui, const json::value& args) {
  using namespace ui_backup;
  handler_log log("restorePhotos");
  const BackupConnectionHandle handle = required_connection();
  const id_set<ImageId> requested = read_ids<ImageId>(args.member_or_null("ImageIds"));
  const id_set<ImageId> marked = mark(
      requested,
      [](Images& rows) {
        // Eligible photos are missing on disk, backed up and not yet marked, so the reply names
        // only the newly marked ones.
        return dba::logical_not(rows.present) &&
               dba::greater(rows.backup_flag, Images::backup_flag_type(0)) &&
               dba::not_equal(rows.restore_flag, k_marked);
      },
      k_marked);
  // Called after mark() has committed, so the marks are in the database when the restore starts,
  // and also when nothing new was marked.
  handle.first->start_restore(handle.second);
  log.end();
  return ids_to_json(marked, ui);
}

json::value UI_Backup::unrestorePhotos(LocalUI& ui, const json::value& args) {
  using namespace ui_backup;
  handler_log log("unrestorePhotos");
  const id_set<ImageId> requested = read_ids<ImageId>(args.member_or_null("ImageIds"));
  // Presence is not tested, so a mark can also be withdrawn from a photo whose file has returned.
  // No connection is needed.
  const id_set<ImageId> withdrawn = mark(
      requested, [](Images& rows) { return rows.restore_flag == k_marked; }, k_unmarked);
  log.end();
  return ids_to_json(withdrawn, ui);
}

json::value UI_Backup::restoreLibraryAndMerge(LocalUI&, const json::value& args) {
  using namespace ui_backup;
  handler_log log("restoreLibraryAndMerge");
  // Read first, so a missing or non-string id fails before the server is contacted.
  const std::string id(args.member_or_null("id").get_string().view());
  stdx::binary bytes;
  {
    // This scope drops the hold on the conversation once the download is done, before the slower
    // local work.
    BackupConnectionHandle handle = required_connection();
    bytes = BackupDownload::download_library(*handle.first, id);
  }
  const std::shared_ptr<Data::LibDB> library = Data::LibDB::db();
  // Optional, so the file can be removed at a chosen point below; on an exception the destructor
  // removes it.
  std::optional<temporary_library> copy;
  copy.emplace(library->data_path(), bytes);
  // Frees the downloaded bytes, which are on disk by now, before the check and the merge.
  bytes = stdx::binary();
  copy->check_integrity();
  {
    // The scope gives up this handle on the copy before its file is removed.
    const std::shared_ptr<dba::db_sqlite> source = Data::LibDB::find(copy->path());
    dba::upgrade_transaction transaction(*library);
    Data::lib_merge::merge(*source, *library);
  }
  Notifier::set_counter(k_to_restore, waiting_for_restore(*library));
  // The merge is done by now, so failing to start the restore is only logged and the call still
  // succeeds. A new connection is requested because the first was dropped after the download.
  try {
    if (const BackupConnectionHandle handle = Library::getBackupServerConnection()) {
      handle.first->start_restore(handle.second);
    } else {
      TD_LOG(applog::WARNING) << "restoreLibraryAndMerge: failed to begin restore of images";
    }
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "restoreLibraryAndMerge: failed to begin restore of images: "
                            << e.what();
  }
  copy.reset();
  log.end();
  return json::value();
}

void register_backup_methods(MethodTable& table) {
  table.bind<LocalUI>("getBackupConfig", &UI_Backup::getBackupConfig);
  table.bind<LocalUI>("setBackupConfig", &UI_Backup::setBackupConfig);
  table.bind<LocalUI>("getBackupInstances", &UI_Backup::getBackupInstances);
  table.bind<LocalUI>("restorePhotos", &UI_Backup::restorePhotos);
  table.bind<LocalUI>("unrestorePhotos", &UI_Backup::unrestorePhotos);
  table.bind<LocalUI>("restoreLibraryAndMerge", &UI_Backup::restoreLibraryAndMerge);
}

}  // namespace Logic
