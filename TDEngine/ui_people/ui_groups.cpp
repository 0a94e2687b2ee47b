/*
 * Answers UI requests that list, count, create, rename and illustrate groups of persons, and that
 * add, remove or move their members. Each handler reads its JSON arguments, opens a transaction on
 * the library database, runs its queries through table row objects and returns JSON whose ids have
 * passed through id_for_ui. Handlers that only read take a shared transaction. Those that write
 * take a unique one and commit just before building their answer, so an exception on the way
 * leaves the commit unreached. The membership handlers first select the ids that will really
 * change, write just those rows, and report the same set to the caller.
 */
#include "TDEngine/ui_people/ui_groups.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_rows.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

constexpr const char* group_not_found = "group not found";

// The persons of "PersonIds" and "PersonId" (absent or null: none).
id_set<PersonId> person_set(const json::value& args) {
  // Both arguments are merged into one set, so PersonIds [4, 7] with PersonId 7 gives {4, 7}.
  id_set<PersonId> persons;
  if (const json::value& many = args["PersonIds"]; !many.is_null())
    persons = read_ids<PersonId>(many);
  if (const json::value& one = args["PersonId"]; !one.is_null())
    persons.insert(json_to_id<PersonId>(one));
  return persons;
}

// Call this inside the transaction that does the write, so that the check and the change see the
// same state of the database.
void require_group(const dba::db_sqlite& db, GroupId group) {
  Groups groups(db);
  if (groups.count(dba::select_set(groups.groupid), groups.groupid == group) != 1)
    throw comm::not_found_error(group_not_found);
}

// The persons of `members` in `group`, as a sub-select.
dba::sql_query members_of(PersonsGroups& members, GroupId group) {
  // The query names columns of `members`, so the caller passes a row object other than the one its
  // outer query runs over.
  return dba::select_set(members.personid).sql(members.groupid == group);
}

// The ordering of "Order": only "name" and "-name" are known, and the first of them decides.
std::optional<dba::order_mode> name_order(const json::value& order) {
  // A missing or non-array value means no ordering was asked for and is not logged.
  if (!order.is_array()) return std::nullopt;
  std::optional<dba::order_mode> mode;
  for (const json::value& term : order.get_array()) {
    const std::string text = term.get_string().str();
    const bool descending = text.starts_with("-");
    // The sign is stripped before the comparison. For ["size", "-name", "name"], "size" is logged
    // and skipped, "-name" sets descending, and the last term changes nothing because the mode is
    // already set.
    if ((descending ? text.substr(1) : text) != "name") {
      TD_LOG(applog::WARNING) << "groups: invalid ordering '" << text << "'";
      continue;
    }
    if (!mode) mode = descending ? dba::descending_nocase : dba::ascending_nocase;
  }
  return mode;
}

}  // namespace

// The result has one entry per requested item, in the same order. An unknown item yields null
// instead of being dropped, so callers can match by position: ["groups", "x", "groups"] gives [n,
// null, n].
json::value UI_Groups::groupsCounts(UI&, const json::value& args) {
  const handler_log log("groupsCounts");
  json::value result = json::value::make_array();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Groups groups(*db);
  std::optional<std::int64_t> total;
  for (const json::value& item : args["Items"].get_array()) {
    if (item.get_string() != "groups") {
      result.push_back(json::value());
      continue;
    }
    // The count runs at most once per call, and not at all if no item asks for it.
    if (!total) {
      total = groups.count(dba::select_set(groups.groupid), dba::sql_true);
    }
    result.push_back(json::value(*total));
  }
  log.end();
  return result;
}

