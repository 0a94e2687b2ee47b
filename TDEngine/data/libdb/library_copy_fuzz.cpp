// Fuzz target of a library copy restored from the backup service: its bytes saved as a file,
// checked as the restore checks it (SQLite's integrity check), opened and upgraded as a library
// file (LibDB::find) and merged into an open library (lib_merge::merge).  Failures must be
// exceptions, which the restore turns into its error reply; nothing else may happen.  Each merge
// runs inside a transaction of the destination that is rolled back, so every input meets the
// same destination.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/libdb/library_merge.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/transaction.hpp"

namespace {

struct destination {
  std::filesystem::path dir;
  std::shared_ptr<Data::LibDB> library;
};

destination* made = nullptr;

void remove_destination() {
  if (!made) return;
  made->library->close();
  std::error_code ignored;
  std::filesystem::remove_all(made->dir, ignored);
}

destination& dest() {
  if (!made) {
    applog::remove_sink(applog::console_sink());  // refused copies are expected by the thousand
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    made = new destination;
    // In memory where there is such a file system: every input commits and syncs many times.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    made->dir = base / ("library_copy_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(made->dir / "dest");
    made->library = Data::LibDB::make((made->dir / "dest").string());
    made->library->create();
    std::atexit(remove_destination);
  }
  return *made;
}

bool sound(const std::string& file) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  std::string result;
  const auto collect = [](void* target, int n, char** values, char**) {
    for (int i = 0; i < n; ++i) *static_cast<std::string*>(target) += values[i] ? values[i] : "";
    return 0;
  };
  return opened == SQLITE_OK &&
         sqlite3_exec(raw, "PRAGMA integrity_check", collect, &result, nullptr) == SQLITE_OK &&
         result == "ok";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  destination& d = dest();
  const std::filesystem::path copy = d.dir / "copy.db";
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    std::filesystem::remove(copy.string() + suffix, ignored);
  {
    std::ofstream out(copy, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (!sound(copy.string())) return 0;
  try {
    const std::shared_ptr<dba::db_sqlite> source = Data::LibDB::find(copy);
    dba::unique_transaction kept_back(*d.library);
    Data::lib_merge::merge(*source, *d.library);
  } catch (const std::exception&) {
  }
  return 0;
}
