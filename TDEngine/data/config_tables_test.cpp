/*
 * Exercises the config tables on a real database file, checking three views of a value: what get
 * returns, which SQL the log shows, and what a separate sqlite3 run finds in the file. The fixture
 * starts each test with "k" = 1 already committed and cached. Leaving a transaction's scope
 * without commit is how the tests roll back. A helper thread that lives through a whole test
 * checks when copies held by another thread stop being used.
 */
#include "TDEngine/data/config_tables.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "TDEngine/data/registry.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "dba/aggregate.hpp"
#include "dba/handles.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

using dba::testing::log_capture;

class config_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    // The order matters: the base class provides the directory path() points into, and the tables
    // must be registered before upgrade_schema can build them. The set then runs in the same
    // transaction as the upgrade.
    temp_dir_test::SetUp();
    db_ = dba::db_sqlite::open(path("user.db"));
    User::register_tables(db_);
    edit([&] {
      db_.upgrade_schema();
      User::Config(db_).set("k", 1);
    });
  }
  template <class F>
  void edit(F&& f) {
    edit_on(db_, std::forward<F>(f));
  }
  template <class F>
  static void edit_on(const dba::db_sqlite& db, F&& f) {
    // When f throws, commit is skipped and the transaction rolls back as it goes out of scope.
    dba::unique_transaction tr(db);
    f();
    tr.commit();
  }
  // What the file holds, through a connection of its own.
  std::string stored(const std::string& key) {
    // The result is the JSON text with a newline, or "" when there is no such row. Uncommitted and
    // merely staged values do not show here, which is what tells the cache and the file apart.
    return dba::testing::run_sqlite3(path("user.db"),
                                     "SELECT val FROM config_vars WHERE name='" + key + "'");
  }
  // Goes past Config, so the cache does not learn the new value. Use it only for keys that this
  // connection has not cached yet.
  void run_sql(const std::string& sql) {
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec(sql);
    tr.commit();
  }

  dba::db_sqlite db_;
};

// Value read afterwards, whether that read ran SQL, and the rollback line, for each way a
// transaction ends around a write.
TEST_F(config_test, the_cache_follows_commits_and_rollbacks) {
  using steps = std::function<void(dba::db_sqlite&)>;
  struct scenario {
    const char* name;
    steps run;
    json::value expected;
    bool read_runs_sql;
    bool invalidation_logged;
  };
  // Opens no transaction itself; each scenario supplies the UNIQUE level that set requires.
  const auto set_k = [](dba::db_sqlite& db) { User::Config(db).set("k", 2); };
  const scenario scenarios[] = {
      {"committed set",
       [&](dba::db_sqlite& db) {
         dba::unique_transaction tr(db);
         set_k(db);
         tr.commit();
       },
       2, false, false},
      {"rolled back set",
       [&](dba::db_sqlite& db) {
         dba::unique_transaction tr(db);
         set_k(db);
       },
       1, true, true},
      {"nested rollback",
       [&](dba::db_sqlite& db) {
         // The outer commit must not bring the 2 back. set registers a rollback function on the
         // nested level, which erases "k" from the cache when the savepoint goes, so the next read
         // fetches 1 from the table.
         dba::unique_transaction tr(db);
         {
           dba::unique_transaction nested(db);
           set_k(db);
         }
         tr.commit();
       },
       1, true, true},
      {"nested commit, outer rollback",
       [&](dba::db_sqlite& db) {
         // The nested commit leaves "k" among the changed keys, since these are cleared only when
         // the outermost level commits. The outer rollback therefore still finds it and drops the
         // cached 2.
         dba::unique_transaction tr(db);
         {
           dba::unique_transaction nested(db);
           set_k(db);
           nested.commit();
         }
       },
       1, true, true},
      {"read inside the writing transaction",
       [&](dba::db_sqlite& db) {
         dba::unique_transaction tr(db);
         set_k(db);
         // Inside a level the thread's own copy, still 1 from the read before the scenario, is
         // passed over, and the connection's cache answers with the 2 just set.
         EXPECT_EQ(User::Config(db).get("k"), json::value(2));
         tr.commit();
       },
       2, false, false},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    edit([&] { User::Config(db_).set("k", 1); });
    EXPECT_EQ(User::Config(db_).get("k"), json::value(1));  // cached from here on
    log_capture log(applog::INFO);
    s.run(db_);
    EXPECT_EQ(log.contains("Config: invalidating keys rolled back"), s.invalidation_logged);
    // Forgets the scenario's own output, so that only the read below can supply the SQL line
    // looked for.
    log.clear();
    EXPECT_EQ(User::Config(db_).get("k"), s.expected);
    EXPECT_EQ(log.contains(" distinct values"), s.read_runs_sql);
  }
}

