// The library upgrade driver: version checks, the safety copy of the old file, the migration
// steps behind their version gates, the closing checks, maintenance, commit and compaction.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/libdb/library_maintenance.hpp"
#include "TDEngine/data/libdb/library_migrations.hpp"
#include "TDEngine/data/libdb/upgrade_progress.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "platform/files.hpp"

namespace Data {
namespace {

namespace fs = std::filesystem;

constexpr const char* too_new = "library version is too new (we cannot handle it)";
constexpr const char* main_file = "library.db";

// A file at the current version counts as current only with the marker table of every attached
// file.  The templates file is a marker too: without it a library whose templates file went
// missing would stay without its templates table.  A schema that is not attached (a file opened
// by its path alone) is not looked at.
bool has_marker_tables(const dba::db_sqlite& db) {
  static constexpr std::pair<const char*, const char*> markers[] = {
      {"faces", "face_extracted"},
      {"images", "image_thumbnails"},
      {"parcelyn", "parcelyn_emails"},
      {"templates", "face_templates"}};
  for (const auto& [schema, table] : markers) {
    const char* file = sqlite3_db_filename(db.write_db()->get(), schema);
    if (file == nullptr || *file == '\0') continue;
    if (!db.table_exists(schema, table)) return false;
  }
  return true;
}

// The old main file, copied once per version beside it ("library-12.db").  The copy is written
// under a temporary name, synced and renamed, so a crash never leaves a partial copy under the
// final name; a copy left by an earlier attempt is kept as it is.
void copy_old_file(const fs::path& base_path, std::int32_t version) {
  const fs::path folder = base_path / LibDB::data_folder;
  const fs::path target = folder / ("library-" + std::to_string(version) + ".db");
  if (fs::exists(target)) return;
  TD_LOG(applog::INFO) << "LibDB: backing up old library to " << target.string();
  fs::path part = target;
  part += ".part";
  fs::copy_file(folder / main_file, part, fs::copy_options::overwrite_existing);
  platform::sync_file_data(part);
  fs::rename(part, target);
}

// Runs a step whose failure the upgrade survives: in a savepoint of its own, so a failed step
// leaves none of its changes.  When SQLite has ended the whole transaction (an I/O error, a
// full disk) there is nothing left to go on with and the failure ends the upgrade.
template <class Body>
void run_guarded(const dba::db_sqlite& db, const char* failure_text, Body&& body) {
  try {
    dba::unique_transaction savepoint(db);
    body(db);
    savepoint.commit();
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "LibDB: " << failure_text << e.what();
    if (sqlite3_get_autocommit(db.write_db()->get()) != 0) throw;
  }
}

using body_function = void (*)(const dba::db_sqlite&);

struct migration_step {
  std::int32_t threshold;  // runs when the stored version is below it
  const char* label;
  const char* failure_text;  // a guarded step's WARNING text; null: a failure ends the upgrade
  body_function body;
};

constexpr migration_step before_face_move{
    4, "correcting invariants",
    "exception while fixing invariants: ", &LibMigrations::fix_face_and_image_invariants};
constexpr migration_step face_move{13, "move faces", nullptr, &LibMigrations::move_face_crop_table};
constexpr migration_step later_steps[] = {
    {6, "setting image dates",
     "exception while fixing image date: ", &LibMigrations::set_image_dates},
    {8, "selecting thumbnails for albums",
     "exception while selecting album thumbnails: ", &LibMigrations::select_album_thumbnails},
    {11, "adjust external person ids", nullptr, &LibMigrations::adjust_external_person_ids},
    face_move,
    {16, "setting dates for albums",
     "exception while setting album dates: ", &LibMigrations::set_album_dates},
    {19, "setting guid on people", nullptr, &LibMigrations::set_person_guids},
    {21, "selecting thumbnails for groups",
     "exception while selecting group thumbnails: ", &LibMigrations::select_group_thumbnails},
    {23, "adjusting face bounding boxes", nullptr, &LibMigrations::adjust_face_boxes},
    {29, "delete v4.x zentrova templates", nullptr, &LibMigrations::reset_face_templates},
};

void run_step(const dba::db_sqlite& db, const migration_step& step) {
  if (step.failure_text != nullptr)
    run_guarded(db, step.failure_text, step.body);
  else
    step.body(db);
}

// The migration steps in their order; returns whether the old crop table was moved out (the
// file is then compacted after the commit).
bool run_migrations(const dba::db_sqlite& db, const LibDB::upgrade_state& state) {
  if (LibDB::upgrade_step(before_face_move.threshold, state, before_face_move.label))
    run_step(db, before_face_move);
  // Positioned like a step of threshold 5, so "complete" never decreases along the run.
  if (state.active && state.version < 3) {
    report_progress(state.progress, 6 - state.version, "moving faces");
    TD_LOG(applog::INFO) << "LibDB: moving faces and prototypes to new tables";
    run_guarded(db, "exception while doing extracted face and prototype copy: ",
                &LibMigrations::move_faces_out_of_faces_table);
  }
  bool moved = false;
  for (const migration_step& step : later_steps) {
    const bool is_face_move = step.body == face_move.body;
    const bool enabled = !is_face_move || db.table_exists("main", "face_extracted");
    if (!LibDB::upgrade_step(step.threshold, state, step.label, enabled)) continue;
    run_step(db, step);
    moved = moved || is_face_move;
  }
  return moved;
}

// Everything up to the commit; sets `version` to the stored version and returns whether the
// file is to be compacted.
bool upgrade_in_transaction(const dba::db_sqlite& db, const fs::path& base_path,
                            json::value& progress, std::int32_t& version) {
  dba::unique_transaction transaction(db);
  version = db.get_user_version();
  if (version > library_version) throw std::runtime_error(too_new);
  progress["action"] = json::value("LibraryDatabaseUpgrade");

  bool compact = false;
  if (version == library_version && has_marker_tables(db)) {
    TD_LOG(applog::INFO) << "LibDB: version " << library_version;
    db.create_schema();
  } else {
    const bool active = db.table_exists("main", "faces");
    progress["total"] = json::value(37 - version);
    if (version >= 3 && version <= 30 && active && !base_path.empty()) {
      report_progress(progress, 0, "backup old database");
      copy_old_file(base_path, version);
    }
    report_progress(progress, 1, "upgrade schema");
    TD_LOG(applog::INFO) << "LibDB: upgrading from version " << version << " to version "
                         << library_version;
    db.upgrade_schema();
    const LibDB::upgrade_state state{active, version, progress};
    compact = run_migrations(db, state);
    report_progress(progress, 33 - version, "correcting invariants");
    LibMaintenance::check_invariants(db);
    db.set_user_version(library_version);
    TD_LOG(applog::INFO) << "LibDB: db upgraded to version " << library_version;
  }
  LibMaintenance::maintain(db, version, progress);
  if (version < library_version) report_progress(progress, 35 - version, "commit changes");
  transaction.commit();
  return compact;
}

}  // namespace

void LibDB::upgrade(const dba::db_sqlite& db, const fs::path& base_path) {
  json::value progress = json::value::make_object();
  std::int32_t version = 0;
  const bool compact = upgrade_in_transaction(db, base_path, progress, version);
  const bool older = version < library_version;
  // Outside any transaction: VACUUM cannot run inside one.
  if (compact) {
    if (older) report_progress(progress, 36 - version, "compacting database");
    TD_LOG(applog::INFO) << "DB EXEC VACUUM";
    db.vacuum();
  }
  if (older) report_progress(progress, 37 - version, "upgrade complete");
}

bool LibDB::upgrade_step(std::int32_t threshold, const upgrade_state& state,
                         const std::string& label, bool enabled) {
  if (!state.active || state.version >= threshold || !enabled) return false;
  TD_LOG(applog::INFO) << "LibDB: " << label;
  report_progress(state.progress, threshold - state.version + 1, label);
  return true;
}

}  // namespace Data
