// Selects and counts of a table object.
#include "dba/select.hpp"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <boost/numeric/conversion/cast.hpp>
#include <iterator>
#include <memory>
#include <optional>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/column.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

// Raised before any statement is built by run_select and the first run of a select_shape, and once
// more in run_texts, which later shaped runs enter directly.
constexpr const char* values_pending_message =
    "no insert or update following the setting of values";

// Only differences between two readings mean anything; the steady clock never runs backwards, so a
// duration can't come out negative when the wall clock is set.
std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Atomic because any thread may time a select while another installs a clock. It never holds null:
// set_query_clock puts steady_now in its place.
std::atomic<query_clock_function> query_clock{&steady_now};

// Each suffix brings its own leading space, and COLLATE stands before DESC as SQL's grammar
// demands. Plain ascending gives an empty string, for which select_sql adds no piece.
const char* order_suffix(order_mode mode) {
  switch (mode) {
    case descending:
      return " DESC";
    case ascending_nocase:
      return " COLLATE NOCASE";
    case descending_nocase:
      return " COLLATE NOCASE DESC";
    default:
      return "";
  }
}

// Ignores letter case, as SQL does for names, so a spelling that differs only in case does not
// fail the column check in run_texts.
bool same_name(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

void append_pieces(detail::expression::piece_list& to, const detail::expression::piece_list& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Taken for temporary lists: the strings are moved, and the source's pieces must not be read
// afterwards.
void append_pieces(detail::expression::piece_list& to, detail::expression::piece_list&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void set_query_clock(query_clock_function now) { query_clock = now ? now : &steady_now; }

std::int64_t query_clock_now() { return query_clock.load()(); }

// The list form answers with the owner of its first item only; that the other items share this
// owner is asserted later, in select_sql.
detail::base& select_set::table() const {
  if (table_) return *table_;
  if (list_.empty()) throw logic_error("select_set empty");
  return list_.front()->owner_table();
}

sql_query select_set::sql(const sql_boolean& where, const sql_boolean& having,
                          const order_by& order, const select_limit& limit) const {
  return table().select_sql(where, having, *this, order, limit);
}

std::uint32_t select_set::select(const sql_boolean& where, const sql_boolean& having,
                                 const order_by& order, const select_limit& limit) const {
  return table().select(order, *this, where, having, limit);
}

// The argument order changes here: the table object takes order and select set first and the row
// function last.
std::uint32_t select_set::select_each(const std::function<void()>& row, const sql_boolean& where,
                                      const sql_boolean& having, const order_by& order,
                                      const select_limit& limit) const {
  return table().select_each(order, *this, where, having, limit, row);
}

std::uint32_t select_set::count(const sql_boolean& where) const {
  return table().count(*this, where);
}

std::uint32_t select_all(const select_set& s, const sql_boolean& where, const order_by& order) {
  return s.select(where, sql_boolean::constant(true), order);
}

namespace detail {

namespace {

// The items a select set reads, in result column order.
template <class F>
void for_each_selected(const base& object, const select_set& s, F&& f) {
  // select_sql writes the columns in this order and run_texts matches values to result columns by
  // position in the same order, so both must walk the set through this function.
  if (!s.whole_table()) {
    for (selectable* item : s.list()) f(*item);
    return;
  }
  // Part by part, the columns of a part before its functions. Invalid ones are skipped in the text
  // and in the reading alike, so positions still agree.
  for (table* part : object.table_list()) {
    for (const selectable& c : part->column_list())
      if (c.valid()) f(const_cast<selectable&>(c));
    for (const selectable& c : part->function_list())
      if (c.valid()) f(const_cast<selectable&>(c));
  }
}

// " WHERE " + own AND where, unless both are TRUE; adds the condition's tables.  Most tables
// have no condition of their own: the caller's condition is then written as it is, where
// own && where would copy every piece of it first, only to be copied again.
void append_where(expression::piece_list& pieces, expression::table_set& tables,
                  const sql_boolean& own, const sql_boolean& where) {
  if (own.is_true() && where.is_true()) return;
  std::optional<sql_boolean> both;
  // The optional keeps the joined condition alive while the reference below points into it; with
  // one side TRUE it stays empty and the reference names the other side.
  if (!own.is_true() && !where.is_true()) both = own && where;
  const sql_boolean& condition = both ? *both : own.is_true() ? where : own;
  pieces.push_back({" WHERE "});
  append_pieces(pieces, condition.pieces());
  tables.insert(condition.tables().begin(), condition.tables().end());
}

// " ON " + join condition, unless it is TRUE.
void append_join(expression::piece_list& pieces, expression::table_set& tables,
                 const sql_boolean& join) {
  if (join.is_true()) return;
  pieces.push_back({" ON "});
  append_pieces(pieces, join.pieces());
  tables.insert(join.tables().begin(), join.tables().end());
}

}  // namespace

// Builds the statement without running it, collecting along the way the names of the tables its
// items and conditions read and the number of its result columns. The clauses are appended in the
// order SQL requires.
sql_query base::select_sql(const sql_boolean& where, const sql_boolean& having, const select_set& s,
                           const order_by& order, const select_limit& limit) const {
  TD_ASSERT(!s.whole_table() || s.whole_table() == this);
  expression::piece_list pieces;
  // Room for a short select list, the FROM list and the conditions: growing piece by piece
  // would move every piece (two strings) at each step.
  pieces.reserve(16 + where.pieces().size() + own_condition().pieces().size() +
                 having.pieces().size() + 2 * order.items().size());
  pieces.push_back({s.is_distinct() ? "SELECT DISTINCT " : "SELECT "});
  expression::piece_list groups;
  // n counts all items and g those that are not aggregates. For y, COUNT(id), hidden they end as 3
  // and 2, and the statement groups by y and hidden.
  std::int32_t n = 0;
  std::int32_t g = 0;
  expression::table_set tables = table_names();
  for_each_selected(*this, s, [&](selectable& item) {
    // Compared as the base object, so that columns from every part of a join pass while those of
    // another table object fail.
    TD_ASSERT(static_cast<const base*>(&item.owner_table()) == this);
    if (n++ > 0) pieces.push_back({", "});
    append_pieces(pieces, item.select_pieces());
    if (!item.is_aggregate()) {
      if (g++ > 0) groups.push_back({", "});
      append_pieces(groups, item.group_pieces());
    }
    tables.insert(item.tables().begin(), item.tables().end());
  });

  pieces.push_back({" FROM "});
  append_pieces(pieces, from_pieces(true));
  append_join(pieces, tables, join_condition());
  append_where(pieces, tables, own_condition(), where);
  // Needed only for a mix. Without aggregates (g == n) there is nothing to group, and with
  // aggregates alone (g == 0) all rows form one group.
  if (g > 0 && g < n) {
    pieces.push_back({" GROUP BY "});
    append_pieces(pieces, groups);
  }
  if (!having.is_true()) {
    // An empty select list has g == n == 0 and so ends here too when a having condition is given.
    if (g == n) raise_error("having clause with no aggregates");
    pieces.push_back({" HAVING "});
    append_pieces(pieces, having.pieces());
    tables.insert(having.tables().begin(), having.tables().end());
  }
  if (!order.items().empty()) {
    pieces.push_back({" ORDER BY "});
    bool first = true;
    for (const order_item& item : order.items()) {
      if (!first) pieces.push_back({", "});
      first = false;
      // The form without "AS": an aggregate is ordered by its select name, a column by alias and
      // name.
      append_pieces(pieces, item.column->group_pieces());
      if (*order_suffix(item.mode) != '\0') pieces.push_back({order_suffix(item.mode)});
    }
  }
  // The offset is written first: {10, 0} gives " LIMIT 0, 10" and {-1, 20} gives " LIMIT 20, -1",
  // where SQLite takes a negative count as unbounded. {0, 0} writes nothing and so means no limit,
  // not zero rows.
  if (limit.count > 0 || limit.offset != 0) {
    pieces.push_back(
        {" LIMIT " + std::to_string(limit.offset) + ", " + std::to_string(limit.count)});
  }
  return sql_query(std::move(pieces), std::move(tables), n);
}

std::uint32_t base::select(const sql_boolean& where, const order_by& order) {
  return select(order, select_set(*this), where, sql_boolean::constant(true), select_limit{});
}

std::uint32_t base::select(const order_by& order, const select_set& s, const sql_boolean& where,
                           const sql_boolean& having, const select_limit& limit) {
  return run_select(order, s, where, having, limit, nullptr);
}

std::uint32_t base::select_each(const order_by& order, const select_set& s,
                                const sql_boolean& where, const sql_boolean& having,
                                const select_limit& limit, const std::function<void()>& row) {
  return run_select(order, s, where, having, limit, &row);
}

std::uint32_t base::run_select(const order_by& order, const select_set& s, const sql_boolean& where,
                               const sql_boolean& having, const select_limit& limit,
                               const std::function<void()>* each_row) {
  if (values_pending_) raise_error(values_pending_message);
  // Must live until run_texts returns, since texts.tables points into it.
  const sql_query query = select_sql(where, having, s, order, limit);
  if (query.column_count() == 0) raise_error("no columns selected");
  // The log shows the literals; the statement binds the integers among them, so that selects
  // differing only in those (one row by its id) share one prepared statement.
  select_texts texts;
  texts.statement = text_for(query, texts.bound, texts.written);
  texts.statement += ';';
  texts.tables = &query.tables();
  texts.columns = query.column_count();
  return run_texts(s, texts, each_row);
}

// Prepares and binds the statement, pairs each result column with the value object of the selected
// item at that position, then reads row by row. A null each_row keeps all rows in the object;
// otherwise it holds one row at a time.
std::uint32_t base::run_texts(const select_set& s, const select_texts& texts,
                              const std::function<void()>* each_row) {
  if (values_pending_) raise_error(values_pending_message);
  const db_sqlite db = database();
  // Stands outside the inner block so that the statement prepared on its handle is gone before it
  // ends.
  shared_transaction level(db, true);
  TD_LOG(applog::INFO) << log_prefix() << texts.written;

  const std::int64_t query_start = query_clock_now();
  std::int64_t query_end = 0;
  std::int64_t read_start = 0;
  std::uint32_t rows = 0;
  // Time spent in each_row: the consumer's work, not the read's.
  std::int64_t handed_us = 0;
  {
    // Declared first, ended last: the statement goes back to its pool (reset) under the hold.
    sqlite::connection_hold hold;
    sqlite::statement stmt = level.read_handle()->prepare(texts.statement);
    TD_LOG(applog::DEBUG) << log_prefix() << "reading all rows";
    // Comes after prepare, so a statement that throws there leaves the previous rows in place.
    clear_rows();
    hold.take(stmt);
    stmt.bind_int64s(texts.bound);
    const int result_columns = sqlite3_column_count(stmt.get());
    std::vector<scalar_value_base*> values;
    values.reserve(static_cast<std::size_t>(result_columns));
    for_each_selected(*this, s, [&](selectable& item) {
      const int i = static_cast<int>(values.size());
      // Checked before the name is asked for, so column_name never gets an index past the
      // statement's last column.
      TD_ASSERT(i < result_columns);
      // SQLite names a result column by the column's bare name, a function or aggregate by its
      // select name; anything else means the list and the statement disagree.
      const std::string name = stmt.column_name(i);
      TD_ASSERT(same_name(name, item.select_name(true)) ||
                same_name(name, item.select_text(false)));
      values.push_back(&item.value());
    });
    // Three counts must agree: items in the select set, columns of the prepared statement and the
    // count noted with the texts, which for a shaped select may stem from an earlier run.
    TD_ASSERT(static_cast<int>(values.size()) == result_columns &&
              static_cast<std::int32_t>(values.size()) == texts.columns);
    query_end = query_clock_now();
    // A reading of its own: a select without a consumer reads the clock exactly four times, which
    // the scripted clock of the tests relies on.
    read_start = query_clock_now();
    // SQLite finds rows while stepping, so much of a slow query's time shows up as read time, not
    // query time.
    while (stmt.step()) {
      // Handed over one at a time, a row replaces the one before it, whose memory goes at once.
      if (each_row && rows > 0) clear_rows();
      {
        const sqlite::row_values row(stmt);
        for (int i = 0; i < result_columns; ++i) values[i]->read_column(row, i);
      }
      // Counted once all its columns are read. Handing over three rows, rows goes 1, 2, 3 while
      // row_count_ is 1 for each, as clear_rows comes between.
      ++row_count_;
      ++rows;
      if (each_row) {
        // The consumer runs without the connection, so other threads can read meanwhile; it must
        // be taken again before the next step.
        hold.let_go();
        const std::int64_t handed = query_clock_now();
        (*each_row)();
        // Read before the hold is taken back, so waiting for the connection counts as read time.
        handed_us += query_clock_now() - handed;
        hold.take(stmt);
      }
    }
  }
  // Drops the last row handed over, leaving the object with no rows after a select_each.
  if (each_row && rows > 0) clear_rows();
  const std::int64_t read_end = query_clock_now();
  db.note_tables_queried(*texts.tables);

  // Each part is cut to whole milliseconds before they are added: 40,000 and 59,999 microseconds
  // give 40 + 59 = 99 and still get the short line.
  const std::int64_t query_ms = (query_end - query_start) / 1000;
  const std::int64_t read_ms = (read_end - read_start - handed_us) / 1000;
  if (query_ms + read_ms < 100) {
    TD_LOG(applog::INFO) << log_prefix() << rows << " rows";
  } else {
    // The warning starts at a full second: 400 + 600 is already one.
    TD_LOG(query_ms + read_ms < 1000 ? applog::INFO : applog::WARNING)
        << log_prefix() << rows << " rows (" << query_ms << "ms query + " << read_ms << "ms read)";
  }
  return rows;
}

// Leaves rows, cursor and assigned values alone, and therefore works with values pending, where a
// select raises an error.
std::uint32_t base::count(const select_set& s, const sql_boolean& where) const {
  // COUNT(*) counts rows, while COUNT of a column skips NULLs: for x holding 10, NULL and 12 they
  // give 3 and 2.
  expression::piece_list what{{"*"}};
  if (s.whole_table()) {
    TD_ASSERT(s.whole_table() == this);
  } else {
    if (s.list().size() != 1) raise_error("cannot count multiple columns");
    const selectable& item = *s.list().front();
    TD_ASSERT(static_cast<const base*>(&item.owner_table()) == this);
    if (item.is_aggregate()) raise_error("cannot count an aggregate");
    what = item.group_pieces();
  }
  expression::table_set tables = table_names();
  expression::piece_list pieces{
      {std::string("SELECT COUNT(") + (s.is_distinct() ? "DISTINCT " : "")}};
  append_pieces(pieces, what);
  pieces.push_back({") FROM "});
  append_pieces(pieces, from_pieces(true));
  append_join(pieces, tables, join_condition());
  append_where(pieces, tables, own_condition(), where);
  std::string text;
  std::vector<std::int64_t> bound;
  // The expression serves only to render the text and gets no tables; the collected names stay in
  // the local set for the note after the query.
  std::string statement = text_for(expression(std::move(pieces), {}), bound, text);
  text += ';';
  statement += ';';

  TD_LOG(applog::INFO) << log_prefix() << text;
  const db_sqlite db = database();
  shared_transaction level(db, true);
  sqlite::statement stmt = level.read_handle()->prepare(statement, bound);
  // COUNT without GROUP BY returns one row even for an empty table, so no row at all means
  // failure.
  if (!stmt.step()) raise_error("count query failed");
  std::int64_t value = 0;
  stmt.column_int64(0, value);
  // Throws when the count does not fit into 32 bits, where a plain cast would wrap 4294967296 to
  // 0.
  const auto result = boost::numeric_cast<std::uint32_t>(value);
  db.note_tables_queried(tables);
  TD_LOG(applog::INFO) << log_prefix() << "count: " << result;
  return result;
}

}  // namespace detail

// What later runs need of the first one. It is not changed after it is published in kept_, so
// threads read it without a lock.
struct select_shape::kept {
  std::string statement;
  detail::written_shape written;
  // A copy, because the query it comes from ends with the first run.
  std::set<std::string> tables;
  std::int32_t columns = 0;
};

// No thread may still be inside select: its texts point into what is deleted here. Deleting null,
// when nothing was kept, does nothing.
select_shape::~select_shape() { delete kept_.load(); }

std::uint32_t select_shape::select(const select_set& s, std::initializer_list<const table*> tables,
                                   std::initializer_list<std::int64_t> values,
                                   const std::function<sql_boolean()>& where) {
  detail::base& object = s.table();
  // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
  // sees the filled texts.
  if (const kept* k = kept_.load(std::memory_order_acquire)) {
    detail::select_texts texts;
    texts.statement = k->statement;
    texts.bound.assign(values.begin(), values.end());
    const std::vector<std::string>& between = k->written.texts;
    texts.written.reserve(k->statement.size() + 32);
    // There is one more text than slots, and each slot is followed by the next text. A slot of 0
    // or more indexes tables; a negative one indexes values by -1 - slot, so -1 is values[0] and
    // -2 is values[1].
    texts.written += between.front();
    for (std::size_t i = 0; i < k->written.slots.size(); ++i) {
      const std::int32_t slot = k->written.slots[i];
      if (slot >= 0)
        texts.written += tables.begin()[slot]->alias();
      else
        texts.written += std::to_string(values.begin()[-1 - slot]);
      texts.written += between[i + 1];
    }
    texts.tables = &k->tables;
    texts.columns = k->columns;
    return object.run_texts(s, texts, nullptr);
  }

  // Checked before where() is called, so no condition is built for a select that can't run.
  if (object.values_pending()) object.raise_error(values_pending_message);
  const sql_query query =
      object.select_sql(where(), sql_boolean::constant(true), s, order_by{}, select_limit{});
  if (query.column_count() == 0) object.raise_error("no columns selected");
  auto taken = std::make_unique<kept>();
  detail::select_texts texts;
  texts.statement = text_for(query, texts.bound, texts.written, taken->written);
  texts.statement += ';';
  texts.tables = &query.tables();
  texts.columns = query.column_count();

  // Kept only when the slots stand exactly for the objects and values given, each integer
  // written as the decimal text the later runs write for it.
  const detail::written_shape& shape = taken->written;
  // A table is listed once however often its alias appears, but an integer once per occurrence:
  // id, b and id again need three values.
  bool sound = shape.fixed && shape.aliases.size() == tables.size() &&
               texts.bound.size() == values.size() &&
               std::equal(texts.bound.begin(), texts.bound.end(), values.begin());
  // Testing sound first keeps the index within both lists when their sizes differ.
  for (std::size_t i = 0; sound && i < tables.size(); ++i)
    sound = shape.aliases[i] == tables.begin()[i]->alias();
  for (std::size_t i = 0; sound && i < shape.literals.size(); ++i)
    sound = shape.literals[i] == std::to_string(texts.bound[i]);
  // Stands before the exchange and the run: when it throws, taken is freed, kept_ stays null and
  // no statement has run.
  TD_ASSERT(sound);
  // Copied rather than moved, as this run still needs its own texts below.
  taken->statement = texts.statement;
  taken->tables = query.tables();
  taken->columns = texts.columns;
  // Threads that raced through a first run keep the texts of one of them: they are all alike.
  const kept* none = nullptr;
  // On success kept_ owns the object, hence the release; a thread that lost the race frees its own
  // copy and goes on with its local texts.
  if (kept_.compare_exchange_strong(none, taken.get(), std::memory_order_acq_rel)) taken.release();
  return object.run_texts(s, texts, nullptr);
}

}  // namespace dba
