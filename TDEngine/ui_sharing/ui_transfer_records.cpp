// The records a transfer start creates from a peer's photo, face and person records, inside
// the start's UNIQUE transaction.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/albums/album_creator.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/global_id.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "TDEngine/ui_library/ui_album_trees.hpp"
#include "TDEngine/ui_sharing/ui_transfers.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "icache/manipulations.hpp"

namespace Logic {
namespace ui_transfer_records {

using Data::Lib::AlbumCreator;
using Data::Lib::AlbumId;
using Data::Lib::Albums;
using Data::Lib::ExternalPersons;
using Data::Lib::Faces;
using Data::Lib::ImageId;
using Data::Lib::Images;
using Data::Lib::PersonId;
using Data::Lib::Persons;
using Data::Lib::Transfers;

constexpr double degrees_per_radian = 57.29577951308232;
// The largest unsigned 32-bit number, 2^32 - 1. create_photo narrows the size to 32 bits, so a
// larger one has to be refused beforehand.
constexpr std::int64_t max_file_size = 4294967295;
constexpr const char* invalid_photo = "invalid photo record from peer";

// A local photo of one of the peer's hashes, and the photos this call creates.
struct local_photo {
  ImageId id;
  bool present = false;
  // Kept as JSON values so that they compare directly with the members of a peer's record.
  json::value width, height, file_size;
};

// The photos a peer has in one album, by the peer's own ids, and the names that lead to that
// album.
struct album_group {
  std::set<json::value> photos;
  std::vector<std::string> path;  // top first
};

// The text of a 24-byte digest: 32 base64 characters without padding.
bool is_digest_text(std::string_view hash) {
  // 24 bytes are 192 bits, and at 6 bits per character that makes exactly 32 characters with no
  // padding, so "=" is refused like any other foreign character.
  if (hash.size() != 32) return false;
  for (const char c : hash) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!base64) return false;
  }
  return true;
}

// The fields every photo record must carry, read before anything is written: a wrong kind is
// json::bad_get, a value no stored photo can have the invalid-record error.
void check_photo(const json::value& photo) {
  const std::string_view hash = photo["FileHash"].get_string().view();
  const std::int64_t size = photo["FileSize"].get_integer();
  const std::int64_t width = photo["Width"].get_integer();
  const std::int64_t height = photo["Height"].get_integer();
  // The results of these three reads are dropped on purpose: the calls are here to throw when a
  // member is missing or of the wrong kind.
  photo["SN"].get_integer();
  photo["ImageDate"].get_string();
  photo["DatePrecision"].get_integer();
  // Width and height are later narrowed to signed 32-bit integers and the size to unsigned 32-bit;
  // these limits make sure that no value changes on the way.
  const bool fits = is_digest_text(hash) && size >= 0 && size <= max_file_size && width >= 0 &&
                    height >= 0 && width <= INT32_MAX && height <= INT32_MAX;
  if (!fits) throw std::runtime_error(invalid_photo);
}

// Brings an angle into -180 to 180, both ends included, by whole turns: 270 becomes -90, -260
// becomes 100, and -180 stays as it is.
float wrapped_degrees(float a) {
  while (a < -180.0f) a += 360.0f;
  while (a > 180.0f) a -= 360.0f;
  return a;
}

float length(cv::Point2f v) { return std::sqrt(v.x * v.x + v.y * v.y); }

float angle(cv::Point2f v) {
  // The direction of a vector in degrees, measured from the x axis towards the y axis: (1, 0)
  // gives 0 and (0, 1) gives 90.
  return static_cast<float>(std::atan2(v.y, v.x) * static_cast<float>(degrees_per_radian));
}

// A point [x, y] of reals (an integer converted, a string parsed).
cv::Point2f real_point(const json::value& pair) {
  // Reads two elements without checking the length; create_face asserts a size of 2 before it
  // calls this.
  const json::array_type& a = pair.get_array();
  return {static_cast<float>(a[0].as_real()), static_cast<float>(a[1].as_real())};
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  // Used for the log only. An empty path gives an empty string, and the separator is left out
  // before the first name.
  for (const std::string& name : path) out += (out.empty() ? "" : "/") + name;
  return out;
}

