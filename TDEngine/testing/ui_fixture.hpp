// Tests only: the library and user database a UI handler works on.  A library made by the
// engine in a temporary folder is the current library, the user database is installed, and the
// library's table upkeep is the engine's own.  `populate` adds, in SQL, a small library with
// every kind of row the UI handlers read:
//
//   photos 1-10 (file "p<N>.jpg", dated 2010-01-N 12:00:00, added in id order); 3 hidden,
//   4 absent; captions "Beach day" (1), "rome, 2009" (2), "100%" (6),
//   "Grüße aus Köln" (8), "it's_here" (9)
//   albums  1 event "Rome 2009" > 2 event "Day one";  3 place "Paris";  4 keyword "sea";
//           9 fixed "Newer" > 5 fixed "Moved" > 6 fixed "Child" (5 was moved under the newer 9);
//           7 fixed "Empty"
//   members 1:{1,2} 2:{2,3} 3:{4,10} 4:{1,6} 5:{7} 6:{8} 9:{9} (5 in none)
//   persons 1 Anna Smith, 2 John Rome (both in group 1 "Climbing club"); faces: photo 1 Anna,
//           photo 2 John, photo 7 a face without person, photo 8 a face only suggested for Anna
//   user database: peers 1 "peer-a", 2 "peer-b"; peer group 1 "guid-1" holding peer 1
//
// `dump(dump_mask)` masks named columns and tables; `dump_difference` shows what changed.
// Rows are written on the library's own connection (it holds the files exclusively); `close`
// releases the library so that the sqlite3 tool can read it (`sql`).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/albums/album_fixture.hpp"
#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Logic::testing {

