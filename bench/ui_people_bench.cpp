// The UI's "people" at detail level 3 on the face world of the UI tests (100,000 faces, 2,000
// persons), written as the JSON text a reply carries, beside the same five SELECTs through the
// raw SQLite C API - the persons, their external ids, and the three grouped face counts
// (detected, manual on present photos, suggested on present photos) gathered in std::maps - with
// the text written by RapidJSON's Writer.  "bytes" shows both write the same amount.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_people/ui_people.hpp"
#include "bench/face_world_library.hpp"
#include "json/encode_json.hpp"

namespace ui_people_bench {

// Two benchmarks build the same JSON list of persons from one shared library, so their times and
// byte counts can be laid side by side. The first calls library() for its effect alone and then
// goes through UI_People::people and the JSON encoder. The second takes the library's write
// connection and does the grouping and joining by hand. In both, the set-up comes before the timed
// loop, while querying and encoding are repeated on each pass.
std::shared_ptr<Data::LibDB> library() { return bench::face_world_library("ui_people_bench_"); }

std::shared_ptr<Logic::LocalUI> ui() {
  static const auto u = Logic::LocalUI::create(nullptr);
  return u;
}

// Length of the list from the latest pass of BM_PeopleLevel3, which multiplies it by the
// iterations; the raw peer keeps its own count in "listed".
std::size_t persons_listed = 0;

void BM_PeopleLevel3(benchmark::State& state) {
  library();
  json::value args = json::value::make_object();
  args["requestedDetails"] = json::value(std::int64_t{3});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const json::value listed = Logic::UI_People::people(*ui(), args);
    std::string out;
    json::encode_json(out, listed);
    bytes = out.size();
    persons_listed = listed.get_array().size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(persons_listed));
}
BENCHMARK(BM_PeopleLevel3)->Unit(benchmark::kMillisecond);

// A NULL column becomes JSON null, not an empty string. The length comes from SQLite, so text with
// a zero byte inside is not cut short.
void write_text(rapidjson::Writer<rapidjson::StringBuffer>& w, sqlite3_stmt* s, int column) {
  if (sqlite3_column_type(s, column) == SQLITE_NULL)
    w.Null();
  else
    w.String(reinterpret_cast<const char*>(sqlite3_column_text(s, column)),
             static_cast<rapidjson::SizeType>(sqlite3_column_bytes(s, column)));
}

