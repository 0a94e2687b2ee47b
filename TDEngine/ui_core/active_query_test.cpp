#include "TDEngine/ui_core/active_query.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/testing/waiting_log.hpp"
#include "dba/handles.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using testing::parse;
using testing::text;

// The database the test methods read and write, and how often the reader ran.
dba::db_sqlite* g_db = nullptr;
std::atomic<int> g_runs{0};
std::atomic<bool> g_fail{false};
// Set: the next run of "albums" has another thread insert a row once its read is over.
std::atomic<bool> g_commit_after_read{false};

void insert_item(std::int64_t v) {
  dba::unique_transaction tr(*g_db);
  tr.read_handle()->exec("INSERT INTO items(v) VALUES (" + std::to_string(v) + ")");
  g_db->mark_modified("main.items");
  tr.commit();
}

// Makes a connection's state outlive its close only inside a re-run: the closing thread is held
// in the protocol's destructor (after the close cancelled the store's timer, before the protocol
// lets go of the state) until a re-run of "albums" runs, and that run returns once the protocol
// goes on.
struct held_close : applog::filter_sink {
  held_close() : applog::filter_sink(applog::TRACE) {}
  std::mutex mutex;
  std::condition_variable changed;
  bool gate_armed = false;
  bool at_gate = false;
  bool run_armed = false;
  bool running = false;
  const testing::waiting_log* log = nullptr;

  void write(const std::string& text, bool, bool) override {
    if (text.find("protocol destructor") == std::string::npos) return;
    std::unique_lock lock(mutex);
    if (!gate_armed) return;
    gate_armed = false;
    at_gate = true;
    changed.notify_all();
    changed.wait_for(lock, testing::guard, [&] { return running; });
  }
  void hold_run() {
    {
      std::lock_guard lock(mutex);
      if (!run_armed) return;
      run_armed = false;
      running = true;
      changed.notify_all();
    }
    log->wait("message_processor is not unique");
  }
};
std::shared_ptr<held_close> g_held;

// "albums": the values of table args "table" (default "items") in id order; with "hint", asks
// for that re-run delay; while g_fail is set, throws; held by g_held when it is armed; followed
// by a commit when g_commit_after_read is set.
// "renameAlbum": inserts args "v" into "items" (a writer).  "albumsCounts": an object.
void bind_query_methods(MethodTable& table) {
  table.bind<UI>("albums", [](UI&, const json::value& a) -> json::value {
    ++g_runs;
    if (g_held) g_held->hold_run();
    if (g_fail) throw std::runtime_error("reader failed");
    if (a["hint"].is_real()) ActiveQuery::set_rerun_delay(a["hint"].get_real());
    const std::string name = a["table"].is_string() ? a["table"].get_string().str() : "items";
    json::array_type values;
    {
      dba::shared_transaction tr(*g_db);
      g_db->note_tables_queried({"main." + name});
      auto stmt = tr.read_handle()->prepare("SELECT v FROM " + name + " ORDER BY id");
      while (stmt.step()) {
        std::int64_t v = 0;
        stmt.column_int64(0, v);
        values.emplace_back(v);
      }
    }
    // Another thread: this one's snoop forbids writing.
    if (g_commit_after_read.exchange(false)) std::thread([] { insert_item(-1); }).join();
    return json::value(std::move(values));
  });
  table.bind<LocalUI>("renameAlbum", [](LocalUI&, const json::value& a) -> json::value {
    insert_item(a["v"].get_integer());
    return json::value();
  });
  table.bind<UI>("albumsCounts",
                 [](UI&, const json::value&) -> json::value { return json::value::make_object(); });
}
const bool registered = (MethodTable::add_ui_registrar(&bind_query_methods), true);

class ActiveQueryTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    db_ = dba::db_sqlite::open(path("lib.db"));
    g_db = &db_;
    g_runs = 0;
    g_fail = false;
    exec("CREATE TABLE items(id INTEGER PRIMARY KEY, v INTEGER)");
    exec("CREATE TABLE other(id INTEGER PRIMARY KEY, v INTEGER)");
    ActiveQuery::set_timing({std::chrono::milliseconds(2), std::chrono::milliseconds(5),
                             std::chrono::milliseconds(1), std::chrono::milliseconds(3)});
  }
  void TearDown() override {
    ActiveQuery::set_timing({});
    g_db = nullptr;
    temp_dir_test::TearDown();
  }
  // Runs `sql` in a transaction of its own that modifies `table`.
  void exec(const std::string& sql, const std::string& table = "main.items",
            bool priority = false) {
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec(sql);
    db_.mark_modified(table);
    if (priority) ActiveQuery::priority_hint(db_, table);
    tr.commit();
  }
  void fill(int n) {
    for (int i = 0; i < n; ++i) exec("INSERT INTO items(v) VALUES (" + std::to_string(i) + ")");
  }

  dba::db_sqlite db_;
  testing::ui_server server_;
};

TEST_F(ActiveQueryTest, WindowsAndSharedRecords) {
  fill(100);
  testing::json_client c(server_.port());
  struct row {
    const char* window;
    const char* data;  // the reply's "data", absent when empty
  };
  const std::vector<row> rows = {
      {"", nullptr},
      {R"(,"end":3)", "[0,1,2]"},
      {R"(,"start":-5)", "[95,96,97,98,99]"},
      {R"(,"start":200)", "[]"},
      {R"(,"end":-110)", "[]"},
      {R"(,"start":10,"end":-88)", "[10,11]"},
  };
  for (const row& r : rows) {
    const json::value reply = c.call(
        "queryBegin", std::string(R"({"method":"albums","args":{})") + r.window + "}")["data"];
    EXPECT_EQ(reply["length"].get_integer(), 100) << r.window;
    EXPECT_EQ(reply.count("data") ? text(reply["data"]) : "", r.data ? r.data : "") << r.window;
    EXPECT_EQ(reply["seq"].get_integer(), 1) << r.window;  // one record, evaluated once
  }
  EXPECT_EQ(g_runs.load(), 1);
  const json::value h = c.call("queryBegin", R"({"method":"albums","args":{}})")["data"]["handle"];
  EXPECT_EQ(text(c.call("queryPage", R"({"handle":)" + text(h) + R"(,"start":98})")["data"]),
            "[98,99]");
}

TEST_F(ActiveQueryTest, ErrorsLeaveNoHandle) {
  testing::json_client c(server_.port());
  struct row {
    const char* args;
    const char* error;
  };
  const std::vector<row> rows = {
      {R"({"method":"renameAlbum","args":{"v":1}})", "unique transaction forbidden by snoop"},
      {R"({"method":"albumsCounts","args":{}})", "method did not return an array"},
      {R"({"method":"bgAsync","args":{}})", "method 'bgAsync' cannot run as an array"},
      {R"({"method":"albums","args":[]})", ""},
  };
  for (const row& r : rows) {
    const json::value reply = c.call("queryBegin", r.args);
    EXPECT_NE(reply["code"].get_integer(), 0) << r.args;
    EXPECT_NE(reply["error"].get_string().str().find(r.error), std::string::npos) << text(reply);
  }
  const json::value h = c.call("queryBegin", R"({"method":"albums","args":{}})")["data"]["handle"];
  ASSERT_TRUE(h.is_object() || h.is_array() || h.is_string()) << text(h);
  // The handle before it is the one made here: the failures made none.
  const std::int64_t n = h.is_object()  ? h["qh"].get_integer()
                         : h.is_array() ? h.get_array()[1].get_integer()
                                        : std::stoll(h.get_string().str().substr(2));
  for (const std::string& other :
       {R"({"qh":)" + std::to_string(n) + "}", R"(["qh",)" + std::to_string(n) + "]",
        R"("qh)" + std::to_string(n) + R"(")"}) {
    if (parse(other) == h) continue;
    const json::value reply = c.call("queryEnd", R"({"handle":)" + other + "}");
    EXPECT_NE(reply["error"].get_string().str().find("invalid query handle"), std::string::npos)
        << other;
  }
  EXPECT_EQ(c.call("queryEnd", R"({"handle":)" + text(h) + "}")["code"].get_integer(), 0);
}

