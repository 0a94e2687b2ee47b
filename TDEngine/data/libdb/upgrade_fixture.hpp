// Tests only: a library folder in a temporary directory whose main file is written by hand in
// SQL (an older version's tables and legacy columns), opened the way the library opens it
// (four files attached, tables registered) and upgraded inside an RPC call whose call
// statuses are kept.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TDEngine/data/libdb/legacy_schema.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "TDEngine/data/registry.hpp"
#include "comm/state.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/test_support.hpp"

namespace Data::testing {

// Upkeep operations that also record the album steps of the upgrade.
class upgrade_operations : public recording_operations {
 public:
  void update_all_album_thumbnails(const dba::db_sqlite&) override {
    calls.push_back("album thumbnails");
  }
  void update_all_album_dates(const dba::db_sqlite&) override { calls.push_back("album dates"); }
};

// Runs code as the body of an RPC call on this thread and keeps each call status it sends.
class status_recorder : public comm::state {
 public:
  // Called with each report after it was kept (a test may throw from it).
  std::function<void(const json::value&)> on_report;
  std::vector<json::value> reports;

  // The body's exception, if any (every kind, boost::thread_interrupted included).
  std::exception_ptr run(const std::function<void()>& body) {
    body_ = body;
    error_ = nullptr;
    dispatch_call("upgrade", json::value(), [this](const json::value& v) {
      reports.push_back(v);
      if (on_report) on_report(v);
      return true;
    });
    return error_;
  }

  handler find_method(const std::string&) override {
    return [this](comm::state&, const json::value&) {
      try {
        body_();
      } catch (...) {
        error_ = std::current_exception();
      }
      return json::value_puller(json::value());
    };
  }

 private:
  std::function<void()> body_;
  std::exception_ptr error_;
};

class upgrade_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    data_ = dir_ / "Tandorelle Data";
    std::filesystem::create_directories(data_);
    ops_ = std::make_shared<upgrade_operations>();
    previous_ = Lib::set_table_operations(ops_);
    recorder_ = std::make_shared<status_recorder>();
  }
  void TearDown() override {
    Lib::set_table_operations(previous_);
    temp_dir_test::TearDown();
  }

  std::string file(const std::string& name) const { return (data_ / name).string(); }
  std::string main_file() const { return file("library.db"); }

  // The main file and its attached files, tables registered, as the library opens them.
  dba::db_sqlite open_library() const {
    dba::db_sqlite db = dba::db_sqlite::open(main_file());
    for (const char* schema : {"faces", "templates", "images", "parcelyn"})
      db.attach(schema, file(std::string(schema) + ".db"));
    Lib::register_tables(db, false);
    return db;
  }

  // Runs `sql` on the main file (the other files attached), outside our table layer.
  void run_sql(const std::string& sql) const {
    dba::db_sqlite db = dba::db_sqlite::open(main_file());
    for (const char* schema : {"faces", "templates", "images", "parcelyn"})
      db.attach(schema, file(std::string(schema) + ".db"));
    sqlite::exec(sql, db.write_db());
  }

  // An old library: the legacy tables, `rows`, and the stored version.
  void make_legacy(std::int32_t version, const std::string& rows = "",
                   bool with_crop_table = false) const {
    run_sql(std::string(legacy_schema) + (with_crop_table ? legacy_crop_table : "") + rows +
            ";PRAGMA user_version = " + std::to_string(version) + ";");
  }

  // Upgrades the library inside an RPC call (reports in recorder_->reports); the connection is
  // closed again before it returns.  Returns the upgrade's exception, if any.
  std::exception_ptr upgrade(bool with_base_path = true) {
    const dba::db_sqlite db = open_library();
    return recorder_->run(
        [&] { LibDB::upgrade(db, with_base_path ? dir_ : std::filesystem::path()); });
  }
  void upgrade_ok(bool with_base_path = true) {
    const std::exception_ptr e = upgrade(with_base_path);
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        FAIL() << "upgrade failed: " << x.what();
      } catch (...) {
        FAIL() << "upgrade failed";
      }
    }
  }

  // The sqlite3 tool's answer on the main file with the others attached.
  std::string sql(const std::string& query) const {
    std::string attach;
    for (const char* schema : {"faces", "templates", "images", "parcelyn"})
      attach += "ATTACH '" + file(std::string(schema) + ".db") + "' AS " + schema + ";";
    return dba::testing::run_sqlite3(main_file(), attach + query);
  }

  // "complete" of every report, with its step: "1 upgrade schema,2 correcting invariants".
  std::string report_steps() const {
    std::string s;
    for (const json::value& r : recorder_->reports) {
      if (!s.empty()) s += ",";
      s += std::to_string(r["complete"].get_integer()) + " " +
           std::string(r["step"].get_string().view());
    }
    return s;
  }

  std::filesystem::path data_;
  std::shared_ptr<upgrade_operations> ops_;
  std::shared_ptr<Lib::table_operations> previous_;
  std::shared_ptr<status_recorder> recorder_;
};

}  // namespace Data::testing
