// Helpers of the database layer's tests: a temporary folder per test, the sqlite3 command
// line tool as an independent reader of our files, and a capture of log lines.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "applog/testing.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/transaction.hpp"

namespace dba::testing {

class temp_dir_test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("dba_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// The rows of `table` in a copy of `file` taken now, as a crash would leave the file: what was
// committed (-1 when the copy cannot be read).
inline std::int64_t rows_in_a_copy(const std::string& file, const std::string& table) {
  const std::string copy = file + ".copy";
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* raw = nullptr;
  sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &stmt, nullptr);
  const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return n;
}

// The rows of `table` as a reader of `db` sees them now, in a quiet SHARED level.
inline std::int64_t rows_seen(const db_sqlite& db, const std::string& table) {
  shared_transaction tr(db, true);
  auto stmt = tr.read_handle()->prepare("SELECT COUNT(*) FROM " + table);
  stmt.step();
  std::int64_t n = 0;
  stmt.column_int64(0, n);
  return n;
}

// A shell line's standard output; `status` gets its exit status.
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::string out;
  int rc = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    rc = ::pclose(pipe);
  }
  if (status) *status = rc;
  return out;
}

// Runs the sqlite3 tool on `file` with `sql`; returns its stdout and stderr together.
inline std::string run_sqlite3(const std::string& file, const std::string& sql) {
  return command_output("sqlite3 '" + file + "' \"" + sql + "\" 2>&1");
}

// Expects `f` to throw E (dba::logic_error unless said otherwise) with exactly `message`.
template <class E = logic_error, class F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Records the log lines at `level` and above while it lives.
class log_capture {
 public:
  explicit log_capture(applog::log_level level = applog::ERROR)
      : sink_(std::make_shared<applog::testing::recording_sink>(level)) {
    applog::add_sink(sink_);
  }
  ~log_capture() { applog::remove_sink(sink_); }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // Every line received, joined.
  std::string text() const {
    std::string all;
    for (const std::string& line : sink_->lines()) all += line;
    return all;
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<applog::testing::recording_sink> sink_;
};

}  // namespace dba::testing
