// Tests only: a library in a temporary folder with its attached files, every table
// registered and created, and table operations that record what the hooks hand them.
#pragma once

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/registry.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/encode_json.hpp"

namespace Data::testing {

// The compact JSON text of `v`.
inline std::string json_text(const json::value& v) {
  // The output is text, so a test can compare a whole value with one string literal.
  return json::encode_json(v);
}

// Does none of the upkeep: an override adds a line of text to `calls`, so a test can compare which
// hooks fired, with which ids and in which order. Operations not overridden here keep the base
// class's behaviour.
class recording_operations : public Lib::table_operations {
 public:
  template <class Set>
  static std::string join(const Set& ids) {
    // A std::set is walked in ascending order, so ids 8 and 7 give "7,8" however they were
    // inserted; an empty set gives "".
    std::string s;
    for (const auto& id : ids) s += (s.empty() ? "" : ",") + std::to_string(id.value);
    return s;
  }
  void queue_group_thumbnails(const dba::db_sqlite&, const std::set<Lib::GroupId>& g) override {
    calls.push_back("queue groups " + join(g));
  }
  void update_group_thumbnail(const dba::db_sqlite&, Lib::GroupId g) override {
    calls.push_back("update group " + std::to_string(g.value));
  }
  void invalidate_album_rows(const dba::db_sqlite&, const std::set<Lib::AlbumId>& a) override {
    calls.push_back("invalidate albums " + join(a));
  }
  void mark_album_for_update(const dba::db_sqlite&, Lib::AlbumId a) override {
    calls.push_back("mark album " + std::to_string(a.value));
  }
  void invalidate_album_tree_cache(const dba::db_sqlite&) override {
    calls.push_back("invalidate tree");
  }
  void drop_album_permissions(const dba::db_sqlite&, const std::string& table) override {
    calls.push_back("drop permissions " + table);
  }
  dba::undo_table::purge_pre_function faces_purge_function(const dba::db_sqlite&) override {
    // Asking for the function records nothing; the line is added when a purge calls it. It
    // captures `this`, so the recorder must outlive any purge still to come. The ids are plain
    // integers without `.value`, so join() does not fit.
    return [this](const dba::undo_table::row_ids& ids) {
      std::string s;
      for (auto id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
      calls.push_back("purge faces " + s);
    };
  }

  void faces_assigned(const dba::db_sqlite&, const std::set<Lib::FaceId>& f,
                      Lib::PersonId p) override {
    calls.push_back("faces assigned " + join(f) + " to " + std::to_string(p.value));
  }
  void faces_deleted(const dba::db_sqlite&, const std::set<Lib::FaceId>& f) override {
    calls.push_back("faces deleted " + join(f));
  }
  void persons_deleted(const dba::db_sqlite&, const std::set<Lib::PersonId>& p) override {
    calls.push_back("persons deleted " + join(p));
  }

  std::vector<std::string> calls;
};

class library_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    file_ = path("library.db");
    db_ = dba::db_sqlite::open(file_);
    for (const char* schema : {"faces", "templates", "images", "parcelyn"})
      db_.attach(schema, path(std::string(schema) + ".db"));
    ops_ = std::make_shared<recording_operations>();
    // Installed before create() runs, so that hooks fired by rows a derived create() inserts are
    // recorded too. The earlier operations are kept for TearDown to put back.
    previous_ = Lib::set_table_operations(ops_);
    create();
  }
  void TearDown() override {
    Lib::set_table_operations(previous_);
    // Lets go of the files before the base class deals with the temporary folder they lie in.
    db_ = {};
    temp_dir_test::TearDown();
  }

  // Called from SetUp and not from a constructor, so a derived fixture's override is the one that
  // runs. Tables have to be registered before upgrade_schema() can create them.
  virtual void create() {
    Lib::register_tables(db_, false);
    dba::unique_transaction tr(db_);
    db_.upgrade_schema();
    tr.commit();
  }

  // Runs `f` in a committed UNIQUE level.
  template <class F>
  void edit(F&& f) {
    // If `f` throws, commit() is not reached and its writes are not kept.
    dba::unique_transaction tr(db_);
    f();
    tr.commit();
  }

  void add_image(std::int64_t id, const std::string& hash = "") {
    Lib::Images images(db_);
    images.imageid.set(Lib::ImageId(id));
    images.file_size.set(1000);
    // Without a given hash, images 1 and 2 get "hash1" and "hash2" and so stay distinct.
    images.file_hash.set(hash.empty() ? "hash" + std::to_string(id) : hash);
    images.image_width.set(640);
    images.image_height.set(480);
    images.image_date.set(boost::posix_time::time_from_string("2020-01-02 03:04:05"));
    images.add_date.set(boost::posix_time::time_from_string("2021-01-01 00:00:00"));
    images.insert();
  }

  std::string sql(const std::string& file, const std::string& text) {
    // The tool reads the file over its own connection, so it sees committed rows only, and marked
    // rows as well as live ones.
    return dba::testing::run_sqlite3(path(file), text);
  }

  std::string file_;
  dba::db_sqlite db_;
  std::shared_ptr<recording_operations> ops_;
  std::shared_ptr<Lib::table_operations> previous_;
};

}  // namespace Data::testing
