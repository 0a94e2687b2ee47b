// The packets the set uploader sends to the upload engine and the checks of its replies.
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/sharing/hollisant_set_uploader.hpp"
#include "TDEngine/ui_core/ui_values.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"
#include "icache/manipulations.hpp"
#include "json/pull_types.hpp"

namespace Logic {

namespace {

using namespace Data::Lib;

constexpr const char* json_problem = "hollisant: Problem with json communication";
constexpr const char* service_error = "hollisant error";
constexpr const char* image_not_found = "Image not found";

// A user setting as the service wants it: the string trimmed, "" for any other value.
std::string trimmed_setting(Data::User::Config& config, const char* key) {
  const json::value v = config.get(key);
  return v.is_string() ? std::string(UI_Values::trim_name(v.get_string().view())) : std::string();
}

stdx::binary read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open '" + path + "'");
  // The extra parentheses around the first iterator stop the line from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read '" + path + "'");
  return stdx::binary(bytes.data(), bytes.size());
}

// A reply member read as text: "" unless it is a string.
std::string text_member(const json::value& reply, const char* key) {
  const json::value& v = reply[key];
  return v.is_string() ? v.get_string().str() : std::string();
}

// What every reply must pass: the members present, and "success" the boolean true.
void check_reply(const json::value& reply, std::initializer_list<const char*> required) {
  // Members are checked before "success" is judged, so a refusal that lacks "hash" ends here as a
  // connection failure, while one with all its members reaches the runtime error below. The object
  // test comes first in the condition because a reply of another type has no members to look up.
  for (const char* key : required) {
    if (!reply.is_object() || reply[key].is_null()) {
      TD_LOG(applog::WARNING) << json_problem;
      throw comm::connection_failure(json_problem);
    }
  }
  const json::value& success = reply["success"];
  if (!success.is_boolean() || !success.get_boolean()) {
    TD_LOG(applog::WARNING) << "hollisant error: (type: " << json::value_puller(reply["type"])
                            << ") " << json::value_puller(reply["error_msg"]);
    throw comm::runtime_error(service_error);
  }
}

// The text of the names of the albums holding `image`, joined by ", " (unnamed ones skipped).
std::string album_text(const dba::db_sqlite& db, ImageId image) {
  // Two steps: the link table gives the album ids, then the names are read in id order, so
  // unchanged data gives the same text on every call. Albums 3 "Rome", 5 without a name and 9
  // "Trip" give "Rome, Trip".
  AlbumsImages links(db);
  const std::set<AlbumId> ids = dba::select_distinct_ids(links.albumid, links.imageid == image);
  if (ids.empty()) return {};
  Albums albums(db);
  std::string text;
  const std::uint32_t n =
      dba::select_set(albums.albumid, albums.album_name)
          .select(dba::in_values(albums.albumid, ids), dba::sql_boolean::constant(true),
                  dba::order_by(albums.albumid, dba::ascending));
  for (std::uint32_t i = 0; i < n; ++i) {
    albums.set_row(i);
    if (albums.album_name.is_null()) continue;
    if (!text.empty()) text += ", ";
    text += albums.album_name.get();
  }
  return text;
}

// The tag objects of the faces of `image`.
json::value tags_of(const dba::db_sqlite& db, ImageId image) {
  FacesImages faces(db);
  Faces& face = faces;
  const std::uint32_t n = Faces::face_geometry_columns(faces).select(
      face.imageid == image, dba::sql_boolean::constant(true),
      dba::order_by(face.faceid, dba::ascending));
  json::array_type tags;
  Persons persons(db);
  for (std::uint32_t i = 0; i < n; ++i) {
    faces.set_row(i);
    json::value tag = HollisantSetUploader::tag_object(
        Faces::face_geometry_json(faces, false, face.faceid.get(), json::value()));
    // A face without a usable point is left out before its person is looked up, so a missing
    // person matters only for faces that are sent.
    if (tag.is_null()) continue;
    json::value name;
    if (!face.personid.is_null()) {
      const PersonId person = face.personid.get();
      // A face that points at a person not in the table stops the whole packet, and with it the
      // upload, instead of sending a nameless tag.
      if (persons.select(persons.personid == person) != 1) {
        TD_LOG(applog::WARNING) << "hollisant error: PersonId " << person.value << " not found";
        throw comm::not_found_error("Person not found");
      }
      if (!persons.first_name.is_null()) name = json::value(persons.first_name.get());
    }
    // A face without a person, or whose person has no first name, still goes out, with "name"
    // null.
    tag["name"] = std::move(name);
    tags.push_back(std::move(tag));
  }
  return json::value(std::move(tags));
}

}  // namespace

