// Group thumbnails: the photo with the most faces of the group's members, recomputed for the
// groups marked during a UNIQUE transaction, just before it commits; the undoable delete of
// groups.
#include <typeindex>

#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/assert.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// Gives null until get_cache has made the cache for this database: the cast of an empty slot stays
// null, and refresh_on_commit tests for that.
std::shared_ptr<Groups::cache_type> find_group_cache(const dba::db_sqlite& db) {
  const auto slot = db.internal_data(std::type_index(typeid(Groups::cache_type)));
  return std::static_pointer_cast<Groups::cache_type>(slot->object);
}

}  // namespace

// An empty set also stands for "no commit hook added yet", so the marks must go with the
// transaction: left behind, they would keep cache_invalidate_rows from adding a hook for the next
// one.
bool Groups::cache_type::on_rollback(const dba::db_sqlite&, const std::set<std::string>&) {
  if (groups_to_update) groups_to_update->clear();
  return true;
}

void Groups::update_thumbnail(GroupId group) {
  operations()->update_group_thumbnail(database(), group);
}

void Groups::update_all_thumbnails() {
  for (const GroupId& group : dba::select_distinct_ids(groupid, dba::sql_true)) {
    update_thumbnail(group);
  }
}

// Returns true just when the row was written; a missing group, a user's thumbnail that stays and
// an unchanged choice give false and leave serial_number alone.
bool Groups::choose_thumbnail(GroupId group) {
  if (dba::select_set(groupid, thumbid, thumb_auto, serial_number).select(groupid == group) == 0)
    return false;
  const dba::db_sqlite db = database();
  const std::optional<ImageId> current = thumbid;
  if (current && !thumb_auto.get()) {
    // A user's thumbnail stays while its image is present and shows any face.
    FacesImages faces(db);
    if (dba::select_set(faces.faceid).count(faces.Faces::imageid == *current && faces.present) != 0)
      return false;
  }
  PersonsGroups members(db);
  const dba::sql_query member_ids = dba::select_set(members.personid).sql(members.groupid == group);
  FacesImages faces(db);
  // Counts the members' faces per image. With two on image 10 and one on the later image 11, 10
  // wins by count; with one on each, 11 wins by date; equal dates go to the lower imageid.
  dba::aggregate<std::uint32_t, dba::aggregate_count> count{faces.faceid};
  const dba::select_set candidates(faces.Faces::imageid, count);
  const dba::sql_boolean shown = faces.present && dba::in_subquery(faces.personid, member_ids);
  const dba::order_by order{{count, dba::descending},
                            {faces.image_date, dba::descending},
                            {faces.Faces::imageid, dba::ascending}};
  // Hidden images are left out at first; the second select admits them when no visible image shows
  // a member.
  std::uint32_t n = candidates.select(shown && dba::logical_not(faces.hidden), dba::sql_true, order,
                                      dba::select_limit{1, 0});
  if (n == 0) n = candidates.select(shown, dba::sql_true, order, dba::select_limit{1, 0});
  const std::uint32_t serial = serial_number.get();
  if (n == 0) {
    if (!current) return false;
    // thumb_auto keeps its value, yet a null thumbid skips the test for a user's thumbnail above,
    // so a later face can still be chosen.
    thumbid.set_null();
  } else {
    faces.set_row(0);
    const ImageId image = faces.Faces::imageid.get();
    if (current && *current == image) return false;
    thumbid.set(image);
    thumb_auto.set(true);
  }
  serial_number.set(serial + 1);
  if (update(groupid == group) != 1) TD_ASSERT(!"database failure");
  return true;
}

// thumb_auto goes first because choose_thumbnail keeps a user's thumbnail that shows a face. An
// update of 0 rows means that the group is gone, and no choice is made.
void Groups::set_thumbnail(GroupId group) {
  thumb_auto.set(true);
  if (update(groupid == group) != 0) update_thumbnail(group);
}

void Groups::delete_groups(undo_state::record& undo, const std::set<GroupId>& groups) {
  undo.add_ret(database(), delete_rows(dba::in_values(groupid, groups)), &Groups::restore_rows);
}

void Groups::restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows) {
  Groups(db).undelete_rows(rows);
}

std::shared_ptr<Groups::cache_type> Groups::get_cache() {
  const dba::db_sqlite db = database();
  const auto slot = db.internal_data(std::type_index(typeid(cache_type)));
  if (!slot->object) slot->object = std::make_shared<cache_type>();
  const auto cache = std::static_pointer_cast<cache_type>(slot->object);
  if (!cache->groups_to_update) {
    cache->groups_to_update = std::make_shared<std::set<GroupId>>();
    // A weak pointer, so that the listener does not keep the cache alive; it is added along with
    // the set, thus once per cache.
    const std::weak_ptr<cache_type> weak = cache;
    db.add_rollback_listener([weak](const dba::db_sqlite& d, const std::set<std::string>& t) {
      const std::shared_ptr<cache_type> c = weak.lock();
      return c ? c->on_rollback(d, t) : false;
    });
  }
  return cache;
}

void Groups::cache_invalidate_group(GroupId group) { cache_invalidate_rows({group}); }

void Groups::cache_invalidate_rows(const std::set<GroupId>& groups) {
  if (groups.empty()) return;
  const std::shared_ptr<cache_type> cache = get_cache();
  // Tested before the insert: the first mark adds the hook, and later marks of the transaction
  // just join the set.
  if (cache->groups_to_update->empty()) database().add_pre_commit_hook(&Groups::refresh_on_commit);
  cache->groups_to_update->insert(groups.begin(), groups.end());
}

// The groups come from the memberships as they stand at the call, so mark before deleting those
// rows.
void Groups::cache_invalidate_person(PersonId person) {
  PersonsGroups members(database());
  cache_invalidate_rows(dba::select_distinct_ids(members.groupid, members.personid == person));
}

void Groups::refresh_on_commit(const dba::db_sqlite& db) {
  const std::shared_ptr<cache_type> cache = find_group_cache(db);
  if (!cache || !cache->groups_to_update || cache->groups_to_update->empty()) return;
  Groups groups(db);
  // The loop runs over a copy, so a mark added while a thumbnail is written cannot disturb it.
  const std::set<GroupId> marked = *cache->groups_to_update;
  for (const GroupId group : marked) groups.choose_thumbnail(group);
  cache->groups_to_update->clear();
}

}  // namespace Data::Lib
