/*
 * Builds the shared state of a table object and moves its row cursor. A table part checks its
 * name, then registers with the common virtual base, which fixes its part number and join kind;
 * aliases and the FROM text derive from these. Columns and functions link themselves into their
 * part's lists, through which clear_rows reaches their values. Cursor moves visit just the values
 * held since the last move, and refuse to pass while assigned values are pending. Cursor errors
 * log the FROM list and row position before they throw.
 */
#include "dba/table.hpp"

#include <atomic>
#include <exception>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/column.hpp"
#include "dba/identifier.hpp"
#include "dba/logic_error.hpp"

namespace dba {
namespace detail {
namespace {

constexpr const char* database_closed = "database closed";
constexpr const char* values_pending_message =
    "no insert or update following the setting of values";
constexpr const char* past_end_message = "increment past end of rows";
constexpr const char* different_databases = "cannot join tables from different databases";

std::atomic<std::uint64_t> next_serial{0};

}  // namespace

// Dividing after each digit puts the least significant first: 75 is 2 * 36 + 3 and gives "32".
// Testing at the end of the loop lets 0 still produce one digit.
std::string little_endian_base36(std::uint64_t n) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  do {
    text += digits[n % 36];
    n /= 36;
  } while (n != 0);
  return text;
}

base::base() : serial_(next_serial.fetch_add(1)) {}

// As a virtual base this is destroyed after the table parts, so the pointers in table_list_ dangle
// here: log the prefix, but do not call from_text or row_context.
base::~base() {
  // Values left by an edit that threw are no forgotten edit: whoever catches the exception
  // reports that failure.
  if (values_pending_ && std::uncaught_exceptions() == 0)
    TD_LOG(applog::WARNING) << log_prefix() << "table closed with non-committed values";
  TD_LOG(applog::DEBUG) << log_prefix() << "destructed";
}

// The object holds just a weak link, so it does not keep the connection open by itself.
db_sqlite base::database() const {
  db_sqlite::connection_ptr state = database_.lock();
  if (!state) throw logic_error(database_closed);
  return db_sqlite(std::move(state));
}

const sql_boolean& base::always_true() {
  static const sql_boolean condition = sql_boolean::constant(true);
  return condition;
}

void base::add_own_condition(const sql_boolean& condition) {
  own_condition_ = own_condition() && condition;
}

void base::declare_left_join() {
  // The first part is the FROM table and has nothing to be left-joined to, so a left_join part
  // cannot come first in a join class.
  TD_ASSERT(!table_list_.empty());
  left_join_switch_ = true;
}

std::uint32_t base::register_part(table& part, const db_sqlite& db, bool& left_join) {
  if (database_.expired()) {
    database_ = db.state();
  } else if (database_.lock() != db.state()) {
    // Raised before the part is listed, so the logged FROM list names the parts accepted so far.
    raise_error(different_databases);
  }
  const auto number = static_cast<std::uint32_t>(table_list_.size());
  table_list_.push_back(&part);
  left_join = left_join_switch_;
  TD_LOG(applog::DEBUG) << log_prefix()
                        << (number == 0 ? "FROM "
                            : left_join ? "LEFT JOIN "
                                        : "JOIN ")
                        << part.table_name();
  return number;
}

const std::set<std::string>& base::table_names() const {
  // Resumes where the last call stopped, so parts registered since then are added without visiting
  // the earlier ones again.
  for (; table_names_parts_ < table_list_.size(); ++table_names_parts_)
    table_names_.insert(table_list_[table_names_parts_]->full_name());
  return table_names_;
}

std::string base::from_text(bool with_aliases) const {
  std::string text;
  for (const expression::piece& p : from_pieces(with_aliases)) text += p.text;
  return text;
}

expression::piece_list base::from_pieces(bool with_aliases) const {
  // The last piece is kept as plain text to append to. Two parts give "main.faces ", t000, " JOIN
  // main.images ", t010; the empty text opened after the final alias is dropped at the end.
  expression::piece_list pieces{{std::string()}};
  for (const table* part : table_list_) {
    std::string& text = pieces.back().text;
    if (part != table_list_.front()) text += part->left_join() ? " LEFT JOIN " : " JOIN ";
    const std::string& name = part->full_name();
    text += name;
    if (with_aliases && !part->alias().empty() && part->alias() != name) {
      text += ' ';
      pieces.emplace_back(part->alias(), std::string(), part);
      pieces.emplace_back(std::string());
    }
  }
  if (pieces.back().text.empty()) pieces.pop_back();
  return pieces;
}

template <class F>
void base::for_each_value(F&& f) {
  for (table* part : table_list_) {
    for (selectable& s : part->column_list_) f(s.value());
    for (selectable& s : part->function_list_) f(s.value());
  }
}

std::uint32_t base::set_row(std::uint32_t row) {
  const bool within = row != before_first && row < row_count_;
  if (within && values_pending_) raise_error(values_pending_message);
  // With 3 rows, set_row(1) stays 1 and set_row(7) becomes 3, the end position.
  current_row_ = within || row == before_first ? row : row_count_;
  // Throws before the release below, so the pending assignments survive even though the cursor has
  // moved.
  if (values_pending_) raise_error(values_pending_message);
  for (scalar_value_base* v : held_values_) v->release();
  held_values_.clear();
  return current_row_;
}

std::uint32_t base::next() {
  // before_first is the largest 32-bit number, so without its own test it would count as past the
  // end.
  if (current_row_ != before_first && current_row_ >= row_count_) raise_error(past_end_message);
  return set_row(current_row_ + 1);  // before_first + 1 wraps to row 0
}

void base::clear_rows() {
  if (values_pending_) raise_error(values_pending_message);
  for_each_value([](scalar_value_base& v) { v.clear_rows(); });
  for (scalar_value_base* v : held_values_) v->unlist();
  held_values_.clear();
  // Row 0 of 0 rows is also the end position, so next() fails after a select that found nothing.
  current_row_ = 0;
  row_count_ = 0;
}

std::string base::row_context(const std::string& message) const {
  std::string text = "\n  FROM " + from_text(false) + "\n  ROW " + std::to_string(current_row_) +
                     " / " + std::to_string(row_count_);
  // before_first is marked invalid too, being above any row number.
  if (current_row_ >= row_count_) text += " [invalid row]";
  return log_prefix() + message + text;
}

void base::raise_error(const std::string& message) const {
  TD_LOG(applog::ERROR) << applog::lines{row_context(message)};
  throw logic_error(message);
}

void base::raise_value_error(const std::string& column_text, const std::string& message) const {
  std::string context = row_context(message);
  // The context starts with prefix and message, so this offset puts the SELECT line just ahead of
  // FROM: "DB[7] " and a 20-character message give 26.
  context.insert(log_prefix().size() + message.size(), "\n  SELECT " + column_text);
  TD_LOG(applog::ERROR) << applog::lines{context};
  throw logic_error(message);
}

}  // namespace detail