TEST_F(config_test, reads_missing_and_null_rows_as_the_default_and_never_caches_them) {
  run_sql("INSERT INTO config_vars VALUES('nul', NULL)");
  for (const char* key : {"missing", "nul"}) {
    // The second pass is the real check: had the first one cached the default, no query would be
    // logged now. A NULL val counts as no value, hence 0 distinct values for both keys.
    for (int pass = 0; pass < 2; ++pass) {
      log_capture log(applog::INFO);
      EXPECT_EQ(User::Config(db_).get(key, "dflt"), json::value("dflt")) << key;
      EXPECT_TRUE(log.contains("0 distinct values")) << key << " pass " << pass;
    }
  }
}

TEST_F(config_test, writes_update_or_insert_and_hide_values_outside_db) {
  struct write_case {
    const char* key;
    json::value value;
    bool shown;
  };
  // "db/min_version" comes twice to cover both branches of write_row: 3 is inserted, 4 updates
  // that row.
  const write_case cases[] = {{"db/min_version", 3, true},
                              {"k", "secret-k", false},
                              {"remote/password", "pw-123", false},
                              {"random/seed", "seed-bytes", false},
                              {"db/min_version", 4, true}};
  for (const write_case& c : cases) {
    log_capture log(applog::INFO);
    edit([&] { User::Config(db_).set(c.key, c.value); });
    const std::string text = log.text();
    // Holds for inserts too, because write_row tries the UPDATE first and inserts only when it
    // changed no row.
    EXPECT_NE(text.find("UPDATE"), std::string::npos) << c.key;
    EXPECT_EQ(
        text.find(c.value.is_string() ? std::string(c.value.get_string().view())
                                      : std::to_string(c.value.get_integer())) != std::string::npos,
        c.shown)
        << c.key << ": " << text;
  }
  EXPECT_EQ(stored("db/min_version"), "4\n");
  EXPECT_EQ(stored("remote/password"), "\"pw-123\"\n");  // the relay login reads it back
  // Five writes leave four rows: "k" was there from SetUp and "db/min_version" was written twice.
  EXPECT_EQ(dba::testing::run_sqlite3(path("user.db"), "SELECT count(*) FROM config_vars"), "4\n");
}

TEST_F(config_test, writes_outside_a_unique_level_fail_and_leave_the_cache) {
  EXPECT_EQ(User::Config(db_).get("k"), json::value(1));
  // write_row throws before set touches the cache, so neither the value nor the changed keys are
  // altered.
  dba::testing::expect_error([&] { User::Config(db_).set("k", 9); },
                             "attempt to modify database without unique_transaction");
  EXPECT_EQ(User::Config(db_).get("k"), json::value(1));
  // An upgrade transaction alone does not count as the level that cache() asks for.
  dba::upgrade_transaction up(db_);
  dba::testing::expect_error([&] { User::Config(db_).cache(); },
                             "must be in a shared or unique transaction");
}

TEST_F(config_test, prefixed_reads_match_the_prefix_byte_for_byte_and_prefer_the_cache) {
  edit([&] {
    User::Config c(db_);
    // Each key probes one rule. "UI_c" differs only in case, which LIKE ignores; "uiXb" would
    // match if "_" were a wildcard; "usage/ui_" equals the prefix and leaves an empty key. Cutting
    // the 9 characters of the prefix from "usage/ui_a" leaves "a".
    for (const char* key : {"usage/ui_a", "usage/uiXb", "usage/UI_c", "usage/ui_", "usage/x"})
      c.set(key, key);
  });
  dba::unique_transaction tr(db_);
  User::Config c(db_);
  c.set("usage/ui_new", 7);  // uncommitted, visible through the cache
  c.stage_rsakey("key");
  json::value expected = json::value::make_object();
  expected["a"] = "usage/ui_a";
  expected[""] = "usage/ui_";
  expected["new"] = 7;
  EXPECT_EQ(c.get_prefixed("usage/ui_"), expected);
  EXPECT_EQ(c.get_prefixed("nothing/"), json::value::make_object());
  // The staged key has no row yet, so it can come only from the cache's entries.
  EXPECT_EQ(c.get_prefixed("reg/").count("rsakey"), 1u);
}