// Takes the tag point from the geometry when there is one and otherwise the middle of the top
// edge. Top corners [10, 20] and [31, 20] add up to [41, 40] and give [20, 20], the half dropped
// by integer division.
json::value HollisantSetUploader::tag_object(const json::value& geometry) {
  static constexpr const char* corners[] = {"ImageTopLeft", "ImageTopRight", "ImageBottomLeft",
                                            "ImageBottomRight"};
  json::value tag = json::value::make_object();
  for (const char* corner : corners) tag[corner] = geometry[corner];
  const json::value point = geometry["ImageTag"];
  if (!point.is_null()) {
    tag["ImageTag"] = point;
    return tag;
  }
  const json::value left = geometry["ImageTopLeft"];
  const json::value right = geometry["ImageTopRight"];
  if (!left.is_array() || !right.is_array()) return json::value();
  // Anything missing or not an integer counts as 0. Values are narrowed to 32 bits but returned as
  // 64, so the sum of two cannot overflow.
  const auto element = [](const json::value& p, std::size_t i) -> std::int64_t {
    const json::array_type& a = p.get_array();
    return i < a.size() && a[i].is_integer() ? static_cast<std::int32_t>(a[i].get_integer()) : 0;
  };
  // Truncating toward zero: [-3, 0] and [0, 0] meet at [-1, 0].
  tag["ImageTag"] = json::array_type{
      json::value(static_cast<std::int64_t>((element(left, 0) + element(right, 0)) / 2)),
      json::value(static_cast<std::int64_t>((element(left, 1) + element(right, 1)) / 2))};
  return tag;
}

std::pair<json::value, json::value> HollisantSetUploader::reported_size(
    const json::value& manipulations, std::optional<int> width, std::optional<int> height) {
  // Edits can be applied only to a complete size, so with one side unknown the stored values go
  // out unedited: a width of 4000 and no height give {4000, null} with or without edits.
  if (!manipulations.is_null() && width && height) {
    const cv::Size edited =
        image_transformation::manipulated_size(cv::Size(*width, *height), manipulations);
    return {json::value(std::int64_t{edited.width}), json::value(std::int64_t{edited.height})};
  }
  const auto or_null = [](std::optional<int> v) {
    return v ? json::value(std::int64_t{*v}) : json::value();
  };
  return {or_null(width), or_null(height)};
}

HollisantUploader::image_set HollisantSetUploader::existing_images(const image_set& images) {
  // Returns before the library is asked for, so an empty set works with no library open.
  if (images.empty()) return {};
  const std::shared_ptr<Data::LibDB> db = Data::LibDB::db();
  dba::shared_transaction tr(*db);
  Images rows(*db);
  return dba::select_distinct_ids(rows.imageid, dba::in_values(rows.imageid, images));
}

// Reads the user database alone and no exchange member, so it can run before the set has a hash.
// is_secure is true for invitation sets and false for public uploads.
json::value HollisantSetUploader::make_set_info_packet(bool is_secure) const {
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  Data::User::Config config(*users);
  json::value packet = json::value::make_object();
  packet["is_secure"] = json::value(is_secure);
  packet["eid"] = json::value(trimmed_setting(config, "reg/user/AccountId"));
  packet["uname"] = json::value(trimmed_setting(config, "remote/display_name"));
  TD_LOG(applog::INFO) << "hollisant: Successfully created set info packet";
  return packet;
}

void HollisantSetUploader::read_set_info_reply(const json::value& reply) {
  // check_reply throws before anything is assigned, so a refused reply leaves the old hash and
  // position. The hash stored here goes into each photo packet and is what later replies are
  // compared with.
  check_reply(reply, {"success", "hash"});
  set_hash_ = text_member(reply, "hash");
  current_ = images_.begin();
  TD_LOG(applog::INFO) << "hollisant: Successfully received reply for set info packet with "
                          "setHash = "
                       << set_hash_;
}

