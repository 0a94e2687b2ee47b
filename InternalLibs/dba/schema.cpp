// The table registry of a database and its schema driver.
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/connection.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_master.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

using table_map = std::map<std::string, std::shared_ptr<table>>;

// Refuses a name found in either map, not just the target one, so a full name stands for one table
// across both.
void register_in(db_sqlite::connection& c, table_map& map, std::shared_ptr<table> t) {
  TD_ASSERT(t);
  // Taken before `t` is moved into the map.
  std::string name = t->full_name();
  if (c.tables.count(name) != 0 || c.temp_tables.count(name) != 0)
    throw logic_error("table already exists");
  map.emplace(std::move(name), std::move(t));
}

template <class F>
void for_each_table(const table_map& map, F&& f) {
  for (const auto& entry : map) f(*entry.second);
}

}  // namespace

void db_sqlite::register_table(std::shared_ptr<table> t) const {
  register_in(conn(), conn().tables, std::move(t));
}

void db_sqlite::register_temp_table(std::shared_ptr<table> t) const {
  register_in(conn(), conn().temp_tables, std::move(t));
}

std::shared_ptr<table> db_sqlite::find_table(const std::string& full_name) const {
  for (const table_map* map : {&conn().tables, &conn().temp_tables}) {
    const auto found = map->find(full_name);
    if (found != map->end()) return found->second;
  }
  return nullptr;
}

// Handles only the temp tables; the tables of the other map are left to `upgrade_schema`.
void db_sqlite::create_schema() const {
  for_each_table(conn().temp_tables, [](table& t) {
    t.create_table();
    t.sync_indexes();
  });
  for_each_table(conn().temp_tables, [](table& t) { t.sync_triggers(); });
}

// Existing tables only gain missing columns, while absent ones are created whole. Indexes follow
// within the same step because they may cover a column just added.
void db_sqlite::upgrade_schema() const {
  for_each_table(conn().tables, [](table& t) {
    if (t.exists()) {
      t.add_missing_columns();
    } else {
      t.create_table();
    }
    t.sync_indexes();
  });
  for_each_table(conn().temp_tables, [](table& t) {
    t.create_table();
    t.sync_indexes();
  });
  // Triggers wait until the tables of both maps are in place, so one that names another registered
  // table finds it there.
  for_each_table(conn().tables, [](table& t) { t.sync_triggers(); });
  for_each_table(conn().temp_tables, [](table& t) { t.sync_triggers(); });
}

void db_sqlite::fill_defaults() const {
  for_each_table(conn().tables, [](table& t) { t.fill_defaults(); });
}

// Reads each schema's master table once, however many registered tables share it. The names carry
// no schema, so equal names from two schemas merge into one.
std::set<std::string> db_sqlite::indexed_table_names() const {
  std::set<std::string> schemas;
  for_each_table(conn().tables, [&](table& t) { schemas.insert(t.schema_name()); });
  std::set<std::string> names;
  for (const std::string& schema : schemas) {
    sqlite_master m(*this, schema);
    names.merge(select_distinct_values(m.tbl_name, m.type == std::string("index")));
  }
  return names;
}

// Does nothing outside a transaction. `visited` is passed by value, so names added here don't
// reach the caller's set.
void db_sqlite::mark_deleted(const std::string& table_name, std::set<std::string> visited) const {
  const level_ptr level = current_transaction();
  if (!level) return;
  detail::transaction::add_table_modified(level, table_name);
  // The table is recorded as modified before this test, so a cascade that leads back to it records
  // it again but goes no further, which ends cycles.
  if (!visited.insert(table_name).second) return;
  if (const std::shared_ptr<table> t = find_table(table_name)) {
    t->mark_cascaded_tables(visited);
  } else {
    TD_LOG(applog::WARNING) << log_prefix() << "table " << table_name << " not in table map";
  }
}

}  // namespace dba
