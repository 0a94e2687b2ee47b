/*
 * Copies or moves albums and photos from one library database to another, or within a single one.
 * The source is first read completely into a tree of album records in memory; that tree is then
 * walked from the root, each photo is matched to a destination photo by file hash, and an
 * AlbumCreator collects the album paths before creating the albums in one final call. For a move,
 * the same walk removes photos and emptied branches from the source through the records. Each side
 * has its own undo record and its own transaction, and the order in which these are opened and
 * committed matters: locks follow a fixed database order, and the destination commits before the
 * source.
 */
#include "TDEngine/ui_library/ui_copy.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/albums/album_creator.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_library/ui_album_trees.hpp"
#include "TDEngine/ui_library/ui_albums.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic::UI_Copy {
namespace {

using namespace Data::Lib;

// An empty optional becomes a JSON null, so the key is still present in the record and a reader
// can tell "no value" from a field that was never read.
template <class T>
json::value optional_json(const std::optional<T>& v) {
  return v ? json::value(*v) : json::value();
}
json::value optional_time(const std::optional<boost::posix_time::ptime>& t) {
  return t ? time_to_json(*t) : json::value();
}
json::value pair_json(double a, double b) {
  json::array_type out;
  out.push_back(json::value(a));
  out.push_back(json::value(b));
  return json::value(std::move(out));
}

}  // namespace

// Builds one record and, by recursion, the records of the albums below it. A call runs one query
// each for the photo links, the sub-albums and the names of all albums in its set, and passes
// every album its own share of the results. The recursion ends at an empty album set. `records` is
// the same map at every level, so it must already hold the photos of the whole branch.
std::shared_ptr<lib_album_record> lib_album_record::construct(
    Data::undo_state::record& undo, const std::shared_ptr<dba::db_sqlite>& db,
    const std::set<AlbumId>& albums, const std::set<ImageId>& images, const image_records& records,
    json::value properties) {
  scoped_handler_log log("lib_album_record::construct");
  children_map children;
  if (!albums.empty()) {
    std::map<AlbumId, std::set<ImageId>> photos;
    {
      AlbumsImages links(*db);
      const std::uint32_t n = dba::select_set(links.albumid, links.imageid)
                                  .select(dba::in_values(links.albumid, albums));
      for (std::uint32_t i = 0; i < n; ++i) {
        links.set_row(i);
        photos[links.albumid.get()].insert(links.imageid.get());
      }
    }
    // Maps a parent to its direct children only; deeper levels are found by the recursive calls,
    // each of which asks for the children of its own set.
    std::map<AlbumId, std::set<AlbumId>> below;
    {
      Albums subs(*db);
      const std::uint32_t n = dba::select_set(subs.albumid, subs.album_parentid)
                                  .select(dba::in_values(subs.album_parentid, albums));
      for (std::uint32_t i = 0; i < n; ++i) {
        subs.set_row(i);
        below[subs.album_parentid.get()].insert(subs.albumid.get());
      }
    }
    Albums rows(*db);
    const std::uint32_t n =
        dba::select_set(rows.albumid, rows.album_name).select(dba::in_values(rows.albumid, albums));
    // Ids and names are copied out of the row cursor before the recursion starts. An id in
    // `albums` without a row in the table does not get here and yields no child.
    std::vector<std::pair<AlbumId, std::string>> found;
    for (std::uint32_t i = 0; i < n; ++i) {
      rows.set_row(i);
      found.emplace_back(rows.albumid.get(), rows.album_name.get());
    }
    for (const auto& [album, name] : found) {
      json::value p = json::value::make_object();
      p["AlbumId"] = Data::Lib::id_to_json(album);
      p["Name"] = json::value(name);
      const json::value key = p["AlbumId"];
      // The lookups with [] give an empty set for an album without sub-albums or photos, which the
      // nested call handles as nothing to read. The child is keyed by its AlbumId as JSON, the
      // form delete_albums later turns back into an id.
      children[key] = construct(undo, db, below[album], photos[album], records, p);
    }
  }
  // A photo with no entry in `records` is left out without an error. This is how album photos that
  // read_albums filtered out disappear from the tree.
  images_map own;
  for (const ImageId image : images) {
    const auto it = records.find(image);
    if (it != records.end()) own[Data::id_to_json(image)] = it->second;
  }
  return std::make_shared<lib_album_record>(db, undo, std::move(properties), std::move(children),
                                            std::move(own));
}