// Carries out one transfer start and is then thrown away. The stages hand their results on through
// the members, so an object is good for a single run. Nothing is committed here: the transaction
// belongs to the caller, and an exception from any stage passes on to it.
class record_writer {
 public:
  record_writer(UI& ui, dba::unique_transaction& tr, Data::undo_state::record& undo,
                const UI_Transfers::start_records& in, json::value& result)
      : ui_(ui), tr_(tr), db_(tr.db()), undo_(undo), in_(in), result_(result) {}

  // The order matters. Matching fills copy_set_, which decides the people that are needed; the
  // people must have local ids before faces refer to them; and the transfer rows need the local id
  // of each photo.
  void run() {
    find_target();
    match_local_photos();
    map_people();
    create_photos();
    write_transfer_rows();
  }

 private:
  // --- A. target ---------------------------------------------------------------------------
  void find_target() {
    const json::value& args = in_.args;
    // With none of the three given, root_ stays null, and write_transfer_rows later makes rows
    // without an album.
    if (!given(args, "Name") && !given(args, "ParentId") && !given(args, "Type")) return;
    // A null "Name" chooses no new album: the destination then comes from "ParentId" or "Type".
    json::value place = args;
    if (place.get_object().count("Name") && place["Name"].is_null())
      place.get_object().erase("Name");
    const UI_AlbumTrees::destination d =
        UI_AlbumTrees::destination_of(ui_, place, db_, undo_, "type not found");
    // A non-null root_ is what tells the last stage to build albums; album_ may still be empty
    // then.
    root_ = d.type;
    album_ = d.album;
  }

  // --- B. local matching -------------------------------------------------------------------
  void match_local_photos() {
    std::set<std::string> hashes;
    // Goes through all records before the first photo is inserted, so one bad record ends the call
    // without a half-built set of photos.
    for (const json::value& photo : in_.photos) {
      check_photo(photo);
      hashes.insert(photo["FileHash"].get_string().str());
    }
    Images images(db_);
    // One query for all hashes instead of one per photo. The same hash sent several times is
    // looked up once because the hashes are in a set.
    const std::uint32_t n = dba::select_set(images.imageid, images.present, images.image_width,
                                            images.image_height, images.file_size, images.file_hash)
                                .select(dba::in_values(images.file_hash, hashes));
    for (std::uint32_t i = 0; i < n; ++i) {
      images.set_row(i);
      local_photo local;
      local.id = images.imageid.get();
      local.present = images.present.get();
      // Widened to 64 bits to build JSON integers, which create_photos compares with the peer's
      // numbers.
      local.width = json::value(std::int64_t{images.image_width.get()});
      local.height = json::value(std::int64_t{images.image_height.get()});
      local.file_size = json::value(std::int64_t{images.file_size.get()});
      // emplace keeps the first entry, so if several local rows share a hash, the first one
      // returned stands for all of them.
      by_hash_.emplace(images.file_hash.get(), local);
    }
    // copy_set_ holds the peer ids of photos with no local row at all. A photo that has a row but
    // isn't present is not in this set, though its transfer row still gets state 0.
    for (const json::value& photo : in_.photos)
      if (!by_hash_.contains(photo["FileHash"].get_string().str()))
        copy_set_.insert(photo["ImageId"]);
    TD_LOG(applog::INFO) << "transferStart: " << copy_set_.size() << " images to transfer";
  }