// The peer: five SELECTs, values per person in maps, the text by RapidJSON.
void BM_PeopleRawSelectsRapidJson(benchmark::State& state) {
  sqlite3* db = library()->write_db()->get();
  // Compiles, steps and finalizes the statement on each call, so the cost of preparing counts in
  // the timed loop. Column pointers die at the next step, so a callback must copy or write out
  // what it needs.
  const auto run = [&](const std::string& sql, auto&& each) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) each(stmt);
    sqlite3_finalize(stmt);
  };
  const auto counts = [&](const std::string& sql) {
    std::map<std::int64_t, std::int64_t> out;
    run(sql,
        [&](sqlite3_stmt* s) { out[sqlite3_column_int64(s, 0)] = sqlite3_column_int64(s, 1); });
    return out;
  };
  // A person without matching faces has no row in a grouped result, so a missing key means 0.
  const auto count_of = [](const std::map<std::int64_t, std::int64_t>& m, std::int64_t id) {
    const auto found = m.find(id);
    return found == m.end() ? std::int64_t{0} : found->second;
  };
  // Ends in "AND ", so each query must append a condition. The inner join drops faces that have no
  // image row.
  const std::string faces =
      " FROM main.faces f JOIN main.images i ON i.imageid = f.imageid WHERE f._df IS NULL AND ";
  std::size_t bytes = 0, listed = 0;
  for (auto _ : state) {
    std::map<std::int64_t, std::set<std::string>> external;
    run("SELECT externalid, personid FROM main.external_persons;", [&](sqlite3_stmt* s) {
      external[sqlite3_column_int64(s, 1)].emplace(
          reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
          static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    });
    // Unlike the two counts below, this one does not ask for i.present, so faces on absent photos
    // count too.
    const auto confirmed = counts("SELECT f.personid, COUNT(f.faceid)" + faces +
                                  "f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL GROUP BY 1;");
    const auto manual = counts("SELECT f.personid, COUNT(f.faceid)" + faces +
                               "f.personid IS NOT NULL AND i.present AND f.dirty_sem IS NULL "
                               "GROUP BY 1;");
    // Grouped by suspectid, not personid: the key is the person suggested for the face.
    const auto suggested = counts("SELECT f.suspectid, COUNT(f.faceid)" + faces +
                                  "f.suspectid IS NOT NULL AND i.present GROUP BY 1;");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    listed = 0;
    w.StartArray();
    // The last column is only the 0 or 1 of the NULL test, so the JPEG itself is never handed
    // over.
    run("SELECT personid, first_name, last_name, thumbid, thumb_auto, serial_number, thumb_jpeg "
        "IS NOT NULL FROM main.persons WHERE _df IS NULL ORDER BY personid;",
        [&](sqlite3_stmt* s) {
          const std::int64_t id = sqlite3_column_int64(s, 0);
          const bool has_face = sqlite3_column_type(s, 3) != SQLITE_NULL;
          const std::int64_t named = count_of(confirmed, id), suspects = count_of(suggested, id);
          w.StartObject();
          // Keys are written in byte order, which puts "SN" before "SecondarySuspectCount" because
          // 'N' sorts before 'e'.
          w.Key("ConfirmedCount");
          w.Int64(named);
          w.Key("ExternalIds");
          w.StartArray();
          // A person without external ids gets an empty set here, which gives an empty array and a
          // null FacebookID.
          const std::set<std::string>& ids = external[id];
          for (const std::string& e : ids)
            w.String(e.data(), static_cast<rapidjson::SizeType>(e.size()));
          w.EndArray();
          w.Key("FacebookID");
          // The set is sorted, so the first entry not below the 9-character prefix is the only one
          // to test: "facebook:123" gives "123". With several such ids the smallest wins.
          const auto fb = ids.lower_bound("facebook:");
          if (fb != ids.end() && fb->starts_with("facebook:"))
            w.String(fb->data() + 9, static_cast<rapidjson::SizeType>(fb->size() - 9));
          else
            w.Null();
          w.Key("FirstName");
          write_text(w, s, 1);
          w.Key("LastName");
          write_text(w, s, 2);
          w.Key("ManualCount");
          w.Int64(count_of(manual, id));
          w.Key("PersonId");
          // The row id moves up four bits and 9 fills the low ones: person 3 is written as 57.
          w.Int64(id * 16 + 9);
          w.Key("PrimeSuspectCount");
          w.Int64(suspects);
          w.Key("SN");
          w.Int64(sqlite3_column_int64(s, 5));
          w.Key("SecondarySuspectCount");
          w.Int64(0);
          w.Key("SuspectCount");
          w.Int64(suspects);
          w.Key("Thumbnail");
          w.Bool(has_face || sqlite3_column_int(s, 6) != 0);
          w.Key("ThumbnailAuto");
          w.Bool(sqlite3_column_int(s, 4) != 0);
          w.Key("ThumbnailId");
          // Built like PersonId but with 7 in the low bits: thumbid 10 is written as 167.
          if (has_face)
            w.Int64(sqlite3_column_int64(s, 3) * 16 + 7);
          else
            w.Null();
          w.EndObject();
          ++listed;
        });
    w.EndArray();
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(listed));
}
BENCHMARK(BM_PeopleRawSelectsRapidJson)->Unit(benchmark::kMillisecond);

}  // namespace ui_people_bench

BENCHMARK_MAIN();
