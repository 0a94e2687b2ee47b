// A person's picture: one of its faces, kept while it stays the person's and chosen again when
// the person's faces change.
#include <optional>

#include "TDEngine/data/face_tables.hpp"
#include "applog/assert.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

bool PersonsBase::auto_select_thumbnail(PersonId person) {
  if (dba::select_set(personid, thumbid, thumb_jpeg, thumb_auto, serial_number)
          .select(personid == person) == 0)
    return false;
  const dba::db_sqlite db = database();
  const std::optional<FaceId> current = thumbid;
  if (current) {
    Faces faces(db);
    if (dba::select_set(faces.faceid).count(faces.faceid == *current && faces.personid == person) !=
        0)
      return false;
  } else if (!thumb_auto.get() && !thumb_jpeg.is_null()) {
    return false;
  }

  // Faces that survive their person make the better picture: the picture stays meaningful.
  FacesImages faces(db);
  const std::uint32_t n = dba::select_set(faces.faceid, faces.present, faces.Faces::dirty_sem)
                              .select(faces.personid == person, dba::sql_boolean::constant(true),
                                      dba::order_by{{faces.faceid, dba::ascending}});
  std::optional<FaceId> candidate;
  for (std::uint32_t row = 0; row < n; ++row) {
    faces.set_row(row);
    const bool present = faces.present.get();
    if (!candidate || present) candidate = faces.faceid.get();
    if (present && !faces.Faces::dirty_sem.is_null()) break;
  }
  if (!candidate && !current) return true;

  dba::unique_transaction tr(db);
  const std::uint32_t serial = serial_number.is_null() ? 0 : serial_number.get();
  if (candidate)
    thumbid.set(*candidate);
  else
    thumbid.set_null();
  thumb_auto.set(true);
  serial_number.set(serial + 1);
  if (update_unless_key_set() != 1) TD_ASSERT(!"database failure");
  tr.commit();
  return true;
}

}  // namespace Data::Lib