  // --- C. people ---------------------------------------------------------------------------
  void map_people() {
    // Only people named by a face on a photo about to be created are needed. Faces of photos that
    // already have a local row are not written, so their people would be left without a use.
    std::set<json::value> wanted;
    for (const json::value& face : in_.faces) {
      const json::value& person = face["PersonId"];
      if (!person.is_null() && copy_set_.contains(face["ImageId"])) wanted.insert(person);
    }
    TD_LOG(applog::INFO) << "transferStart: " << wanted.size() << " person records to create";
    // Skips the lookup of external ids when no person is needed; person_map_ then stays empty and
    // faces are written without a person.
    if (wanted.empty()) return;

    // Collects the external ids of all person records first, so that a single query finds the
    // local people who hold them.
    std::set<std::string> all_ids;
    for (const json::value& person : in_.persons)
      for (const std::string& id : external_ids(person)) all_ids.insert(id);
    std::map<std::string, PersonId> holder;
    {
      ExternalPersons external(db_);
      const std::uint32_t n = dba::select_set(external.externalid, external.personid)
                                  .select(dba::in_values(external.externalid, all_ids));
      for (std::uint32_t i = 0; i < n; ++i) {
        external.set_row(i);
        // The first holder found for an external id is kept.
        holder.emplace(external.externalid.get(), external.personid.get());
      }
    }

    for (const json::value& record : in_.persons) {
      // A record is passed over if it has no id, if no copied face needs it, or if its person has
      // already been mapped by an earlier record.
      const json::value& peer_person = record["PersonId"];
      if (peer_person.is_null() || !wanted.contains(peer_person) ||
          person_map_.contains(peer_person))
        continue;
      const std::set<std::string> ids = external_ids(record);
      // A set of people, not of ids: external ids "a" and "b" that both belong to local person 5
      // give one entry.
      std::set<PersonId> known;
      for (const std::string& id : ids)
        if (const auto at = holder.find(id); at != holder.end()) known.insert(at->second);
      PersonId local;
      // Exactly one local person is a clear match and is reused. With none, or with a conflict
      // such as "a" held by person 5 and "b" by person 9, a new person is created instead of
      // choosing between them.
      if (known.size() == 1) {
        local = *known.begin();
      } else {
        Persons persons(db_);
        peer_rows::set_nullable(persons.first_name, peer_rows::nullable_text(record["FirstName"]));
        peer_rows::set_nullable(persons.last_name, peer_rows::nullable_text(record["LastName"]));
        persons.insert_local_external(Data::Lib::make_guid());
        local = persons.personid.get();
        persons.record_reset_person_suspects(undo_, local);
      }
      ExternalPersons external(db_);
      // Runs for reused and new people alike, so a matched person also receives the external ids
      // that only the peer knew.
      ExternalPersons::insert_ids(local, external, undo_, ids);
      person_map_.emplace(peer_person, local);
    }
  }

  // The strings of a person record's "ExternalIds" (absent or null: none).
  static std::set<std::string> external_ids(const json::value& person) {
    std::set<std::string> out;
    const json::value& ids = person["ExternalIds"];
    if (ids.is_null()) return out;
    // Elements that aren't strings are passed over without an error, and repeated ids collapse in
    // the set.
    for (const json::value& id : ids.get_array())
      if (id.is_string()) out.insert(id.get_string().str());
    return out;
  }

