/*
 * Turns the UI's support arguments into a JSON document and gets it to the registration server,
 * either by a direct call or through rows in the outbox table. submitSupportRequest copies the
 * arguments, replaces the log level with its clamped value, adds the log file names and then takes
 * one of the two paths. The direct call comes before any transaction is opened, so a failed send
 * leaves the outbox as it was. Document and log names of one call share a transaction, and the
 * registration manager is woken only after its commit. The state kept between calls is the
 * replaceable clock behind a mutex.
 */
#include "TDEngine/ui_sharing/ui_support.hpp"

#include <algorithm>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TDEngine/base/file_log.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_sharing/ui_account.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/select.hpp"
#include "dba/time_text.hpp"
#include "dba/transaction.hpp"
#include "json/stream_settings.hpp"

namespace Logic {
namespace ui_support {

// Log files whose names begin with this prefix are added at level 3, next to those with the sink's
// own prefix.
constexpr const char* k_updater_prefix = "tdupdater";

std::mutex clock_mutex;
UI_Support::clock_function clock_override;

std::chrono::system_clock::time_point now() {
  // The lock is held while the override runs, so a clock function must not call set_clock or
  // request a file name itself: the mutex is not recursive.
  std::lock_guard lock(clock_mutex);
  return clock_override ? clock_override() : std::chrono::system_clock::now();
}

// Whether the outbox already holds a row named `name` (the table has no key to refuse it).
bool queued(const dba::db_sqlite& db, const std::string& name) {
  Data::User::RegOutbox outbox(db);
  return dba::select_set(outbox).count(outbox.file_name == name) > 0;
}

void insert_row(const dba::db_sqlite& db, const std::string& name, const json::value& data) {
  Data::User::RegOutbox outbox(db);
  outbox.file_name.set(name);
  // Null data leaves the column unset, which marks a row that only names a file; a document row
  // carries its JSON here.
  if (!data.is_null()) outbox.file_data.set(data);
  outbox.insert();
}

// The log files of a request of `level` (1 to 3), in the order they are queued.
std::vector<std::string> log_files(const applog::file_sink& sink, std::int64_t level) {
  // Each level extends the one below: 1 gives the current file, 2 adds the earlier files of this
  // run, 3 adds the remaining files of both prefixes.
  std::vector<std::string> names{sink.current_file()};
  const std::set<std::string> earlier = sink.earlier_files();
  if (level >= 2) names.insert(names.end(), earlier.begin(), earlier.end());
  if (level >= 3) {
    std::set<std::string> others = sink.log_files(sink.prefix());
    // The folder listing can contain the current and earlier files again. Without these erasures
    // level 3 would list them twice, and the second mention would be reported as already queued.
    others.erase(sink.current_file());
    for (const std::string& name : earlier) others.erase(name);
    others.merge(sink.log_files(k_updater_prefix));
    names.insert(names.end(), others.begin(), others.end());
  }
  return names;
}

}  // namespace ui_support

std::string UI_Support::request_file_name() {
  // The name has a resolution of one second, so two calls within the same second get the same
  // name; the queued path refuses the second one.
  const std::time_t t = std::chrono::system_clock::to_time_t(ui_support::now());
  return "tsr" + dba::iso_basic_text(boost::posix_time::from_time_t(t)) + ".json";
}

void UI_Support::set_clock(clock_function clock) {
  std::lock_guard lock(ui_support::clock_mutex);
  ui_support::clock_override = std::move(clock);
}

json::value UI_Support::submitSupportRequest(LocalUI&, const json::value& args) {
  using namespace ui_support;
  handler_log log("submitSupportRequest");
  const json::value& wait_arg = args["WaitForSend"];
  // Only a JSON boolean true selects the direct send. The string "true" or the number 1 means
  // queueing.
  const bool wait = wait_arg.is_boolean() && wait_arg.get_boolean();
  // A missing or non-integer level counts as 0, and integers are forced into range: -1 becomes 0,
  // 7 becomes 3.
  const std::int64_t level = std::clamp<std::int64_t>(args["SubmitLogs"].get_integer_or(0), 0, 3);
  const std::string name = request_file_name();

  // The arguments are const, so the document is built on a copy. Only the top-level "WaitForSend"
  // is dropped; a member of that name inside a nested object stays.
  json::value request(args.get_object());
  request.erase("WaitForSend");
  request["SubmitLogs"] = json::value(level);
  const std::shared_ptr<applog::file_sink> sink = file_logger();
  // Without a file log the request simply lacks the two log name members, and no log is queued
  // below.
  if (sink) {
    json::array_type earlier;
    for (const std::string& file : sink->earlier_files()) earlier.push_back(json::value(file));
    request["CurrentLogfile"] = json::value(sink->current_file());
    request["SessionLogfiles"] = json::value(std::move(earlier));
  }
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();

  if (wait) {
    const auto [connection, hold] = RegManager::instance()->get_connection();
    if (!connection) throw comm::connection_failure("connection to server failed");
    // The log's text form: a "Password" member travels as "<STRING>".
    std::ostringstream text;
    text << json::indent_unit("  ") << request;
    json::value reply;
    // A failure reported by the server or a timeout leaves this call as an exception, which ends
    // the request before any log is queued.
    forward_reg_call(
        reply, *connection, "startFileUpload",
        json::value(json::object_type{{"Filename", json::value(name)},
                                      {"Complete", json::value(true)},
                                      {"Data", json::value(stdx::binary(text.str()))}}));
    // An unexpected reply is only logged; the request still counts as sent.
    if (!reply.is_null()) {
      TD_LOG(applog::WARNING) << "startFileUpload returned non-null value: " << reply;
    }
  }

  std::optional<dba::unique_transaction> write;
  if (!wait) {
    // The transaction opens before the duplicate check, so that check and insert work on the same
    // state. Leaving by the throw skips the commit, and nothing of this call stays in the outbox.
    write.emplace(*db);
    if (queued(*db, name)) {
      throw std::runtime_error("support request already queued: " + name);
    }
    insert_row(*db, name, request);
  }
  if (sink && level >= 1) {
    // After a direct send no transaction is open yet. It is started only when there are logs to
    // queue, so a direct send at level 0 never touches the outbox.
    if (!write) write.emplace(*db);
    for (const std::string& file : log_files(*sink, level)) {
      if (queued(*db, file)) {
        // A log that still waits from an earlier request is skipped rather than treated as an
        // error, since its row already leads to an upload of the same file.
        TD_LOG(applog::WARNING) << "failed to queue file: " << file;
        continue;
      }
      insert_row(*db, file, json::value());
    }
  }
  if (write) {
    // Commit first: the manager must find the rows when it is told to look for them.
    write->commit();
    RegManager::instance()->queue_upload();
  }
  log.end();
  return {};
}

void register_support_methods(MethodTable& table) {
  table.bind<LocalUI>("submitSupportRequest", &UI_Support::submitSupportRequest);
}

}  // namespace Logic