// The keys are those of `children`, set in construct. The change goes to the database and into the
// undo record; the `children` map in memory stays as it was.
void lib_album_record::delete_albums(const std::set<json::value>& keys) {
  scoped_handler_log log("lib_album_record::delete_albums");
  std::set<AlbumId> albums;
  for (const json::value& key : keys) albums.insert(Data::id_from_json<AlbumId>(key));
  Albums(*db_).update_subtree(undo_, albums);
}

void lib_album_record::delete_images(const std::set<json::value>& keys) {
  scoped_handler_log log("lib_album_record::delete_images");
  // Reading through a const reference selects the const operator[], so the lookup cannot add a key
  // to the properties.
  const json::value& props = properties;
  // The root record has empty properties and thus no AlbumId. Its photos were chosen by id and not
  // through an album, so there is no album link to remove and the call does nothing.
  if (!props.is_object() || props["AlbumId"].is_null()) return;
  const json::value& album = props["AlbumId"];
  std::set<ImageId> images;
  for (const json::value& key : keys) images.insert(Data::id_from_json<ImageId>(key));
  AlbumsImages(*db_).remove_images(undo_, Data::id_from_json<AlbumId>(album), images);
}

std::shared_ptr<album_record> read_albums(Data::undo_state::record& undo,
                                          const json::value& source) {
  return read_albums(undo, source, UI::library_db());
}