// Builds the packet in three stages: a short read copies what is needed from the row into locals,
// the rendering and the thumbnail follow once that read has ended, and a second read collects
// albums and tags. current_ is not moved, so calling again before a reply is read builds the same
// photo again.
json::value HollisantSetUploader::next_photo_packet() const {
  if (current_ == images_.end()) return json::value();
  const std::shared_ptr<Data::LibDB> db = Data::LibDB::db();
  const ImageId id = *current_;
  std::optional<Images::derived_photo> derived;
  json::value caption;
  json::value width;
  json::value height;
  {
    dba::shared_transaction tr(*db);
    Images images(*db);
    // Exactly one row must match; an id that is gone or not marked present throws, so the set is
    // not continued past it.
    if (images.select(images.imageid == id && images.present) != 1)
      throw comm::not_found_error(image_not_found);
    json::value request = json::value::make_object();
    // These bounds shape the JPEG in "content" only; "width" and "height" below report the stored
    // or edited size, not that of the JPEG.
    request["MaxWidth"] = json::value(std::int64_t{640});
    request["MaxHeight"] = json::value(std::int64_t{480});
    derived = Images::derivedPhoto(images, request);
    caption = images.caption.is_null() ? json::value() : json::value(images.caption.get());
    const auto stored = [](const auto& column) {
      return column.is_null() ? std::nullopt : std::optional<int>(column.get());
    };
    std::tie(width, height) = reported_size(
        images.manipulations.is_null() ? json::value() : json::value(images.manipulations.get()),
        stored(images.image_width), stored(images.image_height));
  }
  // The photo is rendered and its thumbnail made after the level: no writer of the library
  // waits for their decodes.
  json::value packet = json::value::make_object();
  packet["content"] = json::value(read_whole_file(Images::processImage(*derived)));
  packet["hash"] = json::value(set_hash_);
  packet["ext"] = json::value("jpg");
  ImagesThumbnails thumbnails(*db);
  packet["thumbnail"] = json::value(thumbnails.get_thumbnail({}, id));

  packet["caption"] = std::move(caption);
  packet["width"] = std::move(width);
  packet["height"] = std::move(height);
  // Albums and tags share this one read, apart from the first, so they may reflect changes
  // committed while the photo was rendered.
  dba::shared_transaction tr(*db);
  packet["album"] = json::value(album_text(*db, id));
  packet["tags"] = tags_of(*db, id);
  TD_LOG(applog::INFO) << "hollisant: Successfully created next photo packet";
  return packet;
}

void HollisantSetUploader::read_photo_reply(const json::value& reply) {
  check_reply(reply, {"success", "hash"});
  const std::string returned = text_member(reply, "hash");
  if (returned != set_hash_) {
    TD_LOG(applog::WARNING) << "hollisant error: Hash returned: " << returned
                            << " is not the same as hash stored: " << set_hash_;
    throw comm::runtime_error(service_error);
  }
  // current_ must not be at the end here, as it is dereferenced; upload_photos ensures that by
  // stopping at a null packet. The log line has to come before the increment to name the photo
  // just accepted.
  TD_LOG(applog::INFO) << "hollisant: Successfully received reply for photo packet with ImageId = "
                       << current_->value;
  // The only step forward through the set: without it next_photo_packet would build this photo
  // again and the upload loop would not end.
  ++current_;
}

json::value HollisantSetUploader::make_invite_packet() const {
  json::value packet = json::value::make_object();
  packet["email"] = json::value(email_);
  // Empty when the invitation has no photos, since begin clears the hash and no upload sets it.
  packet["set_hash"] = json::value(set_hash_);
  TD_LOG(applog::INFO) << "hollisant: Successfully created invite packet";
  return packet;
}

void HollisantSetUploader::read_invite_reply(const json::value& reply) {
  check_reply(reply, {"success", "set_hash", "inv_hash"});
  const std::string returned = text_member(reply, "set_hash");
  // For an invitation without photos the stored hash is "": an empty string in the reply passes,
  // null fails in check_reply and another text fails here.
  if (returned != set_hash_) {
    TD_LOG(applog::WARNING) << "hollisant error: setHash returned: " << returned
                            << " is not the same as setHash stored: " << set_hash_;
    throw comm::runtime_error(service_error);
  }
  invite_hash_ = text_member(reply, "inv_hash");
  TD_LOG(applog::INFO) << "hollisant: Successfully received reply for invite packet with "
                          "inviteHash = "
                       << invite_hash_;
}

}  // namespace Logic
