// The photo half of the merge: source photos with their file lists, fragments and faces are
// read; each eligible one is merged into the destination photo of the same hash, or copied as a
// new photo that is not on disk and waits for its restore.
#include <exception>

#include "TDEngine/data/libdb/library_merge.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/time_text.hpp"

namespace Data {
namespace {

using Lib::FaceId;
using Lib::ImageId;
using merge_detail::in_rowid_order;

constexpr const char* image_parent_not_found = "lib_merge: source image parent not found";
constexpr const char* person_not_found = "lib_merge: source person not found";
constexpr const char* files_dropped = "lib_merge: restore_files dropped, not a file list: image ";

// The restore asks for each file by its "path"; anything else in a backed-up list is not ours.
bool is_file_list(const json::array_type& files) {
  // One bad entry turns down the whole list, while an empty list passes. The object test comes
  // first, so "path" is looked up on objects only.
  for (const json::value& file : files)
    if (!file.is_object() || !file["path"].is_string()) return false;
  return true;
}

// Both columns of a pair, or both NULL.
template <class A, class B>
void set_pair(A& a, B& b, const auto& value, auto first, auto second) {
  // The last two arguments are pointers to members, such as &cv::Point::x and &cv::Point::y, so
  // the same helper writes a Point, a Point2f or a Size into its two columns.
  if (value) {
    a.set((*value).*first);
    b.set((*value).*second);
  } else {
    a.set_null();
    b.set_null();
  }
}

}  // namespace

// Faces are grouped by source photo and read in faceid order. insert_faces walks these lists as
// they stand, so that order also decides the order in which new faces and persons are created.
void lib_merge::read_faces() {
  Lib::Faces faces(src_db_);
  const std::uint32_t n = faces.select(dba::sql_boolean::constant(true), faces.faceid);
  for (std::uint32_t row = 0; row < n; ++row) {
    faces.set_row(row);
    face_record face;
    face.faceid = faces.faceid.get();
    const ImageId image = faces.imageid.get();
    face.personid = faces.personid;
    face.tag = faces.tag;
    face.bbox = faces.bbox;
    face.left_eye = faces.left_eye;
    face.right_eye = faces.right_eye;
    face.size = faces.face_size;
    src_faces_[image].push_back(std::move(face));
  }
}

// The side tables are first gathered into maps keyed by photo, then the photos are read and each
// takes its share. A photo without a hash gets no record, so map_image finds nothing for it, even
// when it is the parent of another photo.
void lib_merge::read_images() {
  const std::set<ImageId> curated = merge_detail::curated_images(src_db_);
  const std::map<ImageId, std::uint32_t> counts = merge_detail::face_counts(src_db_);

  // Filled from the file table first and from the fragments' restore_files afterwards, so the
  // files a photo has on record win over a list saved with its backup.
  std::map<ImageId, json::array_type> files;
  {
    in_rowid_order<Lib::ImagesFiles> f(src_db_);
    const std::uint32_t n = f.select(dba::sql_boolean::constant(true), f.rowid);
    for (std::uint32_t row = 0; row < n; ++row) {
      f.set_row(row);
      // Built in the shape of a restore_files entry, because insert_fragments stores lists from
      // either origin in that column.
      json::value file = json::value::make_object();
      file["path"] = json::value(f.file_path.get().string());
      file["date"] = json::value(dba::iso_basic_text(f.file_date.get()));
      files[f.imageid.get()].push_back(std::move(file));
    }
  }

  std::map<ImageId, std::vector<fragment_record>> fragments;
  {
    Lib::ImagesFragments f(src_db_);
    // Sorting by frag_num first puts the fragments of a photo into its vector in their proper
    // order. The number itself is not kept: insert_fragments numbers them again by position, from
    // 0.
    const std::uint32_t n =
        f.select(dba::sql_boolean::constant(true),
                 dba::order_by{{f.frag_num, dba::ascending}, {f.imageid, dba::ascending}});
    for (std::uint32_t row = 0; row < n; ++row) {
      f.set_row(row);
      const ImageId image = f.imageid.get();
      // The first list accepted for a photo stays. A list that is turned down leaves no entry, so
      // a later fragment of the same photo can still supply one.
      if (!f.restore_files.is_null() && files.find(image) == files.end()) {
        // An unreadable list costs the photo that list and nothing more: the error is logged, the
        // fragment is still recorded below, and the merge goes on.
        try {
          const json::array_type& list = f.restore_files.get();
          if (is_file_list(list)) {
            files[image] = list;
          } else {
            TD_LOG(applog::WARNING) << files_dropped << image.value;
          }
        } catch (const std::exception& e) {
          TD_LOG(applog::WARNING) << files_dropped << image.value << ": " << e.what();
        }
      }
      fragments[image].push_back({f.frag_size.get(), f.frag_hash.get(), f.enc_hash.get()});
    }
  }

  Lib::Images images(src_db_);
  // Photos are matched by hash, so those without one are left out.
  const std::uint32_t n = images.select(dba::is_not_null(images.file_hash), images.imageid);
  for (std::uint32_t row = 0; row < n; ++row) {
    images.set_row(row);
    const ImageId id = images.imageid.get();
    image_record r;
    r.parent = images.parentid;
    r.file_size = images.file_size.get();
    r.file_hash = images.file_hash.get();
    r.image_width = images.image_width.get();
    r.image_height = images.image_height.get();
    r.image_date = images.image_date.get();
    r.image_date_precision = images.image_date_precision.get();
    r.image_date_orig = images.image_date_orig;
    r.caption = images.caption;
    r.present = images.present.get();
    r.processed = images.processed.get();
    r.hidden = images.hidden.get();
    r.manipulations = images.manipulations;
    r.add_date = images.add_date.get();
    r.backup_flag = images.backup_flag;
    if (auto it = files.find(id); it != files.end()) r.files = std::move(it->second);
    if (auto it = fragments.find(id); it != fragments.end()) r.fragments = std::move(it->second);
    r.has_curated_faces = curated.count(id) != 0;
    if (auto it = counts.find(id); it != counts.end()) r.face_count = it->second;
    src_images_.emplace(id, std::move(r));
  }
}

// Takes a picture of the destination before the merge changes it. merge_image decides from these
// summaries what the destination lacks and does not update them as it writes.
void lib_merge::read_dest_images() {
  const std::set<ImageId> curated = merge_detail::curated_images(dest_db_);
  const std::map<ImageId, std::uint32_t> counts = merge_detail::face_counts(dest_db_);
  Lib::Images images(dest_db_);
  // A photo without a hash matches nothing.
  const std::uint32_t n =
      dba::select_set(images.imageid, images.file_hash, images.present, images.backup_flag,
                      images.image_date_orig, images.caption)
          .select(dba::is_not_null(images.file_hash), dba::sql_boolean::constant(true),
                  images.imageid);
  for (std::uint32_t row = 0; row < n; ++row) {
    images.set_row(row);
    dest_image_summary s;
    s.imageid = images.imageid.get();
    s.present = images.present.get();
    const std::optional<Lib::Images::backup_flag_type>& backup = images.backup_flag;
    // NULL and 0 both count as not backed up, the same test merge_images applies to the source.
    s.backed_up = backup && *backup != 0;
    s.has_date_orig = !images.image_date_orig.is_null();
    const std::optional<std::string>& caption = images.caption;
    // An empty caption counts as none, so the source's caption may fill it.
    s.has_caption = caption && !caption->empty();
    s.has_curated_faces = curated.count(s.imageid) != 0;
    if (auto it = counts.find(s.imageid); it != counts.end()) s.face_count = it->second;
    // Rows come in imageid order, so when several destination photos share a hash the one with the
    // highest imageid is the one matched.
    dest_images_by_hash_.insert_or_assign(images.file_hash.get(), s);
  }
}

// A photo qualifies if it is on disk or backed up in the source. One that is neither can still be
// merged as the parent of another, through map_image. The loop may therefore meet photos that are
// already merged, and merge_image returns early for them.
void lib_merge::merge_images() {
  for (const auto& [id, record] : src_images_) {
    const bool backed_up = record.backup_flag && *record.backup_flag != 0;
    if (record.present || backed_up) merge_image(id, record);
  }
  // Has to follow the loop, since faces are inserted without their person and named_faces_ is
  // complete only once the last photo is done.
  assign_named_faces();
}

// Writes one update per person for the faces collected by insert_faces, instead of one per face.
void lib_merge::assign_named_faces() {
  for (const auto& [person, faces] : named_faces_) {
    faces_.personid.set(person);
    faces_.update(dba::in_values(faces_.faceid, faces));
  }
  named_faces_.clear();
}

// Merges the photo on demand, whether or not it qualifies by itself. The result is empty only when
// the source photo has no record.
std::optional<ImageId> lib_merge::map_image(ImageId source) {
  if (auto it = image_ids_.find(source); it != image_ids_.end()) return it->second;
  if (auto it = src_images_.find(source); it != src_images_.end())
    return merge_image(source, it->second);
  return std::nullopt;
}

// Returns the destination photo for a source photo, doing the work on the first call only. With no
// match by hash the record is copied in full; with a match the destination's own values win and
// the source fills gaps.
ImageId lib_merge::merge_image(ImageId source, const image_record& r) {
  if (auto it = image_ids_.find(source); it != image_ids_.end()) return it->second;

  const auto found = dest_images_by_hash_.find(r.file_hash);
  if (found == dest_images_by_hash_.end()) {
    images_.file_size.set(r.file_size);
    images_.file_hash.set(r.file_hash);
    images_.image_width.set(r.image_width);
    images_.image_height.set(r.image_height);
    images_.image_date.set(r.image_date);
    images_.image_date_precision.set(r.image_date_precision);
    merge_detail::set_or_null(images_.image_date_orig, r.image_date_orig);
    merge_detail::set_or_null(images_.caption, r.caption);
    images_.processed.set(r.processed);
    images_.hidden.set(r.hidden);
    merge_detail::set_or_null(images_.manipulations, r.manipulations);
    images_.add_date.set(r.add_date);
    merge_detail::set_or_null(images_.backup_flag, r.backup_flag);
    // A photo copied only for its backup, or as a parent, was not on disk in the source either, so
    // no restore is asked for.
    if (r.present) images_.restore_flag.set(Lib::Images::restore_flag_type(2));
    images_.insert(&images_.imageid);
    const ImageId id = images_.imageid.get();
    // Must be entered before the parent is followed, or a cycle would recurse without end. If A
    // has parent B and B has parent A, B's lookup of A finds the id stored here, and both links
    // get written. The id is held in a local because merging the parent reuses images_.
    image_ids_[source] = id;
    insert_fragments(r, id);
    insert_faces(id, source);
    if (r.parent) {
      if (const std::optional<ImageId> parent = map_image(*r.parent)) {
        images_.parentid.set(*parent);
        images_.update(images_.imageid == id);
      } else {
        TD_LOG(applog::WARNING) << image_parent_not_found;
      }
    }
    return id;
  }

  const dest_image_summary& s = found->second;
  image_ids_[source] = s.imageid;
  bool changed = false;
  if (!s.has_caption && r.caption) {
    images_.caption.set(*r.caption);
    changed = true;
  }
  // The three date columns are taken together, so the photo does not end up with a date from one
  // library and a precision from the other.
  if (!s.has_date_orig && r.image_date_orig) {
    images_.image_date.set(r.image_date);
    images_.image_date_precision.set(r.image_date_precision);
    images_.image_date_orig.set(*r.image_date_orig);
    changed = true;
  }
  // The destination's fragments stay only if its photo is both on disk and backed up, or if the
  // source has none to offer. The old rows go first because the new ones are numbered from 0 again
  // and would mix with them.
  if ((!s.present || !s.backed_up) && !r.fragments.empty()) {
    fragments_.deleteWhere(fragments_.imageid == s.imageid);
    insert_fragments(r, s.imageid);
  }
  if (!s.present && r.present) {
    images_.restore_flag.set(Lib::Images::restore_flag_type(2));
    changed = true;
  }
  // Curated faces in the destination are never replaced. Otherwise the source's faces win if they
  // are curated or more numerous: against 2 uncurated faces, 3 uncurated ones replace them, 2 do
  // not, and a single curated one does.
  if (!s.has_curated_faces && (r.has_curated_faces || r.face_count > s.face_count)) {
    // Marked deleted, not purged: the purge runs once the merge's transaction has ended.
    faces_.delete_rows(faces_.imageid == s.imageid);
    insert_faces(s.imageid, source);
    images_.processed.set(Lib::Images::processed_flag(1));
    changed = true;
  }
  // Fragments live in their own table, so replacing them alone does not call for an update of the
  // photo row.
  if (changed) images_.update(images_.imageid == s.imageid);
  return s.imageid;
}

void lib_merge::insert_fragments(const image_record& r, ImageId id) {
  for (std::size_t i = 0; i < r.fragments.size(); ++i) {
    const fragment_record& f = r.fragments[i];
    fragments_.imageid.set(id);
    fragments_.frag_num.set(static_cast<std::uint32_t>(i));
    fragments_.frag_size.set(f.frag_size);
    fragments_.frag_hash.set(f.frag_hash);
    fragments_.enc_hash.set(f.enc_hash);
    // The file list belongs to the photo, not to a fragment, and is stored once, on fragment 0.
    if (i == 0 && !r.files.empty()) fragments_.restore_files.set(r.files);
    fragments_.insert();
  }
}

// Copies the source photo's faces to the given destination photo and records in face_ids_ where
// each went. Person thumbnails and rejected pairs are translated through that map later, so a face
// not copied here is unknown to them.
void lib_merge::insert_faces(ImageId image, ImageId source) {
  const auto list = src_faces_.find(source);
  if (list == src_faces_.end()) return;
  for (const face_record& face : list->second) {
    faces_.imageid.set(image);
    set_pair(faces_.tag_x, faces_.tag_y, face.tag, &cv::Point::x, &cv::Point::y);
    if (face.bbox) {
      faces_.bbox_x.set(face.bbox->x);
      faces_.bbox_y.set(face.bbox->y);
      faces_.bbox_w.set(face.bbox->width);
      faces_.bbox_h.set(face.bbox->height);
    } else {
      faces_.bbox_x.set_null();
      faces_.bbox_y.set_null();
      faces_.bbox_w.set_null();
      faces_.bbox_h.set_null();
    }
    set_pair(faces_.left_eye_x, faces_.left_eye_y, face.left_eye, &cv::Point2f::x, &cv::Point2f::y);
    set_pair(faces_.right_eye_x, faces_.right_eye_y, face.right_eye, &cv::Point2f::x,
             &cv::Point2f::y);
    set_pair(faces_.face_width, faces_.face_height, face.size, &cv::Size::width, &cv::Size::height);
    // The person is made (or found) now, in the order of the faces; the face is given it by
    // assign_named_faces.
    std::optional<Lib::PersonId> person;
    // A face whose person cannot be found is still inserted, just without a name.
    if (face.personid) {
      person = map_person(*face.personid);
      if (!person) TD_LOG(applog::WARNING) << person_not_found;
    }
    faces_.insert(&faces_.faceid);
    const FaceId id = faces_.faceid.get();
    face_ids_[face.faceid] = id;
    if (person) named_faces_[*person].push_back(id);
  }
}

}  // namespace Data