// Reads everything the copy needs from the source: it settles the set of photo ids, loads faces,
// persons, crops and thumbnails for that set, joins them into one JSON record per photo, and lets
// construct arrange the records by album. The shared transaction is held until the tree is built.
std::shared_ptr<album_record> read_albums(Data::undo_state::record& undo,
                                          const json::value& source,
                                          const std::shared_ptr<dba::db_sqlite>& db) {
  scoped_handler_log log("read_albums");
  dba::shared_transaction tr(*db);

  std::set<ImageId> chosen;
  if (source["ImageIds"].is_array())
    for (const json::value& id : source["ImageIds"].get_array())
      chosen.insert(Data::id_from_json<ImageId>(id));
  // `images` starts with the photos named directly and grows by those of the albums. `chosen` is
  // kept apart because only the directly named photos belong to the root record.
  std::set<ImageId> images = chosen;
  std::set<AlbumId> albums_chosen;
  if (!source["AlbumIds"].is_null()) {
    std::set<AlbumId> branch;
    Albums tree(*db);
    for (const json::value& id : source["AlbumIds"].get_array()) {
      const AlbumId album = Data::id_from_json<AlbumId>(id);
      albums_chosen.insert(album);
      // The album itself goes in as well as its descendants, so that photos at every level of the
      // branch get a record. `albums_chosen` keeps just the named albums, as construct finds the
      // lower ones by itself.
      branch.insert(album);
      for (const AlbumId below : *tree.get_descendants(album)) branch.insert(below);
    }
    std::set<ImageId> with_files;
    {
      AlbumsImages links(*db);
      const std::uint32_t n =
          dba::select_set(links.imageid).select(dba::in_values(links.albumid, branch));
      for (std::uint32_t i = 0; i < n; ++i) {
        links.set_row(i);
        with_files.insert(links.imageid.get());
      }
    }
    // Album photos count only if they have a row in ImagesFiles. Photos named in ImageIds do not
    // pass through this filter.
    ImagesFiles files(*db);
    const std::uint32_t n =
        dba::select_set(files.imageid).select(dba::in_values(files.imageid, with_files));
    for (std::uint32_t i = 0; i < n; ++i) {
      files.set_row(i);
      images.insert(files.imageid.get());
    }
  }

  // Faces first: their persons and crops are read for the faces' own ids.
  struct face_row {
    FaceId face;
    ImageId image;
    std::optional<PersonId> person;
    // Filled in two stages: the coordinates while the face rows are read, then the thumbnail and
    // person once those tables have been loaded.
    json::object_type record;
  };
  std::vector<face_row> faces;
  std::set<PersonId> persons;
  std::set<FaceId> face_ids;
  {
    Faces f(*db);
    const std::uint32_t n =
        dba::select_set(f.faceid, f.imageid, f.personid, f.tag_x, f.tag_y, f.bbox_x, f.bbox_y,
                        f.bbox_w, f.bbox_h, f.bbox_rotate, f.left_eye_x, f.left_eye_y,
                        f.right_eye_x, f.right_eye_y)
            .select(dba::in_values(f.imageid, images));
    for (std::uint32_t i = 0; i < n; ++i) {
      f.set_row(i);
      face_row row{f.faceid.get(), f.imageid.get(), f.personid, {}};
      const std::optional<std::int32_t> tx = f.tag_x, ty = f.tag_y, bx = f.bbox_x, by = f.bbox_y,
                                        bw = f.bbox_w, bh = f.bbox_h;
      const std::optional<float> lx = f.left_eye_x, ly = f.left_eye_y, rx = f.right_eye_x,
                                 ry = f.right_eye_y, rot = f.bbox_rotate;
      // Coordinates are written only as complete groups: a tag needs both values, the eyes all
      // four, and a box its four sides. An incomplete group leaves its key out of the record.
      if (tx && ty) {
        json::array_type tag;
        tag.push_back(json::value(std::int64_t{*tx}));
        tag.push_back(json::value(std::int64_t{*ty}));
        row.record["Tag"] = json::value(std::move(tag));
      }
      if (lx && ly && rx && ry) {
        row.record["LeftEye"] = pair_json(*lx, *ly);
        row.record["RightEye"] = pair_json(*rx, *ry);
      }
      if (bx && by && bw && bh) {
        json::array_type box;
        for (const std::int32_t v : {*bx, *by, *bw, *bh})
          box.push_back(json::value(std::int64_t{v}));
        // Rotation is the one part of a box that may be missing, and then counts as 0. A box of
        // 10, 20, 30, 40 without rotation becomes [10, 20, 30, 40, 0.0].
        box.push_back(json::value(static_cast<double>(rot.value_or(0.0F))));
        row.record["Box"] = json::value(std::move(box));
      }
      // These two sets limit the person, external id and crop queries below to what the faces
      // found here refer to. A face without a person is kept.
      if (row.person) persons.insert(*row.person);
      face_ids.insert(row.face);
      faces.push_back(std::move(row));
    }
  }
  // Loaded before the persons, because a person's record is built in one go and needs its full
  // list of external ids.
  std::map<PersonId, std::set<std::string>> external;
  {
    ExternalPersons e(*db);
    const std::uint32_t n =
        dba::select_set(e.personid, e.externalid).select(dba::in_values(e.personid, persons));
    for (std::uint32_t i = 0; i < n; ++i) {
      e.set_row(i);
      external[e.personid.get()].insert(e.externalid.get());
    }
  }
  std::map<PersonId, json::value> person_map;
  {
    Persons p(*db);
    const std::uint32_t n = dba::select_set(p.personid, p.first_name, p.last_name)
                                .select(dba::in_values(p.personid, persons));
    for (std::uint32_t i = 0; i < n; ++i) {
      p.set_row(i);
      const auto it = external.find(p.personid.get());
      // Each person a face refers to must have at least one external id; the code relies on this
      // instead of writing an empty list.
      TD_ASSERT(it != external.end());
      json::array_type ids;
      for (const std::string& x : it->second) ids.push_back(json::value(x));
      json::value record = json::value::make_object();
      record["FirstName"] = optional_json<std::string>(p.first_name);
      record["LastName"] = optional_json<std::string>(p.last_name);
      record["ExternalIds"] = json::value(std::move(ids));
      person_map[p.personid.get()] = record;
    }
  }
  std::map<FaceId, stdx::binary> crops;
  {
    ExtractedFaces x(*db);
    const std::uint32_t n =
        dba::select_set(x.faceid, x.extracted_face).select(dba::in_values(x.faceid, face_ids));
    for (std::uint32_t i = 0; i < n; ++i) {
      x.set_row(i);
      crops[x.faceid.get()] = x.extracted_face.get();
    }
  }
  std::map<ImageId, json::array_type> face_lists;
  for (face_row& row : faces) {
    const auto crop = crops.find(row.face);
    if (crop != crops.end()) row.record["Thumbnail"] = json::value(crop->second);
    if (row.person) {
      const auto it = person_map.find(*row.person);
      TD_ASSERT(it != person_map.end());
      row.record["Person"] = it->second;
    }
    // The record is moved out, so the entries of `faces` must not be used for their JSON after
    // this loop.
    face_lists[row.image].push_back(json::value(std::move(row.record)));
  }
  std::map<ImageId, stdx::binary> thumbnails;
  {
    ImagesThumbnails t(*db);
    const std::uint32_t n =
        dba::select_set(t.imageid, t.image_thumbnail).select(dba::in_values(t.imageid, images));
    for (std::uint32_t i = 0; i < n; ++i) {
      t.set_row(i);
      thumbnails[t.imageid.get()] = t.image_thumbnail.get();
    }
  }
  lib_album_record::image_records records;
  {
    Images im(*db);
    const std::uint32_t n =
        dba::select_set(im.imageid, im.file_hash, im.file_size, im.image_width, im.image_height,
                        im.hidden, im.caption, im.manipulations, im.image_date, im.image_date_orig,
                        im.image_date_precision)
            .select(dba::in_values(im.imageid, images));
    for (std::uint32_t i = 0; i < n; ++i) {
      im.set_row(i);
      const ImageId id = im.imageid.get();
      json::value r = json::value::make_object();
      // FileHash must not be empty: it is what write_albums_internal::resolve uses to find the
      // photo in the destination.
      r["FileHash"] = json::value(im.file_hash.get());
      r["FileSize"] = json::value(std::int64_t{im.file_size.get()});
      r["Width"] = json::value(std::int64_t{im.image_width.get()});
      r["Height"] = json::value(std::int64_t{im.image_height.get()});
      const std::optional<bool> hidden = im.hidden;
      r["Hidden"] = optional_json(hidden);
      r["Caption"] = optional_json<std::string>(im.caption);
      const std::optional<json::array_type> edits = im.manipulations;
      // Unlike the other optional columns, missing manipulations become an empty array and not
      // null.
      r["Manipulations"] = edits ? json::value(*edits) : json::value::make_array();
      r["ImageDate"] = optional_time(im.image_date);
      r["OriginalImageDate"] = optional_time(im.image_date_orig);
      r["DatePrecision"] = json::value(std::int64_t{im.image_date_precision.get()});
      const auto thumb = thumbnails.find(id);
      // A missing thumbnail or face list leaves the key out altogether, whereas an empty caption
      // or date above is written as null.
      if (thumb != thumbnails.end()) r["Thumbnail"] = json::value(thumb->second);
      const auto list = face_lists.find(id);
      if (list != face_lists.end()) r["Faces"] = json::value(list->second);
      records[id] = r;
    }
  }
  // The root gets an empty object as its properties. Without a Name it adds nothing to the album
  // path, and without an AlbumId nothing is removed from it.
  return lib_album_record::construct(undo, db, albums_chosen, chosen, records,
                                     json::value::make_object());
}

