// Data::lib_merge: copies one library database (the source, typically a library file restored
// from the backup service) into the open library (the destination), in one UNIQUE transaction.
//
// WHAT THIS OBJECT REPRESENTS: one merge run.  Photos are recognised by their content hash and
// persons by their global and external ids; everything else (groups, albums) is created anew.
// Every copied reference is rewritten to destination ids through the maps below, which are
// keyed by source ids and iterated in ascending order.  Destination rows are created lazily,
// when a copied row first refers to them (map_image, map_person, map_group, map_album).
//
// The source is only read; each of its reads takes a SHARED level of its own.  The whole run
// holds the destination's UNIQUE level, so a stop or an error rolls the destination back to
// what it was.  Progress goes to the RPC call running on the calling thread as ten call
// statuses {"action": "LibraryDatabaseMerge", "total": 9, "complete": 0..9, "step"}; each but
// the last (sent after the commit) is also an interruption point.
//
// Thread-safety: one object belongs to the calling thread; `merge` may run on any thread.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <map>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/upgrade_progress.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data {

class lib_merge {
 public:
  // Both databases must be at this version: `find` upgrades a source to the current version,
  // and an open library is at it.
  static constexpr std::int32_t MERGE_VERSION = library_version;

  // Merges `src_db` into `dest_db` (both with the main library tables registered).  Throws the
  // version assertion before anything is read, or the error of a failed step after rolling the
  // destination back (boost::thread_interrupted for a stop).
  static void merge(const dba::db_sqlite& src_db, const dba::db_sqlite& dest_db);

  lib_merge(const dba::db_sqlite& src_db, const dba::db_sqlite& dest_db);
  ~lib_merge();
  lib_merge(const lib_merge&) = delete;
  lib_merge& operator=(const lib_merge&) = delete;

  // The ten reports and the steps between them, then the commit.
  void run();

  // --- records read from the source ---------------------------------------------------------

  struct fragment_record {
    std::uint32_t frag_size = 0;
    std::string frag_hash;
    std::string enc_hash;
  };

  struct image_record {
    std::optional<Lib::ImageId> parent;
    std::uint32_t file_size = 0;
    std::string file_hash;
    std::int32_t image_width = 0;
    std::int32_t image_height = 0;
    boost::posix_time::ptime image_date;
    std::uint32_t image_date_precision = 0;
    std::optional<boost::posix_time::ptime> image_date_orig;
    std::optional<std::string> caption;
    bool present = false;
    Lib::Images::processed_flag processed = Lib::Images::not_processed;
    bool hidden = false;
    std::optional<json::array_type> manipulations;
    boost::posix_time::ptime add_date;
    std::optional<Lib::Images::backup_flag_type> backup_flag;
    json::array_type files;  // [{"path", "date"}], restored from fragment 0 when no file rows
    std::vector<fragment_record> fragments;  // ascending frag_num
    bool has_curated_faces = false;
    std::uint32_t face_count = 0;
  };

  struct face_record {
    Lib::FaceId faceid;
    std::optional<Lib::PersonId> personid;
    std::optional<cv::Point> tag;
    std::optional<cv::Rect> bbox;
    std::optional<cv::Point2f> left_eye;
    std::optional<cv::Point2f> right_eye;
    std::optional<cv::Size> size;
  };

  // What the merge needs to know of a destination photo with the same hash.
  struct dest_image_summary {
    Lib::ImageId imageid;
    bool present = false;
    bool backed_up = false;
    bool has_date_orig = false;
    bool has_caption = false;
    bool has_curated_faces = false;
    std::uint32_t face_count = 0;
  };

  struct new_person_record {
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<Lib::FaceId> thumbnail;  // hand-picked in the source only
    std::string guid;
  };

  struct album_record {
    std::optional<Lib::AlbumId> parent;
    std::string album_type;
    std::string album_name;
    std::optional<Lib::ImageId> thumbnail;  // hand-picked in the source only
  };

 private:
  // Photos and faces.
  void read_faces();
  void read_images();
  void read_dest_images();
  void merge_images();
  std::optional<Lib::ImageId> map_image(Lib::ImageId source);
  Lib::ImageId merge_image(Lib::ImageId source, const image_record& record);
  void insert_fragments(const image_record& record, Lib::ImageId id);
  void insert_faces(Lib::ImageId id, Lib::ImageId source);
  // Gives the copied faces their persons, one update per person.
  void assign_named_faces();

  // Persons, groups and rejected pairs.
  void read_persons();
  void read_groups();
  std::optional<Lib::PersonId> map_person(Lib::PersonId source);
  std::optional<Lib::GroupId> map_group(Lib::GroupId source);
  void merge_groups();
  void set_person_thumbnails();
  void set_person_ids();
  void set_not_persons();

  // Albums.
  void read_albums();
  std::optional<Lib::AlbumId> map_album(Lib::AlbumId source);
  void merge_albums();
  void set_album_thumbnails();
  void set_picked_thumbnail(Lib::AlbumId album, Lib::ImageId image);

  const dba::db_sqlite& src_db_;
  const dba::db_sqlite& dest_db_;

  Lib::Albums albums_;
  Lib::Images images_;
  Lib::ImagesFragments fragments_;
  Lib::Faces faces_;
  Lib::Persons persons_;
  Lib::ExternalPersons external_persons_;
  Lib::Groups groups_;

  std::map<Lib::AlbumId, Lib::AlbumId> album_ids_;
  std::map<Lib::AlbumId, album_record> src_albums_;
  std::map<Lib::ImageId, Lib::ImageId> image_ids_;
  std::map<Lib::ImageId, image_record> src_images_;
  std::map<std::string, dest_image_summary> dest_images_by_hash_;
  std::map<Lib::FaceId, Lib::FaceId> face_ids_;
  std::map<Lib::ImageId, std::vector<face_record>> src_faces_;
  std::map<Lib::PersonId, Lib::PersonId> person_ids_;
  std::map<Lib::PersonId, new_person_record> new_persons_;
  std::map<Lib::GroupId, Lib::GroupId> group_ids_;
  std::map<Lib::GroupId, std::string> src_groups_;

  // The copied faces of each destination person, named by assign_named_faces at the end of
  // merge_images: one update (and one round of group upkeep) per person instead of per face.
  std::map<Lib::PersonId, std::vector<Lib::FaceId>> named_faces_;
};

namespace merge_detail {

// Assigns the value, or NULL when there is none.
template <class Column, class T>
void set_or_null(Column& column, const std::optional<T>& value) {
  if (value) {
    column.set(*value);
  } else {
    column.set_null();
  }
}

// A source table read in the order its rows were written (rowid), for tables whose key is not
// the rowid: a merge of the same files always does the same.
template <class Table>
class in_rowid_order : public Table {
 public:
  explicit in_rowid_order(const dba::db_sqlite& db) : Table(db) {}
  dba::column<std::int64_t> rowid{*this, "rowid"};
};

// The photos of `faces` with a curated face (a person, or a box edited by the user), and the
// number of faces of each photo.
std::set<Lib::ImageId> curated_images(const dba::db_sqlite& db);
std::map<Lib::ImageId, std::uint32_t> face_counts(const dba::db_sqlite& db);

}  // namespace merge_detail

}  // namespace Data