  // --- D. photos and faces -----------------------------------------------------------------
  void create_photos() {
    TD_LOG(applog::INFO) << "transferStart: creating image records";
    // Taken once and in UTC, so that all photos of this transfer, new and already present, share
    // one add date.
    const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
    add_date_ = now;
    for (const json::value& photo : in_.photos) {
      const json::value& peer_id = photo["ImageId"];
      const json::value& peer_album = photo["AlbumId"];
      // Album membership is noted before the check for a repeated photo below. A peer photo in two
      // albums comes as two records with one id, and the second must still add it to its album.
      if (!peer_album.is_null()) {
        album_group& group = groups_[peer_album];
        group.photos.insert(peer_id);
        const json::value& path = photo["AlbumPath"];
        if (!path.is_null()) {
          // The peer names the album first and its ancestors after it; the tree is built from
          // the top down.
          group.path.clear();
          // Inserting at the front reverses the order: "Rome", "Italy", "Trips" becomes Trips,
          // Italy, Rome. The path is cleared first because each record of the album can carry it,
          // and the names would otherwise pile up.
          for (const auto& name : array_strings(path))
            group.path.insert(group.path.begin(), name.str());
        }
      }
      // The id was handled by an earlier record; going on would only repeat the lookup and the
      // comparison.
      if (photo_map_.contains(peer_id)) continue;
      const std::string hash = photo["FileHash"].get_string().str();
      const auto local = by_hash_.find(hash);
      if (local == by_hash_.end()) {
        const ImageId made = create_photo(photo);
        photo_map_.emplace(peer_id, made);
        // A second peer photo with this hash is then a local match of this row.
        by_hash_.emplace(
            hash, local_photo{made, false, photo["Width"], photo["Height"], photo["FileSize"]});
        continue;
      }
      const local_photo& l = local->second;
      // Equal hashes with a different size or dimensions mean that the two records can't describe
      // the same photo. The whole start is given up rather than linking the transfer to the wrong
      // row.
      if (l.file_size != photo["FileSize"] || l.width != photo["Width"] ||
          l.height != photo["Height"]) {
        TD_LOG(applog::ERROR) << "transferStart: image metadata mismatch: " << hash
                              << applog::line_break << "\tremove: " << photo["Width"] << "x"
                              << photo["Height"] << " " << photo["FileSize"] << applog::line_break
                              << "\tlocal: " << l.width << "x" << l.height << " " << l.file_size;
        throw std::runtime_error("image from peer does not match local record");
      }
      photo_map_.emplace(peer_id, l.id);
      // A local row that is matched but not present stays out of present_, so its photo is still
      // to be fetched.
      if (l.present) present_.insert(l.id);
    }
  }

  ImageId create_photo(const json::value& photo) {
    // A missing entry and an empty list both count as having no faces.
    const auto faces = in_.faces_by_photo.find(photo["ImageId"]);
    const bool has_faces = faces != in_.faces_by_photo.end() && !faces->second.empty();
    Images images(db_);
    // check_photo has already limited the size to what 32 bits can hold; the same goes for width
    // and height below.
    images.file_size.set(static_cast<std::uint32_t>(photo["FileSize"].get_integer()));
    images.file_hash.set(photo["FileHash"].get_string().str());
    const auto width = static_cast<std::int32_t>(photo["Width"].get_integer());
    const auto height = static_cast<std::int32_t>(photo["Height"].get_integer());
    images.image_width.set(width);
    images.image_height.set(height);
    images.image_date.set(query_detail::read_date_time(photo["ImageDate"]));
    images.image_date_precision.set(
        static_cast<std::uint32_t>(photo["DatePrecision"].get_integer()));
    const json::value& original = photo["OriginalImageDate"];
    // The null is written explicitly, which keeps "no original date" apart from the date set
    // above.
    if (original.is_null())
      images.image_date_orig.set_null();
    else
      images.image_date_orig.set(query_detail::read_date_time(original));
    peer_rows::set_nullable(images.caption, peer_rows::nullable_text(photo["Caption"]));
    const json::value& edits = photo["Manipulations"];
    if (edits.is_null())
      images.manipulations.set_null();
    else
      images.manipulations.set(edits.get_array());
    images.serial_number.set(static_cast<std::uint32_t>(photo["SN"].get_integer()));
    images.add_date.set(add_date_);
    // Set only when the peer supplied faces; otherwise the column is left alone.
    if (has_faces) images.processed.set(Images::processed_flag{1});
    // The insert fills in the new row's id, which the faces and the caller need.
    images.insert(&images.imageid);
    const ImageId made = images.imageid.get();
    // The edits and the dimensions go along because the face points have to be mapped through
    // them.
    if (has_faces)
      for (const auto& [face_id, face] : faces->second)
        create_face(made, face, edits, width, height);
    return made;
  }

