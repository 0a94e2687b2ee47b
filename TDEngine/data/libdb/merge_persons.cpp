// The person half of the merge: source persons are recognised by their global id, else by their
// external ids when these name exactly one destination person; the others, and the source's
// groups, are created when something merged refers to them.  Memberships, thumbnails, external
// ids and rejected pairs follow.
#include <set>

#include "TDEngine/data/libdb/global_id.hpp"
#include "TDEngine/data/libdb/library_merge.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Data {
namespace {

using Lib::FaceId;
using Lib::GroupId;
using Lib::PersonId;
using merge_detail::in_rowid_order;

constexpr const char* group_not_found = "lib_merge: source group not found";
constexpr const char* external_conflict = "lib_merge: conflict on external id ";

}  // namespace

// Sorts source persons into two maps. Those recognised in the destination go straight into
// person_ids_; the others wait in new_persons_ and are written only when map_person is asked for
// them. Nothing is written to the destination here.
void lib_merge::read_persons() {
  std::map<std::string, PersonId> dest_index;
  {
    Lib::ExternalPersons e(dest_db_);
    dba::select_distinct_keys(dba::sql_true, e.externalid, e.personid, dest_index);
  }

  std::map<PersonId, std::set<std::string>> ids_of;
  {
    in_rowid_order<Lib::ExternalPersons> e(src_db_);
    const std::uint32_t n = e.select(dba::sql_true, e.rowid);
    for (std::uint32_t row = 0; row < n; ++row) {
      e.set_row(row);
      const PersonId person = e.personid.get();
      ids_of[person].insert(e.externalid.get());
    }
  }

  std::map<PersonId, std::string> global_ids;
  {
    Lib::ExternalPersons e(src_db_);
    // Keeps the external id whose local_flag is set, which serves as the person's global id.
    dba::select_distinct_keys(e.local_flag, e.personid, e.externalid, global_ids);
  }

  Lib::Persons p(src_db_);
  const std::uint32_t n =
      dba::select_set(p.personid, p.first_name, p.last_name, p.thumbid, p.thumb_auto)
          .select(dba::sql_true, dba::sql_true, p.personid);
  for (std::uint32_t row = 0; row < n; ++row) {
    p.set_row(row);
    const PersonId source = p.personid.get();
    const auto global = global_ids.find(source);
    if (global != global_ids.end()) {
      // The index was built from external ids with and without local_flag, so a global id is
      // recognised whichever way the destination holds it.
      if (auto it = dest_index.find(global->second); it != dest_index.end()) {
        person_ids_[source] = it->second;
        continue;
      }
    }
    // A set, so several ids naming the same person count once. Ids leading to 7, 7 and nowhere
    // give one candidate and a match; ids leading to 7 and 9 give two, and the person is treated
    // as new rather than guessed.
    std::set<PersonId> candidates;
    if (auto ids = ids_of.find(source); ids != ids_of.end()) {
      for (const std::string& id : ids->second)
        if (auto it = dest_index.find(id); it != dest_index.end()) candidates.insert(it->second);
    }
    if (candidates.size() == 1) {
      person_ids_[source] = *candidates.begin();
      continue;
    }
    new_person_record record;
    record.first_name = p.first_name;
    record.last_name = p.last_name;
    if (!p.thumb_auto.get()) record.thumbnail = p.thumbid;
    // A person keeps the global id it had in the source; a fresh one is made only if it had none.
    record.guid = global != global_ids.end() ? global->second : Lib::make_guid();
    new_persons_.emplace(source, std::move(record));
  }
}

void lib_merge::read_groups() {
  Lib::Groups g(src_db_);
  const std::uint32_t n =
      dba::select_set(g.groupid, g.group_name).select(dba::sql_true, dba::sql_true, g.groupid);
  for (std::uint32_t row = 0; row < n; ++row) {
    g.set_row(row);
    src_groups_[g.groupid.get()] = g.group_name.get();
  }
}

// Creates an unmatched person on first use and returns the same id afterwards. The record stays in
// new_persons_, where set_person_thumbnails still needs it.
std::optional<PersonId> lib_merge::map_person(PersonId source) {
  if (auto it = person_ids_.find(source); it != person_ids_.end()) return it->second;
  const auto record = new_persons_.find(source);
  if (record == new_persons_.end()) return std::nullopt;
  merge_detail::set_or_null(persons_.first_name, record->second.first_name);
  merge_detail::set_or_null(persons_.last_name, record->second.last_name);
  persons_.insert_local_external(record->second.guid);
  const PersonId id = persons_.personid.get();
  person_ids_[source] = id;
  return id;
}