TEST_F(ActiveQueryTest, HistoryKeepsTwentyReleasedResults) {
  testing::json_client c(server_.port());
  for (int i = 0; i < 21; ++i) {
    const std::string args = R"({"method":"albums","args":{"k":)" + std::to_string(i) + "}}";
    const json::value h = c.call("queryBegin", args)["data"]["handle"];
    c.call("queryEnd", R"({"handle":)" + text(h) + "}");
  }
  EXPECT_EQ(g_runs.load(), 21);
  const json::value kept = c.call("queryBegin", R"({"method":"albums","args":{"k":1}})")["data"];
  EXPECT_EQ(g_runs.load(), 21);  // kept: no run
  const json::value dropped = c.call("queryBegin", R"({"method":"albums","args":{"k":0}})")["data"];
  EXPECT_EQ(g_runs.load(), 22);  // dropped: runs again
  EXPECT_EQ(dropped["seq"].get_integer(), 22);
  c.call("queryEnd", R"({"handle":)" + text(dropped["handle"]) + "}");
  // A change of a table the kept results read drops them from the history; the update of the
  // still open handle shows that the change has been seen.
  exec("INSERT INTO items(v) VALUES (7)");
  EXPECT_EQ(c.notification("QueryUpdate")["data"]["handle"], kept["handle"]);
  EXPECT_EQ(g_runs.load(), 23);
  c.call("queryBegin", R"({"method":"albums","args":{"k":0}})");
  EXPECT_EQ(g_runs.load(), 24);
}

TEST_F(ActiveQueryTest, ChangesBringUpdatesWithTheirDelays) {
  fill(3);
  testing::json_client c(server_.port());
  const json::value h =
      c.call("queryBegin", R"({"method":"albums","args":{},"start":0,"end":2})")["data"]["handle"];
  // Another thread's commit: length and the delta of the window; a change elsewhere: nothing.
  exec("INSERT INTO other(v) VALUES (1)", "main.other");
  exec("UPDATE items SET v = 9 WHERE id = 1");
  json::value u = c.notification("QueryUpdate")["data"];
  EXPECT_EQ(text(u), R"({"delta":[[9],1],"end":2,"handle":)" + text(h) +
                         R"(,"length":3,"prev":1,"primary":false,"seq":2,"start":0})");
  // The client's own writing call: priority delays and "primary" true.  Ordinary changes now
  // wait ten minutes, so the update proves the priority path.
  ActiveQuery::set_timing({std::chrono::minutes(10), std::chrono::minutes(20),
                           std::chrono::milliseconds(1), std::chrono::milliseconds(3)});
  ASSERT_EQ(
      c.call("queryState", R"({"handle":)" + text(h) + R"(,"priority":3})")["code"].get_integer(),
      0);  // forgets the window: length-only updates from here on
  c.call("renameAlbum", R"({"v":5})");
  u = c.notification("QueryUpdate")["data"];
  EXPECT_EQ(text(u), R"({"handle":)" + text(h) + R"(,"length":4,"primary":true})");
  exec("INSERT INTO items(v) VALUES (6)", "main.items", true);  // priority hint
  u = c.notification("QueryUpdate")["data"];
  EXPECT_EQ(text(u), R"({"handle":)" + text(h) + R"(,"length":5,"primary":false})");
  // An unchanged result sends nothing; a failing re-run gives a null length.
  exec("UPDATE items SET v = v WHERE id = 1", "main.items", true);
  g_fail = true;
  exec("UPDATE items SET v = v WHERE id = 2", "main.items", true);
  u = c.notification("QueryUpdate")["data"];
  EXPECT_EQ(text(u), R"({"handle":)" + text(h) + R"(,"length":null,"primary":false})");
  g_fail = false;
  exec("INSERT INTO items(v) VALUES (6)", "main.items", true);
  EXPECT_EQ(c.notification("QueryUpdate")["data"]["length"].get_integer(), 6);
}

