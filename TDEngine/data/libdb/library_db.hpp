// Data::LibDB: one photo library's database, the main file "library.db" in the library's data
// folder with the four files attached beside it, and the process's current library.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace comm {
class service_pool;
}

namespace Data {

class LibDB : public dba::db_sqlite, public std::enable_shared_from_this<LibDB> {
 public:
  using deadline_timer = boost::asio::steady_timer;

  // What the gate of every migration step reads.
  struct upgrade_state {
    bool active = false;          // the file held a library ("main.faces") when the run began
    std::int32_t version = 0;     // the stored version read at the start
    json::value& progress;        // the report object sent to the running call
  };

  explicit LibDB(std::string base_path);
  ~LibDB();
  LibDB(const LibDB&) = delete;
  LibDB& operator=(const LibDB&) = delete;

  // Brings the library database `db` (tables registered, files attached) to the current
  // version.  An empty `base_path` skips the safety copy of the old file.
  static void upgrade(const dba::db_sqlite& db, const std::filesystem::path& base_path);
  // The gate in front of each numbered migration step: true when the step must run (and then
  // the step has been logged and reported).
  static bool upgrade_step(std::int32_t threshold, const upgrade_state& state,
                           const std::string& label, bool enabled = true);

  const std::string& base_path() const { return base_path_; }

 private:
  std::string base_path_;
  std::shared_ptr<deadline_timer> timer_;
};

}  // namespace Data
