// The usage and library report of the registration connection: at most one every 12 hours of
// the server's clock.
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace {
// Sends usage data and library statistics when the last report lies at least 12 hours away by the
// server's clock. report_stats compares the server's date with the stored one through report_due,
// sends both parts and then stores the date. It does so without waiting for the replies, so a call
// the server refuses is not repeated before the next report is due.
constexpr const char* k_last_stats_date = "reg/last_stats_date";
constexpr const char* k_usage_prefix = "usage/";
}  // namespace

bool RegConnection::report_due(std::chrono::system_clock::time_point server_date,
                               const json::value& last) {
  if (!last.is_string()) return true;
  std::chrono::system_clock::time_point last_date;
  try {
    last_date = parse_server_date(last.get_string().str());
  } catch (const std::invalid_argument&) {
    return true;  // not a date the server gave: as if no report was made
  }
  const auto difference = server_date - last_date;
  // Both directions count, so a stored date far ahead cannot block reports: server 09:00 against a
  // stored 20:00 gives -11 hours, not due, and 07:00 gives -13, due.
  return difference <= -std::chrono::hours(12) || difference >= std::chrono::hours(12);
}

void RegConnection::report_stats(hold_token hold) {
  const json::value date = server_date();
  std::chrono::system_clock::time_point now;
  try {
    // Thrown so that a missing date and a malformed one end in the same handler.
    if (!date.is_string()) throw std::invalid_argument("no server date");
    now = parse_server_date(date.get_string().str());
  } catch (const std::invalid_argument&) {
    TD_LOG(applog::ERROR) << "RegConnection::report_stats() server date not available";
    return;
  }
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  if (!report_due(now, Data::User::Config(*db).get(k_last_stats_date))) return;
  send_usage_data(hold);
  send_library_stats(hold);
  dba::unique_transaction t(*db);
  Data::User::Config(*db).set(k_last_stats_date, date);
  t.commit();
}

json::value RegConnection::usage_record() {
  return Data::User::Config(*Data::UserDB::get()).get_prefixed(k_usage_prefix);
}

void RegConnection::send_usage_data(hold_token) {
  const json::value record = usage_record();
  if (!record.is_object() || record.get_object().empty()) return;
  call_bound("setUsageData", record, [](RegConnection&, const json::value& reply) {
    reg_call_failed("setUsageData", reply);
  });
  TD_LOG(applog::DEBUG) << "RegConnection: setUsageData call issued";
}

}  // namespace Logic