namespace {

// One run of write_albums: the album creator and the photos resolved so far.
class write_albums_internal {
 public:
  // Keeps references to the database and the creator, so both must outlive this object.
  write_albums_internal(const dba::db_sqlite& db, AlbumCreator& creator,
                        std::optional<std::int64_t> max_depth, int move_policy)
      : db_(db), creator_(creator), max_depth_(max_depth), move_policy_(move_policy) {}

  // Places the photos of `record` and of its children; true when the record's album was moved
  // completely and may go from the source.
  bool add_images_to_albums(album_record& record, const std::vector<std::string>& parent_path) {
    scoped_handler_log log("write_albums_internal::add_images_to_albums");
    std::map<ImageId, std::vector<json::value>> keys_of;  // destination photo -> source keys
    std::set<json::value> resolved;
    // From here `resolved` holds the source keys that may be removed from this album in a move,
    // and `keys_of` leads back from a destination photo to those keys. Source photos with equal
    // hashes share one destination photo, hence a list.
    resolve(record, keys_of, resolved);

    std::vector<std::string> path = parent_path;
    const json::value& name = record.properties["Name"];
    if (name.is_string() && !name.get_string().empty()) path.push_back(name.get_string().str());
    // Cuts the path at the depth limit, so deeper photos land in the last album that still fits.
    // With a limit of 2, A/B/C becomes A/B; the children receive the cut path, so a D below C is
    // first A/B/D and again ends as A/B.
    if (max_depth_ && path.size() > static_cast<std::uint64_t>(*max_depth_))
      path.resize(static_cast<std::size_t>(*max_depth_));

    std::set<ImageId> images;
    for (const auto& [image, keys] : keys_of) images.insert(image);
    const std::set<ImageId> not_placed = creator_.build_tree(path, images);
    // Counts destination photos per album record: two source photos with one hash count once here,
    // but a photo refused in two albums counts twice.
    not_placed_ += not_placed.size();

    // Policy 0 copies and removes nothing. Policy 1 removes only what was placed, so a refused
    // photo keeps its source link and its album. Policy 2 removes all resolved photos, even those
    // refused.
    bool moved = move_policy_ > 0;
    if (move_policy_ == 1 && !not_placed.empty()) {
      for (const ImageId image : not_placed)
        for (const json::value& key : keys_of[image]) resolved.erase(key);
      moved = false;
    }
    if (move_policy_ > 0 && !resolved.empty()) record.delete_images(resolved);

    // A child goes only if it and its whole branch were moved. Under policy 1, if A holds B and C
    // and one photo of B is refused, C is deleted while B stays, and A reports false so that its
    // own parent keeps it too.
    std::set<json::value> gone;
    for (auto& [key, child] : record.children) {
      if (add_images_to_albums(*child, path))
        gone.insert(key);
      else
        moved = false;
    }
    if (!gone.empty()) record.delete_albums(gone);
    return moved;
  }

