// Column readers of the UI handlers: single values of the current row of a table object after
// a select, turned into reply values.  A NULL read where the reply needs a value fails with the
// database layer's "attempt to get NULL value"; elsewhere NULL gives JSON null or a default.
//
// Thread-safety: read the given table object only; on the caller's thread and transaction.
#pragma once

#include <optional>
#include <string>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

// A float column's value, or `fallback` when it is NULL.
template <class Column>
float float_or(const Column& column, float fallback) {
  const std::optional<float>& v = column;
  return v ? *v : fallback;
}

// JSON boolean, the stored array itself (shared, not copied) or the text; null for NULL.
template <class T>
json::value column_to_json(const std::optional<T>& v) {
  return v ? json::value(*v) : json::value();
}

// The members of the face geometry object of the row's face, ids in the connection's form,
// appended to `members` (Faces::object_of makes the object).
void face_row_members(const Data::Lib::FacesImages& row, const UI& ui,
                      Data::Lib::Faces::member_list& members);

// The image record of the row's photo; ids in the integer form when `integer_ids`.
json::value image_record(const Data::Lib::Images& row, bool integer_ids);

}  // namespace Logic
