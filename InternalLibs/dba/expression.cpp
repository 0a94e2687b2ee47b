#include "dba/expression.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "dba/logic_error.hpp"
#include "dba/sqlite_db.hpp"

namespace dba {
namespace detail {
namespace {

constexpr const char* invalid_text = "INVALID";
constexpr const char* multi_column_subquery = "subquery selects more than one column";

void append(expression::piece_list& to, const expression::piece_list& from) {
  to.insert(to.end(), from.begin(), from.end());
}

void wrap(expression::piece_list& pieces) {
  pieces.insert(pieces.begin(), {"("});
  pieces.push_back({")"});
}

expression::table_set joined(const expression::table_set& a, const expression::table_set& b) {
  expression::table_set all = a;
  all.insert(b.begin(), b.end());
  return all;
}

// a, separator, b, each wrapped in parentheses when asked.
expression::piece_list combined(const expression& a, bool wrap_a, const char* separator,
                                const expression& b, bool wrap_b) {
  const expression::piece_list& left = a.pieces();
  const expression::piece_list& right = b.pieces();
  // Sized once: growing piece by piece moves every piece (two strings) at each step.
  expression::piece_list pieces;
  pieces.reserve(left.size() + right.size() + 5);
  if (wrap_a) pieces.push_back({"("});
  append(pieces, left);
  if (wrap_a) pieces.push_back({")"});
  pieces.push_back({separator});
  if (wrap_b) pieces.push_back({"("});
  append(pieces, right);
  if (wrap_b) pieces.push_back({")"});
  return pieces;
}

// True for the whole of `text` being a decimal integer that SQLite reads as that integer (its
// lowest value is not: SQLite reads the unsigned part as a real before negating it).
bool integer_literal(const std::string& text, std::int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value != std::numeric_limits<std::int64_t>::min();
}

// Below about this many ids a literal list costs no more to parse than the JSON path's set-up.
constexpr std::size_t json_list_minimum = 32;

// json_each is built in from 3.38 on unless left out; before, it may be missing.
bool json_lists_available() {
  static const bool available =
      sqlite3_libversion_number() >= 3038000 && !sqlite3_compileoption_used("OMIT_JSON");
  return available;
}

// Whether the long list `list` of `count` values may be read as JSON: it must be integers
// alone (digits, signs, commas), so that the text can go between quotes as it is.
bool json_list(const std::string& list, std::size_t count) {
  return count >= json_list_minimum && json_lists_available() &&
         list.find_first_not_of("0123456789-,") == std::string::npos;
}

std::string json_list_source(const std::string& list) {
  std::string text = "SELECT value FROM json_each('[";
  text.reserve(text.size() + list.size() + 3);
  text += list;
  text += "]')";
  return text;
}

}  // namespace

expression::expression() : pieces_{{invalid_text}} {}

expression::expression(std::string text) : pieces_{{std::move(text)}} {}

expression::expression(literal_tag, std::string text) : pieces_{{std::move(text)}} {
  pieces_.front().literal = true;
}

expression::expression(piece_list pieces, table_set tables)
    : pieces_(std::move(pieces)), tables_(std::move(tables)) {}

namespace {

constexpr std::int32_t no_slot = std::numeric_limits<std::int32_t>::min();

// Writes a piece that starts with its table's alias as "t_" + the alias's position among
// `seen` (added at the end when new) + the rest of the piece.  The alias text is the key, not
// the table pointer: a sub-select's pieces may outlive their table object, whose address a
// later object may take.
// Returns the alias's position.
std::int32_t write_positional(const expression::piece& p, std::vector<std::string_view>& seen,
                              std::string& text) {
  // An alias never holds a dot: what follows the first one is the column name.
  const std::size_t dot = std::min(p.text.find('.'), p.text.size());
  const std::string_view alias(p.text.data(), dot);
  auto at = std::find(seen.begin(), seen.end(), alias);
  if (at == seen.end()) at = seen.insert(seen.end(), alias);
  const auto position = static_cast<std::int32_t>(at - seen.begin());
  text += "t_";
  text += std::to_string(position);
  text.append(p.text, dot);
  return position;
}

// The piece as written into the log, into `shape`: its alias or its bound integer as a slot.
void take_apart(const expression::piece& p, std::int32_t slot, written_shape& shape) {
  if (slot == no_slot) {
    shape.texts.back() += p.text;
    if (p.literal || p.id_list) shape.fixed = false;
    return;
  }
  shape.slots.push_back(slot);
  if (slot < 0) {
    shape.literals.push_back(p.text);
    shape.texts.emplace_back();
    return;
  }
  const std::size_t dot = std::min(p.text.find('.'), p.text.size());
  if (static_cast<std::size_t>(slot) == shape.aliases.size())
    shape.aliases.emplace_back(p.text, 0, dot);
  shape.texts.emplace_back(p.text, dot);
}

// With `bound`, integer literals are written "?"; with `written`, the pieces are also written
// there as they are and aliases by position (`own_table` must then be null).  A column piece
// without its bare name (one of a sub-select) is written as its text, also for `own_table`.
std::string render(const expression& e, const dba::table* own_table, std::string_view prefix,
                   std::vector<std::int64_t>* bound, std::string* written = nullptr,
                   written_shape* shape = nullptr) {
  const expression::piece_list& pieces = e.pieces();
  // Sized once: a statement is mostly its pieces' texts, and growing it append by append
  // copies it again at each step.
  std::size_t size = 0;
  for (const expression::piece& p : pieces) size += p.text.size();
  std::string text;
  text.reserve(size + 16);
  if (written) written->reserve(written->size() + size);
  std::vector<std::string_view> seen;
  for (const expression::piece& p : pieces) {
    if (written) *written += p.text;
    std::int64_t value = 0;
    std::int32_t slot = no_slot;
    if (bound && p.literal && integer_literal(p.text, value)) {
      bound->push_back(value);
      slot = -static_cast<std::int32_t>(bound->size());
      text += '?';
    } else if (bound && p.id_list) {
      text += json_list_source(p.text);
    } else if (written && p.table != nullptr) {
      slot = write_positional(p, seen, text);
    } else if (own_table != nullptr && p.table == own_table && !p.name.empty()) {
      if (!prefix.empty()) {
        text += prefix;
        text += '.';
      }
      text += p.name;
    } else {
      text += p.text;
    }
    if (shape) take_apart(p, slot, *shape);
  }
  return text;
}

}  // namespace

std::string text_for(const expression& e, const dba::table* own_table, std::string_view prefix) {
  return render(e, own_table, prefix, nullptr);
}

std::string text_for(const expression& e, const dba::table* own_table, std::string_view prefix,
                     std::vector<std::int64_t>& bound) {
  return render(e, own_table, prefix, &bound);
}

std::string text_for(const expression& e, std::vector<std::int64_t>& bound, std::string& written) {
  return render(e, nullptr, {}, &bound, &written);
}

std::string text_for(const expression& e, std::vector<std::int64_t>& bound, std::string& written,
                     written_shape& shape) {
  return render(e, nullptr, {}, &bound, &written, &shape);
}

sql_boolean binary_condition(const expression& l, const char* separator, const expression& r) {
  return sql_boolean(combined(l, false, separator, r, false), joined(l.tables(), r.tables()),
                     sql_boolean::plain);
}

sql_boolean suffixed_condition(const expression& l, std::string suffix) {
  expression::piece_list pieces = l.pieces();
  pieces.push_back({std::move(suffix)});
  return sql_boolean(std::move(pieces), l.tables(), sql_boolean::plain);
}

sql_boolean like_condition(const expression& a, const char* separator, const std::string& pattern,
                           bool escaped) {
  std::string text = sqlite::quote(pattern);
  if (escaped) text += " ESCAPE '\\'";
  return binary_condition(a, separator, expression(std::move(text)));
}

sql_boolean in_list(const expression& a, const char* separator, const std::string& list, bool empty,
                    bool negated) {
  if (empty) return sql_boolean::constant(negated);
  expression::piece_list pieces = a.pieces();
  pieces.push_back({separator});
  pieces.push_back({list});
  pieces.push_back({")"});
  return sql_boolean(std::move(pieces), a.tables(), sql_boolean::plain);
}

sql_boolean in_id_list(const expression& a, std::string list, std::size_t count) {
  expression::piece_list pieces = a.pieces();
  pieces.push_back({" IN ("});
  pieces.push_back({std::move(list)});
  pieces.back().id_list = json_list(pieces.back().text, count);
  pieces.push_back({")"});
  return sql_boolean(std::move(pieces), a.tables(), sql_boolean::plain);
}

std::string id_list_source(const std::string& list, std::size_t count) {
  return json_list(list, count) ? json_list_source(list) : list;
}

sql_boolean in_query(const expression& a, const char* separator, const sql_query& q) {
  if (q.column_count() != 1) throw logic_error(multi_column_subquery);
  const expression::piece_list& left = a.pieces();
  expression::piece_list pieces;
  pieces.reserve(left.size() + q.pieces().size() + 2);
  append(pieces, left);
  pieces.push_back({separator});
  // The sub-select's pieces keep their literals, which a statement may bind, and the tables of
  // their columns; without their bare names they are written as text_for(q) writes them
  // wherever the condition goes (no column of it is renamed for an edited table).
  for (const expression::piece& p : q.pieces()) {
    expression::piece& copy = pieces.emplace_back(p.text, std::string(), p.table);
    copy.literal = p.literal;
    copy.id_list = p.id_list;
  }
  pieces.push_back({")"});
  return sql_boolean(std::move(pieces), joined(a.tables(), q.tables()), sql_boolean::plain);
}

}  // namespace detail

sql_boolean sql_boolean::constant(bool value) {
  return sql_boolean(value ? true_text : false_text);
}

sql_boolean::sql_boolean(std::string text) : expression(std::move(text)) {}

sql_boolean::sql_boolean(piece_list pieces, table_set tables, kind_type kind)
    : expression(std::move(pieces), std::move(tables)), kind_(kind) {}

const detail::expression::piece_list& sql_boolean::pieces() const {
  if (!condition_cache_.empty()) return condition_cache_;
  const piece_list& own = own_pieces();
  if (own.size() == 1 && own.front().table != nullptr) {
    condition_cache_ = {own.front(), {"=1"}};
    return condition_cache_;
  }
  return own;
}

bool sql_boolean::is_true() const {
  const piece_list& p = pieces();
  return p.size() == 1 && p.front().text == true_text;
}

bool sql_boolean::is_false() const {
  const piece_list& p = pieces();
  return p.size() == 1 && p.front().text == false_text;
}

namespace {

// AND (absorbing FALSE) and OR (absorbing TRUE): the absorbing constant wins, the other
// constant gives way to the other operand, and an operand of the other kind is wrapped.
sql_boolean connect(const sql_boolean& a, const sql_boolean& b, bool absorbing,
                    const char* separator, sql_boolean::kind_type kind,
                    sql_boolean::kind_type wrapped_kind) {
  const auto is = [](const sql_boolean& x, bool constant) {
    return constant ? x.is_true() : x.is_false();
  };
  if (is(a, absorbing) || is(b, absorbing)) return sql_boolean::constant(absorbing);
  if (is(a, !absorbing)) return b;
  if (is(b, !absorbing)) return a;
  return sql_boolean(
      detail::combined(a, a.kind() == wrapped_kind, separator, b, b.kind() == wrapped_kind),
      detail::joined(a.tables(), b.tables()), kind);
}

}  // namespace

sql_boolean operator&&(const sql_boolean& a, const sql_boolean& b) {
  return connect(a, b, false, " AND ", sql_boolean::conjunction, sql_boolean::disjunction);
}

sql_boolean operator||(const sql_boolean& a, const sql_boolean& b) {
  return connect(a, b, true, " OR ", sql_boolean::disjunction, sql_boolean::conjunction);
}

sql_boolean logical_not(const sql_boolean& x) {
  if (x.is_true()) return sql_boolean::constant(false);
  if (x.is_false()) return sql_boolean::constant(true);
  detail::expression::piece_list pieces = x.pieces();
  if (x.kind() != sql_boolean::plain) detail::wrap(pieces);
  pieces.insert(pieces.begin(), {"NOT "});
  return sql_boolean(std::move(pieces), x.tables(), sql_boolean::plain);
}

sql_number::sql_number(piece_list pieces, table_set tables, precedence_type precedence)
    : expression(std::move(pieces), std::move(tables)), precedence_(precedence) {}

sql_number operator+(const sql_number& a, const sql_number& b) {
  return sql_number(detail::combined(a, false, " + ", b, false),
                    detail::joined(a.tables(), b.tables()), sql_number::sum);
}

sql_number operator/(const sql_number& a, const sql_number& b) {
  return sql_number(detail::combined(a, a.precedence() == sql_number::sum, " / ", b,
                                     b.precedence() != sql_number::plain),
                    detail::joined(a.tables(), b.tables()), sql_number::quotient);
}

sql_query::sql_query(piece_list pieces, table_set tables, std::int32_t column_count)
    : expression(std::move(pieces), std::move(tables)), column_count_(column_count) {}

sql_boolean exists(const sql_query& q) {
  detail::expression::piece_list pieces = q.pieces();
  pieces.insert(pieces.begin(), {"EXISTS("});
  pieces.push_back({")"});
  return sql_boolean(std::move(pieces), q.tables(), sql_boolean::plain);
}

std::string like_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace dba
