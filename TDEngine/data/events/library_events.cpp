#include "TDEngine/data/events/library_events.hpp"

namespace Data::Lib {
namespace detail {

void after_commit(const dba::db_sqlite& db, std::function<void()> post) {
  // Post-commit functions of a nested level run with the outermost commit even when that
  // nested level rolled back: the level-rollback function cancels them.
  auto cancelled = std::make_shared<bool>(false);
  db.add_post_commit([cancelled, post = std::move(post)] {
    if (!*cancelled) post();
  });
  db.add_level_rollback_function([cancelled] { *cancelled = true; });
}

}  // namespace detail

json::value face_ids_to_json(std::set<FaceId>::const_iterator first,
                             std::set<FaceId>::const_iterator last) {
  json::value out = json::value::make_array();
  for (; first != last; ++first) {
    if (first->is_null()) {
      out.push_back(json::value());
      continue;
    }
    const auto shifted = static_cast<std::uint64_t>(first->value) << 4;
    out.push_back(static_cast<std::int64_t>(shifted | FaceId::traits::tag));
  }
  return out;
}

}  // namespace Data::Lib
