/*
 * Checks the SQL that table classes generate and how a SQLite file behaves once that SQL has run.
 * The structs declare columns, keys and flags; the fixture opens a new database file per test,
 * registers the related tables and synchronises the file with them in a unique transaction. Tests
 * then compare texts, run statements against the triggers and read the file back through the
 * sqlite3 tool, which sees committed work only. Relations have to be declared before upgrade(),
 * because the triggers are generated from them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "dba/column.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/table.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

// Two tables: children refer to parents twice (a NOT NULL owner that cascades, a nullable
// guardian that is set to NULL on delete and restricts updates), and parents count their
// children.
struct parents : table {
  explicit parents(const db_sqlite& db) : table("main.parents", db) {}
  void primary_key(key_columns& key) override { key.push_back(&id); }
  column<std::int64_t, NOT_NULL | AUTOINCREMENT> id{*this, "id"};
  // The default is SQL text pasted behind DEFAULT, so a string needs its own single quotes inside
  // the C++ literal.
  column<std::string, NOT_NULL> name{*this, "name", "'nobody'"};
  column<std::uint32_t, NOT_NULL> child_count{*this, "child_count", "0"};
};

struct children : table {
  explicit children(const db_sqlite& db) : table("main.children", db) {}
  void primary_key(key_columns& key) override { key.push_back(&id); }
  column<std::int64_t, NOT_NULL | CONST> id{*this, "id"};
  column<std::int64_t, NOT_NULL> parent_id{*this, "parent_id"};
  // Being nullable changes the insert check: it begins with NEW.guardian_id IS NOT NULL, so a
  // child without a guardian passes.
  column<std::int64_t> guardian_id{*this, "guardian_id"};
  // UNIQUE becomes a separate unique index and stays out of the column text, because SQLite's ADD
  // COLUMN refuses a UNIQUE column.
  column<std::string, UNIQUE> tag{*this, "tag"};
  // With both flags set NO_INDEX wins: no index is made, and one left in an older file is dropped.
  column<std::string, INDEXED | NO_INDEX> note{*this, "note"};
};

// A table whose key has two columns.
struct pair_table : table {
  explicit pair_table(const db_sqlite& db, const std::string& name = "main.t") : table(name, db) {}
  void primary_key(key_columns& key) override {
    // The order of these calls is the column order in PRIMARY KEY (a,b).
    key.push_back(&a);
    key.push_back(&b);
  }
  column<std::int64_t> a{*this, "a"};
  column<std::string> b{*this, "b", "0"};
};

// A temporary table whose single INTEGER key also has a default, to show that the default is left
// out of the key's column text.
struct keyed_with_default : table {
  explicit keyed_with_default(const db_sqlite& db) : table("temp.k", db) {}
  void primary_key(key_columns& key) override { key.push_back(&k); }
  column<std::int64_t> k{*this, "k", "7"};
  column<double> v{*this, "v", "1.5"};
};

using testing::expect_error;

class table_schema_test : public testing::temp_dir_test {
 protected:
  void SetUp() override {
    // The base class has to run first: it creates the folder that path() builds on.
    temp_dir_test::SetUp();
    file_ = path("library.db");
    db_ = db_sqlite::open(file_);
  }

  // Registers both tables with their relations, as the owner of a database does.
  void register_tables() {
    // Both objects exist before any relation is set, since the relations point both ways: children
    // refer to parents, and parents count through a column of children.
    auto p = std::make_shared<parents>(db_);
    auto c = std::make_shared<children>(db_);
    c->parent_id.references(*p);
    c->guardian_id.references(p->id);
    p->child_count.counts(c->parent_id);
    db_.register_table(p);
    db_.register_table(c);
  }

  // Fills defaults after the schema step, because the columns to fill may only just have been
  // added. One commit covers both, after which the sqlite3 tool can see the result.
  void upgrade() {
    unique_transaction tr(db_);
    db_.upgrade_schema();
    db_.fill_defaults();
    tr.commit();
  }

  // What the master table holds for `name`.
  std::string master_sql(const std::string& name) {
    // SQLite stores the text without the "main." prefix and the final semicolon, and the tool adds
    // a newline; the expected strings follow that. A name that does not exist gives an empty
    // string.
    return testing::run_sqlite3(file_, "SELECT sql FROM sqlite_master WHERE name='" + name + "'");
  }

  // Executes one or more statements through the database's own handle and commits, so that query()
  // can read the effect. An error leaves by exception before the commit.
  void run(const std::string& sql) {
    unique_transaction tr(db_);
    tr.read_handle()->exec(sql);
    tr.commit();
  }

  // The SQL ends up between double quotes on a shell line, so write string literals with single
  // quotes and avoid characters the shell expands there. Errors of the tool come back as text and
  // fail the comparison.
  std::string query(const std::string& sql) { return testing::run_sqlite3(file_, sql); }

  // Declared before db_, so it is destroyed after it and still records while the database closes.
  // The tests search for executed SQL, hence the low level.
  testing::log_capture log_{applog::DEBUG};
  std::string file_;
  db_sqlite db_;
};

TEST_F(table_schema_test, CreateTableTexts) {
  pair_table t(db_);
  // A key of two columns is written as a clause of its own at the end; a single key column, as in
  // the next two tables, carries PRIMARY KEY itself.
  EXPECT_EQ(t.create_table_sql(),
            "CREATE TABLE main.t(\n"
            "\ta\tINTEGER,\n"
            "\tb\tTEXT DEFAULT 0,\n"
            "\tPRIMARY KEY (a,b)\n"
            ");\n");
  keyed_with_default k(db_);
  EXPECT_EQ(k.create_table_sql(),
            "CREATE TABLE temp.k(\n"
            "\tk\tINTEGER PRIMARY KEY,\n"
            "\tv\tFLOAT DEFAULT 1.5);\n");
  parents p(db_);
  // NOT_NULL does not appear in the text. Its effect shows in the triggers and in fill_defaults().
  EXPECT_EQ(p.create_table_sql(),
            "CREATE TABLE main.parents(\n"
            "\tid\tINTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "\tname\tTEXT DEFAULT 'nobody',\n"
            "\tchild_count\tINTEGER DEFAULT 0);\n");
  EXPECT_EQ(t.add_column_sql(t.b), "ALTER TABLE main.t ADD COLUMN b TEXT DEFAULT 0;");
  EXPECT_EQ(t.add_column_sql(t.a), "ALTER TABLE main.t ADD COLUMN a INTEGER;");
  expect_error([&] { t.add_column_sql(k.v); }, "cannot add column from different table");
  // Without relations or index flags there is nothing to trigger or index.
  EXPECT_EQ(t.create_triggers_sql(), "");
  EXPECT_EQ(t.index_sql(), "");
}

TEST_F(table_schema_test, NamesThatAreNotIdentifiersAreRefused) {
  // The constructor itself throws, so no table object with such a name can go on to build SQL.
  EXPECT_THROW(pair_table(db_, "main.t; DROP TABLE x"), logic_error);
  EXPECT_THROW(pair_table(db_, "ma in.t"), logic_error);
}

TEST_F(table_schema_test, SchemaTextsInTheFile) {
  register_tables();
  upgrade();
  EXPECT_EQ(master_sql("parents"),
            "CREATE TABLE parents(\n"
            "\tid\tINTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "\tname\tTEXT DEFAULT 'nobody',\n"
            "\tchild_count\tINTEGER DEFAULT 0)\n");
  const std::string insert_check =
      "\tSELECT RAISE(ABORT, 'insert on table \"children\" violates foreign key constraint')";
  // Statements follow the order of the references: check the parent, raise its count, check the
  // guardian. RAISE(ABORT) undoes the whole statement, so a count raised before the guardian check
  // fails is taken back.
  EXPECT_EQ(master_sql("dba_trig_children__insert"),
            "CREATE TRIGGER dba_trig_children__insert INSERT ON children\n"
            "BEGIN\n" +
                insert_check +
                " WHERE (SELECT id FROM parents WHERE id = NEW.parent_id) IS NULL;\n"
                "\tUPDATE parents SET child_count = child_count + 1 WHERE id = NEW.parent_id;\n" +
                insert_check +
                " WHERE NEW.guardian_id IS NOT NULL AND (SELECT id FROM parents WHERE id = "
                "NEW.guardian_id) IS NULL;\n"
                "END\n");
  // The new parent gains one and the old one loses one; writing the same parent_id again gives +1
  // and -1 and leaves the count as it was.
  EXPECT_EQ(master_sql("dba_trig_children__update__parent_id"),
            "CREATE TRIGGER dba_trig_children__update__parent_id AFTER UPDATE OF parent_id ON "
            "children\n"
            "BEGIN\n"
            "\tSELECT RAISE(ABORT, 'update on table \"children\" violates foreign key "
            "constraint') WHERE (SELECT id FROM parents WHERE id = NEW.parent_id) IS NULL;\n"
            "\tUPDATE parents SET child_count = child_count + 1 WHERE id = NEW.parent_id;\n"
            "\tUPDATE parents SET child_count = child_count - 1 WHERE id = OLD.parent_id;\n"
            "END\n");
  // AFTER matters here: the cascaded update of children fires their own parent_id check, which
  // must already find the parent under its new id.
  EXPECT_EQ(master_sql("dba_trig_parents__update__id"),
            "CREATE TRIGGER dba_trig_parents__update__id AFTER UPDATE OF id ON parents\n"
            "BEGIN\n"
            "\tUPDATE children SET parent_id = NEW.id WHERE parent_id = OLD.id;\n"
            "\tSELECT RAISE(ABORT, 'update on table \"parents\" violates foreign key "
            "constraint') WHERE (SELECT guardian_id FROM children WHERE guardian_id = OLD.id) "
            "IS NOT NULL;\n"
            "END\n");
  // With neither BEFORE nor AFTER given, SQLite fires the trigger before the row is deleted, so
  // the children are dealt with while their parent still exists.
  EXPECT_EQ(master_sql("dba_trig_parents__delete"),
            "CREATE TRIGGER dba_trig_parents__delete DELETE ON parents\n"
            "BEGIN\n"
            "\tDELETE FROM children WHERE parent_id = OLD.id;\n"
            "\tUPDATE children SET guardian_id = NULL WHERE guardian_id = OLD.id;\n"
            "END\n");
  // The CONST key gets no update trigger; every trigger and index of the two tables:
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name LIKE 'dba_%' ORDER BY name"),
            "dba_index_children__guardian_id\n"
            "dba_index_children__parent_id\n"
            "dba_index_children__tag\n"
            "dba_trig_children__delete\n"
            "dba_trig_children__insert\n"
            "dba_trig_children__update__guardian_id\n"
            "dba_trig_children__update__parent_id\n"
            "dba_trig_parents__delete\n"
            "dba_trig_parents__update__id\n");
  EXPECT_EQ(master_sql("dba_index_children__tag"),
            "CREATE UNIQUE INDEX dba_index_children__tag ON children(tag)\n");
  // parent_id has no index flag; being a reference is enough to get an index, which serves the
  // triggers' lookups by parent_id.
  EXPECT_EQ(master_sql("dba_index_children__parent_id"),
            "CREATE INDEX dba_index_children__parent_id ON children(parent_id)\n");
  EXPECT_EQ(db_.indexed_table_names(), (std::set<std::string>{"children"}));

  // Running the synchronisation again changes nothing: the index text is empty.
  log_.clear();
  upgrade();
  EXPECT_TRUE(log_.contains("EMPTY EXEC"));
  // Three indexes and six triggers, the same nine names as after the first run.
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name LIKE 'dba_%'"), "9\n");
}

TEST_F(table_schema_test, TriggersEnforceReferencesAndCounters) {
  register_tables();
  upgrade();
  run("INSERT INTO parents(id, name, child_count) VALUES (1, 'a', 0), (2, 'b', 0);"
      "INSERT INTO children(id, parent_id, guardian_id) VALUES (10, 1, 2), (11, 1, NULL),"
      " (12, 2, NULL);");
  // The rows were inserted with a count of 0, so the 2 and the 1 come from the insert trigger:
  // children 10 and 11 under parent 1, child 12 under parent 2.
  EXPECT_EQ(query("SELECT id, child_count FROM parents ORDER BY id"), "1|2\n2|1\n");

  const struct {
    const char* sql;
    const char* message;
  } refused[] = {
      {"INSERT INTO children(id, parent_id) VALUES (13, 9)",
       "insert on table \"children\" violates foreign key constraint"},
      {"INSERT INTO children(id, parent_id, guardian_id) VALUES (13, 1, 9)",
       "insert on table \"children\" violates foreign key constraint"},
      {"UPDATE children SET parent_id = 9 WHERE id = 10",
       "update on table \"children\" violates foreign key constraint"},
      // Parent 2 still guards child 10: its key may not change.
      {"UPDATE parents SET id = 5 WHERE id = 2",
       "update on table \"parents\" violates foreign key constraint"},
  };
  for (const auto& r : refused) {
    // Each statement gets its own transaction that is never committed, so one refusal cannot
    // affect the next case or the counts checked below.
    unique_transaction tr(db_);
    try {
      tr.read_handle()->exec(r.sql);
      ADD_FAILURE() << r.sql;
    } catch (const sqlite::exception& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }

  // Moving a child moves the counts, deleting one lowers them.
  run("UPDATE children SET parent_id = 2 WHERE id = 11;");
  EXPECT_EQ(query("SELECT id, child_count FROM parents ORDER BY id"), "1|1\n2|2\n");
  run("DELETE FROM children WHERE id = 12;");
  EXPECT_EQ(query("SELECT id, child_count FROM parents ORDER BY id"), "1|1\n2|1\n");

  // A key update cascades into the NOT NULL reference.
  run("UPDATE parents SET id = 3 WHERE id = 1;");
  // Only child 10 had parent 1 and now shows 3. The update is allowed because parent 1 is nobody's
  // guardian. A NULL guardian prints as nothing, hence the bare "11|2|".
  EXPECT_EQ(query("SELECT id, parent_id, guardian_id FROM children ORDER BY id"),
            "10|3|2\n11|2|\n");

  // Deleting parent 2 deletes its children and clears the guardianship it held.
  run("DELETE FROM parents WHERE id = 2;");
  // Child 11 belonged to parent 2 and is gone; child 10 belongs to parent 3 and only loses its
  // guardian.
  EXPECT_EQ(query("SELECT id, parent_id, guardian_id FROM children ORDER BY id"), "10|3|\n");
  EXPECT_EQ(query("SELECT id FROM parents ORDER BY id"), "3\n");
}

TEST_F(table_schema_test, OldSchemaIsBroughtUpToDate) {
  // An older file: children without the tag column, a NULL name, a stale index and a trigger
  // of another name on the table.
  run("CREATE TABLE parents(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);"
      "INSERT INTO parents(id, name) VALUES (1, NULL), (2, 'kept');"
      "CREATE TABLE children(id INTEGER PRIMARY KEY, parent_id INTEGER, guardian_id INTEGER,"
      " note TEXT);"
      "CREATE INDEX dba_index_children__old ON children(note);"
      "CREATE INDEX dba_index_children__note ON children(note);"
      "CREATE TRIGGER \"odd name\" INSERT ON children BEGIN SELECT 1; END;");
  register_tables();
  upgrade();
  EXPECT_EQ(query("SELECT name FROM pragma_table_info('parents') ORDER BY cid"),
            "id\nname\nchild_count\n");
  // ALTER TABLE appends, so tag comes after note here although the class declares it before.
  EXPECT_EQ(query("SELECT name FROM pragma_table_info('children') ORDER BY cid"),
            "id\nparent_id\nguardian_id\nnote\ntag\n");
  // NOT NULL columns with a default are filled; the new counter column starts at its default.
  EXPECT_EQ(query("SELECT id, name, child_count FROM parents ORDER BY id"),
            "1|nobody|0\n2|kept|0\n");
  // Every trigger on the table was dropped whatever its name; stale dba indexes too, and the
  // NO_INDEX column lost its index.
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'odd name'"), "0\n");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name IN "
                  "('dba_index_children__old', 'dba_index_children__note')"),
            "0\n");
  EXPECT_TRUE(log_.contains("EXEC ALTER TABLE main.children ADD COLUMN tag TEXT;"));
  // The WHERE clause limits the fill to NULLs, which is why 'kept' survives.
  EXPECT_TRUE(log_.contains("EXEC UPDATE main.parents SET name='nobody' WHERE name IS NULL;"));
}

TEST_F(table_schema_test, Registry) {
  register_tables();
  auto temp = std::make_shared<keyed_with_default>(db_);
  db_.register_temp_table(temp);
  EXPECT_EQ(db_.find_table("temp.k"), temp);
  EXPECT_NE(db_.find_table<parents>("main.parents"), nullptr);
  // The name exists but belongs to another class, so the typed lookup gives null.
  EXPECT_EQ(db_.find_table<children>("main.parents"), nullptr);
  EXPECT_EQ(db_.find_table("main.nothing"), nullptr);
  // A second object with the same name is refused: the name decides, not the object. The next
  // check shows that names of temporary tables count as taken too.
  expect_error([&] { db_.register_table(std::make_shared<parents>(db_)); }, "table already exists");
  expect_error([&] { db_.register_table(std::make_shared<keyed_with_default>(db_)); },
               "table already exists");

  // create_schema makes only the temporary tables.
  {
    // The transaction ends with this block, so the refusals further down are tested with no level
    // open.
    unique_transaction tr(db_);
    db_.create_schema();
    EXPECT_TRUE(temp->exists());
    EXPECT_FALSE(db_.find_table("main.parents")->exists());
    tr.commit();
  }
  // Outside a unique level the schema operations refuse to run.
  expect_error([&] { temp->exec("SELECT 1;"); }, "must be in unique transaction");
  expect_error([&] { temp->create_table(); }, "must be in unique transaction");
}

TEST_F(table_schema_test, DeletesRecordTheTablesTheirTriggersChange) {
  register_tables();
  // A cycle of cascades: a third table whose rows cascade with the parents and back.
  struct loops : table {
    explicit loops(const db_sqlite& db) : table("main.loops", db) {}
    void primary_key(key_columns& key) override { key.push_back(&id); }
    column<std::int64_t, NOT_NULL> id{*this, "id"};
    column<std::int64_t, NOT_NULL> parent_id{*this, "parent_id"};
  };
  auto l = std::make_shared<loops>(db_);
  // The relation has to be added to the registered object, so it is looked up instead of made
  // anew.
  auto p = db_.find_table<parents>("main.parents");
  l->parent_id.references(*p);
  p->id.references(l->id);  // parents refer to loops: a cascade cycle
  db_.register_table(l);
  upgrade();

  std::set<std::string> modified;
  db_.add_commit_listener([&](const db_sqlite&, const std::set<std::string>& tables) {
    modified = tables;
    return true;
  });
  unique_transaction tr(db_);
  // No row is deleted here. The call only records names, following the cascades from parents to
  // children and loops; loops leads back to parents, and the walk still has to end.
  db_.mark_deleted("main.parents", {});
  db_.mark_deleted("main.unknown", {});
  tr.commit();
  // The unknown table is still reported under its own name, with a log line, though there are no
  // relations to follow for it.
  EXPECT_EQ(modified,
            (std::set<std::string>{"main.children", "main.loops", "main.parents", "main.unknown"}));
  EXPECT_TRUE(log_.contains("table main.unknown not in table map"));
}

}  // namespace
}  // namespace dba