// The detail level decides how much membership data is loaded: below 2 none, exactly 2 the number
// of persons, above 2 the person ids as well. Memberships are collected per group first and joined
// to the group rows in memory, which avoids a query for each group.
json::value UI_Groups::groups(UI& ui, const json::value& args) {
  const handler_log log("groups");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Groups groups(*db);
  PersonsGroupsWithPersons members(*db);
  const json::value& details = args["requestedDetails"];
  // Without requestedDetails the caller gets the full answer, including the person ids.
  const std::int64_t level = details.is_null() ? 3 : details.get_integer();

  dba::sql_boolean group_filter = dba::sql_true;
  dba::sql_boolean member_filter = dba::sql_true;
  // Both filters must be narrowed together. If only the group filter were, memberships of groups
  // that are not listed would be loaded for nothing.
  if (const json::value& wanted = args["GroupIds"]; !wanted.is_null()) {
    const id_set<GroupId> ids = read_ids<GroupId>(wanted);
    group_filter = dba::in_values(groups.groupid, ids);
    member_filter = dba::in_values(members.groupid, ids);
  }

  // One query over the memberships of every listed group.
  std::map<GroupId, std::int64_t> counts;
  std::map<GroupId, json::value> lists;
  if (level == 2) {
    // The count is computed by the database, one row per group, so no person ids are transferred
    // at this level.
    dba::aggregate<std::uint32_t, dba::aggregate_count> count{members.personid};
    const std::uint32_t n = dba::select_set(members.groupid, count).select(member_filter);
    for (std::uint32_t i = 0; i < n; ++i) {
      members.set_row(i);
      counts[members.groupid.get()] = count.get();
    }
  } else if (level > 2) {
    const std::uint32_t n =
        dba::select_set(members.personid, members.groupid).select(member_filter);
    for (std::uint32_t i = 0; i < n; ++i) {
      members.set_row(i);
      json::value& list = lists[members.groupid.get()];
      // operator[] creates a null value the first time a group is seen, and it has to become an
      // array before anything is appended.
      if (list.is_null()) list = json::value::make_array();
      list.push_back(id_for_ui(ui, members.personid.get()));
    }
  }

  const std::optional<dba::order_mode> mode = name_order(args["Order"]);
  // With no usable term the default order_by is passed, so the rows come in no requested order.
  const dba::order_by order = mode ? dba::order_by(groups.group_name, *mode) : dba::order_by();
  json::value result = json::value::make_array();
  const std::uint32_t n =
      dba::select_set(groups).select(group_filter, dba::sql_true, order);
  for (std::uint32_t i = 0; i < n; ++i) {
    groups.set_row(i);
    const GroupId id = groups.groupid.get();
    json::value group = json::value::make_object();
    group["GroupId"] = id_for_ui(ui, id);
    group["Name"] = column_to_json<std::string>(groups.group_name);
    group["ThumbnailId"] =
        id_for_ui(ui, static_cast<const std::optional<ImageId>&>(groups.thumbid));
    group["ThumbnailAuto"] = column_to_json<bool>(groups.thumb_auto);
    const std::optional<std::uint32_t>& serial = groups.serial_number;
    // A null serial number stays null in the answer and does not turn into 0.
    group["SN"] = serial ? json::value(static_cast<std::int64_t>(*serial)) : json::value();
    if (level == 2) {
      const auto c = counts.find(id);
      // A group without members has no row in the membership query, so a missing entry means zero.
      group["PersonCount"] = json::value(c == counts.end() ? std::int64_t{0} : c->second);
    } else if (level > 2) {
      auto l = lists.find(id);
      // The list is moved out of the map, as it is not read there again. A group with no entry
      // gets an empty array, not null.
      json::value ids = l == lists.end() ? json::value::make_array() : std::move(l->second);
      // The size has to be taken before the next statement moves `ids` away.
      group["PersonCount"] = json::value(static_cast<std::int64_t>(ids.get_array().size()));
      group["PersonIds"] = std::move(ids);
    }
    result.push_back(std::move(group));
  }
  log.end();
  return result;
}

json::value UI_Groups::newGroup(UI& ui, const json::value& args) {
  const handler_log log("newGroup");
  const std::string name = args["Name"].get_string().str();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Groups row(*db);
  row.group_name.set(name);
  // The insert stores the new row's id in row.groupid, which is read on the next line.
  row.insert(&row.groupid);
  const GroupId made = row.groupid.get();
  tr.commit();
  log.end();
  return id_for_ui(ui, made);
}

