// Edits of an account's album sharing rules with their undo.  A target holds at most one policy
// row and one row per entity; the code keeps that rule (the table has no unique index).
#include <utility>

#include "TDEngine/data/album_tables.hpp"
#include "applog/assert.hpp"
#include "dba/logic_error.hpp"

namespace Data::Lib {
namespace {

json::value string_array(const std::vector<std::string>& ids) {
  json::value arr = json::value::make_array();
  for (const std::string& id : ids) arr.push_back(json::value(id));
  return arr;
}

std::set<std::string> string_set(const json::value& arr) {
  std::set<std::string> out;
  for (const json::value& id : arr.get_array()) out.emplace(id.get_string().view());
  return out;
}

// The order is a contract with reset_policy and reset_perms, which read old state, target and
// table name by index and assert that there are three.
json::value undo_args(json::value first, json::value target, const std::string& table) {
  json::value arr = json::value::make_array();
  arr.push_back(std::move(first));
  arr.push_back(std::move(target));
  arr.push_back(json::value(table));
  return arr;
}

}  // namespace

// Root becomes null, a type its plain text and an album its encoded id; target_from_json reverses
// this.
json::value AlbumsPermissions::target_to_json(const target_type& target) {
  if (const std::string* type = boost::get<std::string>(&target)) return json::value(*type);
  if (const AlbumId* album = boost::get<AlbumId>(&target)) return id_to_json(*album);
  return json::value();
}

AlbumsPermissions::target_type AlbumsPermissions::target_from_json(const json::value& target) {
  if (target.is_null()) return root_type{};
  if (target.is_string()) {
    // An album's string form is "a" and digits; no album type looks like that.
    const std::string_view text = target.get_string().view();
    // "a12" is read as an album, while "a" alone and "a1b" are types. Anything that is neither
    // null nor a string also goes to id_from_json.
    const bool album = text.size() > 1 && text.front() == 'a' &&
                       text.find_first_not_of("0123456789", 1) == std::string_view::npos;
    if (!album) return std::string(text);
  }
  return id_from_json<AlbumId>(target);
}

dba::sql_boolean AlbumsPermissions::target_condition(const target_type& target) {
  // Each form also requires the other column to be NULL, so a row naming both a type and an album
  // matches no target, in line with target_of in the cache code.
  if (const std::string* type = boost::get<std::string>(&target))
    return album_type == *type && dba::is_null(albumid);
  if (const AlbumId* album = boost::get<AlbumId>(&target))
    return albumid == *album && dba::is_null(album_type);
  return dba::is_null(album_type) && dba::is_null(albumid);
}

void AlbumsPermissions::set_target(const target_type& target) {
  // The same object writes one row after another, so both columns are cleared first; a leftover
  // type beside a new album would make a row without a target.
  album_type.set_null();
  albumid.set_null();
  if (const std::string* type = boost::get<std::string>(&target)) album_type.set(*type);
  if (const AlbumId* album = boost::get<AlbumId>(&target)) albumid.set(*album);
}

// Returns null when nothing changed, otherwise the previous policy, with 0 for "no row". Changing
// 1 to 2 returns 1; adding a policy returns 0, and undoing with 0 deletes the row again. Callers
// can therefore pass the returned value straight back as the policy to restore.
json::value AlbumsPermissions::update_policy(const json::value& target_json, std::int64_t policy) {
  const target_type target = target_from_json(target_json);
  const dba::sql_boolean where = target_condition(target) && dba::is_null(entityid);
  if (dba::select_set(permission).select(where) > 0) {
    set_row(0);
    // Copied before permission is overwritten with the new value below.
    const std::int64_t old = permission.get();
    if (policy == old) return json::value();
    if (policy == 0) {
      deleteWhere(where);
    } else {
      permission.set(permission_type(policy));
      update(where);
    }
    return json::value(old);
  }
  if (policy == 0) return json::value();
  set_target(target);
  entityid.set_null();
  permission.set(permission_type(policy));
  insert();
  return json::value(0);
}

json::value AlbumsPermissions::update_perms(const std::set<std::string>& allow,
                                            const std::set<std::string>& deny,
                                            const std::set<std::string>& remove,
                                            const json::value& target_json) {
  const target_type target = target_from_json(target_json);
  const dba::sql_boolean at_target = target_condition(target);
  std::set<std::string> named = allow;
  named.insert(deny.begin(), deny.end());
  named.insert(remove.begin(), remove.end());

  std::vector<std::string> allowed, denied, absent;
  std::set<std::string> existing;
  // Read before the first write, since these rows become the old state that undo restores.
  const std::uint32_t n =
      dba::select_set(entityid, permission).select(at_target && dba::in_values(entityid, named));
  for (std::uint32_t row = 0; row < n; ++row) {
    set_row(row);
    const std::string id = entityid.get();
    (permission.get() == permission_type::allow ? allowed : denied).push_back(id);
    existing.insert(id);
  }
  for (const std::string& id : named)
    if (!existing.contains(id)) absent.push_back(id);

  // An id named in two sets ends as the later set says; it is inserted only while it has no row.
  const auto give = [&](const std::set<std::string>& ids, permission_type value) {
    if (ids.empty()) return;
    permission.set(value);
    update(at_target && dba::in_values(entityid, ids));
    for (const std::string& id : ids) {
      if (existing.contains(id)) continue;
      set_target(target);
      entityid.set(id);
      permission.set(value);
      insert();
      existing.insert(id);
    }
  };
  give(allow, permission_type::allow);
  give(deny, permission_type::deny);
  // Runs last, so removal wins over allow and deny for the same id.
  if (!remove.empty()) {
    deleteWhere(at_target && dba::in_values(entityid, remove));
    for (const std::string& id : remove) existing.erase(id);
  }

  // The keys match the three set parameters: ids once allowed, once denied, and without a row. If
  // g1 was allowed, p1 denied and q absent, the result is a: g1, d: p1, r: q, and calling again
  // with these sets restores the rows.
  json::value old = json::value::make_object();
  old["a"] = string_array(allowed);
  old["d"] = string_array(denied);
  old["r"] = string_array(absent);
  return old;
}

void AlbumsPermissions::setPolicy(undo_state::record& undo, const target_type& target,
                                  std::optional<permission_type> policy) {
  json::value target_json = target_to_json(target);
  json::value old = update_policy(target_json, policy ? *policy : 0);
  // Setting a policy that already holds leaves no undo step.
  if (old.is_null()) return;
  undo.add_fn(database(), undo_args(std::move(old), std::move(target_json), full_name()),
              &AlbumsPermissions::reset_policy);
}

void AlbumsPermissions::setPermissions(undo_state::record& undo, const std::set<std::string>& allow,
                                       const std::set<std::string>& deny,
                                       const std::set<std::string>& remove,
                                       const target_type& target) {
  json::value target_json = target_to_json(target);
  // Unlike setPolicy, this records a step even when no row changes, because update_perms does not
  // report that case.
  json::value old = update_perms(allow, deny, remove, target_json);
  // The reference points into `old`, so the check comes before `old` is moved into the arguments.
  const json::object_type& obj = old.get_object();
  TD_ASSERT(obj.size() == 3);
  undo.add_fn(database(), undo_args(std::move(old), std::move(target_json), full_name()),
              &AlbumsPermissions::reset_perms);
}

std::unique_ptr<AlbumsPermissions> AlbumsPermissions::undo_table(const dba::db_sqlite& db,
                                                                 const json::value& name) {
  // The table name comes out of the undo arguments and ends up in SQL text, so it must pass three
  // tests: the schema prefix, a name table_number accepts, and a permission table known to this
  // database. A name that is not a string becomes empty and fails the first. The constructor takes
  // the name without its schema.
  constexpr std::string_view schema = "main.";
  const std::string full = name.is_string() ? std::string(name.get_string().view()) : "";
  if (!full.starts_with(schema) || !table_number(std::string_view(full).substr(schema.size())) ||
      !db.find_table<AlbumsPermissions>(full))
    throw dba::logic_error("invalid undo operation");
  return std::make_unique<AlbumsPermissions>(db, full.substr(schema.size()));
}

void AlbumsPermissions::reset_policy(const dba::db_sqlite& db, const json::value& args) {
  const json::array_type& arr = args.get_array();
  TD_ASSERT(arr.size() == 3);
  const std::int64_t policy = arr.at(0).get_integer();
  // 0 is valid here and means that the policy row is deleted.
  if (policy < 0 || policy > 2) throw dba::logic_error("invalid undo operation");
  undo_table(db, arr.at(2))->update_policy(arr.at(1), policy);
}

void AlbumsPermissions::reset_perms(const dba::db_sqlite& db, const json::value& args) {
  const json::array_type& arr = args.get_array();
  TD_ASSERT(arr.size() == 3);
  const json::value& old = arr.at(0);
  // Goes through update_perms rather than setPermissions, so running an undo adds no step to a
  // record itself.
  undo_table(db, arr.at(2))
      ->update_perms(string_set(old["a"]), string_set(old["d"]), string_set(old["r"]), arr.at(1));
}

}  // namespace Data::Lib
