// Tests only: a library whose table hooks do the real upkeep (album tree, album and group
// refresh before the commit), with rows written in SQL on its own connection.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/sqlite_db.hpp"

namespace Data::testing {

inline std::set<Lib::ImageId> imgs(std::initializer_list<std::int64_t> ids) {
  std::set<Lib::ImageId> out;
  for (const std::int64_t id : ids) out.insert(Lib::ImageId(id));
  return out;
}

// The lines of a `.dump` sorted, without sqlite_sequence.
inline std::string sorted_dump(const std::string& dump_text) {
  std::istringstream lines(dump_text);
  std::vector<std::string> kept;
  for (std::string line; std::getline(lines, line);)
    if (line.find("sqlite_sequence") == std::string::npos) kept.push_back(line);
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (const std::string& line : kept) out += line + "\n";
  return out;
}

// The lines only one of two dumps holds ("- " before, "+ " after), sorted; empty when equal.  A
// failed comparison of whole dumps would print every row of both.
inline std::string dump_difference(const std::string& before, const std::string& after) {
  const auto split = [](const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> a = split(before), b = split(after);
  std::vector<std::string> gone, added;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  std::string out;
  for (const std::string& line : gone) out += "- " + line + "\n";
  for (const std::string& line : added) out += "+ " + line + "\n";
  return out;
}

class album_test : public library_test {
 protected:
  void SetUp() override {
    library_test::SetUp();
    Lib::set_table_operations(std::make_shared<Lib::library_operations>());
  }

  // Runs `text` on the library's write connection, outside the table layer (no hooks).
  void exec(const std::string& text) { sqlite::exec(text, db_.write_db()); }

  // A present image dated `date` (stored form "YYYYMMDDTHHMMSS"), with one file row.
  void image_row(std::int64_t id, const std::string& date, int precision = 0, bool hidden = false,
                 bool present = true) {
    const std::string n = std::to_string(id);
    exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
        "image_date_precision,present,hidden,add_date) VALUES (" +
        n + ",1,'h" + n + "',1,1,'" + date + "'," + std::to_string(precision) + "," +
        (present ? "1" : "0") + "," + (hidden ? "1" : "0") + ",'20200101T000000');" +
        "INSERT INTO image_files(file_path,imageid) VALUES ('f" + n + ".jpg'," + n + ");");
  }
  void album_row(std::int64_t id, const std::string& parent, const std::string& type = "fixed",
                 const std::string& name = "") {
    exec("INSERT INTO albums(albumid,album_parentid,album_type,album_name) VALUES (" +
         std::to_string(id) + "," + parent + ",'" + type + "','" +
         (name.empty() ? "a" + std::to_string(id) : name) + "');");
  }
  std::string query(const std::string& text) { return sql("library.db", text); }

  // The dump's lines sorted: a membership put back by an undo gets a new row id, so it comes
  // at another place in the dump.
  std::string dump() { return sorted_dump(query(".dump")); }

  // Runs `edit_fn` in a committed UNIQUE level, calls `after` there, then applies the undo it
  // recorded: the file must be as before.  Returns the record's handle (null when empty).
  template <class Edit, class After>
  json::value undo_round_trip(Edit&& edit_fn, After&& after) {
    const std::string before = dump();
    undo_state state;
    undo_state::record undo(state);
    edit([&] { edit_fn(undo); });
    after();
    if (undo.empty()) return json::value();
    json::value handle = undo.to_json();
    state.apply(handle);
    EXPECT_EQ(dump_difference(before, dump()), "") << "what the undo left changed";
    return handle;
  }
};

}  // namespace Data::testing
