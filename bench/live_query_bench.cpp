// Live queries, measured through the engine's UI server on loopback with re-run delays of 0.
//
// Update latency: a row inside a 50-row window changes and commits; the time until the client
// has read the "QueryUpdate" line.  Its peer does the same work directly on the committing
// thread: the select, the slice delta of the window and the JSON encoding of the message.
//
// Writer: commits per second on one table while 100 live queries (distinct keys) read another
// table, beside the same writer with no live queries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "TDEngine/ui_core/active_query.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/static_array.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"
#include "json/encode_json.hpp"
#include "line_client.hpp"

namespace {

dba::db_sqlite* g_db = nullptr;

json::array_type select_values(const std::string& table) {
  dba::shared_transaction tr(*g_db);
  g_db->note_tables_queried({"main." + table});
  auto stmt = tr.read_handle()->prepare("SELECT v FROM " + table + " ORDER BY id");
  json::array_type values;
  while (stmt.step()) {
    std::int64_t v = 0;
    stmt.column_int64(0, v);
    values.emplace_back(v);
  }
  return values;
}

const bool registered =
    (Logic::MethodTable::add_ui_registrar([](Logic::MethodTable& t) {
       t.bind<Logic::UI>("albums", [](Logic::UI&, const json::value& a) -> json::value {
         return json::value(select_values(a["table"].get_string().str()));
       });
     }),
     true);

class bench_db {
 public:
  explicit bench_db(int rows) {
    path_ = std::filesystem::temp_directory_path() /
            ("live_query_bench_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path_);
    db_ = dba::db_sqlite::open(path_.string());
    g_db = &db_;
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec("CREATE TABLE items(id INTEGER PRIMARY KEY, v INTEGER)");
    tr.read_handle()->exec("CREATE TABLE other(id INTEGER PRIMARY KEY, v INTEGER)");
    tr.read_handle()->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) + ") INSERT INTO items(v) SELECT i FROM n");
    tr.read_handle()->exec("INSERT INTO other(v) VALUES (1)");
    tr.commit();
  }
  ~bench_db() {
    g_db = nullptr;
    db_ = dba::db_sqlite();
    std::filesystem::remove(path_);
  }
  void write(const std::string& sql, const char* table) {
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec(sql);
    db_.mark_modified(table);
    tr.commit();
  }

 private:
  std::filesystem::path path_;
  dba::db_sqlite db_;
};

// Sends a call and reads up to its reply.
void call(line_client& c, int id, const std::string& method, const std::string& args) {
  c.send(R"({"type":1,"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" +
         args + "}\n");
  while (c.line().find(R"("id":)" + std::to_string(id)) == std::string::npos) {
  }
}

struct server {
  server() : s(Logic::make_comm_ui_server(4, std::nullopt)) {
    s->set_factory({});
    Logic::ActiveQuery::set_timing({std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                    std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  }
  ~server() { s->stop(std::chrono::seconds(0)); }
  std::shared_ptr<Logic::UiServer> s;
};

void BM_UpdateLatency_LiveQuery(benchmark::State& state) {
  bench_db db(static_cast<int>(state.range(0)));
  server srv;
  line_client c(srv.s->local_port());
  call(c, 1, "queryBegin", R"({"method":"albums","args":{"table":"items"},"start":10,"end":60})");
  std::int64_t v = -1;
  for (auto _ : state) {
    db.write("UPDATE items SET v = " + std::to_string(v--) + " WHERE id = 30", "main.items");
    if (c.line().find("QueryUpdate") == std::string::npos) std::abort();
  }
}
BENCHMARK(BM_UpdateLatency_LiveQuery)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_UpdateLatency_Direct(benchmark::State& state) {
  bench_db db(static_cast<int>(state.range(0)));
  json::array_type old = select_values("items");
  std::int64_t v = -1;
  for (auto _ : state) {
    db.write("UPDATE items SET v = " + std::to_string(v--) + " WHERE id = 30", "main.items");
    json::array_type now = select_values("items");
    json::value message = json::value::make_object();
    message["delta"] = json::value(Logic::StaticArray::slice_delta(old, 10, 60, now, 10, 60));
    message["length"] = json::value(static_cast<std::int64_t>(now.size()));
    std::string text;
    json::encode_json(text, message);
    benchmark::DoNotOptimize(text);
    old = std::move(now);
  }
}
BENCHMARK(BM_UpdateLatency_Direct)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// range(0): live queries open on the other table.
void BM_WriterCommits(benchmark::State& state) {
  bench_db db(10);
  server srv;
  line_client c(srv.s->local_port());
  for (int i = 0; i < static_cast<int>(state.range(0)); ++i) {
    call(c, i + 1, "queryBegin",
         R"({"method":"albums","args":{"table":"other","k":)" + std::to_string(i) + "}}");
  }
  std::int64_t v = 0;
  for (auto _ : state) {
    db.write("UPDATE items SET v = " + std::to_string(v++) + " WHERE id = 3", "main.items");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterCommits)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
