// dba::detail::selectable: anything a select list can name (a column, an SQL function column,
// an aggregate).  It is an expression (its SQL text pieces) and sits in its table part's column
// or function list.
//
// Thread-safety: owned by its table object (one thread at a time).
#pragma once

#include <boost/intrusive/list_hook.hpp>
#include <string>
#include <typeinfo>

#include "dba/expression.hpp"

namespace dba {

class table;

namespace detail {

class scalar_value_base;

class selectable : public virtual expression, public boost::intrusive::list_base_hook<> {
 public:
  selectable(const selectable&) = delete;
  selectable& operator=(const selectable&) = delete;

  virtual bool is_aggregate() const { return false; }
  // With `full`, the table's full name + "." + name (main.images.imageid); otherwise the
  // table's alias + "." + name (t000.imageid).
  virtual std::string select_text(bool full) const = 0;
  // With `bare`, the name alone; otherwise alias + "." + name.
  virtual std::string select_name(bool bare) const = 0;
  // How GROUP BY, ORDER BY and COUNT name it: a column's alias-qualified name, a function's or
  // aggregate's select name.
  virtual std::string group_text() const { return select_name(true); }
  // select_text(false) and group_text() as pieces, each table alias in a piece of its table, so
  // that a statement may write the aliases in a form of its own (dba::detail::text_for).  Here
  // the text is one piece: right for a text that names no table alias.
  virtual piece_list select_pieces() const { return {{select_text(false)}}; }
  virtual piece_list group_pieces() const { return {{group_text()}}; }
  // The value object.  A selectable without one throws dba::logic_error
  // "no access to value from invalid column".
  virtual scalar_value_base& value();
  virtual const scalar_value_base& value() const;
  virtual const std::type_info& value_type() const = 0;

  dba::table& owner_table() const { return *table_; }
  // False while the object is being built; whole-table selects read only valid selectables.
  bool valid() const { return valid_; }
  void set_valid(bool valid) { valid_ = valid; }

 protected:
  explicit selectable(dba::table& owner) : table_(&owner) {}
  ~selectable() override = default;

 private:
  dba::table* table_;
  bool valid_ = false;
};

}  // namespace detail
}  // namespace dba
