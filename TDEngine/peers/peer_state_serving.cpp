// "getThumbnail", "getPhoto" and "getPhotoBlock" of the peer protocol: image data of photos,
// albums and persons the peer may see.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/ui_core/photo_replies.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace peer_state_serving {

using namespace Data::Lib;

constexpr const char* album_not_found = "album not found";
constexpr std::int64_t default_quality = 80;

// Whether a present, unhidden photo meeting `image_test` lies in an album the peer may see;
// `links` then stands on it.
bool visible_in_permitted_album(const PeerState::permission_context& seen,
                                const dba::sql_boolean& image_test, AlbumsImagesWithImages& links) {
  AlbumsImages& link = links;
  Images& image = links;
  return dba::select_set(image.imageid)
             .select(image_test && seen.visible_in_album(image, link.albumid),
                     dba::sql_boolean::constant(true), {}, dba::select_limit{1, 0}) == 1;
}

// Served after the level that chose the photo has ended: a thumbnail not stored yet is decoded
// from the photo's file, and no writer of the library may wait for that.
json::value thumbnail_of(const dba::db_sqlite& db, ImageId image) {
  ImagesThumbnails thumbnails(db);
  return jpeg_reply(thumbnails.get_thumbnail({}, image));
}

// The face crop of person `person`: its thumbnail face when that lies in a photo the peer may
// see, else its visible face of the lowest id.
json::value person_thumbnail(const dba::db_sqlite& db, const PeerState::permission_context& seen,
                             PersonId person) {
  FacesImages faces(db);
  Faces& face = faces;
  Images& image = faces;
  const std::uint32_t n =
      dba::select_set(face.faceid)
          .select(face.personid == person && seen.visible_photo(image, face.imageid),
                  dba::sql_boolean::constant(true), dba::order_by(face.faceid, dba::ascending));
  if (n == 0) throw comm::not_found_error("person not found");
  std::vector<FaceId> visible;
  for (std::uint32_t i = 0; i < n; ++i) {
    faces.set_row(i);
    visible.push_back(face.faceid.get());
  }
  FaceId shown = visible.front();
  Persons persons(db);
  if (dba::select_set(persons.thumbid).select(persons.personid == person) == 1 &&
      !persons.thumbid.is_null()) {
    for (const FaceId f : visible)
      if (f == persons.thumbid.get()) shown = f;
  }
  return jpeg_reply(ExtractedFaces::get_face_image(db, json::value::make_object(), shown));
}

// The thumbnail photo of `album` when the peer may see it.
ImageId album_thumbnail(const dba::db_sqlite& db, const PeerState::permission_context& seen,
                        AlbumId album) {
  Albums albums(db);
  std::set<AlbumId> branch{album};
  const auto below = albums.get_descendants(album);
  branch.insert(below->begin(), below->end());
  if (albums.count(dba::select_set(albums.albumid), dba::in_values(albums.albumid, branch) &&
                                                        seen.album_filter(albums.albumid)) == 0)
    throw comm::not_found_error(album_not_found);
  if (dba::select_set(albums.thumbid).select(albums.albumid == album) != 1 ||
      albums.thumbid.is_null())
    throw comm::not_found_error(album_not_found);
  const ImageId thumbnail = albums.thumbid.get();
  AlbumsImagesWithImages links(db);
  if (!visible_in_permitted_album(seen, static_cast<Images&>(links).imageid == thumbnail, links))
    throw comm::not_found_error(album_not_found);
  return thumbnail;
}

