#include "TDEngine/data/transfer_tables.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <typeindex>

#include "TDEngine/data/config_tables.hpp"

namespace Data::Lib {
namespace {
constexpr const char* prev_transfer_id_key = "db/prev_transfer_id";

// One counter for the process: a token is never handed out twice, whatever the database.
std::atomic<std::uint64_t> last_wanted_token{0};

// A database's wanted-rows token.  `queued`: the current transaction already changes it when
// it commits.  Both are written only by the holder of the database's UNIQUE level (its edits,
// its commit, its rollback).
struct wanted_marks {
  std::atomic<std::uint64_t> token{++last_wanted_token};
  std::atomic<bool> queued{false};
};

std::shared_ptr<wanted_marks> wanted_marks_of(const dba::db_sqlite& db) {
  const auto slot = db.internal_data(std::type_index(typeid(wanted_marks)));
  if (!slot->object) {
    const auto marks = std::make_shared<wanted_marks>();
    slot->object = marks;
    // The post-commit function of a rolled-back transaction is gone with it; the next edit
    // must queue its own.
    db.add_rollback_listener([weak = std::weak_ptr<wanted_marks>(marks)](
                                 const dba::db_sqlite&, const std::set<std::string>&) {
      const std::shared_ptr<wanted_marks> m = weak.lock();
      if (m) m->queued = false;
      return m != nullptr;
    });
  }
  return std::static_pointer_cast<wanted_marks>(slot->object);
}

// A state other than 0 assigned as a value: the edited rows are not wanted whatever else holds.
bool assigns_unwanted_state(const Transfers& rows) {
  const auto& state = rows.transfer_state.value();
  return state.is_set() && !state.is_null() && state.get() != Transfers::transfer_state_type{0};
}

}  // namespace

TransferId Transfers::next_transfer_id() {
  Config config(database());
  std::int64_t previous = config.get(prev_transfer_id_key).get_integer_or(0);
  // A counter behind the table (or missing) must not hand out an id in use.
  const auto in_table =
      dba::select_distinct_values(max_transferid, dba::sql_boolean::constant(true));
  if (!in_table.empty()) previous = std::max(previous, in_table.rbegin()->value);
  const std::int64_t next = previous + 1;
  config.set(prev_transfer_id_key, next);
  return TransferId(next);
}

void Transfers::delete_transfer(const dba::db_sqlite& db, const json::value& args) {
  Transfers table(db);
  table.deleteWhere(table.transferid == id_from_json<TransferId>(args));
}

void Transfers::register_insert_undo(TransferId transfer, Transfers& table,
                                     undo_state::record& undo) {
  undo.add_fn(table.database(), Data::id_to_json(transfer), &Transfers::delete_transfer);
}

std::uint64_t Transfers::wanted_token(const dba::db_sqlite& db) {
  return wanted_marks_of(db)->token;
}

void Transfers::note_wanted_change(const dba::db_sqlite& db) {
  const std::shared_ptr<wanted_marks> marks = wanted_marks_of(db);
  if (marks->queued.exchange(true)) return;
  db.add_post_commit([weak = std::weak_ptr<wanted_marks>(marks)] {
    if (const std::shared_ptr<wanted_marks> m = weak.lock()) {
      m->token = ++last_wanted_token;
      m->queued = false;
    }
  });
}

void Transfers::complete_arrived(const dba::db_sqlite& db, const dba::sql_query& images) {
  Transfers waiting(db);
  const dba::sql_boolean which = waiting.transfer_state == transfer_state_type{0} &&
                                 dba::in_subquery(waiting.transfer_imageid, images);
  // Looked for first: a photo arriving with no transfer waiting, as every import's does,
  // leaves the table unmodified and its listeners asleep.
  if (dba::select_set(waiting.transfer_imageid).count(which) == 0) return;
  Transfers done(db);
  done.transfer_state.set(transfer_state_type{4});
  done.update(done.transfer_state == transfer_state_type{0} &&
              dba::in_subquery(done.transfer_imageid, images));
}

void Transfers::insertPostHook(const insert_args&) const {
  if (!assigns_unwanted_state(*this)) note_wanted_change(database());
}

// A pause, a failure or a completion writes the state alone: it only ever takes rows out of
// the wanted ones, and a copy of many photos writes one per photo.
void Transfers::updatePostHook(const dba::sql_boolean&) {
  if (!assigns_unwanted_state(*this) || has_values() != 1) note_wanted_change(database());
}

}  // namespace Data::Lib
