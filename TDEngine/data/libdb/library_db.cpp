#include "TDEngine/data/libdb/library_db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TDEngine/data/registry.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/sqlite_master.hpp"
#include "dba/transaction.hpp"
#include "platform/files.hpp"

namespace Data {
namespace {

namespace fs = std::filesystem;

struct attached_file {
  const char* file;
  const char* schema;
};
constexpr attached_file attached_files[] = {{"faces.db", "faces"},
                                            {"templates.db", "templates"},
                                            {"images.db", "images"},
                                            {"parcelyn.db", "parcelyn"}};

// The first bytes of every SQLite database file (an empty file is a new database).
constexpr char sqlite_header[16] = "SQLite format 3";

std::atomic<std::shared_ptr<LibDB>> current_library;

std::mutex settings_mutex;
LibDB::idle_analysis_settings settings;

std::string lib_prefix(const std::string& base_path) { return "LibDB[" + base_path + "] "; }

constexpr const char* k_stale_super_journal = "removed a stale super-journal: ";

// SQLite names a commit's super-journal after the main database: "-mj", six hexadecimal digits,
// a "9" and two more.
bool is_super_journal_of(const std::string& name, std::string_view database) {
  constexpr std::string_view mark = "-mj";
  if (name.size() != database.size() + mark.size() + 9 || !name.starts_with(database) ||
      name.compare(database.size(), mark.size(), mark) != 0)
    return false;
  const std::string_view digits = std::string_view(name).substr(database.size() + mark.size());
  return digits[6] == '9' && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// Whether `journal` holds a transaction still to roll back: its header begins with the magic
// number; a finished one is gone, empty or has that header zeroed.
bool is_live_journal(const fs::path& journal) {
  constexpr unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  char header[sizeof magic] = {};
  std::ifstream in(journal, std::ios::binary);
  return in.read(header, sizeof header) && std::memcmp(header, magic, sizeof magic) == 0;
}

// The older data folder replaces a missing one; it is hidden only by its leading dot, which the
// new name has not.
void rename_old_data_folder(const fs::path& base) {
  platform::rename_no_replace(base / LibDB::old_data_folder, base / LibDB::data_folder);
}

// Every indexed table of the library's files, qualified by its schema: ANALYZE of a bare
// "faces" would analyse the attached file of that name.
std::set<std::string> indexed_tables(const dba::db_sqlite& db) {
  std::set<std::string> names;
  const auto add_schema = [&](const std::string& schema) {
    dba::sqlite_master master(db, schema);
    for (const std::string& table :
         dba::select_distinct_values(master.tbl_name, master.type == std::string("index")))
      names.insert(schema + "." + table);
  };
  add_schema("main");
  for (const attached_file& f : attached_files) add_schema(f.schema);
  return names;
}

}  // namespace

struct LibDB::analyze_timer::control {
  std::mutex mutex;
  std::condition_variable idle;
  bool stopped = false;
  bool running = false;
};

LibDB::LibDB(std::string base_path) : base_path_(std::move(base_path)) {}

LibDB::~LibDB() = default;

std::shared_ptr<LibDB> LibDB::make(std::string base_path) {
  return std::shared_ptr<LibDB>(new LibDB(std::move(base_path)), deleter());
}

fs::path LibDB::data_path() const { return fs::path(base_path_) / data_folder; }

void LibDB::check_base_path() const {
  if (base_path_.empty()) throw std::invalid_argument("invalid base path");
  if (!fs::is_directory(base_path_)) throw std::runtime_error("base path directory not found");
}

void LibDB::create() {
  TD_LOG(applog::INFO) << lib_prefix(base_path_) << "create started";
  check_base_path();
  const fs::path base(base_path_);
  if (fs::exists(data_path() / main_file)) throw std::runtime_error("library exists");
  if (!fs::exists(data_path())) {
    if (fs::exists(base / old_data_folder))
      rename_old_data_folder(base);
    else if (::mkdir(data_path().c_str(), 0700) != 0)  // the library's data is the user's
      throw fs::filesystem_error("create_directory", data_path(),
                                 std::error_code(errno, std::generic_category()));
  }
  open_main_file();
  arm_idle_analysis();
}

void LibDB::open(bool no_idle_analysis) {
  TD_LOG(applog::INFO) << lib_prefix(base_path_) << "open started";
  check_base_path();
  const fs::path base(base_path_);
  if (!fs::exists(data_path() / main_file)) {
    if (!fs::exists(base / old_data_folder / main_file))
      throw std::runtime_error("library not found");
    rename_old_data_folder(base);
  }
  open_main_file();
  if (!no_idle_analysis) arm_idle_analysis();
}

void LibDB::open_main_file() {
  try {
    static_cast<dba::db_sqlite&>(*this) = dba::db_sqlite::open((data_path() / main_file).string());
    attach_databases();
    remove_stale_super_journals();
    register_tables(*this, false);
    upgrade(*this, base_path_);
    index_detection_due();
    index_restore_due();
    index_offers_by_engine();
  } catch (const sqlite::exception&) {
    sqlite::rethrow_naming(failing_file().string());
  }
}

void LibDB::remove_stale_super_journals() const {
  // SQLite rolls back a file's journal left by a crash when it first reads that file, and
  // removes the super-journal it names once no journal needs it; killed between a commit's
  // journals and its super-journal's removal, it leaves one that no journal names, forever.
  // Read here, each file has been recovered; a journal still live keeps them all.
  std::vector<fs::path> files{data_path() / main_file};
  sqlite::exec("SELECT count(*) FROM main.sqlite_master", write_db());
  for (const attached_file& f : attached_files) {
    sqlite::exec(std::string("SELECT count(*) FROM ") + f.schema + ".sqlite_master", write_db());
    files.push_back(data_path() / f.file);
  }
  for (const fs::path& file : files)
    if (is_live_journal(file.string() + "-journal")) return;
  std::error_code ec;
  for (fs::directory_iterator it(data_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code unknown;
    if (!is_super_journal_of(name, main_file) || !it->is_regular_file(unknown) ||
        it->is_symlink(unknown))
      continue;
    std::error_code removed;
    if (fs::remove(it->path(), removed))
      TD_LOG(applog::INFO) << lib_prefix(base_path_) << k_stale_super_journal << name;
  }
}

void LibDB::index_detection_due() const {
  sqlite::exec(std::string("CREATE INDEX IF NOT EXISTS main.") + detection_due_index +
                   " ON images(processed) WHERE processed < 2;\n"
                   "CREATE INDEX IF NOT EXISTS main." +
                   processed_null_index + " ON images(processed) WHERE processed IS NULL;",
               write_db());
}

void LibDB::index_restore_due() const {
  sqlite::exec(std::string("CREATE INDEX IF NOT EXISTS main.") + restore_due_index +
                   " ON images(restore_flag, imageid, present) WHERE restore_flag = 2;",
               write_db());
}

void LibDB::index_offers_by_engine() const {
  sqlite::exec(std::string("CREATE INDEX IF NOT EXISTS temp.") + offers_by_engine_index +
                   " ON transfers_current(engineid, imageid);",
               write_db());
}

fs::path LibDB::failing_file() const {
  std::vector<fs::path> files{data_path() / main_file};
  for (const attached_file& f : attached_files) files.push_back(data_path() / f.file);
  for (const fs::path& file : files) {
    if (!fs::exists(file)) continue;
    if (::access(file.c_str(), R_OK | W_OK) != 0) return file;
    char header[sizeof sqlite_header] = {};
    std::ifstream in(file, std::ios::binary);
    if (in.read(header, sizeof header) && std::memcmp(header, sqlite_header, sizeof header) != 0)
      return file;
  }
  return data_path();
}

void LibDB::attach_databases() const {
  set_exclusive();
  set_busy_timeout();
  for (const attached_file& f : attached_files) attach(f.schema, (data_path() / f.file).string());
}

std::shared_ptr<dba::db_sqlite> LibDB::find(const fs::path& file) {
  if (!fs::exists(file)) throw std::runtime_error("library not found");
  auto db = std::make_shared<dba::db_sqlite>(dba::db_sqlite::open(file.string()));
  register_tables(*db, true);
  upgrade(*db, {});
  return db;
}

void LibDB::close() {
  if (analysis_) {
    std::unique_lock lock(analysis_->mutex);
    analysis_->stopped = true;
    if (timer_) timer_->cancel();
    if (analysis_->running)
      TD_LOG(applog::INFO) << lib_prefix(base_path_) << "close: waiting for the analysis to stop";
    analysis_->idle.wait(lock, [&] { return !analysis_->running; });
  }
  timer_.reset();
  analysis_.reset();
  reset(nullptr);
}

void LibDB::register_tables(const dba::db_sqlite& db, bool main_only) {
  Lib::register_tables(db, main_only);
}

std::shared_ptr<LibDB> LibDB::db() {
  std::shared_ptr<LibDB> library = current_library.load();
  if (!library) throw comm::handle_error("library not open");
  return library;
}

bool LibDB::set_current(std::shared_ptr<LibDB> library) {
  std::shared_ptr<LibDB> none;
  return current_library.compare_exchange_strong(none, std::move(library));
}

void LibDB::clear_current() { current_library.store(nullptr); }

void LibDB::set_idle_analysis(idle_analysis_settings s) {
  std::lock_guard lock(settings_mutex);
  settings = std::move(s);
}

LibDB::idle_analysis_settings LibDB::idle_analysis() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

// --- idle analysis --------------------------------------------------------------------------

void LibDB::arm_idle_analysis() {
  const idle_analysis_settings s = idle_analysis();
  if (!s.pool) {
    TD_LOG(applog::WARNING) << lib_prefix(base_path_) << "no event loop: no idle analysis";
    return;
  }
  // Read before the activity flag exists: these reads are not activity.
  std::set<std::string> tables = indexed_tables(*this);
  timer_ = s.pool->make_object<deadline_timer>();
  analysis_ = std::make_shared<analyze_timer::control>();
  timer_->expires_after(s.delay);
  timer_->async_wait(analyze_timer(*this, timer_, std::move(tables), analysis_, s.delay));
}

LibDB::analyze_timer::analyze_timer(const dba::db_sqlite& db, std::shared_ptr<deadline_timer> timer,
                                    std::set<std::string> tables, std::shared_ptr<control> stop,
                                    std::chrono::milliseconds delay)
    : db_(db.state()),
      timer_(std::move(timer)),
      busy_(db.busy_flag()),
      tables_(std::move(tables)),
      control_(std::move(stop)),
      delay_(delay) {}

void LibDB::analyze_timer::operator()(const boost::system::error_code& error) {
  if (error) {
    TD_LOG(applog::INFO) << "LibDB: (timer) " << error.category().name() << ":" << error.value();
    return;
  }
  {
    std::lock_guard lock(control_->mutex);
    if (control_->stopped) return;
    control_->running = true;
  }
  // Declared first, so the database below is let go before close may go on.
  struct running_mark {
    control& c;
    ~running_mark() {
      std::lock_guard lock(c.mutex);
      c.running = false;
      c.idle.notify_all();
    }
  } mark{*control_};
  const dba::db_sqlite db(db_.lock());
  if (!db) return;

  if (!*busy_) {
    TD_LOG(applog::INFO) << "DB ANALYZE start";
    while (!tables_.empty() && !*busy_) {
      // Each table in a level of its own, which waits for a writer to finish: an ANALYZE never
      // joins another thread's write, and its statistics are committed when the level ends,
      // never held open across the tables while other threads' writes wait for the file.
      dba::upgrade_transaction level(db);
      {
        std::lock_guard lock(control_->mutex);
        if (control_->stopped) break;
      }
      db.analyze(*tables_.begin());
      std::this_thread::yield();
      tables_.erase(tables_.begin());
      boost::this_thread::interruption_point();
    }
  }

  std::lock_guard lock(control_->mutex);
  if (control_->stopped) return;
  if (tables_.empty()) {
    TD_LOG(applog::INFO) << "DB ANALYZE done";
    return;
  }
  TD_LOG(applog::INFO) << "DB ANALYZE waiting for idle database";
  *busy_ = false;
  timer_->expires_after(delay_);
  timer_->async_wait(*this);
}

}  // namespace Data