  // --- E. faces of a new photo -------------------------------------------------------------
  void create_face(ImageId image, const json::value& face, const json::value& edits,
                   std::int32_t width, std::int32_t height) {
    Faces faces(db_);
    bool named = false;
    const json::value& peer_person = face["PersonId"];
    if (!peer_person.is_null()) {
      // A person without a mapping leaves the face unnamed; the face may still be kept for its
      // eyes.
      if (const auto at = person_map_.find(peer_person); at != person_map_.end()) {
        faces.personid.set(at->second);
        named = true;
      }
    }
    const json::value& left = face["ImageLeftEye"];
    const json::value& right = face["ImageRightEye"];
    const bool eyes = !left.is_null() && !right.is_null();
    // A face with neither a known person nor both eyes is dropped, even if it has a tag or
    // corners. One eye alone doesn't count.
    if (!named && !eyes) return;
    faces.imageid.set(image);
    // The frame the points are mapped in, built from the width and height stored for the new
    // photo.
    const cv::Size size(width, height);
    const json::value& tag = face["ImageTag"];
    if (!tag.is_null()) {
      const json::array_type& tag_arr = tag.get_array();
      TD_ASSERT(tag_arr.size() == 2);
      // The tag is read as integers and mapped as such, whereas the eyes below are real numbers
      // and use the other mapping.
      const cv::Point p =
          image_transformation::map_point_f(cv::Point(static_cast<int>(tag_arr[0].get_integer()),
                                                      static_cast<int>(tag_arr[1].get_integer())),
                                            size, edits);
      faces.tag_x.set(p.x);
      faces.tag_y.set(p.y);
    }
    if (eyes) {
      const json::array_type& left_arr = left.get_array();
      const json::array_type& right_arr = right.get_array();
      // Both lengths are checked before real_point indexes into the arrays.
      TD_ASSERT(left_arr.size() == 2);
      TD_ASSERT(right_arr.size() == 2);
      const cv::Point2f l = image_transformation::map_point_v(real_point(left), size, edits);
      const cv::Point2f r = image_transformation::map_point_v(real_point(right), size, edits);
      faces.left_eye_x.set(l.x);
      faces.left_eye_y.set(l.y);
      faces.right_eye_x.set(r.x);
      faces.right_eye_y.set(r.y);
    } else if (!face["ImageBottomLeft"].is_null() && !face["ImageBottomRight"].is_null() &&
               !face["ImageTopLeft"].is_null() && !face["ImageTopRight"].is_null()) {
      // The box is used only if an eye is missing, so a face that gets here is one with a known
      // person. All four corners are needed; without them the row is still inserted, with neither
      // eyes nor box.
      const json::array_type& bl = face["ImageBottomLeft"].get_array();
      const json::array_type& br = face["ImageBottomRight"].get_array();
      const json::array_type& tl = face["ImageTopLeft"].get_array();
      const json::array_type& tr = face["ImageTopRight"].get_array();
      TD_ASSERT(bl.size() == 2);
      TD_ASSERT(br.size() == 2);
      TD_ASSERT(tl.size() == 2);
      TD_ASSERT(tr.size() == 2);
      const auto corner = [](const json::array_type& a) {
        return UI_Transfers::point{a[0].as_real(), a[1].as_real()};
      };
      // The corners are passed as top left, top right, bottom left, bottom right; box_from_corners
      // takes its edges from that order.
      const UI_Transfers::face_box box = UI_Transfers::box_from_corners(
          corner(tl), corner(tr), corner(bl), corner(br), edits, width, height);
      TD_LOG(applog::INFO) << box.top << " " << box.bottom << " " << box.left << " " << box.right;
      faces.bbox_x.set(box.x);
      faces.bbox_y.set(box.y);
      faces.bbox_w.set(box.w);
      faces.bbox_h.set(box.h);
      faces.bbox_rotate.set(box.rotate);
    }
    faces.insert(&faces.faceid);
  }

