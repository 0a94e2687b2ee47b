// Change events of a library: edits announce deleted faces and persons, assigned faces and
// missing photos.  An edit registers its event with post_on_commit; the event reaches the event
// pool once the edit's transaction has committed, and its subscribers later on the pool's
// threads, where they open transactions of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "comm/event_pool.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data::Lib {

struct change_event {
  // The library the edit ran on; keeps its connection alive while the event lives.
  std::shared_ptr<dba::db_sqlite> database;
  std::set<std::int64_t> ids;
};

struct FacesDeleted : change_event {};
struct FacesAssigned : change_event {
  PersonId person;  // the person the faces were given
};
struct PersonsDeleted : change_event {};
struct ImagesNotPresent : change_event {};

// An event with the pool it goes to.
template <class Event>
struct wrapped_event {
  comm::event_pool* pool;
  Event event;
};

template <class Event>
wrapped_event<Event> make_event(Event event, comm::event_pool& pool = comm::global_event_pool()) {
  return {&pool, std::move(event)};
}

template <class Event>
wrapped_event<Event> event_copy(const wrapped_event<Event>& e) {
  return e;
}

namespace detail {
// Runs `post` after the outermost commit of the thread's UNIQUE level on `db`, unless that
// level or an enclosing one rolls back first.  dba::logic_error "must be in unique
// transaction" outside one.
void after_commit(const dba::db_sqlite& db, std::function<void()> post);
}  // namespace detail

// Posts `event` (on `event.database`) once the current UNIQUE level's edit is stored.
template <class Event>
void post_on_commit(Event event, comm::event_pool& pool = comm::global_event_pool()) {
  const dba::db_sqlite db = *event.database;
  detail::after_commit(
      db, [wrapped = make_event(std::move(event), pool)] { wrapped.pool->post(wrapped.event); });
}

// Face ids in the tagged integer form id * 16 + 7 (null for the null id), in set order.
json::value face_ids_to_json(std::set<FaceId>::const_iterator first,
                             std::set<FaceId>::const_iterator last);

}  // namespace Data::Lib

// Subscribers and posters meet under these names.
template <>
inline const std::string& comm::event_pool::event_name<Data::Lib::FacesDeleted>() {
  static const std::string name = "Data::Lib::FacesDeleted";
  return name;
}
template <>
inline const std::string& comm::event_pool::event_name<Data::Lib::FacesAssigned>() {
  static const std::string name = "Data::Lib::FacesAssigned";
  return name;
}
template <>
inline const std::string& comm::event_pool::event_name<Data::Lib::PersonsDeleted>() {
  static const std::string name = "Data::Lib::PersonsDeleted";
  return name;
}
template <>
inline const std::string& comm::event_pool::event_name<Data::Lib::ImagesNotPresent>() {
  static const std::string name = "Data::Lib::ImagesNotPresent";
  return name;
}
