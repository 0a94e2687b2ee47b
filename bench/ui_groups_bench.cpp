// The UI's "groups" listing at detail level 3 on a library of 500 groups of 40 members (5,000
// persons, each in 4 groups), written as the JSON text a reply carries, beside the same two
// SELECTs (groups; live memberships) through the raw SQLite C API with the members gathered per
// group in a std::map and the text written by RapidJSON's Writer.  "bytes" shows both write
// the same amount.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_people/ui_groups.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"
#include "json/encode_json.hpp"

namespace {

constexpr int group_count = 500;
// 500 groups of 40 make 20,000 memberships, four whole passes over the 5,000 persons. The counts
// must divide evenly for every person to be in the same number of groups.
constexpr int members_per_group = 40;
constexpr int person_count = 5000;

// The library's folder, removed at exit.
const std::string& library_dir() {
  // Built on the first call, which comes from inside the initializer of library()'s own static.
  // That one is finished later and so destroyed first: its handle to the library is let go before
  // the folder is deleted.
  static const struct folder {
    std::string path = bench::new_library_dir("ui_groups_bench_");
    ~folder() { std::filesystem::remove_all(path); }
  } dir;
  return dir.path;
}

std::shared_ptr<Data::LibDB> library() {
  static const std::shared_ptr<Data::LibDB> db = [] {
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    auto lib = Data::LibDB::make(library_dir());
    lib->create();
    Data::LibDB::set_current(lib);
    const std::string g = std::to_string(group_count), m = std::to_string(members_per_group),
                      p = std::to_string(person_count);
    // 7919 shares no factor with 500, so the group names are all different and out of id order:
    // group 1 is 'group 419'. Memberships count i from 0 to 19999, with i / 40 + 1 as the group
    // and i % 5000 + 1 as the person: i = 40 puts person 41 in group 2, and i = 5000 starts again
    // at person 1, in group 126. The 40 persons of a group are consecutive, so none comes twice.
    sqlite::exec(
        "BEGIN;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
            p +
            ") INSERT INTO persons(personid, first_name, last_name) SELECT i, 'first ' || i, "
            "'last ' || i FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
            g + ") INSERT INTO groups(groupid, group_name) SELECT i, 'group ' || (i * 7919 % " + g +
            ") FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
            g + " * " + m + " - 1) INSERT INTO person_groups(groupid, personid) SELECT i / " + m +
            " + 1, i % " + p +
            " + 1 FROM k;"
            "COMMIT; ANALYZE;",
        lib->write_db());
    return lib;
  }();
  return db;
}

std::shared_ptr<Logic::LocalUI> ui() {
  static const auto u = Logic::LocalUI::create(nullptr);
  return u;
}

void BM_GroupsLevel3(benchmark::State& state) {
  // Called for its effect: it builds the library and makes it the current one before the handler
  // runs, outside the timed loop.
  library();
  const json::value args = json::value::make_object();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    json::encode_json(out, Logic::UI_Groups::groups(*ui(), args));
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * group_count);
}
BENCHMARK(BM_GroupsLevel3)->Unit(benchmark::kMillisecond);

// The peer: the two SELECTs, members per group in a map, the text by RapidJSON.
void BM_GroupsRawSelectsRapidJson(benchmark::State& state) {
  sqlite3* db = library()->write_db()->get();
  // Prepares, steps and finalizes on each call, so the peer's timing includes compiling the SQL.
  // `each` gets the statement standing on a row and must use the column texts before the next
  // step.
  const auto run = [&](const char* sql, auto&& each) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) each(stmt);
    sqlite3_finalize(stmt);
  };
  // The integer form of a typed id: the row id times 16, with the kind's tag in the low four bits.
  // Person 3 with tag 9 gives 57.
  const auto id = [](sqlite3_stmt* s, int column, int tag) {
    return sqlite3_column_int64(s, column) * 16 + tag;
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Filled before the groups are read, because a group's count and ids are written in the middle
    // of its object. The keys are plain group ids, while the persons are stored already tagged.
    std::map<std::int64_t, std::vector<std::int64_t>> members;
    run("SELECT p.personid, m.groupid FROM main.person_groups m JOIN main.persons p ON "
        "p.personid = m.personid WHERE p._df IS NULL;",
        [&](sqlite3_stmt* s) { members[sqlite3_column_int64(s, 1)].push_back(id(s, 0, 9)); });
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartArray();
    run("SELECT groupid, group_name, thumbid, thumb_auto, serial_number FROM main.groups WHERE "
        "_df IS NULL;",
        [&](sqlite3_stmt* s) {
          // The keys follow in byte order, which is not the order of the selected columns.
          w.StartObject();
          w.Key("GroupId");
          w.Int64(id(s, 0, 11));
          w.Key("Name");
          if (sqlite3_column_type(s, 1) == SQLITE_NULL)
            w.Null();
          else
            w.String(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                     static_cast<rapidjson::SizeType>(sqlite3_column_bytes(s, 1)));
          // A group without members gets an empty vector here, and so a count of 0 and an empty
          // array.
          const std::vector<std::int64_t>& ids = members[sqlite3_column_int64(s, 0)];
          w.Key("PersonCount");
          w.Int64(static_cast<std::int64_t>(ids.size()));
          w.Key("PersonIds");
          w.StartArray();
          for (const std::int64_t person : ids) w.Int64(person);
          w.EndArray();
          w.Key("SN");
          w.Int64(sqlite3_column_int64(s, 4));
          w.Key("ThumbnailAuto");
          w.Bool(sqlite3_column_int64(s, 3) != 0);
          w.Key("ThumbnailId");
          // The NULL test is needed because SQLite reads a NULL column as integer 0, which would
          // be written as the id 5.
          if (sqlite3_column_type(s, 2) == SQLITE_NULL)
            w.Null();
          else
            w.Int64(id(s, 2, 5));
          w.EndObject();
        });
    w.EndArray();
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Items are groups, not memberships, on both sides, so the rates can be compared.
  state.SetItemsProcessed(state.iterations() * group_count);
}
BENCHMARK(BM_GroupsRawSelectsRapidJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
