#include "dba/page_cache.hpp"

#include <gtest/gtest.h>

#include "dba/handles.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace {

class PageCacheTest : public dba::testing::temp_dir_test {};

TEST_F(PageCacheTest, TheCacheGrowsForTheScopeAndItsOwnSettingComesBack) {
  // Exclusive, as a library is: the settings are read through the writing connection.
  const auto db = dba::db_sqlite::open(path("library.db"));
  db.set_exclusive();
  const std::string own = db.pragma("cache_size");
  {
    const dba::larger_page_cache larger(db, 8192);
    EXPECT_EQ(db.pragma("cache_size"), "-8192");
    dba::unique_transaction tr(db);
    tr.read_handle()->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    tr.commit();
  }
  EXPECT_EQ(db.pragma("cache_size"), own);

  // A connection set to more than is asked keeps its setting, in pages or in KiB.
  for (const std::string setting : {"-100000", "30000"}) {
    dba::unique_transaction tr(db);
    tr.read_handle()->exec("PRAGMA main.cache_size = " + setting + ";");
    tr.commit();
    {
      const dba::larger_page_cache larger(db, 8192);
      EXPECT_EQ(db.pragma("cache_size"), setting);
    }
    EXPECT_EQ(db.pragma("cache_size"), setting);
  }
}

}  // namespace