json::value UI_Groups::renameGroup(UI&, const json::value& args) {
  const handler_log log("renameGroup");
  const GroupId group = json_to_id<GroupId>(args["GroupId"]);
  const std::string name = args["Name"].get_string().str();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Groups row(*db);
  row.group_name.set(name);
  // The update count doubles as the existence check: no matching row means the group is unknown,
  // and the exception comes before the commit.
  if (row.update(row.groupid == group) != 1) throw comm::not_found_error(group_not_found);
  tr.commit();
  log.end();
  return json::value();
}

// Returns the image that had been chosen by hand before the call, or null if the thumbnail was
// automatic or unset. A null ThumbnailId switches the group back to an automatic thumbnail, and an
// image id fixes that image.
json::value UI_Groups::setGroupThumbnail(UI& ui, const json::value& args) {
  const handler_log log("setGroupThumbnail");
  const GroupId group = json_to_id<GroupId>(args["GroupId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Groups groups(*db);
  if (dba::select_set(groups.thumbid, groups.thumb_auto, groups.serial_number)
          .select(groups.groupid == group) != 1)
    throw comm::not_found_error(group_not_found);
  // The old values are copied out before anything is written, because the result and the new
  // serial number both depend on them.
  const std::optional<ImageId> thumb = groups.thumbid;
  const std::optional<std::uint32_t> serial = groups.serial_number;
  json::value result;
  if (thumb && !groups.thumb_auto.get()) result = id_for_ui(ui, *thumb);

  if (const json::value& wanted = args["ThumbnailId"]; wanted.is_null()) {
    // A group that is already automatic is left untouched.
    if (!groups.thumb_auto.get()) groups.set_thumbnail(group);
  } else {
    const ImageId image = json_to_id<ImageId>(wanted);
    ImagesFiles files(*db);
    if (files.count(dba::select_set(files.imageid), files.imageid == image) == 0)
      throw comm::not_found_error("image not found");
    Groups row(*db);
    row.thumb_auto.set(false);
    // The serial number goes up only when the image really changes: 4 becomes 5, and null counts
    // as 0 and becomes 1. Choosing the image that is already shown just turns automatic mode off.
    if (!thumb || *thumb != image) {
      row.thumbid.set(image);
      row.serial_number.set(serial.value_or(0) + 1);
    }
    if (row.update(row.groupid == group) != 1) TD_ASSERT(!"database failure");
  }
  tr.commit();
  log.end();
  return result;
}

// Adds persons to the given group, or to a new one named by "Name" when GroupId is null. With no
// persons to add, the group is still created and returned with an empty list.
json::value UI_Groups::addPersonsToGroup(UI& ui, const json::value& args) {
  const handler_log log("addPersonsToGroup");
  const id_set<PersonId> persons = person_set(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  const json::value& given = args["GroupId"];
  // A group made here is undone with the rest when the call fails.
  const GroupId group = json_to_id<GroupId>(given.is_null() ? newGroup(ui, args) : given);
  require_group(*db, group);

  Persons people(*db);
  PersonsGroups members(*db);
  // Ids without a person row and persons already in the group drop out here. If the group holds
  // {1, 2} and {2, 3, 99} is asked for with no person 99, `added` is {3}.
  const id_set<PersonId> added = dba::select_distinct_ids(
      people.personid, dba::in_values(people.personid, persons) &&
                           dba::not_in_subquery(people.personid, members_of(members, group)));
  // Exactly the rows `added` names are new, so nothing else needs inserting.
  if (!added.empty()) {
    members.groupid.set(group);
    // The cast passes the column itself as an expression, not a value, so the insert takes its
    // person ids from the rows of `people` that match the condition.
    members.personid.set(static_cast<const dba::detail::expression&>(people.personid));
    members.insertWhere(dba::in_values(people.personid, added));
  }
  tr.commit();
  json::value result = json::value::make_object();
  result["GroupId"] = id_for_ui(ui, group);
  result["PersonIds"] = ids_to_json(added, ui);
  log.end();
  return result;
}

json::value UI_Groups::removePersonsFromGroup(UI& ui, const json::value& args) {
  const handler_log log("removePersonsFromGroup");
  const GroupId group = json_to_id<GroupId>(args["GroupId"]);
  const id_set<PersonId> persons = person_set(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  require_group(*db, group);
  // The group is checked first, so an unknown group is an error even when no persons are given.
  // Nothing has been written at this point, so there is nothing to commit.
  if (persons.empty()) {
    log.end("id empty");
    return json::value::make_array();
  }
  PersonsGroups members(*db);
  const dba::sql_boolean rows =
      members.groupid == group && dba::in_values(members.personid, persons);
  // The ids must be read before the delete, since afterwards the rows that name them are gone.
  // Persons who are not members are left out of the answer.
  const id_set<PersonId> removed = dba::select_distinct_ids(members.personid, rows);
  // A group and person pair is expected to have one row, so the number of deleted rows must equal
  // the number of distinct ids.
  if (!removed.empty() && members.deleteWhere(rows) != static_cast<int>(removed.size()))
    TD_ASSERT(!"database failure");
  tr.commit();
  log.end();
  return ids_to_json(removed, ui);
}

json::value UI_Groups::movePersonsBetweenGroups(UI& ui, const json::value& args) {
  const handler_log log("movePersonsBetweenGroups");
  const GroupId from = json_to_id<GroupId>(args["FromGroupId"]);
  const GroupId to = json_to_id<GroupId>(args["ToGroupId"]);
  const id_set<PersonId> persons = person_set(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  // The set {from, to} collapses to one id when both are equal, so the count of 2 expected below
  // could not be reached. Such a move then finds nothing to do, because every member of the source
  // is already in the target.
  if (from == to) {
    require_group(*db, from);
  } else {
    Groups groups(*db);
    if (groups.count(dba::select_set(groups.groupid),
                     dba::in_values(groups.groupid, id_set<GroupId>{from, to})) != 2)
      throw comm::not_found_error(group_not_found);
  }
  PersonsGroups members(*db);
  PersonsGroups target(*db);
  // Persons already in the target are not moved and keep their membership in the source. With
  // source {1, 2, 3}, target {3} and a request for {2, 3, 4}, only 2 is moved and returned.
  const id_set<PersonId> moved = dba::select_distinct_ids(
      members.personid, members.groupid == from && dba::in_values(members.personid, persons) &&
                            dba::not_in_subquery(members.personid, members_of(target, to)));
  if (!moved.empty()) {
    target.groupid.set(to);
    target.personid.set(static_cast<const dba::detail::expression&>(members.personid));
    // The insert must come before the delete, because it reads the source rows that the delete
    // removes.
    target.insertWhere(members.groupid == from && dba::in_values(members.personid, moved));
    if (members.deleteWhere(members.groupid == from && dba::in_values(members.personid, moved)) !=
        static_cast<int>(moved.size()))
      TD_ASSERT(!"database failure");
  }
  tr.commit();
  log.end();
  return ids_to_json(moved, ui);
}

// The two handlers that only read are bound with UI, and those that change the library with
// LocalUI. Keep to this split when adding a method.
void register_group_methods(MethodTable& table) {
  table.bind_ui<UI>("groups", &UI_Groups::groups);
  table.bind_ui<UI>("groupsCounts", &UI_Groups::groupsCounts);
  table.bind_ui<LocalUI>("newGroup", &UI_Groups::newGroup);
  table.bind_ui<LocalUI>("renameGroup", &UI_Groups::renameGroup);
  table.bind_ui<LocalUI>("setGroupThumbnail", &UI_Groups::setGroupThumbnail);
  table.bind_ui<LocalUI>("addPersonsToGroup", &UI_Groups::addPersonsToGroup);
  table.bind_ui<LocalUI>("removePersonsFromGroup", &UI_Groups::removePersonsFromGroup);
  table.bind_ui<LocalUI>("movePersonsBetweenGroups", &UI_Groups::movePersonsBetweenGroups);
}

}  // namespace Logic