// The store listens on a database once a query has read it; a commit landing in between, on the
// connection's first query of that database, still brings the update.
TEST_F(ActiveQueryTest, ACommitBeforeTheStoreListensStillBringsAnUpdate) {
  fill(2);
  testing::json_client c(server_.port());
  // A connection is sent no notification before its first reply has gone, and the re-run the
  // commit brings may end before "queryBegin" has handed its reply over: another call is the
  // connection's first.
  c.call("albumsCounts");
  g_commit_after_read = true;
  const json::value reply = c.call("queryBegin", R"({"method":"albums","args":{}})")["data"];
  EXPECT_EQ(reply["length"].get_integer(), 2);
  EXPECT_EQ(text(c.notification("QueryUpdate")["data"]),
            R"({"handle":)" + text(reply["handle"]) + R"(,"length":3,"primary":false})");
  EXPECT_EQ(g_runs.load(), 2);
}

// Holds the connection's first reply until a live query's update has been refused: nothing goes
// to a connection before its first reply, and the re-run of a commit during "queryBegin" may come
// before that reply has gone.
struct held_first_reply : applog::filter_sink {
  held_first_reply() : applog::filter_sink(applog::TRACE) {}
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool refused = false;

  void write(const std::string& text, bool, bool) override {
    std::unique_lock lock(mutex);
    if (text.find("not sending notification[QueryUpdate]") != std::string::npos) {
      refused = true;
      changed.notify_all();
    } else if (!held && text.find("call reply[") != std::string::npos) {
      held = true;
      changed.wait_for(lock, testing::guard, [&] { return refused; });
    }
  }
};

// The connection's first call is "queryBegin", and the update of a commit during it is refused:
// the UI was not told the new length, so the next re-run tells it, also when that one changes
// no length.
TEST_F(ActiveQueryTest, AnUpdateRefusedBeforeTheFirstReplyGoesWithTheNextReRun) {
  fill(2);
  const auto log = std::make_shared<testing::waiting_log>();
  const auto held = std::make_shared<held_first_reply>();
  applog::testing::scoped_sink logged(log);
  applog::testing::scoped_sink holding(held);
  testing::json_client c(server_.port());
  g_commit_after_read = true;
  const json::value reply = c.call("queryBegin", R"({"method":"albums","args":{}})")["data"];
  EXPECT_EQ(reply["length"].get_integer(), 2);
  {
    std::lock_guard lock(held->mutex);
    ASSERT_TRUE(held->refused) << log->all();
  }
  // queryBegin's own look at stale queries, the refused re-run, then this change's re-run.
  exec("UPDATE items SET v = v WHERE id = 1");
  ASSERT_TRUE(log->wait("rerun_queries: done", 3)) << log->all();
  exec("INSERT INTO items(v) VALUES (7)");
  const std::string handle = R"({"handle":)" + text(reply["handle"]);
  ASSERT_EQ(text(c.notification("QueryUpdate")["data"]), handle + R"(,"length":3,"primary":false})")
      << "the length of the refused update was taken as told";
  EXPECT_EQ(text(c.notification("QueryUpdate")["data"]), handle + R"(,"length":4,"primary":false})");
  EXPECT_EQ(g_runs.load(), 4);
}