  // --- F. transfer rows --------------------------------------------------------------------
  void write_transfer_rows() {
    // Photos that are already here get the same add date as the new ones, so the transfer has one
    // date throughout.
    if (!present_.empty()) {
      Images images(db_);
      images.add_date.set(add_date_);
      images.update(dba::in_values(images.imageid, present_));
    }
    if (!root_) {
      TD_LOG(applog::INFO) << "transferStart: create transfer records";
      // A set, because two peer photos with the same hash lead to one local photo, which must get
      // one row and not two.
      std::set<ImageId> all;
      for (const auto& [peer_id, local] : photo_map_) all.insert(local);
      insert_rows(std::nullopt, all);
      return;
    }
    TD_LOG(applog::INFO) << "transferStart: create and populate albums";
    AlbumCreator creator(tr_, *root_, album_);
    TD_LOG(applog::DEBUG) << "album_image_map: " << groups_.size();
    std::uint64_t not_placed = 0;
    for (const auto& [peer_album, group] : groups_) {
      std::set<ImageId> photos;
      for (const json::value& peer_id : group.photos) {
        // create_photos enters each grouped photo in photo_map_ or throws, so a missing entry here
        // means the stages have got out of step.
        const auto kt = photo_map_.find(peer_id);
        TD_ASSERT(kt != photo_map_.end());
        photos.insert(kt->second);
      }
      TD_LOG(applog::DEBUG) << "transferStart: add_images(" << photos.size() << ","
                            << joined(group.path) << ")";
      // The size of what build_tree returns is added up over all albums and reported as
      // "ImagesNotCopied".
      not_placed += creator.build_tree(group.path, photos).size();
    }
    const json::value& chosen = in_.args["PeerImageIds"];
    // Photos chosen one by one go in with an empty path, that is, directly at the destination
    // rather than in a sub-album.
    if (chosen.is_array() && !chosen.get_array().empty()) {
      std::set<ImageId> photos;
      // A chosen id that has no photo record is passed over without an error.
      for (const json::value& peer_id : chosen.get_array())
        if (const auto kt = photo_map_.find(peer_id); kt != photo_map_.end())
          photos.insert(kt->second);
      TD_LOG(applog::DEBUG) << "transferStart: add_images(" << photos.size() << ")";
      not_placed += creator.build_tree({}, photos).size();
    }
    result_["ImagesNotCopied"] = json::value(static_cast<std::int64_t>(not_placed));
    const json::value& policy = in_.args["ConflictPolicy"];
    // A missing or non-integer policy counts as 0. The albums must exist before mark_nodes, since
    // the transfer rows store their ids.
    creator.create_albums(undo_, policy.is_integer() ? static_cast<int>(policy.get_integer()) : 0);
    TD_LOG(applog::INFO) << "transferStart: create transfer records";
    // A multimap because one photo can be placed in several albums; it then gets a transfer row
    // for each.
    std::multimap<ImageId, std::optional<AlbumId>> placed;
    creator.top().mark_nodes(placed);
    // Turned round to go from album to photos, so that insert_rows can write each album's photos
    // together. An empty key gives rows with a null album.
    std::map<std::optional<AlbumId>, std::set<ImageId>> by_album;
    for (const auto& [image, album] : placed) by_album[album].insert(image);
    for (const auto& [album, photos] : by_album) insert_rows(album, photos);
  }

  // The rows of `photos` in `album`: state 4 for the present ones, 0 for the others.
  void insert_rows(const std::optional<AlbumId>& album, const std::set<ImageId>& photos) {
    std::set<ImageId> present, absent;
    // Splits the photos by whether they are already here: with present_ holding 7 and photos 7, 8
    // and 9, one row gets state 4 and two rows get state 0.
    for (const ImageId id : photos) (present_.contains(id) ? present : absent).insert(id);
    for (const auto& [part, state] : {std::pair{&present, 4}, std::pair{&absent, 0}}) {
      if (part->empty()) continue;
      Transfers rows(db_);
      Images source(db_);
      rows.transferid.set(in_.transfer);
      rows.transfer_peerid.set(in_.peer_account);
      // Assigns the column itself and not a value: insertWhere then takes the id from each Images
      // row that its condition selects, which gives one transfer row per photo.
      rows.transfer_imageid.set(static_cast<const dba::detail::expression&>(source.imageid));
      if (album)
        rows.transfer_albumid.set(*album);
      else
        rows.transfer_albumid.set_null();
      rows.transfer_state.set(Transfers::transfer_state_type{state});
      const int inserted = rows.insertWhere(dba::in_values(source.imageid, *part));
      // Fewer rows than ids would mean that a photo has no Images row. The negated string literal
      // is false, so reaching this assertion makes it fail.
      if (static_cast<std::size_t>(inserted) != part->size()) TD_ASSERT(!"insert failure");
    }
  }

