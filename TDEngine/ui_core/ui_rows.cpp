/*
 * Turns the current row of an already selected table object into reply values, leaving the members
 * to the table classes; the select must have fetched the id column.
 */
#include "TDEngine/ui_core/ui_rows.hpp"

namespace Logic {

void face_row_members(const Data::Lib::FacesImages& row, const UI& ui,
                      Data::Lib::Faces::member_list& members) {
  // An empty list: the photo's stored manipulations.
  Data::Lib::Faces::face_geometry_members(row, ui.local, row.faceid.get(), json::value(), members);
}

json::value image_record(const Data::Lib::Images& row, bool integer_ids) {
  const Data::Lib::ImageId id = row.imageid.get();
  json::object_type out;
  row.image_json(out, integer_ids, id);
  return json::value(std::move(out));
}

}  // namespace Logic
