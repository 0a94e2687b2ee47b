/*
 * Builds conditions, numbers and sub-selects from table columns and compares the SQL text they
 * render to, character for character. Each test gets its own in-memory database, a `things` table
 * object and three ready conditions on it. Wanted texts are written for a fixed alias and
 * rewritten to the object's real one before the comparison. One test also runs its conditions in
 * SQLite, because the text alone cannot show which rows a pattern matches.
 */
#include "dba/expression.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dba/logic_error.hpp"
#include "dba/testing_tables.hpp"

namespace dba {
namespace {

class expression_test : public ::testing::Test {
 protected:
  // The texts below are written for the alias t000; the object's real alias depends on how
  // many table objects the process made before.
  std::string expected(std::string text) const {
    // The search resumes behind the alias just written. Were the real alias itself "t000",
    // resuming at the same position would find it again forever.
    for (std::size_t at = text.find("t000"); at != std::string::npos; at = text.find("t000", at)) {
      text.replace(at, 4, t.alias());
      at += t.alias().size();
    }
    return text;
  }
  static std::string R(const detail::expression& e) { return detail::text_for(e); }

  // Declaration order matters: `t` is built on `db`, and the conditions below on the columns of
  // `t`.
  db_sqlite db = db_sqlite::open_memory();
  testing::things t{db};
  sql_boolean x = t.x == 1;
  sql_boolean y = t.y == 2;
  sql_boolean z = t.z == 3;
  const sql_boolean T = sql_boolean::constant(true);
  const sql_boolean F = sql_boolean::constant(false);
};

TEST_F(expression_test, ConstantsFoldAway) {
  EXPECT_EQ(R(T), "1=1");
  EXPECT_EQ(R(F), "0=1");
  // The kind is checked beside the text because a later operator decides on parentheses by it:
  // TRUE && (x || y) must stay a disjunction, or a following && would leave the OR unwrapped.
  const struct {
    sql_boolean result;
    std::string text;
    sql_boolean::kind_type kind;
  } cases[] = {
      {T && x, "t000.x = 1", sql_boolean::plain},
      {x && T, "t000.x = 1", sql_boolean::plain},
      {T && F, "0=1", sql_boolean::plain},
      {F && T, "0=1", sql_boolean::plain},
      {F || x, "t000.x = 1", sql_boolean::plain},
      {x || T, "1=1", sql_boolean::plain},
      {T || F, "1=1", sql_boolean::plain},
      {logical_not(T), "0=1", sql_boolean::plain},
      {logical_not(F), "1=1", sql_boolean::plain},
      {T && (x || y), "t000.x = 1 OR t000.y = 2", sql_boolean::disjunction},
      // Only the exact texts fold.
      {sql_boolean("2=2") && x, "2=2 AND t000.x = 1", sql_boolean::conjunction},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R(c.result), expected(c.text));
    EXPECT_EQ(c.result.kind(), c.kind) << c.text;
  }
  EXPECT_TRUE((T && T).is_true());
  EXPECT_FALSE(sql_boolean("2=2").is_true());
  EXPECT_EQ((T && x).tables(), std::set<std::string>{"main.things"});
}

TEST_F(expression_test, ParenthesesFollowTheOperatorsKinds) {
  // AND binds tighter than OR in SQL, so the first case without its parentheses would mean x = 1
  // OR (y = 2 AND z = 3). Nested ANDs can lose their grouping without changing the result. NOT
  // binds looser than "=", so "NOT t000.x = 1" negates the whole comparison.
  const struct {
    sql_boolean result;
    std::string text;
  } cases[] = {
      {(x || y) && z, "(t000.x = 1 OR t000.y = 2) AND t000.z = 3"},
      {x && (y && z), "t000.x = 1 AND t000.y = 2 AND t000.z = 3"},
      {x || (y && z), "t000.x = 1 OR (t000.y = 2 AND t000.z = 3)"},
      {(x || y) || z, "t000.x = 1 OR t000.y = 2 OR t000.z = 3"},
      {logical_not(x || y), "NOT (t000.x = 1 OR t000.y = 2)"},
      {logical_not(x && y), "NOT (t000.x = 1 AND t000.y = 2)"},
      {logical_not(x), "NOT t000.x = 1"},
      {logical_not(logical_not(x)), "NOT NOT t000.x = 1"},
      {t.hidden, "t000.hidden=1"},
      {logical_not(t.hidden), "NOT t000.hidden=1"},
      {t.hidden && x, "t000.hidden=1 AND t000.x = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(R(c.result), expected(c.text));
}

TEST_F(expression_test, ComparisonsAndTests) {
  // Inserted out of order on purpose: the set iterates in ascending order, which gives "3,17,42".
  std::set<std::int64_t> ids = {42, 3, 17};
  const std::vector<std::string> texts = {"a", "it's"};
  const struct {
    sql_boolean result;
    std::string text;
  } cases[] = {
      {t.x == t.y, "t000.x = t000.y"},
      {not_equal(t.x, 5), "t000.x <> 5"},
      {less(t.x, t.y), "t000.x < t000.y"},
      {less_equal(t.x, -1), "t000.x <= -1"},
      {greater(t.id, 7), "t000.id > 7"},
      {greater_equal(t.x, 2.5), "t000.x >= 2.5"},
      {t.name == "O'Brien", "t000.name = 'O''Brien'"},
      {like(t.name, "a%_"), "t000.name LIKE 'a%_'"},
      {not_like(t.name, "it's%"), "t000.name NOT LIKE 'it''s%'"},
      {like_escaped(t.name, "%" + like_escape("50%_a\\b") + "%"),
       "t000.name LIKE '%50\\%\\_a\\\\b%' ESCAPE '\\'"},
      {is_null(t.x), "t000.x IS NULL"},
      {is_not_null(t.name), "t000.name IS NOT NULL"},
      {in_values(t.id, ids), "t000.id IN (3,17,42)"},
      {not_in_values(t.id, ids), "t000.id NOT IN (3,17,42)"},
      {in_values(t.name, texts), "t000.name IN ('a','it''s')"},
      {in_values(t.id, std::set<std::int64_t>()), "0=1"},
      {not_in_values(t.id, std::set<std::int64_t>()), "1=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R(c.result), expected(c.text));
    EXPECT_EQ(c.result.kind(), sql_boolean::plain) << c.text;
  }
  // An empty list yields exactly the constant's text, so the operators fold the whole condition
  // and `x` disappears.
  EXPECT_TRUE((in_values(t.id, std::set<std::int64_t>()) && x).is_false());
  EXPECT_TRUE((not_in_values(t.id, std::set<std::int64_t>()) || x).is_true());
  EXPECT_EQ(join_values(std::set<std::string>{"b", "a"}), "'a','b'");
}

TEST_F(expression_test, LikeEscapedMatchesTheTextLiterally) {
  // SQLite itself applies the escape: the outside text's wildcards match only themselves.
  sqlite::exec(
      "CREATE TABLE things(id, x, y, z, hidden, name);"
      "INSERT INTO things(id, name) VALUES (1, '50%_off'), (2, '50 xoff'), (3, 'a\\b');",
      db.write_db());
  // The table is given the alias of `t` in the FROM clause, since the rendered condition names its
  // columns through that alias.
  const auto count = [&](const sql_boolean& condition) {
    sqlite::statement stmt(
        db.write_db(), "SELECT COUNT(*) FROM main.things " + t.alias() + " WHERE " + R(condition));
    // COUNT(*) without GROUP BY gives one row even when nothing matches, so a single step is
    // enough.
    stmt.step();
    std::int64_t n = 0;
    stmt.column_int64(0, n);
    return n;
  };
  // Unescaped, "%" takes the space and "_" the "x" of '50 xoff', so row 2 matches along with row
  // 1.
  EXPECT_EQ(count(like(t.name, "50%_off")), 2);
  EXPECT_EQ(count(like_escaped(t.name, like_escape("50%_off"))), 1);
  EXPECT_EQ(count(like_escaped(t.name, like_escape("a\\b"))), 1);
  // The pattern becomes "50\%%": a literal percent sign, then the caller's wildcard. '50 xoff' has
  // a space in third place and drops out.
  EXPECT_EQ(count(like_escaped(t.name, like_escape("50%") + "%")), 1);
}

TEST_F(expression_test, SubqueriesAndExists) {
  // Only the middle piece carries a column name and a table, so it alone can be rewritten for an
  // own table. main.other appears in no text: the table set is handed over, not read from the SQL.
  const sql_query one(
      {{"SELECT "}, {expected("t000.x"), "x", &t}, {expected(" FROM main.things t000")}},
      {"main.things", "main.other"}, 1);
  const sql_query two({{"SELECT t000.x, t000.y FROM main.things t000"}}, {"main.things"}, 2);

  const sql_boolean in = in_subquery(t.id, one);
  EXPECT_EQ(R(in), expected("t000.id IN (SELECT t000.x FROM main.things t000)"));
  EXPECT_EQ(in.tables(), (std::set<std::string>{"main.other", "main.things"}));
  // The sub-select is flattened: its columns no longer answer to the own-table rendering.
  EXPECT_EQ(detail::text_for(in, &t, ""), expected("id IN (SELECT t000.x FROM main.things t000)"));
  EXPECT_EQ(R(not_in_subquery(t.id, one)),
            expected("t000.id NOT IN (SELECT t000.x FROM main.things t000)"));

  // EXISTS keeps the sub-select's separate pieces, so the prefix still reaches its column, while
  // the FROM piece has no table pointer and keeps the alias.
  const sql_boolean ex = exists(one);
  EXPECT_EQ(R(ex), expected("EXISTS(SELECT t000.x FROM main.things t000)"));
  EXPECT_EQ(detail::text_for(ex, &t, "main.things"),
            expected("EXISTS(SELECT main.things.x FROM main.things t000)"));

  // The operand type is spelled out because a template named without a call has no arguments to
  // deduce it from.
  for (const auto& f : {in_subquery<column<std::int64_t, NOT_NULL | CONST>>,
                        not_in_subquery<column<std::int64_t, NOT_NULL | CONST>>}) {
    try {
      f(t.id, two);
      // Reached only when the call returns without throwing.
      ADD_FAILURE();
    } catch (const logic_error& e) {
      EXPECT_STREQ(e.what(), "subquery selects more than one column");
    }
  }
}

// A set of ids reads as in_values everywhere the text is shown; a statement that binds its
// integers reads a long list (32 and more) as one JSON text instead of one literal per id.
TEST_F(expression_test, IdSetsAreWrittenAsValuesAndPreparedAsOneJsonText) {
  EXPECT_TRUE(in_id_set(t.id, std::set<std::int64_t>{}).is_false());
  // 31 and 32 lie on either side of the length at which the prepared text changes form.
  for (const std::int64_t n : {1, 31, 32, 200}) {
    std::set<std::int64_t> ids;
    for (std::int64_t i = 0; i < n; ++i) ids.insert(i * 7 - 3);
    // The ordinary comparison `y` is added so that one integer is bound: `bound` must then hold
    // its 2 and none of the ids.
    const sql_boolean set = in_id_set(t.id, ids) && y;
    EXPECT_EQ(R(set), R(in_values(t.id, ids) && y)) << n;
    std::vector<std::int64_t> bound;
    std::string written;
    const std::string prepared = detail::text_for(set, bound, written);
    EXPECT_EQ(written, R(set)) << n;
    const std::string list = join_values(ids);
    const std::string source = n < 32 ? list : "SELECT value FROM json_each('[" + list + "]')";
    EXPECT_EQ(prepared, "t_0.id IN (" + source + ") AND t_0.y = ?") << n;
    EXPECT_EQ(bound, (std::vector<std::int64_t>{2})) << n;
  }
  // Anything but integers stays a literal list: a quote must never reach the JSON text.
  std::set<std::string> names;
  // Forty values exceed the length limit, so only their being text keeps them out of the JSON
  // form.
  for (int i = 0; i < 40; ++i) names.insert("x') OR ('" + std::to_string(i));
  std::vector<std::int64_t> bound;
  std::string written;
  const sql_boolean quoted = in_id_set(t.name, names);
  EXPECT_EQ(detail::text_for(quoted, bound, written), "t_0.name IN (" + join_values(names) + ")");
}

TEST_F(expression_test, RenderingWithTheOwnTable) {
  testing::things other(db, "main.other");
  const sql_boolean c = t.x == 5 && other.x == t.y;
  // The prefix replaces the alias only in pieces that point to `t`; the column of `other` keeps
  // its own alias.
  EXPECT_EQ(detail::text_for(c, &t, ""), "x = 5 AND " + other.alias() + ".x = y");
  EXPECT_EQ(detail::text_for(c, &t, "main.things"),
            "main.things.x = 5 AND " + other.alias() + ".x = main.things.y");
  EXPECT_EQ(c.tables(), (std::set<std::string>{"main.other", "main.things"}));
  EXPECT_EQ(R(detail::expression()), "INVALID");
}

TEST_F(expression_test, Arithmetic) {
  // Division is not associative, hence the parentheses around a quotient on the right: with 8, 4
  // and 2, 8 / (4 / 2) is 4 but 8 / 4 / 2 is 1. The float 0.1f is written with the digits of its
  // widened double value, not as 0.1.
  const struct {
    sql_number result;
    std::string text;
    sql_number::precedence_type precedence;
  } cases[] = {
      {(t.x + t.y) / t.z, "(t000.x + t000.y) / t000.z", sql_number::quotient},
      {t.x / (t.y / t.z), "t000.x / (t000.y / t000.z)", sql_number::quotient},
      {t.x + t.y / t.z, "t000.x + t000.y / t000.z", sql_number::sum},
      {t.x / (t.y + t.z), "t000.x / (t000.y + t000.z)", sql_number::quotient},
      {t.x / t.y / t.z, "t000.x / t000.y / t000.z", sql_number::quotient},
      {t.x + 1, "t000.x + 1", sql_number::sum},
      {t.x + 0.1f, "t000.x + 0.10000000149011612", sql_number::sum},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R(c.result), expected(c.text));
    EXPECT_EQ(c.result.precedence(), c.precedence) << c.text;
  }
  // "+" binds tighter than the comparison in both C++ and SQL, so the sum needs no parentheses.
  EXPECT_EQ(R(t.x + 1 == t.y), expected("t000.x + 1 = t000.y"));
}

}  // namespace
}  // namespace dba