  UI& ui_;
  dba::unique_transaction& tr_;
  const dba::db_sqlite db_;
  Data::undo_state::record& undo_;
  // Like ui_, tr_, undo_ and result_, a reference to an object of the caller, which must outlive
  // the run.
  const UI_Transfers::start_records& in_;
  json::value& result_;

  // Null means that no destination was given, and photos are transferred without an album.
  const Albums::album_root* root_ = nullptr;
  std::optional<AlbumId> album_;
  // From hash to local photo. It starts with the database matches and grows as photos are created,
  // so a repeated hash finds the new row.
  std::map<std::string, local_photo> by_hash_;
  std::set<json::value> copy_set_;
  // From the peer's person ids to local ones, for people on copied photos only.
  std::map<json::value, PersonId> person_map_;
  // From the peer's photo ids to local ones, covering both created and matched photos.
  std::map<json::value, ImageId> photo_map_;
  std::map<json::value, album_group> groups_;
  // Local ids of matched photos whose row is marked present; decides between states 4 and 0.
  std::set<ImageId> present_;
  boost::posix_time::ptime add_date_;
};

}  // namespace ui_transfer_records

UI_Transfers::face_box UI_Transfers::box_from_corners(point tl, point tr, point bl, point br,
                                                      const json::value& edits, std::int32_t width,
                                                      std::int32_t height) {
  using namespace ui_transfer_records;
  // The centre is the mean of the four corners, which also holds for a turned box. Only this point
  // is mapped through the edits; the edges below are measured on the corners as sent.
  const double cx = (tl.x + tr.x + bl.x + br.x) * 0.25;
  const double cy = (tl.y + tr.y + bl.y + br.y) * 0.25;
  const cv::Point2f centre = image_transformation::map_point_v(
      cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)), cv::Size(width, height), edits);
  const auto f = [](point p) {
    return cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
  };
  // Top and bottom run from left to right, left and right from top to bottom, so that opposite
  // edges of a regular box point the same way and their angles can be averaged.
  const cv::Point2f top = f(tr) - f(tl);
  const cv::Point2f bottom = f(br) - f(bl);
  const cv::Point2f left = f(bl) - f(tl);
  const cv::Point2f right = f(br) - f(tr);
  face_box box{};
  // The centre is rounded to the nearest integer, while width and height below are cut off: edges
  // of 100 and 103 average 101.5 and give a width of 101.
  box.x = static_cast<std::int32_t>(std::nearbyint(centre.x));
  box.y = static_cast<std::int32_t>(std::nearbyint(centre.y));
  box.w = static_cast<std::int32_t>((length(top) + length(bottom)) * 0.5f);
  box.h = static_cast<std::int32_t>((length(left) + length(right)) * 0.5f);
  box.top = wrapped_degrees(angle(top));
  box.bottom = wrapped_degrees(angle(bottom));
  // The side edges stand at right angles to the top one, so 90 is taken off to make the four
  // comparable. For corners (0, 0), (100, 0), (0, 80) and (100, 80) all four angles are 0.
  box.left = wrapped_degrees(angle(left) - 90.0f);
  box.right = wrapped_degrees(angle(right) - 90.0f);
  // The mean tilt of the four edges, less the rotation that the edits contain, because the edges
  // were not mapped. With all four at 10 and a total rotation of 90 the result is -80.
  box.rotate = (box.top + box.bottom + box.left + box.right) * 0.25f -
               image_transformation::total_rotation(edits);
  return box;
}

void UI_Transfers::create_records(UI& ui, dba::unique_transaction& tr,
                                  Data::undo_state::record& undo, const start_records& in,
                                  json::value& result) {
  // Each call gets a fresh writer, so no mapping from one transfer start can reach the next.
  ui_transfer_records::record_writer(ui, tr, undo, in, result).run();
}

}  // namespace Logic