// A change reaches the live query of a connection that is closing, and its re-run holds the
// connection's last reference: the connection is let go once the re-run is over (it deadlocked
// when that reference went while the re-run held the store's lock).
TEST_F(ActiveQueryTest, AConnectionClosedDuringAReRunIsLetGo) {
  fill(1);
  const auto log = std::make_shared<testing::waiting_log>();
  g_held = std::make_shared<held_close>();
  g_held->log = log.get();
  applog::testing::scoped_sink logged(log);
  applog::testing::scoped_sink held(g_held);
  std::optional<testing::json_client> c(std::in_place, server_.port());
  c->call("queryBegin", R"({"method":"albums","args":{}})");
  {
    std::lock_guard lock(g_held->mutex);
    g_held->gate_armed = true;
  }
  c.reset();
  {
    std::unique_lock lock(g_held->mutex);
    ASSERT_TRUE(g_held->changed.wait_for(lock, testing::guard, [] { return g_held->at_gate; }));
    g_held->run_armed = true;
  }
  exec("INSERT INTO items(v) VALUES (1)");
  EXPECT_TRUE(log->wait("comm::state destructed"));
  g_held.reset();
}

TEST_F(ActiveQueryTest, HigherPriorityQueriesRerunFirstAndInactiveOnesWait) {
  fill(1);
  testing::json_client c(server_.port());
  const auto begin = [&](const std::string& extra) {
    return c.call("queryBegin", R"({"method":"albums","args":{)" + extra + "}" + R"(,"priority":)" +
                                    (extra.empty() ? "1" : "5") + "}")["data"]["handle"];
  };
  const json::value low = begin("");
  const json::value high = begin(R"("x":1)");
  const json::value idle = c.call(
      "queryBegin", R"({"method":"albums","args":{"x":2},"active":false})")["data"]["handle"];
  // Inactive when asked, but a window makes it active; priority 0 with a window goes last.
  const json::value windowed =
      c.call("queryBegin", R"({"method":"albums","args":{"x":3},)"
                           R"("active":false,"start":0})")["data"]["handle"];
  exec("INSERT INTO items(v) VALUES (1)");
  EXPECT_EQ(c.notification("QueryUpdate")["data"]["handle"], high);
  EXPECT_EQ(c.notification("QueryUpdate")["data"]["handle"], low);
  EXPECT_EQ(c.notification("QueryUpdate")["data"]["handle"], windowed);
  const int runs = g_runs.load();
  // The inactive handle's record went stale and is evaluated when activated.
  c.call("queryState", R"({"handle":)" + text(idle) + R"(,"active":true})");
  EXPECT_EQ(g_runs.load(), runs + 1);
  EXPECT_EQ(text(c.notification("QueryUpdate")["data"]),
            R"({"handle":)" + text(idle) + R"(,"length":2,"primary":false})");
}

TEST_F(ActiveQueryTest, SwitchingTellsOnlyAnActiveHandleOfAChange) {
  fill(2);
  testing::json_client c(server_.port());
  const json::value h = c.call("queryBegin", R"({"method":"albums","args":{}})")["data"]["handle"];
  const std::string handle = R"({"handle":)" + text(h);
  EXPECT_EQ(c.call("querySwitch", handle + "}")["code"].get_integer(), 0);  // same query: nothing
  c.call("queryState", handle + R"(,"active":false})");
  c.call("querySwitch", handle + R"(,"args":{"table":"other"}})");  // inactive: nothing
  c.call("queryState", handle + R"(,"active":true})");              // length 0 now, 2 last told
  EXPECT_EQ(text(c.notification("QueryUpdate")["data"]), handle + R"(,"length":0,"primary":true})");
  c.call("querySwitch", handle + R"(,"args":{}})");
  EXPECT_EQ(text(c.notification("QueryUpdate")["data"]), handle + R"(,"length":2,"primary":true})");
  EXPECT_EQ(g_runs.load(), 2);  // the first query came back from the history
}