  std::uint64_t not_placed() const { return not_placed_; }

 private:
  // The destination photo of every photo of `record`, by file hash: one query for the hashes
  // not met before.  Of several destination photos with one hash the lowest id is taken.
  void resolve(const album_record& record, std::map<ImageId, std::vector<json::value>>& keys_of,
               std::set<json::value>& resolved) {
    // Grouped by hash, so that equal photos need one lookup and all their keys receive the same
    // destination.
    std::map<std::string, std::vector<json::value>> queued;
    for (const auto& [key, image] : record.images) {
      // The same photo can sit in several source albums; its second appearance is answered from
      // the earlier result without a query.
      const auto known = destination_of_.find(key);
      if (known != destination_of_.end()) {
        keys_of[known->second].push_back(key);
        resolved.insert(key);
        continue;
      }
      const std::string hash = image["FileHash"].get_string().str();
      TD_ASSERT(!hash.empty());
      queued[hash].push_back(key);
    }
    if (queued.empty()) return;
    std::set<std::string> hashes;
    for (const auto& [hash, keys] : queued) hashes.insert(hash);
    std::map<std::string, ImageId> found;
    Images rows(db_);
    const std::uint32_t n = dba::select_set(rows.imageid, rows.file_hash)
                                .select(dba::in_values(rows.file_hash, hashes));
    for (std::uint32_t i = 0; i < n; ++i) {
      rows.set_row(i);
      const auto [at, fresh] = found.emplace(rows.file_hash.get(), rows.imageid.get());
      // For rows 9, 4, 7 with the same hash, 9 goes in first, 4 replaces it and 7 changes nothing.
      // The result does not depend on the row order.
      if (!fresh && rows.imageid.get() < at->second) at->second = rows.imageid.get();
    }
    for (const auto& [hash, keys] : queued) {
      const auto it = found.find(hash);
      if (it == found.end()) throw std::runtime_error("not implemented");
      for (const json::value& key : keys) {
        destination_of_.emplace(key, it->second);
        keys_of[it->second].push_back(key);
        resolved.insert(key);
      }
    }
  }

  const dba::db_sqlite& db_;
  AlbumCreator& creator_;
  // Empty means no limit on the depth.
  const std::optional<std::int64_t> max_depth_;
  const int move_policy_;
  // Source photo key to destination photo, kept for the whole run across all album records.
  std::map<json::value, ImageId> destination_of_;
  std::uint64_t not_placed_ = 0;
};

}  // namespace

std::uint64_t write_albums(Data::undo_state::record& undo,
                           const std::shared_ptr<dba::db_sqlite>& db, UI& ui,
                           const json::value& destination, album_record& root, int move_policy) {
  scoped_handler_log log("write_albums");
  std::optional<std::int64_t> max_depth;
  if (!destination["MaxDepth"].is_null()) {
    const std::int64_t depth = destination["MaxDepth"].get_integer();
    // Zero and negative depths are treated like a missing MaxDepth: no limit.
    if (depth > 0) max_depth = depth;
  }
  const json::value& policy_arg = destination["ConflictPolicy"];
  // A missing or non-integer ConflictPolicy falls back to 0; an integer other than 0 and 1 is
  // refused before the transaction is opened.
  const std::int64_t policy = policy_arg.is_integer() ? policy_arg.get_integer() : 0;
  if (policy != 0 && policy != 1) throw std::logic_error("invalid ConflictPolicy");

  dba::unique_transaction tr(*db);
  const UI_AlbumTrees::destination place =
      UI_AlbumTrees::destination_of(ui, destination, *db, undo, "type not found");
  AlbumCreator creator(tr, *place.type, place.album);
  write_albums_internal run(*db, creator, max_depth, move_policy);
  run.add_images_to_albums(root, {});
  // Must follow the complete walk: each record has by then passed its path and photos to
  // build_tree, and this one call creates the albums for all of them and fills the undo record.
  creator.create_albums(undo, static_cast<int>(policy));
  tr.commit();
  return run.not_placed();
}