// The bytes of `path` from `offset`, at most `size`: one open and positioned reads into the
// reply's own storage.  Nothing when the file cannot be opened or a read fails: the stream's
// reading then answers, with its errors.
std::optional<stdx::binary> read_block(const std::string& path, std::int64_t offset,
                                       std::int64_t size) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool failed = false;
  stdx::binary bytes = stdx::binary::build(static_cast<std::size_t>(size), [&](std::uint8_t* out) {
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(size)) {
      const ssize_t n = ::pread(fd, out + got, static_cast<std::size_t>(size) - got,
                                static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  ::close(fd);
  if (failed) return std::nullopt;
  // An empty block is the empty binary the stream's reading gives, not the null one.
  if (bytes.empty()) return stdx::binary(std::string());
  return bytes;
}

// The same through a file stream, with its answers to a file that is missing or unreadable.
stdx::binary read_block_through_stream(const std::string& path, std::int64_t offset,
                                       std::int64_t size) {
  std::ifstream file;
  if (!path.empty()) file.open(path, std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("file not found");
  file.exceptions(std::ios::badbit);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  file.seekg(offset);
  std::streamsize got = 0;
  if (file) {
    file.read(bytes.data(), size);
    got = file.gcount();
  }
  if (got == 0 && file.fail() && !file.eof()) {
    // A seek past the end of the file is no read error: the block is empty.
    file.clear();
    file.seekg(0, std::ios::end);
    if (!file || file.tellg() > offset) throw std::runtime_error("error reading file");
  }
  bytes.resize(static_cast<std::size_t>(got));
  return stdx::binary(std::move(bytes));
}

}  // namespace peer_state_serving

json::value PeerState::getThumbnail(const json::value& args) const {
  using namespace peer_state_serving;
  std::shared_ptr<dba::db_sqlite> db;
  ImageId photo;
  {
    const std::unique_ptr<const library_read> read = read_library();
    if (!read) return json::value::make_array();
    db = read->db;
    const permission_context& seen = read->seen;

    AlbumsImagesWithImages links(*db);
    Images& image = links;
    const json::value& item = args["ItemId"];
    const bool item_given = given(args, "ItemId");
    if (given(args, "FileHash")) {
      const std::string hash = args["FileHash"].get_string().str();
      if (!visible_in_permitted_album(seen, image.file_hash == hash, links))
        throw comm::not_found_error(k_image_not_found);
      photo = image.imageid.get();
    } else if ((item_given && Data::is_json_id<ImageId>(item)) || given(args, "ImageId")) {
      const ImageId id = json_to_id<ImageId>(item_given ? item : args["ImageId"]);
      if (!visible_in_permitted_album(seen, image.imageid == id, links))
        throw comm::not_found_error(k_image_not_found);
      photo = id;
    } else if (item_given && Data::is_json_id<AlbumId>(item)) {
      photo = album_thumbnail(*db, seen, json_to_id<AlbumId>(item));
    } else if (item_given && Data::is_json_id<PersonId>(item)) {
      return person_thumbnail(*db, seen, json_to_id<PersonId>(item));
    } else {
      throw std::logic_error("invalid item");
    }
  }
  return thumbnail_of(*db, photo);
}

json::value_puller PeerState::getPhoto(const json::value& args) const {
  using namespace peer_state_serving;
  std::string path;
  std::optional<Images::derived_photo> derived;
  {
    const std::unique_ptr<const library_read> read = read_library();
    if (!read) return json::value_puller(json::value::make_array());
    const std::shared_ptr<dba::db_sqlite>& db = read->db;
    const permission_context& seen = read->seen;
    const ImageId id = json_to_id<ImageId>(args["ImageId"]);
    Images images(*db);
    if (images.select(images.imageid == id && seen.visible_photo(images, images.imageid)) != 1)
      throw comm::not_found_error(k_image_not_found);
    if (args["NoProcess"].get_boolean_or(false)) {
      path = images.find_file();
    } else {
      json::value request = args;
      if (!args["JPEGQuality"].is_integer()) request["JPEGQuality"] = json::value(default_quality);
      TD_LOG(applog::DEBUG) << "getPhoto() processing image";
      derived = Images::derivedPhoto(images, request);
    }
  }
  // Rendered, and the file read while the reply is written, after the transaction has ended.
  if (derived) path = Images::processImage(*derived);
  return jpeg_file_reply(path);
}

json::value PeerState::getPhotoBlock(const json::value& args) const {
  using namespace peer_state_serving;
  // A downloader calls this many times in a row: what the peer may see is read once for as
  // long as the databases stay as they are.
  const std::shared_ptr<const peer_context> who = recognised_peer();
  if (!who) return json::value::make_array();
  const std::string hash = args["FileHash"].get_string().str();
  const std::int64_t offset = args["Offset"].get_integer();
  std::int64_t size = args["Size"].get_integer();
  if (offset < 0 || size <= 0) throw std::logic_error("invalid offset or size");
  size = std::min(size, max_block_size);

  std::string path;
  {
    const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
    dba::shared_transaction tr(*db);
    const AlbumsPermissions::result_ptr seen = session_permissions(who, *db);
    Images images(*db);
    const dba::sql_boolean permitted =
        seen ? AlbumsPermissions::permitted_albums(*db, *seen, images.imageid)
             : dba::sql_boolean::constant(false);
    if (dba::select_set(images.imageid, images.file_hash, images.file_size)
            .select(images.file_hash == hash && permission_context::visible(images, permitted),
                    dba::sql_boolean::constant(true), {}, dba::select_limit{1, 0}) != 1)
      throw comm::not_found_error(k_image_not_found);
    path = images.find_file();
  }
  if (std::optional<stdx::binary> bytes = peer_state_serving::read_block(path, offset, size))
    return json::value(std::move(*bytes));
  return json::value(peer_state_serving::read_block_through_stream(path, offset, size));
}

}  // namespace Logic
