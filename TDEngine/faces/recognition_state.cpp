#include "TDEngine/faces/recognition_state.hpp"

#include <algorithm>
#include <sstream>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "platform/system_info.hpp"

namespace Logic {

using Data::Lib::ClusterId;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

FaceRecognition::context_ptr FaceRecognition::job_runner::context() {
  if (!slot_.get()) {
    TD_LOG(applog::INFO) << "FaceRecognition: zvr context";
    context_ptr made = zvr::create_context(context_settings());
    TD_LOG(applog::INFO) << "FaceRecognition: initialize zvr (done)";
    slot_.reset(new context_ptr(std::move(made)));
  }
  return *slot_;
}

zvr_settings_type FaceRecognition::job_runner::context_settings() {
  zvr_settings_type s = zvr_get_default_settings();
  s.detection_enabled = 0;
  s.landmarks_enabled = 0;
  s.tracking_enabled = 0;
  s.extraction_enabled = 0;
  s.comparison_enabled = 1;
  s.recognizer = 0;
  s.num_comparison_threads = 1;
  s.automatic_extraction = 1;
  s.extraction_option = 0;
  return s;
}

unsigned FaceRecognition::max_unknown_faces() {
  return max_unknown_faces(platform::installed_ram_mib());
}

unsigned FaceRecognition::max_unknown_faces(std::uint32_t ram_mib) {
  const std::uint64_t per_mib = std::uint64_t{ram_mib} * 10;
  const auto bound = static_cast<unsigned>(std::clamp<std::uint64_t>(per_mib, 5000, 20000));
  TD_LOG(applog::INFO) << "FaceRecognition: max unknown faces: " << bound;
  return bound;
}

FaceRecognition::internal::internal(dba::db_sqlite db, std::optional<unsigned> bound)
    : db(std::move(db)), max_unknown(bound ? *bound : max_unknown_faces()) {}

std::pair<FaceRecognition::image_record*, bool> FaceRecognition::internal::add_image(
    ImageId id, const boost::posix_time::ptime& date) {
  auto [it, added] = images.try_emplace(id);
  if (added) {
    it->second.id = id;
    it->second.date_entry = images_by_date.emplace(date, &it->second);
  }
  return {&it->second, added};
}

void FaceRecognition::internal::index_face(FaceId id, face_record& face, image_record& image) {
  face.index = m_image_by_face.try_emplace(id, &image).first;
}

void FaceRecognition::internal::remove_image(ImageId id) {
  const auto it = images.find(id);
  if (it == images.end()) return;
  if (it->second.date_entry) images_by_date.erase(*it->second.date_entry);
  for (auto& [face_id, face] : it->second.faces)
    if (face.index) m_image_by_face.erase(*face.index);
  images.erase(it);
}

void FaceRecognition::internal::remove_face(FaceId id) {
  const auto it = m_image_by_face.find(id);
  if (it == m_image_by_face.end()) return;
  image_record* image = it->second;
  TD_ASSERT(image != nullptr);
  m_image_by_face.erase(it);
  image->faces.erase(id);
  if (!image->faces.empty()) return;
  if (image->date_entry) images_by_date.erase(*image->date_entry);
  images.erase(image->id);
}

void FaceRecognition::internal::remove_person(PersonId id) { persons.erase(id); }

zvr::flat_data flat_template(const stdx::binary& bytes) {
  // The library only reads the bytes; the holder keeps the binary's storage alive meanwhile.
  auto keep = std::make_shared<stdx::binary>(bytes);
  return {std::shared_ptr<unsigned char>(keep, const_cast<unsigned char*>(keep->data())),
          keep->size()};
}

zvr::gallery_ptr one_face_gallery(const FaceRecognition::context_ptr& context,
                                  const stdx::binary& bytes, FaceId id) {
  const zvr::face_ptr face = zvr::unflatten_face(context, flat_template(bytes));
  zvr::gallery_ptr gallery = zvr::create_gallery(context);
  const int face_id = static_cast<int>(id.value);
  zvr::add_face(context, gallery, face.get(), -face_id, face_id);
  return gallery;
}

boost::posix_time::ptime recognition_date(const Data::Lib::Images& row) {
  // A stored "not-a-date-time" counts as no date: it has no place in an ordered map.
  if (!row.image_date_orig.is_null() && !row.image_date_orig.get().is_special())
    return row.image_date_orig.get();
  if (!row.image_date.is_null() && !row.image_date.get().is_special()) return row.image_date.get();
  return boost::posix_time::ptime(boost::posix_time::min_date_time);
}

void warn_damaged_template(FaceId id, const std::exception& e) {
  TD_LOG(applog::WARNING) << "FaceRecognition: damaged zvr template of face " << id.value << ": "
                          << e.what();
}

void exclude_from_recognition(const dba::db_sqlite& db, const std::set<FaceId>& ids) {
  if (ids.empty()) return;
  dba::unique_transaction tr(db);
  Data::Lib::Faces faces(db);
  faces.dirty_sem.set_null();
  faces.update(dba::in_values(faces.faceid, ids));
  tr.commit();
}

std::shared_ptr<FaceRecognition::loaded_faces> FaceRecognition::load_faces_with_templates(
    const dba::db_sqlite& db, std::set<FaceId>& ids) {
  auto loaded = std::make_shared<loaded_faces>(db);
  Data::Lib::Images images(db);
  Data::Lib::Faces faces(db);
  const std::uint32_t n =
      dba::select_set(images.imageid, images.image_date, images.image_date_orig)
          .select(dba::in_subquery(
              images.imageid,
              dba::select_set(faces.imageid).sql(dba::in_values(faces.faceid, ids))));
  for (std::uint32_t row = 0; row < n; ++row) {
    images.set_row(row);
    loaded->date_map[images.imageid.get()] = recognition_date(images);
  }

  Data::Lib::FacesWithTemplates& rows = loaded->rows;
  loaded->row_count = dba::select_set(rows.faceid, rows.zvr_template, rows.clusterid, rows.imageid)
                          .select(dba::in_values(rows.faceid, ids));
  for (std::uint32_t row = 0; row < loaded->row_count; ++row) {
    rows.set_row(row);
    ids.erase(rows.faceid.get());
  }
  if (loaded->row_count > 0) rows.set_row(0);

  if (!ids.empty()) {
    std::ostringstream line;
    line << "no zvr template found for faces:";
    for (FaceId id : ids) line << ' ' << id.value;
    TD_LOG(applog::WARNING) << line.str();
    exclude_from_recognition(db, ids);
  }
  return loaded;
}

void FaceRecognition::add_loaded_faces(const context_ptr& context, loaded_faces& loaded,
                                       face_list& added, internal& state) {
  Data::Lib::FacesWithTemplates& rows = loaded.rows;
  for (std::uint32_t row = 0; row < loaded.row_count; ++row) {
    rows.set_row(row);
    const FaceId id = rows.faceid.get();
    zvr::gallery_ptr gallery;
    try {
      gallery = one_face_gallery(context, rows.zvr_template.get(), id);
    } catch (const zvr::error& e) {
      warn_damaged_template(id, e);
      loaded.damaged.insert(id);
      continue;
    }
    const ImageId image_id = rows.imageid.get();
    image_record* image = nullptr;
    if (const auto it = state.images.find(image_id); it != state.images.end()) {
      image = &it->second;
    } else {
      const auto dt = loaded.date_map.find(image_id);
      TD_ASSERT(dt != loaded.date_map.end());
      image = state.add_image(image_id, dt->second).first;
    }
    face_record& face = image->faces[id];
    face.cluster_id =
        rows.clusterid.is_null() ? std::nullopt : std::optional<ClusterId>(rows.clusterid.get());
    face.gal = std::move(gallery);
    state.index_face(id, face, *image);
    added.push_back(&face);
  }
}

}  // namespace Logic
