// The group and person-link tables of a library: the groups of people ("main.groups", an undo
// table), memberships ("main.person_groups"), outside identifiers of people
// ("main.external_persons") and the pairs of a face and a person it does not show
// ("main.not_persons").
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_undo_table.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/column.hpp"

namespace Data::Lib {

class Groups : public counted_undo_table {
 public:
  explicit Groups(const dba::db_sqlite& db);
  ~Groups() override;
  void primary_key(key_columns& key) override { key.push_back(&groupid); }

  // The groups whose thumbnail is recomputed before the current UNIQUE transaction commits.
  // Touched only by writers, which the UNIQUE transaction serialises.
  struct cache_type {
    std::shared_ptr<std::set<GroupId>> groups_to_update;
    // Rollback listener: empties groups_to_update.
    bool on_rollback(const dba::db_sqlite& db, const std::set<std::string>& tables);
  };

  // Brings the group's automatic thumbnail up to date (the library operations do it).
  void update_thumbnail(GroupId group);
  // update_thumbnail of every live group, in ascending order.
  void update_all_thumbnails();
  // The recomputation itself: true when the row changed.
  bool choose_thumbnail(GroupId group);
  // Returns the group to an automatic thumbnail and chooses it now.
  void set_thumbnail(GroupId group);
  // Soft-deletes the groups; undo restores exactly those rows.
  void delete_groups(undo_state::record& undo, const std::set<GroupId>& groups);
  static void restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows);

  std::shared_ptr<cache_type> get_cache();
  void cache_invalidate_group(GroupId group);
  void cache_invalidate_rows(const std::set<GroupId>& groups);
  void cache_invalidate_person(PersonId person);
  // The pre-commit hook the marking registers.
  static void refresh_on_commit(const dba::db_sqlite& db);

  dba::column<GroupId, dba::NOT_NULL | dba::CONST> groupid{*this, "groupid"};
  dba::column<std::string> group_name{*this, "group_name"};
  dba::column<ImageId> thumbid{*this, "thumbid"};
  dba::column<bool, dba::NOT_NULL> thumb_auto{*this, "thumb_auto", "0"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};
};

class PersonsGroups : public dba::table {
 public:
  explicit PersonsGroups(const dba::db_sqlite& db);
  ~PersonsGroups() override;
  void primary_key(key_columns& key) override {
    key.push_back(&groupid);
    key.push_back(&personid);
  }

  dba::column<GroupId, dba::NOT_NULL | dba::CONST> groupid{*this, "groupid"};
  dba::column<PersonId, dba::NOT_NULL | dba::CONST> personid{*this, "personid"};

  // The persons whose first or last name, or a group's name, is LIKE `pattern` (wildcards
  // act), as a one-column subquery over `persons`.
  static dba::sql_query search(const std::string& pattern, PersonsBase& persons);

 protected:
  // The groups whose members change get their thumbnails updated after the commit.
  void insertPreHook(const insert_args& args) const override;
  void insertPostHook(const insert_args& args) const override;
  void deletePreHook(const dba::sql_boolean& condition) override;
};

// One row per membership of a live person.
class PersonsGroupsWithPersons : public Persons, public dba::inner_join<PersonsGroups> {
 public:
  explicit PersonsGroupsWithPersons(const dba::db_sqlite& db)
      : Persons(db), dba::inner_join<PersonsGroups>(db) {
    where_and(Persons::personid == PersonsGroups::personid);
  }
  decltype(Persons::personid)& personid = Persons::personid;
};

class ExternalPersons : public dba::table {
 public:
  static constexpr const char* local_delete_refused = "cannot delete local external id";

  explicit ExternalPersons(const dba::db_sqlite& db);
  ~ExternalPersons() override;
  void primary_key(key_columns& key) override { key.push_back(&externalid); }

  dba::column<std::string, dba::NOT_NULL | dba::CONST> externalid{*this, "externalid"};
  dba::column<PersonId, dba::NOT_NULL> personid{*this, "personid"};
  dba::column<bool> local_flag{*this, "local_flag"};

  // Gives `person` each id of `ids` that no person holds yet (local_flag left NULL); returns
  // how many were new.  Records delete_ids [person, the new ids], also when none was new.
  // Requires the thread's UNIQUE level.
  static std::size_t insert_ids(PersonId person, ExternalPersons& table, undo_state::record& undo,
                                const std::set<std::string>& ids);
  // Undo of insert_ids: deletes the person's rows of the recorded ids.
  static void delete_ids(const dba::db_sqlite& db, const json::value& state);

 protected:
  // Refuses a delete that would remove a local identifier.
  void deletePreHook(const dba::sql_boolean& condition) override;
};

class NotPersons : public dba::table {
 public:
  explicit NotPersons(const dba::db_sqlite& db);
  ~NotPersons() override;
  void primary_key(key_columns& key) override {
    key.push_back(&faceid);
    key.push_back(&personid);
  }

  dba::column<FaceId, dba::NOT_NULL | dba::CONST> faceid{*this, "faceid"};
  dba::column<PersonId, dba::NOT_NULL | dba::CONST> personid{*this, "personid"};

  // Records that the faces of `faces` without a person do not show `person`, and computes
  // their suggestions again without it.  Records delete_records [person, the marked faces].
  // Requires the thread's UNIQUE level.
  static void mark_faces(const std::set<FaceId>& faces, PersonId person, NotPersons& table,
                         undo_state::record& undo);
  // Undo of mark_faces: removes the pairs and computes the faces' suggestions again.
  static void delete_records(const dba::db_sqlite& db, const json::value& state);
};

}  // namespace Data::Lib