// With the same database on both sides, copy_between opens no separate source transaction, and
// what a move removes is committed together with what it adds.
json::value copy(UI& ui, const json::value& args) {
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  return copy_between(ui, args, db, db);
}

json::value copy_between(UI& ui, const json::value& args,
                         const std::shared_ptr<dba::db_sqlite>& source_db,
                         const std::shared_ptr<dba::db_sqlite>& destination_db) {
  TD_LOG(applog::DEBUG) << "Start UI::Copy()";
  const json::value& source = args["Source"];
  const json::value& destination = args["Destination"];
  source.get_object();
  destination.get_object();
  // A move needs at least one album in the source; photos named only by id are copied whatever
  // MovePolicy says. A negative policy turns into a huge unsigned number, -1 for example into
  // 18446744073709551615, and so fails the same range check.
  std::uint64_t move_policy = 0;
  const json::value& albums = source["AlbumIds"];
  if (albums.is_array() && !albums.get_array().empty() && source["MovePolicy"].is_integer()) {
    move_policy = static_cast<std::uint64_t>(source["MovePolicy"].get_integer());
    if (move_policy > 2) throw std::invalid_argument("invalid MovePolicy");
  }
  // True when the side names no CollaborationId. Only such a side is read from or written to here.
  const auto given = [](const json::value& side) { return side["CollaborationId"].is_null(); };

  // Locks in the databases' fixed order, so that two copies in opposite directions never wait
  // on each other.
  const bool same = !dba::db_sqlite_less()(*source_db, *destination_db) &&
                    !dba::db_sqlite_less()(*destination_db, *source_db);
  std::optional<dba::unique_transaction> destination_tr;
  // Taken first unless the source sorts before the destination; in that case the source is locked
  // below and the destination only after the source has been read.
  if (!dba::db_sqlite_less()(*source_db, *destination_db)) destination_tr.emplace(*destination_db);
  std::optional<dba::unique_transaction> source_move;
  std::optional<dba::shared_transaction> source_read;
  // For one shared database the destination's transaction already covers the source. Otherwise a
  // move needs a unique transaction on the source, since it deletes there, while a copy makes do
  // with a shared one.
  if (!same) {
    if (move_policy != 0)
      source_move.emplace(*source_db);
    else
      source_read.emplace(*source_db);
  }
  // Separate from the destination's undo record so that the destination can be reversed alone if
  // the source fails to commit. It is declared before `records`, which are built with it, and
  // therefore outlives them.
  Data::undo_state::record source_undo(ui.undo_state());
  std::shared_ptr<album_record> records;
  if (given(source)) records = read_albums(source_undo, source, source_db);
  if (!destination_tr) destination_tr.emplace(*destination_db);

  json::value reply = json::value::make_object();
  Data::undo_state::record destination_undo(ui.undo_state());
  if (given(destination)) {
    // A source shared from elsewhere yields no records: nothing to place.
    const std::uint64_t not_copied =
        records ? write_albums(destination_undo, destination_db, ui, destination, *records,
                               static_cast<int>(move_policy))
                : 0;
    reply["ImagesNotCopied"] = json::value(static_cast<std::int64_t>(not_copied));
  }
  // The destination commits first: if the source then fails, the photos still exist there and the
  // new albums can be taken back. In the other order a failure could lose the album links on both
  // sides.
  destination_tr->commit();
  if (source_move) {
    try {
      source_move->commit();
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << "failed to commit delete of source during move (" << e.what()
                            << ")";
      // The source transaction is given up first, then the destination's committed changes are
      // reversed from their undo record, and the caller still gets the original exception.
      source_move.reset();
      ui.undo_state().apply(destination_undo.to_json());
      throw;
    }
  }
  source_read.reset();
  // Undo data is returned only when nothing was changed in the source. A move that removed
  // something there replies without "undo", as the destination's record alone would reverse just
  // half of it.
  if (source_undo.empty()) reply["undo"] = destination_undo.to_json();
  return reply;
}

}  // namespace Logic::UI_Copy