table::table(std::string_view full_name, const db_sqlite& db) {
  TD_ASSERT(db);
  const std::size_t dot = full_name.find('.');
  const std::string_view schema = dot == std::string_view::npos ? "main" : full_name.substr(0, dot);
  const std::string_view name =
      dot == std::string_view::npos ? full_name : full_name.substr(dot + 1);
  // The names are written into DDL and statements as they are.
  check_identifier(schema);
  check_identifier(name);
  // Stored before registering, because register_part logs the part's table name.
  schema_name_ = schema;
  table_name_ = name;
  part_number_ = register_part(*this, db, left_join_);
}

// Part 1 of serial 0 gives "t010", part 12 of serial 36 gives "t1201". The serial keeps two
// objects of the same table apart within one statement.
std::string table::make_alias() const {
  std::string alias = "t";
  if (part_number_ < 10) alias += '0';
  alias += std::to_string(part_number_);
  alias += detail::little_endian_base36(serial());
  return alias;
}

table::~table() {
  TD_LOG(applog::DEBUG) << log_prefix() << "closing table " << full_name();
  // Column members unlink themselves as they are destroyed, before this runs; anything left
  // would be a table class that outlives its members' registration.
  if (!column_list_.empty() || !function_list_.empty()) {
    TD_LOG(applog::ERROR) << log_prefix()
                          << "ASSERT FAILED column_list.empty() && function_list.empty()";
    column_list_.clear();
    function_list_.clear();
  }
}

// The list is intrusive: its links live inside the column, it owns nothing, and a column can be on
// just one list at a time.
void table::register_column(detail::selectable& column) {
  TD_ASSERT(!column.is_linked());
  column_list_.push_back(column);
}

// iterator_to works from the column's own links without a search, so the column must be on this
// part's list.
void table::unregister_column(detail::selectable& column) {
  column_list_.erase(column_list_.iterator_to(column));
}

std::string table::register_function(detail::selectable& function, bool aggregate) {
  TD_ASSERT(!function.is_linked());
  // Functions and aggregates share one count: an aggregate and then a function on t000 become
  // "t000_a0" and "t000_f1".
  const std::string name =
      alias() + (aggregate ? "_a" : "_f") + std::to_string(function_list_.size());
  function_list_.push_back(function);
  return name;
}

void table::unregister_function(detail::selectable& function) {
  function_list_.erase(function_list_.iterator_to(function));
}

}  // namespace dba
