// What the peer monitor's parts share about peer rows and message members: the peer states,
// reading members as texts, the "online" message, the lowest matching row and the retiring of
// rows into tombstones.
//
// Thread-safety: the caller's table objects and transactions; nothing shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "TDEngine/data/user_tables.hpp"
#include "dba/expression.hpp"
#include "json/value.hpp"

namespace Logic::peer_rows {

enum : std::int32_t { ACTIVE = 0, INVITED = 1, REQUEST = 2, IGNORED = 3, RECOVER = 4, REMOVED = 5 };

inline Data::User::Peers::peer_state_type state_of(std::int32_t s) {
  return Data::User::Peers::peer_state_type(s);
}

// A member's text; empty when it is not a string.
inline std::string text_of(const json::value& v) {
  return v.is_string() ? v.get_string().str() : "";
}

// A member that may be null or absent (nothing) or a string; json::bad_get for another kind.
inline std::optional<std::string> nullable_text(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return v.get_string().str();
}

template <class Column>
void set_nullable(Column& column, const std::optional<std::string>& text) {
  if (text)
    column.set(*text);
  else
    column.set_null();
}

// A column's value, or null.
inline json::value nullable(const auto& column) {
  if (column.is_null()) return json::value();
  return json::value(column.get());
}

inline json::value array_of(std::initializer_list<json::value> items) {
  json::array_type a;
  for (const auto& i : items) a.push_back(i);
  return json::value(std::move(a));
}

// The "online" message for the peer on `row`'s current row.
inline json::value online_message(const std::string& account, const std::string& caller,
                                  const json::value& caller_sn, const Data::User::Peers& row) {
  json::value m = json::value::make_object();
  m["type"] = "online";
  m["account"] = account;
  m["caller"] = caller;
  m["caller_sn"] = caller_sn;
  m["callee"] = nullable(row.peer_name);
  m["callee_sn"] = nullable(row.profile_sn);
  m["link"] = nullable(row.link_id);
  return m;
}

// Selects the matching row of lowest peerid into `row`; false when there is none.
inline bool select_first(Data::User::Peers& row, const dba::sql_boolean& where) {
  return row.select(where, dba::order_by{{row.peerid, dba::ascending}}) > 0;
}

// 1 + the largest peer_sn of the table, read now.
inline std::int64_t next_peer_sn(const dba::db_sqlite& db) {
  Data::User::Peers table(db);
  return Data::User::Peers::max_peer_sn(table) + 1;
}

// Turns the matching rows into tombstones: the link and invitation columns NULL, REMOVED, a
// new serial.  The link hash stays, so the account's other engines learn of the removal.  A
// row that is a tombstone already keeps its serial: a replayed message changes nothing.
// Requires the thread's UNIQUE level.
inline void retire(const dba::db_sqlite& db, const auto& where_of) {
  const std::int64_t serial = next_peer_sn(db);
  Data::User::Peers rows(db);
  rows.account_id.set_null();
  rows.link_id.set_null();
  rows.peer_email.set_null();
  rows.invite_message.set_null();
  rows.invite_images.set_null();
  rows.peer_state.set(state_of(REMOVED));
  rows.peer_sn.set(serial);
  const dba::sql_boolean tombstone =
      rows.peer_state == state_of(REMOVED) && dba::is_null(rows.account_id) &&
      dba::is_null(rows.link_id) && dba::is_null(rows.peer_email) &&
      dba::is_null(rows.invite_message) && dba::is_null(rows.invite_images);
  rows.update(where_of(rows) && dba::logical_not(tombstone));
}

}  // namespace Logic::peer_rows
