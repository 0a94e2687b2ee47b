// Change items: what other threads ask of the recognition thread. The data change events of a
// library (photos gone, faces deleted or named, persons deleted) arrive on event-pool threads,
// whose handlers only queue an item; the recognition thread applies the items in queue order,
// checking each id against the database then, so a row that came back meanwhile stays in memory.
//
// THREADS: the handlers touch nothing but the queue, under its mutex. apply() runs on the
// recognition thread, the only one that changes the recognition state outside the runner's jobs.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "TDEngine/data/events/library_events.hpp"
#include "TDEngine/faces/recognition_state.hpp"
#include "comm/event_pool.hpp"
#include "dba/transaction.hpp"

namespace Logic {

struct FaceRecognition::internal::item_type {
  virtual ~item_type() = default;
  // `transaction`: the service's open transaction; items that write take a unique one from it.
  // Database errors propagate to the service loop.
  virtual void apply(internal& state, dba::upgrade_transaction& transaction) = 0;
};

// Queued by the service itself to wake its thread.
struct FaceRecognition::internal::nop_item final : item_type {
  void apply(internal&, dba::upgrade_transaction&) override {}
};

// Photos no longer present: those still absent leave the state with their faces.
struct FaceRecognition::internal::images_deleted final : item_type {
  explicit images_deleted(std::set<Data::Lib::ImageId> ids) : ids(std::move(ids)) {}
  void apply(internal& state, dba::upgrade_transaction& transaction) override;
  std::set<Data::Lib::ImageId> ids;
};

// Faces deleted or named: those no longer unidentified with a template leave the state.
struct FaceRecognition::internal::faces_deleted final : item_type {
  explicit faces_deleted(std::set<Data::Lib::FaceId> ids) : ids(std::move(ids)) {}
  void apply(internal& state, dba::upgrade_transaction& transaction) override;
  std::set<Data::Lib::FaceId> ids;
};

// Persons deleted: those really gone leave the state, and their suspects the database, with the
// suggestions of the faces they were suspected on recomputed.
struct FaceRecognition::internal::persons_deleted final : item_type {
  explicit persons_deleted(std::set<Data::Lib::PersonId> ids) : ids(std::move(ids)) {}
  void apply(internal& state, dba::upgrade_transaction& transaction) override;
  std::set<Data::Lib::PersonId> ids;
};

// Deletes the suspect rows of `persons` and recomputes the suggestions of the faces that
// suggested one of them. Requires the thread's UNIQUE level on `db`.
void drop_suspects(const dba::db_sqlite& db, const std::set<Data::Lib::PersonId>& persons);

// Appends `item` to the queue and wakes the recognition thread.
void enqueue_change(FaceRecognition::internal& state,
                    std::shared_ptr<FaceRecognition::internal::item_type> item);

// The event handler: holds only a weak pointer, so an event arriving while the service is
// destroyed is ignored, as are the events of other libraries (and those without one). Exceptions
// are logged by the event pool's callback and not rethrown.
struct recognition_change_handler {
  std::weak_ptr<FaceRecognition::internal> state;
  void operator()(const Data::Lib::ImagesNotPresent& event) const;
  void operator()(const Data::Lib::FacesAssigned& event) const;
  void operator()(const Data::Lib::FacesDeleted& event) const;
  void operator()(const Data::Lib::PersonsDeleted& event) const;
};

// Subscribes the handler to the four events on `pool`; the subscriptions last as long as the
// returned handles.
std::vector<comm::event_pool::subscription> subscribe_recognition_changes(
    comm::event_pool& pool, const std::weak_ptr<FaceRecognition::internal>& state);

}  // namespace Logic