std::optional<GroupId> lib_merge::map_group(GroupId source) {
  if (auto it = group_ids_.find(source); it != group_ids_.end()) return it->second;
  const auto name = src_groups_.find(source);
  if (name == src_groups_.end()) return std::nullopt;
  groups_.group_name.set(name->second);
  groups_.insert(&groups_.groupid);
  const GroupId id = groups_.groupid.get();
  group_ids_[source] = id;
  return id;
}

// Needs person_ids_ filled by the earlier steps, because a membership does not create a person.
// The person is checked before map_group is called, so a group is not created for members that
// were not merged.
void lib_merge::merge_groups() {
  in_rowid_order<Lib::PersonsGroups> src(src_db_);
  Lib::PersonsGroups dest(dest_db_);
  const std::uint32_t n = src.select(dba::sql_true, src.rowid);
  for (std::uint32_t row = 0; row < n; ++row) {
    src.set_row(row);
    const auto person = person_ids_.find(src.personid.get());
    if (person == person_ids_.end()) continue;
    if (const std::optional<GroupId> group = map_group(src.groupid.get())) {
      dest.personid.set(person->second);
      dest.groupid.set(*group);
      dest.insert_or_ignore();
    } else {
      TD_LOG(applog::WARNING) << group_not_found;
    }
  }
}

// Covers matched and newly created persons alike. Only new ones have a record in new_persons_, so
// a matched person goes directly to the automatic choice.
void lib_merge::set_person_thumbnails() {
  for (const auto& [source, dest] : person_ids_) {
    const auto record = new_persons_.find(source);
    if (record != new_persons_.end() && record->second.thumbnail) {
      if (auto face = face_ids_.find(*record->second.thumbnail); face != face_ids_.end()) {
        persons_.thumb_auto.set(false);
        persons_.thumbid.set(face->second);
        // The condition limits the write to a thumbnail that is empty or was chosen automatically,
        // so one picked by hand is left alone.
        persons_.update(persons_.personid == dest &&
                        (dba::is_null(persons_.thumbid) || persons_.thumb_auto));
        continue;
      }
    }
    // Also reached when the picked face was not copied, for instance because the destination photo
    // kept its own faces.
    persons_.auto_select_thumbnail(dest);
  }
}

// Copies the ids that are not global ones. It calls map_person, so having such an id is enough for
// a source person to be created, even with no merged face.
void lib_merge::set_person_ids() {
  in_rowid_order<Lib::ExternalPersons> src(src_db_);
  // NULL needs its own test: in SQL, NOT NULL is again NULL, and the negation alone would drop
  // those rows.
  const std::uint32_t n = src.select(dba::detail::suffixed_condition(src.local_flag, " IS NULL") ||
                                         dba::logical_not(src.local_flag),
                                     src.rowid);
  for (std::uint32_t row = 0; row < n; ++row) {
    src.set_row(row);
    const std::optional<PersonId> person = map_person(src.personid.get());
    if (!person) continue;
    const std::string& id = src.externalid.get();
    external_persons_.personid.set(*person);
    external_persons_.externalid.set(id);
    // Zero rows means the id was not added; what the destination holds stays, and the merge
    // carries on.
    if (external_persons_.insert_or_ignore() == 0)
      TD_LOG(applog::WARNING) << external_conflict << id;
  }
}

// A rejected pair is carried over only if both its face and its person have a counterpart in the
// destination. Neither is created for it, so this has to run after faces and persons are mapped.
void lib_merge::set_not_persons() {
  in_rowid_order<Lib::NotPersons> src(src_db_);
  Lib::NotPersons dest(dest_db_);
  const std::uint32_t n = src.select(dba::sql_true, src.rowid);
  for (std::uint32_t row = 0; row < n; ++row) {
    src.set_row(row);
    const auto face = face_ids_.find(src.faceid.get());
    const auto person = person_ids_.find(src.personid.get());
    if (face == face_ids_.end() || person == person_ids_.end()) continue;
    dest.faceid.set(face->second);
    dest.personid.set(person->second);
    dest.insert_or_ignore();
  }
}

}  // namespace Data
