// The UI's "getFaceDetails" on the face world of the UI tests (100,000 faces, 2,000 persons),
// ordered by type, -confidence and imagedate, opened as an array ("arrayOpen") and read in
// 500-face "arraySlice" pages written as JSON text, at "Details" 0 and 3; beside it one SELECT
// through the raw SQLite C API ordering the same rows in SQL (a CASE for the kind ranks) and
// writing the same members with RapidJSON's Writer: "ClusterId" (in the string form of typed
// ids, which the program fixes for the run) for the unnamed faces of clusters with two or more
// of them, counted over the rows read before they are written.  Before the peer runs, its
// records are checked against the listing's (the same texts, compared as sorted lists).  No
// geometry.  "facesCounts" of the five kinds beside five raw COUNT queries.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_people/ui_faces.hpp"
#include "bench/face_world_library.hpp"
#include "json/decode_json.hpp"
#include "json/pull_encode_json.hpp"

namespace {

constexpr std::int64_t page = 500;

std::shared_ptr<Data::LibDB> library() {
  // Cluster ids are written in the run's form: the same one on every run.
  Data::set_id_json_encoding(2);
  return bench::face_world_library("ui_faces_bench_");
}

// The local UI answering from a table with the face methods.
class face_ui : public Logic::LocalUI {
 public:
  comm::state::handler find_method(const std::string& method) override {
    static Logic::MethodTable table(Logic::MethodTable::ui_rows(),
                                    {&Logic::UI::register_methods, &Logic::register_face_methods});
    return table.find(method);
  }
};

// The listing opened as an array and read in pages as a UI reads it; each page's text goes to
// `page_text`.  The number of faces.
template <class Text>
std::size_t read_listing(face_ui& ui, const json::value& open, Text&& page_text) {
  const json::value opened = ui.open_arrays().arrayOpen(open).to_value();
  const json::value handle = opened["handle"];
  const auto faces = static_cast<std::size_t>(opened["length"].get_integer());
  for (std::int64_t first = 0; first < static_cast<std::int64_t>(faces); first += page) {
    json::value slice = json::value::make_object();
    slice["handle"] = handle;
    slice["start"] = json::value(first);
    slice["end"] = json::value(first + page);
    // As the RPC layer sends a reply: the pull encoder's chunks.
    json::string_puller text = json::pull_encode_json(ui.open_arrays().arraySlice(slice), 16384);
    while (const auto chunk = text()) page_text(*chunk);
  }
  json::value close = json::value::make_object();
  close["handle"] = handle;
  ui.open_arrays().arrayClose(close);
  return faces;
}

json::value listing_call(int details) {
  return json::decode_json(
      R"({"method": "getFaceDetails", "args": {"Order": ["type", "-confidence", "imagedate"], )"
      R"("Details": )" +
      std::to_string(details) + "}}");
}

void listing(benchmark::State& state, int details) {
  library();
  const auto ui = std::make_shared<face_ui>();
  const json::value open = listing_call(details);
  std::size_t bytes = 0, faces = 0;
  for (auto _ : state) {
    bytes = 0;
    faces = read_listing(*ui, open, [&](const auto& chunk) { bytes += chunk.size(); });
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["faces"] = static_cast<double>(faces);
}
void BM_FaceDetailsPaged(benchmark::State& state) { listing(state, 0); }
void BM_FaceDetailsPagedDetails3(benchmark::State& state) { listing(state, 3); }
BENCHMARK(BM_FaceDetailsPaged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceDetailsPagedDetails3)->Unit(benchmark::kMillisecond);

// The handler alone (no open array, no text), for the breakdown.
void BM_FaceDetailsHandlerOnly(benchmark::State& state) {
  library();
  const auto ui = std::make_shared<face_ui>();
  const json::value args =
      json::decode_json(R"({"Order": ["type", "-confidence", "imagedate"], "Details": 0})");
  for (auto _ : state) benchmark::DoNotOptimize(Logic::UI_Faces::getFaceDetails(*ui, args));
}
BENCHMARK(BM_FaceDetailsHandlerOnly)->Unit(benchmark::kMillisecond);

// The peer: one ordered SELECT whose rows are kept (five integers each) while the unnamed faces
// of each cluster are counted, then written by RapidJSON; the array's text.
std::string raw_listing(sqlite3* db) {
  const char* sql =
      "SELECT f.faceid, CASE WHEN i.present THEN f.imageid END, f.personid, f.suspectid, "
      "f.clusterid FROM main.faces f JOIN main.images i ON i.imageid = f.imageid WHERE f._df IS "
      "NULL AND (i.present OR (f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL)) ORDER BY "
      "CASE WHEN f.personid IS NULL THEN (CASE WHEN f.suspectid IS NULL THEN 1 ELSE 2 END) WHEN "
      "f.dirty_sem IS NULL THEN 4 ELSE 3 END, CASE WHEN f.personid IS NOT NULL THEN -1000 WHEN "
      "f.suspectid IS NOT NULL THEN -coalesce(f.suspect_conf, 0) ELSE 0 END DESC, i.image_date;";
  constexpr std::int64_t null = std::numeric_limits<std::int64_t>::min();
  struct row {
    std::int64_t face, image, person, suspect, cluster;
  };
  std::vector<row> rows;
  std::unordered_map<std::int64_t, std::int64_t> cluster_faces;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto get = [&](int column) {
      return sqlite3_column_type(stmt, column) == SQLITE_NULL ? null
                                                              : sqlite3_column_int64(stmt, column);
    };
    rows.push_back({get(0), get(1), get(2), get(3), get(4)});
    const row& r = rows.back();
    if (r.person == null && r.suspect == null && r.cluster != null) ++cluster_faces[r.cluster];
  }
  sqlite3_finalize(stmt);

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  const auto id = [&](std::int64_t v, int tag) {
    if (v == null)
      w.Null();
    else
      w.Int64(v * 16 + tag);
  };
  w.StartArray();
  for (const row& r : rows) {
    // The members in the byte order of their keys, as the listing's objects hold them.
    w.StartObject();
    const bool unnamed = r.person == null;
    if (unnamed && r.suspect == null && r.cluster != null && cluster_faces[r.cluster] > 1) {
      w.Key("ClusterId");
      char text[24];
      const int n = std::snprintf(text, sizeof text, "l%lld", static_cast<long long>(r.cluster));
      w.String(text, static_cast<rapidjson::SizeType>(n));
    }
    w.Key("FaceId");
    id(r.face, 7);
    w.Key("ImageId");
    id(r.image, 5);
    w.Key("PersonId");
    id(r.person, 9);
    if (unnamed) {
      w.Key("SuspectIds");
      w.StartArray();
      if (r.suspect != null) id(r.suspect, 9);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The objects of an array of flat records (no "}," inside one), sorted.
std::vector<std::string> sorted_records(const std::string& text) {
  std::vector<std::string> records;
  std::size_t start = 1;
  for (std::size_t end; (end = text.find("},", start)) != std::string::npos; start = end + 2)
    records.push_back(text.substr(start, end + 1 - start));
  records.push_back(text.substr(start, text.size() - 1 - start));
  std::sort(records.begin(), records.end());
  return records;
}

void BM_FaceDetailsRawSelectRapidJson(benchmark::State& state) {
  sqlite3* db = library()->write_db()->get();
  {
    face_ui ui;
    std::string pages;
    read_listing(ui, listing_call(0),
                 [&](const auto& chunk) { pages.append(chunk.data(), chunk.size()); });
    // The pages' arrays as one.
    for (std::size_t at = 0; (at = pages.find("}][{", at)) != std::string::npos;)
      pages.replace(at, 4, "},{");
    if (sorted_records(pages) != sorted_records(raw_listing(db))) {
      state.SkipWithError("the peer's records differ from the listing's");
      return;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = raw_listing(db);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FaceDetailsRawSelectRapidJson)->Unit(benchmark::kMillisecond);

void BM_FacesCounts(benchmark::State& state) {
  library();
  const auto ui = std::make_shared<face_ui>();
  const json::value args =
      json::decode_json(R"({"Items": ["faces", "unknown", "suspect", "confirmed", "manual"]})");
  for (auto _ : state) benchmark::DoNotOptimize(Logic::UI_Faces::facesCounts(*ui, args));
}
BENCHMARK(BM_FacesCounts)->Unit(benchmark::kMillisecond);

void BM_FacesCountsRawCounts(benchmark::State& state) {
  sqlite3* db = library()->write_db()->get();
  const std::string from =
      "SELECT count(*) FROM main.faces f JOIN main.images i ON i.imageid = f.imageid WHERE "
      "f._df IS NULL AND ";
  const std::string conditions[] = {
      "(i.present OR (f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL))",
      "i.present AND f.suspectid IS NULL AND f.personid IS NULL",
      "i.present AND f.suspectid IS NOT NULL AND f.personid IS NULL",
      "f.dirty_sem IS NOT NULL AND f.personid IS NOT NULL",
      "i.present AND f.dirty_sem IS NULL AND f.personid IS NOT NULL",
  };
  for (auto _ : state) {
    std::int64_t total = 0;
    for (const std::string& c : conditions) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, (from + c + ";").c_str(), -1, &stmt, nullptr);
      if (sqlite3_step(stmt) == SQLITE_ROW) total += sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_FacesCountsRawCounts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
