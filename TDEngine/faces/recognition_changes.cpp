/*
 * Turns library events into queued items and carries those items out. A handler overload picks the
 * item type, and queue_item filters the event by database, converts its raw ids and queues the
 * item. When applied, an item asks the database which of its ids still belong in memory and
 * removes the rest from the state. Asking for the ids to keep, rather than those to drop, also
 * catches rows that have vanished altogether, since a query cannot return them.
 */
#include "TDEngine/faces/recognition_changes.hpp"

#include <algorithm>
#include <iterator>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Logic {

using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;
using item = FaceRecognition::internal::item_type;

namespace recognition_changes {

template <class Id>
std::set<Id> typed(const std::set<std::int64_t>& ids) {
  std::set<Id> out;
  // The source set is already sorted, so the end is the right hint and each insertion avoids a
  // search.
  for (std::int64_t id : ids) out.emplace_hint(out.end(), Id(id));
  return out;
}

template <class Id>
std::set<Id> without(const std::set<Id>& ids, const std::set<Id>& kept) {
  std::set<Id> out;
  // Needs both ranges sorted the same way, which std::set provides: {1, 2, 5} without {2} gives
  // {1, 5}.
  std::set_difference(ids.begin(), ids.end(), kept.begin(), kept.end(),
                      std::inserter(out, out.end()));
  return out;
}

template <class Item, class Id>
void queue_item(const std::weak_ptr<FaceRecognition::internal>& weak,
                const Data::Lib::change_event& event, const char* text) {
  // The locked pointer keeps the state alive until the item has been queued.
  const std::shared_ptr<FaceRecognition::internal> state = weak.lock();
  // The pool carries the events of every open library.
  if (!state || !event.database || event.database->state() != state->db.state()) return;
  TD_LOG(applog::DEBUG) << "FaceRecognition: " << event.ids.size() << text;
  enqueue_change(*state, std::make_shared<Item>(typed<Id>(event.ids)));
}

}  // namespace recognition_changes

void enqueue_change(FaceRecognition::internal& state, std::shared_ptr<item> change) {
  {
    std::lock_guard<std::mutex> lock(state.queue_mutex);
    state.queue.push_back(std::move(change));
  }
  // The item is already in the queue, and the mutex is released first so that a woken thread need
  // not wait for it.
  state.queue_cv.notify_all();
}

void FaceRecognition::internal::images_deleted::apply(internal& state, dba::upgrade_transaction&) {
  Data::Lib::Images images(state.db);
  // With ids {4, 7, 9} and photo 7 present again, the query returns {7}, and 4 and 9 are removed,
  // whether their rows are marked absent or deleted.
  const std::set<ImageId> present = dba::select_distinct_ids(
      images.imageid, dba::in_values(images.imageid, ids) && images.present);
  for (ImageId id : recognition_changes::without(ids, present)) state.remove_image(id);
}

void FaceRecognition::internal::faces_deleted::apply(internal& state, dba::upgrade_transaction&) {
  Data::Lib::Faces faces(state.db);
  // A face is kept while it has no person and its dirty_sem is set. A named face fails the first
  // test and a deleted one has no row, so one item type serves both events.
  const std::set<FaceId> unidentified = dba::select_distinct_ids(
      faces.faceid, dba::in_values(faces.faceid, ids) && dba::is_null(faces.personid) &&
                        dba::is_not_null(faces.dirty_sem));
  for (FaceId id : recognition_changes::without(ids, unidentified)) state.remove_face(id);
}

void FaceRecognition::internal::persons_deleted::apply(internal& state,
                                                       dba::upgrade_transaction& transaction) {
  Data::Lib::Persons persons(state.db);
  const std::set<PersonId> gone = recognition_changes::without(
      ids, dba::select_distinct_ids(persons.personid, dba::in_values(persons.personid, ids)));
  // Leaves before asking for the unique level when every person still exists.
  if (gone.empty()) return;
  for (PersonId id : gone) state.remove_person(id);

  // Covers both steps of drop_suspects, so the deleted suspects and the new suggestions are
  // committed together.
  dba::unique_transaction tr(transaction);
  drop_suspects(state.db, gone);
  tr.commit();
}

void drop_suspects(const dba::db_sqlite& db, const std::set<PersonId>& persons) {
  Data::Lib::FaceSuspects suspects(db);
  // Deleted before the suggestions are updated, so that the recomputation cannot find these
  // persons again. The affected faces can still be found afterwards, because their own suspectid
  // is a separate column.
  suspects.deleteWhere(dba::in_values(suspects.personid, persons));
  Data::Lib::Faces faces(db);
  faces.update_suggestions(
      dba::select_distinct_ids(faces.faceid, dba::in_values(faces.suspectid, persons)));
}

void recognition_change_handler::operator()(const Data::Lib::ImagesNotPresent& event) const {
  recognition_changes::queue_item<FaceRecognition::internal::images_deleted, ImageId>(
      state, event, " images disappeared");
}
void recognition_change_handler::operator()(const Data::Lib::FacesAssigned& event) const {
  recognition_changes::queue_item<FaceRecognition::internal::faces_deleted, FaceId>(
      state, event, " faces assigned");
}
void recognition_change_handler::operator()(const Data::Lib::FacesDeleted& event) const {
  recognition_changes::queue_item<FaceRecognition::internal::faces_deleted, FaceId>(
      state, event, " faces deleted");
}
void recognition_change_handler::operator()(const Data::Lib::PersonsDeleted& event) const {
  recognition_changes::queue_item<FaceRecognition::internal::persons_deleted, PersonId>(
      state, event, " persons deleted");
}

std::vector<comm::event_pool::subscription> subscribe_recognition_changes(
    comm::event_pool& pool, const std::weak_ptr<FaceRecognition::internal>& state) {
  const recognition_change_handler handler{state};
  // One handler serves the four event types through its overloads; a further event needs both an
  // overload and an entry in this list.
  return {pool.subscribe<Data::Lib::ImagesNotPresent>(handler),
          pool.subscribe<Data::Lib::FacesAssigned>(handler),
          pool.subscribe<Data::Lib::FacesDeleted>(handler),
          pool.subscribe<Data::Lib::PersonsDeleted>(handler)};
}

}  // namespace Logic