class ui_library_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    previous_ops_ =
        Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    users_ = Data::UserDB::create();
    users_->open(path("tandorelle.db"));
    Data::UserDB::install(users_);
    base_ = path("photos");
    std::filesystem::create_directories(base_);
    library_ = Data::LibDB::make(base_);
    library_->create();
    Data::LibDB::set_current(library_);
  }
  void TearDown() override {
    close();
    Data::UserDB::release();
    users_.reset();
    Data::Lib::set_table_operations(previous_ops_);
    temp_dir_test::TearDown();
  }

  // Releases the library (the sqlite3 tool can read it afterwards).
  void close() {
    if (!library_) return;
    Data::LibDB::clear_current();
    library_->close();
    library_.reset();
  }

  // Runs `text` on the library's write connection, outside the table layer (no hooks).  It
  // runs in a level of its own: a write alone would join, and fall with, any transaction the
  // library's own threads have open on that connection.
  void exec(const std::string& text) {
    dba::unique_transaction tr(*library_);
    sqlite::exec(text, library_->write_db());
    tr.commit();
  }
  // Rows of `sql_text` on the library's connection: columns joined by "|", rows by " ".
  std::string rows(const std::string& sql_text) {
    std::string out;
    const auto collect = [](void* target, int n, char** values, char**) {
      std::string& o = *static_cast<std::string*>(target);
      for (int i = 0; i < n; ++i)
        o += std::string(i ? "|" : (o.empty() ? "" : " ")) + (values[i] ? values[i] : "-");
      return 0;
    };
    sqlite3_exec(library_->write_db()->get(), sql_text.c_str(), collect, &out, nullptr);
    return out;
  }
  void exec_user(const std::string& text) {
    dba::unique_transaction tr(*users_);
    sqlite::exec(text, users_->write_db());
    tr.commit();
  }
  // The sqlite3 tool on the closed library.
  std::string sql(const std::string& text) {
    return dba::testing::run_sqlite3(
        base_ + "/" + Data::LibDB::data_folder + "/" + Data::LibDB::main_file, text);
  }

  void photo(int id, const std::string& caption = "", bool hidden = false, bool present = true,
             bool null_hidden = false) {
    const std::string n = std::to_string(id);
    const std::string day = (id < 10 ? "0" : "") + n;
    exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
        "present,hidden,caption,add_date) VALUES (" +
        n + ",1,'h" + n + "',1,1,'201001" + day + "T120000'," + (present ? "1" : "0") + "," +
        (null_hidden ? "NULL"
         : hidden    ? "1"
                     : "0") +
        "," + (caption.empty() ? "NULL" : "'" + quote(caption) + "'") + ",'201101" + day +
        "T000000');" + "INSERT INTO image_files(file_path,imageid) " + "VALUES ('p" + n + ".jpg'," +
        n + ");");
  }
  void album(int id, const std::string& parent, const std::string& type, const std::string& name) {
    exec("INSERT INTO albums(albumid,album_parentid,album_type,album_name) VALUES (" +
         std::to_string(id) + "," + parent + ",'" + type + "','" + quote(name) + "');");
  }
  // The library file's sqlite3 `.dump` (through a copy: the library holds its files
  // exclusively), lines sorted, sqlite_sequence left out: a row put back by an undo may get a
  // new row id.
  // `normalise` runs on the copy first.
  std::string dump(const std::string& normalise = {}) {
    const std::string copy = path("dump-" + std::to_string(++dumps_) + ".db");
    {
      dba::db_sqlite target = dba::db_sqlite::open(copy);
      target.backup_from(*library_);
      if (!normalise.empty()) sqlite::exec(normalise, target.write_db());
    }
    std::string out = Data::testing::sorted_dump(dba::testing::run_sqlite3(copy, ".dump"));
    std::filesystem::remove(copy);
    return out;
  }

  // What a masked dump leaves out: the values of "table.column" entries (written as NULL) and
  // the rows of whole tables.  Columns are masked on a copy without triggers, so a masked key
  // changes no other row.
  struct dump_mask {
    std::vector<std::string> columns;
    std::vector<std::string> tables;
  };
  // `dump` with `mask` applied (its trigger lines are left out too).
  std::string dump(const dump_mask& mask) {
    std::string normalise;
    const std::string triggers = rows("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    std::istringstream names(triggers);
    for (std::string name; names >> name;) normalise += "DROP TRIGGER \"" + name + "\";";
    for (const std::string& c : mask.columns) {
      const auto dot = c.find('.');
      normalise += "UPDATE \"" + c.substr(0, dot) + "\" SET \"" + c.substr(dot + 1) + "\" = NULL;";
    }
    std::istringstream lines(dump(normalise));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      const bool masked = std::any_of(mask.tables.begin(), mask.tables.end(), [&](auto& t) {
        return line.rfind("INSERT INTO " + t + " VALUES(", 0) == 0 ||
               line.rfind("INSERT INTO \"" + t + "\" VALUES(", 0) == 0;
      });
      if (!masked) out += line + "\n";
    }
    return out;
  }
  // The lines only one of two sorted dumps holds ("- " before, "+ " after); empty when equal.
  static std::string dump_difference(const std::string& before, const std::string& after) {
    return Data::testing::dump_difference(before, after);
  }

  // The dump without album serial numbers (an undo of a thumbnail change counts them on) and
  // without the persons' recognition counters (edits and their undos raise them so that
  // recognition looks at the person again).
  std::string stable_dump() {
    return dump("UPDATE albums SET serial_number = 0; UPDATE persons SET dirty_sem = 0;");
  }
  // Fails, showing only the lines that differ, unless the stable dump equals `before`.
  void expect_same_dump(const std::string& before) {
    EXPECT_EQ(dump_difference(before, stable_dump()), "");
  }

  static std::string quote(const std::string& s) {
    std::string out;
    for (const char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }

  void populate() {
    const char* captions[] = {"Beach day", "rome, 2009",     "",          "", "", "100%",
                              "",          "Grüße aus Köln", "it's_here", ""};
    for (int i = 1; i <= 10; ++i) photo(i, captions[i - 1], i == 3, i != 4);
    album(1, "NULL", "event", "Rome 2009");
    album(2, "1", "event", "Day one");
    album(3, "NULL", "place", "Paris");
    album(4, "NULL", "keyword", "sea");
    album(5, "NULL", "fixed", "Moved");
    album(6, "5", "fixed", "Child");
    album(7, "NULL", "fixed", "Empty");
    album(9, "NULL", "fixed", "Newer");
    exec("UPDATE albums SET album_parentid = 9 WHERE albumid = 5;");
    exec(
        "INSERT INTO album_images(albumid,imageid) VALUES (1,1),(1,2),(2,2),(2,3),(3,4),(3,10),"
        "(4,1),(4,6),(5,7),(6,8),(9,9);");
    exec(
        "INSERT INTO persons(personid,first_name,last_name) VALUES (1,'Anna','Smith'),"
        "(2,'John','Rome');"
        "INSERT INTO groups(groupid,group_name) VALUES (1,'Climbing club');"
        "INSERT INTO person_groups(groupid,personid) VALUES (1,1),(1,2);"
        "INSERT INTO faces(faceid,imageid,personid,suspectid) VALUES (1,1,1,NULL),(2,2,2,NULL),"
        "(3,7,NULL,NULL),(4,8,NULL,1);");
    exec_user(
        "INSERT INTO peers(peerid,account_id) VALUES (1,'peer-a'),(2,'peer-b');"
        "INSERT INTO peer_groups(groupid,group_guid,group_name) VALUES (1,'guid-1','Friends');"
        "INSERT INTO peers_in_groups(groupid,peerid) VALUES (1,1);");
    refresh_albums();
  }
  // Album dates and thumbnails as the engine keeps them (rows written in SQL have none).
  void refresh_albums() {
    exec("UPDATE albums SET thumb_auto = 1;");
    dba::unique_transaction tr(*library_);
    Data::Lib::Albums albums(*library_);
    albums.update_all_dates();
    albums.update_all_thumbnails();
    tr.commit();
  }

  std::shared_ptr<Data::UserDB> users_;
  std::shared_ptr<Data::LibDB> library_;
  std::string base_;
  std::shared_ptr<Data::Lib::table_operations> previous_ops_;
  int dumps_ = 0;
};

}  // namespace Logic::testing