TEST_F(config_test, a_staged_key_survives_a_rolled_back_write_and_a_retry_stores_it) {
  User::Config(db_).stage_rsakey("rsa-1");
  EXPECT_EQ(User::Config(db_).get("reg/rsakey"), json::value("rsa-1"));
  EXPECT_EQ(stored("reg/rsakey"), "");
  {
    dba::unique_transaction tr(db_);
    User::Config(db_).write_pending();
  }  // rolled back
  // The rollback finds the key both changed and still staged, so the cache returns to the staged
  // value instead of losing it.
  EXPECT_EQ(User::Config(db_).get("reg/rsakey"), json::value("rsa-1"));
  EXPECT_EQ(stored("reg/rsakey"), "");
  // This commit is what takes the key out of the staging area, through the list of staged keys
  // written.
  edit([&] { User::Config(db_).write_pending(); });
  EXPECT_EQ(stored("reg/rsakey"), "\"rsa-1\"\n");
  // Nothing is left staged: a later rollback of another write forgets the key's cache entry.
  {
    dba::unique_transaction tr(db_);
    User::Config(db_).set("reg/rsakey", "other");
  }
  EXPECT_EQ(User::Config(db_).get("reg/rsakey"), json::value("rsa-1"));
}

// A thread of its own that runs what it is handed, one task at a time, so that it keeps its
// copies of cached entries between reads.
class reader_thread {
 public:
  reader_thread() : thread_([this] { loop(); }) {}
  ~reader_thread() {
    // The stop flag is set by a task on the thread itself, under the mutex, so the loop sees it as
    // soon as that task ends and join returns.
    run([&] { stop_ = true; });
    thread_.join();
  }
  void run(const std::function<void()>& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = f;
    changed_.notify_all();
    // Blocks until the loop has cleared the task, so f may safely capture the caller's locals by
    // reference. The same condition variable serves both directions, which is why each side waits
    // with a predicate.
    changed_.wait(lock, [&] { return !task_; });
  }
  json::value get(const dba::db_sqlite& db, const std::string& key) {
    json::value v;
    run([&] { v = User::Config(db).get(key); });
    return v;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      changed_.wait(lock, [&] { return static_cast<bool>(task_); });
      // Runs with the mutex held, so a task must not call run on the same object: it would wait
      // for itself.
      task_();
      // An empty task is the signal that run waits for.
      task_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition variable and the flag exist before the loop
  // starts using them.
  std::thread thread_;
};

// Reads outside any transaction are answered from the reading thread's copies; a commit, a
// rollback or a staging on another thread is seen by its next read, and a snoop handler on the
// reading thread still hears of every read.
TEST_F(config_test, other_threads_see_commits_rollbacks_and_staging) {
  reader_thread reader;
  EXPECT_EQ(reader.get(db_, "k"), json::value(1));
  {
    log_capture log(applog::INFO);
    EXPECT_EQ(reader.get(db_, "k"), json::value(1));
    EXPECT_FALSE(log.contains(" distinct values"));
  }
  edit([&] { User::Config(db_).set("k", "two"); });
  // The commit advanced the version, so this read goes to the connection's cache and renews the
  // copy; the next one can use that copy.
  EXPECT_EQ(reader.get(db_, "k"), json::value("two"));
  EXPECT_EQ(reader.get(db_, "k"), json::value("two"));
  {
    dba::unique_transaction tr(db_);
    User::Config(db_).set("k", 3);
    // set does not advance the version; only the end of the transaction does.
    EXPECT_EQ(reader.get(db_, "k"), json::value("two"));  // not committed: the copy stands
  }
  EXPECT_EQ(reader.get(db_, "k"), json::value("two"));
  User::Config(db_).stage_rsakey("rsa-2");
  EXPECT_EQ(reader.get(db_, "reg/rsakey"), json::value("rsa-2"));
  // Staging again must advance the version again, or the reader would go on answering "rsa-2" from
  // its copy.
  User::Config(db_).stage_rsakey("rsa-3");
  EXPECT_EQ(reader.get(db_, "reg/rsakey"), json::value("rsa-3"));

  std::set<std::string> snooped;
  reader.run([&] {
    // Created inside the task because handlers are looked up per thread. Its presence turns the
    // copies off, so get takes the cache path, which reports the table as queried even though no
    // SQL runs.
    const auto snoop = dba::detail::snoop_handler::create();
    EXPECT_EQ(User::Config(db_).get("k"), json::value("two"));
    snooped = snoop->tables[db_];
  });
  EXPECT_EQ(snooped, std::set<std::string>{"main.config_vars"});

  // A connection opened again at the same address has a cache of its own.
  const std::string first_path = db_.path();
  // Destroying the old cache sets its version to 0. The reader's copy still holds that counter and
  // remembers a nonzero version, so it cannot pass as current even if the new connection gets the
  // same address.
  db_ = dba::db_sqlite();
  dba::db_sqlite reopened = dba::db_sqlite::open(first_path);
  User::register_tables(reopened);
  {
    dba::unique_transaction tr(reopened);
    reopened.upgrade_schema();
    tr.commit();
  }
  EXPECT_EQ(reader.get(reopened, "k"), json::value("two"));
  edit_on(reopened, [&] { User::Config(reopened).set("k", 4); });
  EXPECT_EQ(reader.get(reopened, "k"), json::value(4));
}

TEST_F(config_test, caches_are_per_connection_and_per_class) {
  EXPECT_EQ(User::Config(db_).get("k"), json::value(1));
  {
    dba::shared_transaction tr(db_);
    // One handle at a time: a handle holds the slot's lock.
    const detail::config_cache* first = User::Config(db_).cache()->operator->();
    // Comparing the address after the handle is gone works because the slot, not the handle, owns
    // the cache.
    EXPECT_EQ(User::Config(db_).cache()->operator->(), first);
    EXPECT_EQ((*User::Config(db_).cache())->values.count("k"), 1u);
    // Both classes use the same table here, but each cache is found by its class's type, so the
    // entry cached through User::Config is absent.
    EXPECT_EQ((*Lib::Config(db_).cache())->values.count("k"), 0u);
  }
  dba::db_sqlite other = dba::db_sqlite::open_memory();
  User::register_tables(other);
  dba::unique_transaction tr(other);
  other.upgrade_schema();
  EXPECT_EQ((*User::Config(other).cache())->values.count("k"), 0u);
}

TEST_F(config_test, soft_delete_count_adds_to_an_existing_row_cached_or_not) {
  const std::string key = Lib::Config::soft_delete_count_key;
  struct count_case {
    const char* name;
    bool row, cached;
    bool result;
    const char* after;
  };
  // The cases take the three ways through add_soft_delete_count: the UPDATE matches no row and
  // nothing is inserted, SQLite adds 3 to the stored 5, or the sum is worked out from the cached 5
  // and written.
  for (const count_case& c : {count_case{"no row", false, false, false, ""},
                              count_case{"row, not cached", true, false, true, "8\n"},
                              count_case{"row, cached", true, true, true, "8\n"}}) {
    SCOPED_TRACE(c.name);
    // A fresh connection each time: the raw edits below bypass the cache.
    db_ = dba::db_sqlite();
    db_ = dba::db_sqlite::open(path("user.db"));
    User::register_tables(db_);
    run_sql("DELETE FROM config_vars WHERE name='" + key + "'");
    if (c.row) run_sql("INSERT INTO config_vars VALUES('" + key + "', '5')");
    // This read is what puts the key in the Lib::Config cache and so selects the cached branch.
    if (c.cached) { EXPECT_EQ(Lib::Config(db_).get(key), json::value(5)); }
    bool result = false;
    edit([&] { result = Lib::Config(db_).add_soft_delete_count(3); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(stored(key), c.after);
    // Shows that neither branch leaves an old 5 behind: the cached one stores 8 in the cache, the
    // other caches nothing and this read fetches the row.
    EXPECT_EQ(Lib::Config(db_).get(key), c.row ? json::value(8) : json::value());
  }
}

// The keyed map query: COUNT by key, and text to id and back.
TEST_F(config_test, keyed_maps_by_count_and_by_text) {
  edit([&] {
    User::Config c(db_);
    c.set("a", 1);
    c.set("b", 2);
  });
  User::Config c(db_);
  dba::aggregate<std::int32_t, dba::aggregate_count> per_name{c.name};
  // The "stale" entry must be missing from the result, which shows that the query replaces the
  // map's contents and does not add to them.
  std::map<std::string, std::int32_t> counts{{"stale", 1}};
  dba::select_distinct_keys(c.name == std::string("a") || c.name == std::string("b"), c.name,
                            per_name, counts);
  EXPECT_EQ(counts, (std::map<std::string, std::int32_t>{{"a", 1}, {"b", 1}}));
}

}  // namespace
}  // namespace Data
