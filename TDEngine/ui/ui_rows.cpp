/*
 * Turns the row a table's cursor stands on into JSON, for faces and for photos; the caller places
 * the cursor first, and nothing here moves it.
 */
#include "TDEngine/ui/ui_rows.hpp"

namespace Logic {

json::value face_row_json(const Data::Lib::FacesImages& row, const UI& ui) {
  // An empty list: the photo's stored manipulations.
  return Data::Lib::Faces::face_geometry_json(row, ui.local, row.faceid.get(), json::value());
}

json::value image_record(const Data::Lib::Images& row, bool integer_ids) {
  const Data::Lib::ImageId id = row.imageid.get();
  json::object_type out;
  row.image_json(out, integer_ids, id);
  return json::value(std::move(out));
}

}  // namespace Logic