// Applies an update's delta to the client's copy of the old window.
json::array_type apply_delta(const json::array_type& old, const json::array_type& delta) {
  json::array_type out;
  for (const json::value& item : delta) {
    if (item.is_integer()) {
      out.push_back(old.at(static_cast<std::size_t>(item.get_integer())));
    } else if (item.is_object()) {
      for (std::int64_t i = item["b"].get_integer(); i < item["e"].get_integer(); ++i)
        out.push_back(old.at(static_cast<std::size_t>(i)));
    } else {
      for (const json::value& v : item.get_array()) out.push_back(v);
    }
  }
  return out;
}

TEST_F(ActiveQueryTest, DeltasKeepTheClientsWindowEqualToAFreshPage) {
  fill(30);
  testing::json_client c(server_.port());
  const std::string window = R"("start":5,"end":15)";
  json::value reply =
      c.call("queryBegin", R"({"method":"albums","args":{},)" + window + "}")["data"];
  const json::value h = reply["handle"];
  json::array_type copy = reply["data"].get_array();
  std::int64_t seq = reply["seq"].get_integer();
  std::mt19937 random(20261214);
  for (int round = 0; round < 200; ++round) {
    const int kind = static_cast<int>(random() % 3);
    const std::string v = std::to_string(100000 + round);  // never a value seen before
    // Each change alters the window's data or length, so each brings one update.
    if (kind == 0) exec("INSERT INTO items(id, v) VALUES (NULL, " + v + ")");
    if (kind == 1) exec("DELETE FROM items WHERE id = (SELECT min(id) FROM items)");
    if (kind == 2)
      exec("UPDATE items SET v = " + v +
           " WHERE id IN (SELECT id FROM items "
           "ORDER BY id LIMIT 1 OFFSET 7)");
    const json::value u = c.notification("QueryUpdate")["data"];
    if (u.count("delta")) {
      EXPECT_EQ(u["prev"].get_integer(), seq);
      seq = u["seq"].get_integer();
      copy = apply_delta(copy, u["delta"].get_array());
    }
  }
  const json::value page =
      c.call("queryPage", R"({"handle":)" + text(h) + "," + window + "}")["data"];
  EXPECT_EQ(json::value(copy), page);
}

TEST(RerunScheduleTest, DelaysFollowTheLatestChangeWithinTheLongestWait) {
  using namespace std::chrono;
  using clock = rerun_schedule::clock;
  const rerun_timing t;
  const clock::time_point t0 = clock::now();
  struct step {
    int at_ms;
    bool priority;
    std::optional<double> hint;
    int expect_ms;  // when the timer is set, from t0; -1: left as it is
  };
  const std::vector<std::vector<step>> cases = {
      {{0, false, {}, 1000}, {200, false, {}, 1200}, {900, false, {}, 1900}},
      {{0, false, {}, 1000}, {4500, false, {}, -1}},  // beyond 5000 after the first
      {{0, false, {}, 1000}, {100, true, {}, 150}, {120, false, {}, 170}},
      {{0, false, 1.0, 1000}, {500, false, {}, -1}},  // the hint cut the longest wait
      {{0, false, 0.01, 1000}},                       // a hint never shortens below the delay
      {{0, true, 2.0, 50}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rerun_schedule s;
    for (const step& st : cases[i]) {
      const auto expiry = s.add_change(t, st.priority, false, st.hint, t0 + milliseconds(st.at_ms));
      if (st.expect_ms < 0) {
        EXPECT_FALSE(expiry) << i << " at " << st.at_ms;
      } else {
        ASSERT_TRUE(expiry) << i << " at " << st.at_ms;
        EXPECT_EQ(duration_cast<milliseconds>(*expiry - t0).count(), st.expect_ms)
            << i << " at " << st.at_ms;
      }
    }
  }
  rerun_schedule s;
  s.add_change(t, true, true, {}, t0);
  EXPECT_TRUE(s.primary_pending);
}

}  // namespace
}  // namespace Logic
