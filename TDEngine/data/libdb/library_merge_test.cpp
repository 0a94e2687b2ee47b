#include "TDEngine/data/libdb/library_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/libdb/upgrade_fixture.hpp"
#include "applog/assert.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

namespace fs = std::filesystem;
using dba::testing::run_sqlite3;

// Rows of the source library.  Photos are named by their hash; the destination holds hd, he, hf,
// hg and one photo without a hash.  The references that break (image parent 99, album parent
// 88, group 77) need the source's triggers gone, as in a file from an older or damaged library.
constexpr const char* source_rows = R"sql(
INSERT INTO images(imageid,parentid,file_size,file_hash,image_width,image_height,image_date,
  image_date_precision,image_date_orig,caption,present,processed,hidden,manipulations,add_date,
  backup_flag) VALUES
 (1,NULL,100,'h1',640,480,'20200102T030405',2,NULL,'cap1',1,3,1,'[{"rotate":90}]','20210101T000000',NULL),
 (2,NULL,100,'h2',1,1,'20200101T000000',0,NULL,NULL,0,0,0,NULL,'20210101T000000',NULL),
 (3,NULL,100,'h3',1,1,'20200101T000000',0,NULL,NULL,0,0,0,NULL,'20210101T000000',1),
 (4,5,100,'h4',1,1,'20200101T000000',0,NULL,NULL,1,0,0,NULL,'20210101T000000',NULL),
 (5,NULL,100,'h5',1,1,'20200101T000000',0,NULL,NULL,0,0,0,NULL,'20210101T000000',0),
 (6,99,100,'h6',1,1,'20200101T000000',0,NULL,NULL,1,0,0,NULL,'20210101T000000',NULL),
 (7,8,100,'h7',1,1,'20200101T000000',0,NULL,NULL,1,0,0,NULL,'20210101T000000',NULL),
 (8,7,100,'h8',1,1,'20200101T000000',0,NULL,NULL,1,0,0,NULL,'20210101T000000',NULL),
 (9,NULL,100,'hd',1,1,'19990101T000000',4,'19990101T000000','filled',1,0,0,NULL,'20210101T000000',NULL),
 (10,NULL,100,'he',1,1,'20200101T000000',0,NULL,'',1,0,0,NULL,'20210101T000000',NULL),
 (11,NULL,100,'hf',1,1,'20200101T000000',0,NULL,NULL,1,0,0,NULL,'20210101T000000',NULL),
 (12,NULL,100,'hg',1,1,'20200101T000000',0,NULL,NULL,1,0,0,NULL,'20210101T000000',NULL),
 (13,NULL,100,NULL,1,1,'20200101T000000',0,NULL,NULL,1,0,0,NULL,'20210101T000000',NULL);
INSERT INTO image_files(file_path,file_date,imageid) VALUES
 ('/p/b.jpg','20200102T030405',1),('/p/a.jpg','20200103T000000',1);
INSERT INTO image_fragments(imageid,frag_num,frag_size,frag_hash,enc_hash,restore_files) VALUES
 (1,9,20,'f1b','e1b',NULL),(1,5,10,'f1a','e1a','[{"path":"/old"}]'),
 (3,0,30,'f3','e3','[{"path":"/q/c.jpg","date":"20190101T000000"}]'),
 (4,0,40,'f4','e4','"not a list"'),
 (9,0,90,'f9','e9',NULL),(10,0,11,'f10','e10',NULL);
INSERT INTO persons(personid,first_name,last_name,thumbid,thumb_auto) VALUES
 (1,'Source','Name',NULL,1),(2,'Linked',NULL,NULL,1),(3,'Two','Ids',NULL,1),
 (4,'New','Guy',4,0),(5,'Unused',NULL,NULL,1),(6,'Extern',NULL,NULL,1);
INSERT INTO external_persons(externalid,personid,local_flag) VALUES
 ('td:g1',1,1),('ext:a',2,NULL),('td:g2',2,1),('td:g3',3,1),('ext:b',3,0),('ext:c',3,NULL),
 ('ext:z',6,NULL),('td:g6',6,1);
INSERT INTO faces(faceid,imageid,personid,tag_x,tag_y,bbox_x,bbox_y,bbox_w,bbox_h,
  left_eye_x,left_eye_y,right_eye_x,right_eye_y,face_width,face_height,dirty_sem,serial_number)
 VALUES
 (1,1,1,NULL,NULL,1,2,3,4,1.5,2.5,3.5,4.5,30,40,0,0),
 (2,1,NULL,5,6,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (3,1,3,NULL,NULL,7,7,7,7,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (4,1,4,NULL,NULL,8,8,8,8,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (5,9,NULL,NULL,NULL,9,9,9,9,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (6,10,NULL,NULL,NULL,61,0,1,1,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (7,10,NULL,NULL,NULL,62,0,1,1,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (8,11,NULL,NULL,NULL,81,0,1,1,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (9,11,NULL,NULL,NULL,82,0,1,1,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (10,12,2,NULL,NULL,91,0,1,1,NULL,NULL,NULL,NULL,NULL,NULL,0,0),
 (11,2,5,NULL,NULL,0,0,1,1,NULL,NULL,NULL,NULL,NULL,NULL,0,0);
INSERT INTO groups(groupid,group_name) VALUES (1,'family'),(2,'friends');
INSERT INTO person_groups(groupid,personid) VALUES (1,1),(1,4),(2,5),(77,1);
INSERT INTO not_persons(faceid,personid) VALUES (2,1),(2,5),(11,1);
INSERT INTO albums(albumid,album_parentid,album_type,album_name,thumbid,thumb_auto) VALUES
 (1,NULL,'event','Trip',NULL,1),(2,NULL,'event','Other',NULL,1),(3,NULL,'event','Taken',NULL,1),
 (4,NULL,'keyword','kw',9,0),(5,6,'fixed','child',2,0),(6,NULL,'fixed','parent',NULL,1),
 (7,88,'fixed','orphan',NULL,1),(8,NULL,'weird','unknown',NULL,1),(9,NULL,'place','P',NULL,1);
INSERT INTO album_images(albumid,imageid,image_position) VALUES
 (1,1,7),(2,1,NULL),(1,3,NULL),(3,9,NULL),(4,1,NULL),(4,9,NULL),(5,4,NULL),(7,6,NULL),
 (8,1,NULL),(9,2,NULL);
)sql";

// The destination: hd is present and backed up with one named face, he is absent with an empty
// caption and one face, hf has two faces, hg one; one photo has no hash.
constexpr const char* dest_rows = R"sql(
INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,caption,
  present,backup_flag,add_date) VALUES
 (1,100,'hd',1,1,'20200101T000000',NULL,1,1,'20210101T000000'),
 (2,100,'he',1,1,'20200101T000000','',0,NULL,'20210101T000000'),
 (3,100,'hf',1,1,'20200101T000000',NULL,1,0,'20210101T000000'),
 (4,100,'hg',1,1,'20200101T000000',NULL,1,NULL,'20210101T000000'),
 (5,100,NULL,1,1,'20200101T000000',NULL,1,NULL,'20210101T000000');
INSERT INTO image_files(file_path,imageid) VALUES ('/d/hd.jpg',1);
INSERT INTO image_fragments(imageid,frag_num,frag_size,frag_hash,enc_hash) VALUES
 (1,0,1,'d1','d1'),(2,0,1,'d2','d2');
INSERT INTO persons(personid,first_name) VALUES (1,'Dest one'),(2,'Dest two');
INSERT INTO external_persons(externalid,personid,local_flag) VALUES
 ('td:g1',1,1),('td:d2',2,1),('ext:a',2,NULL),('ext:b',1,NULL),('ext:c',2,NULL);
INSERT INTO faces(faceid,imageid,personid,bbox_x,bbox_y,bbox_w,bbox_h,dirty_sem) VALUES
 (1,1,1,100,0,1,1,0),(2,2,NULL,200,0,1,1,0),(3,3,NULL,300,0,1,1,0),(4,3,NULL,301,0,1,1,0),
 (5,4,NULL,400,0,1,1,0);
INSERT INTO albums(albumid,album_type,album_name) VALUES (1,'event','Dest event');
INSERT INTO album_images(albumid,imageid) VALUES (1,1);
)sql";

class merge_test : public Data::testing::upgrade_test {
 protected:
  void SetUp() override {
    upgrade_test::SetUp();
    Lib::set_table_operations(std::make_shared<Lib::library_operations>());
    for (const char* name : {"src", "dest"}) fs::create_directory(dir_ / name);
  }
  void TearDown() override {
    if (dest_) dest_->close();
    dest_.reset();
    upgrade_test::TearDown();
  }

  fs::path library_file(const char* name) const {
    return dir_ / name / LibDB::data_folder / LibDB::main_file;
  }
  std::string src_file() const { return library_file("src").string(); }
  std::string dest_file() const { return library_file("dest").string(); }

  // Runs `sql` on a closed library's main file without its triggers.
  static void fill(const std::string& file, const std::string& sql, bool drop_triggers) {
    std::string drops;
    if (drop_triggers)
      drops = run_sqlite3(file,
                          "SELECT 'DROP TRIGGER ' || name || ';' FROM sqlite_master WHERE "
                          "type='trigger'");
    dba::db_sqlite db = dba::db_sqlite::open(file);
    sqlite::exec(drops + sql, db.write_db());
  }

  // Both libraries created by the engine, filled, closed.
  void make_libraries(const std::string& src_sql = source_rows,
                      const std::string& dest_sql = dest_rows) {
    for (const char* name : {"src", "dest"}) {
      auto lib = LibDB::make((dir_ / name).string());
      lib->create();
      lib->close();
    }
    if (!src_sql.empty()) fill(src_file(), src_sql, true);
    if (!dest_sql.empty()) fill(dest_file(), dest_sql, false);
    open_dest();
    close_dest();
  }

  void open_dest() {
    dest_ = LibDB::make((dir_ / "dest").string());
    dest_->open(true);
  }
  void close_dest() {
    dest_->close();
    dest_.reset();
  }

  // Merges `source` (a main file, opened with find) into the open destination inside an RPC
  // call on a thread of its own; `stop_at` asks that thread to stop while the report with that
  // "complete" is being received (-1: before the merge).
  std::exception_ptr merge(const std::string& source, std::optional<int> stop_at = {},
                           const std::function<void(dba::db_sqlite&)>& prepare = {}) {
    const std::shared_ptr<dba::db_sqlite> src = LibDB::find(source);
    if (prepare) prepare(*src);
    std::promise<void> started;
    boost::thread* self = nullptr;
    std::exception_ptr error;
    recorder_->reports.clear();
    recorder_->on_report = [&](const json::value& report) {
      if (stop_at && report["complete"].get_integer() == *stop_at) self->interrupt();
    };
    std::shared_future<void> go = started.get_future().share();
    boost::thread worker([&, go] {
      go.wait();
      if (stop_at && *stop_at == -1) self->interrupt();
      error = recorder_->run([&] { lib_merge::merge(*src, *dest_); });
    });
    self = &worker;
    started.set_value();
    worker.join();
    return error;
  }

  // The destination's dump, lines sorted, with the destination closed.
  std::string dump() const {
    std::istringstream lines(run_sqlite3(dest_file(), ".dump"));
    std::vector<std::string> kept;
    for (std::string line; std::getline(lines, line);) kept.push_back(line);
    std::sort(kept.begin(), kept.end());
    std::string out;
    for (const std::string& line : kept) out += line + "\n";
    return out;
  }
  std::string dest_sql(const std::string& query) const { return run_sqlite3(dest_file(), query); }

  static std::string error_text(const std::exception_ptr& e) {
    if (!e) return "";
    try {
      std::rethrow_exception(e);
    } catch (const boost::thread_interrupted&) {
      return "interrupted";
    } catch (const std::exception& x) {
      return x.what();
    }
  }

  std::shared_ptr<LibDB> dest_;
};

// Every case of the photo, person, group and album rules, checked in the closed destination.
TEST_F(merge_test, merges_photos_persons_groups_and_albums_by_their_rules) {
  make_libraries();
  open_dest();
  std::exception_ptr error;
  {
    dba::testing::log_capture warnings(applog::WARNING);
    error = merge(src_file());
    const std::string log = warnings.text();
    for (const char* line :
         {"lib_merge: source image parent not found", "lib_merge: conflict on external id ext:b",
          "lib_merge: conflict on external id ext:c", "lib_merge: source group not found",
          "lib_merge: source album parent not found",
          "lib_merge: restore_files dropped, not a file list: image 4"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  ASSERT_EQ(error_text(error), "");
  close_dest();

  const auto image = [](const char* hash) {
    return std::string("(SELECT imageid FROM images WHERE file_hash='") + hash + "')";
  };
  const struct {
    const char* what;
    std::string query;
    const char* expected;
  } cases[] = {
      // Photos: present and backed-up photos are copied absent, and present ones marked for
      // restore; others only as a parent; photos without a hash never.
      {"copied photos",
       "SELECT file_hash, present, restore_flag, processed, hidden, caption, image_date, "
       "image_date_precision, manipulations FROM images WHERE imageid > 5 ORDER BY imageid",
       "h1|0|2|3|1|cap1|20200102T030405|2|[{\"rotate\":90}]\nh3|0||0|0||20200101T000000|0|\n"
       "h4|0|2|0|0||20200101T000000|0|\nh5|0||0|0||20200101T000000|0|\n"
       "h6|0|2|0|0||20200101T000000|0|\nh7|0|2|0|0||20200101T000000|0|\n"
       "h8|0|2|0|0||20200101T000000|0|\n"},
      {"parents: found, missing, cycle",
       "SELECT c.file_hash, p.file_hash FROM images c LEFT JOIN images p ON p.imageid = "
       "c.parentid WHERE c.file_hash IN ('h4','h6','h7','h8') ORDER BY c.file_hash",
       "h4|h5\nh6|\nh7|h8\nh8|h7\n"},
      // Matched photos: caption and original date filled only where missing.
      {"caption and date filling",
       "SELECT file_hash, caption, image_date, image_date_precision, image_date_orig, present, "
       "restore_flag, processed FROM images WHERE imageid <= 5 ORDER BY imageid",
       "hd|filled|19990101T000000|4|19990101T000000|1||0\nhe||20200101T000000|0||0|2|1\n"
       "hf||20200101T000000|0||1||0\nhg||20200101T000000|0||1||1\n"
       "||20200101T000000|0||1||0\n"},
      // Fragments renumbered, the file list in fragment 0 only; replaced where the destination
      // is absent or not backed up, kept where it is both.
      {"fragments",
       "SELECT i.file_hash, f.frag_num, f.frag_size, f.frag_hash, f.restore_files FROM "
       "image_fragments f JOIN images i USING (imageid) ORDER BY i.file_hash, f.frag_num",
       "h1|0|10|f1a|[{\"date\":\"20200102T030405\",\"path\":\"/p/b.jpg\"},{\"date\":"
       "\"20200103T000000\",\"path\":\"/p/a.jpg\"}]\nh1|1|20|f1b|\n"
       "h3|0|30|f3|[{\"date\":\"20190101T000000\",\"path\":\"/q/c.jpg\"}]\nh4|0|40|f4|\n"
       "hd|0|1|d1|\nhe|0|11|f10|\n"},
      // Faces: kept with a named face, kept on an equal count, replaced by a larger count or a
      // named source face; the replaced ones are purged once the merge has committed.
      {"live faces per photo",
       "SELECT i.file_hash, group_concat(f.bbox_x, ',') FROM faces f JOIN images i USING "
       "(imageid) WHERE f._df IS NULL GROUP BY i.file_hash ORDER BY i.file_hash",
       "h1|1,7,8\nhd|100\nhe|61,62\nhf|300,301\nhg|91\n"},
      {"replaced faces", "SELECT count(*) FROM faces WHERE bbox_x IN (200, 400)", "0\n"},
      {"copied face geometry",
       "SELECT tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, left_eye_x, left_eye_y, "
       "right_eye_x, right_eye_y, face_width, face_height, dirty_sem, serial_number FROM faces "
       "WHERE imageid = " +
           image("h1") + " ORDER BY faceid",
       "||1|2|3|4|1.5|2.5|3.5|4.5|30|40||0\n5|6||||||||||||0\n||7|7|7|7||||||||0\n"
       "||8|8|8|8||||||||0\n"},
      // Persons: by global id (names not copied), by one external id, new with two candidates
      // (guid kept) or none (guid made), created for an external id only; unused never.
      {"face persons",
       "SELECT f.bbox_x, p.first_name FROM faces f JOIN persons p USING (personid) WHERE "
       "f._df IS NULL ORDER BY f.bbox_x",
       "1|Dest one\n7|Two\n8|New\n91|Dest two\n100|Dest one\n"},
      {"persons",
       "SELECT first_name, last_name, (SELECT count(*) FROM external_persons e WHERE "
       "e.personid = p.personid AND e.local_flag) FROM persons p ORDER BY personid",
       "Dest one||1\nDest two||1\nTwo|Ids|1\nNew|Guy|1\nExtern||1\n"},
      {"global ids",
       "SELECT p.first_name, e.externalid = 'td:g3', e.externalid LIKE 'td:%', "
       "length(e.externalid) FROM persons p JOIN external_persons e USING (personid) WHERE "
       "e.local_flag AND p.personid > 2 ORDER BY p.personid",
       "Two|1|1|5\nNew|0|1|35\nExtern|0|1|5\n"},
      {"external ids",
       "SELECT e.externalid, p.first_name, e.local_flag FROM external_persons e JOIN persons "
       "p USING (personid) WHERE e.externalid LIKE 'ext:%' ORDER BY e.externalid",
       "ext:a|Dest two|\next:b|Dest one|\next:c|Dest two|\next:z|Extern|\n"},
      {"person thumbnails",
       "SELECT p.first_name, f.bbox_x, p.thumb_auto FROM persons p LEFT JOIN faces f ON "
       "f.faceid = p.thumbid ORDER BY p.personid",
       "Dest one|100|1\nDest two|91|1\nTwo|7|1\nNew|8|0\nExtern||0\n"},
      // Groups only with a merged member; memberships of unmapped persons or groups dropped.
      {"groups",
       "SELECT g.group_name, p.first_name FROM groups g JOIN person_groups m USING (groupid) "
       "JOIN persons p USING (personid) ORDER BY p.personid",
       "family|Dest one\nfamily|New\n"},
      {"rejected pairs",
       "SELECT f.bbox_x, f.tag_x, p.first_name FROM not_persons n JOIN faces f USING (faceid) "
       "JOIN persons p ON p.personid = n.personid",
       "|5|Dest one\n"},
      // Albums: event/place photos already taken stay out; one event album per photo;
      // keyword/fixed entries all copied; unknown types and unmerged photos never; parents made
      // after their child; a missing parent leaves the album at the top.  A hand-picked
      // thumbnail is taken when its photo was merged; the refresh then gives automatic ones to
      // albums with a present photo (the copied photos are not on disk yet).
      {"albums",
       "SELECT a.album_type, a.album_name, ifnull(p.album_name, '-'), a.thumb_auto, "
       "ifnull(t.file_hash, '-'), group_concat(i.file_hash) FROM albums a LEFT JOIN albums p ON "
       "p.albumid = a.album_parentid LEFT JOIN images t ON t.imageid = a.thumbid LEFT JOIN "
       "album_images ai ON ai.albumid = a.albumid LEFT JOIN images i ON i.imageid = ai.imageid "
       "GROUP BY a.albumid ORDER BY a.albumid",
       "event|Dest event|-|1|hd|hd\nevent|Trip|-|0|-|h1,h3\nkeyword|kw|-|0|hd|hd,h1\n"
       "fixed|child|parent|0|-|h4\nfixed|parent|-|0|-|\nfixed|orphan|-|0|-|h6\n"},
      {"album positions",
       "SELECT image_position FROM album_images WHERE imageid = " + image("h1") +
           " ORDER BY albumid",
       "7\n\n"},
      {"album dates", "SELECT date_first FROM albums WHERE album_name = 'kw'",
       "19990101T000000 4 19990101T000000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dest_sql(c.query), c.expected) << c.what;
}

// A thumbnail the user picked stays with its album while the album (or one below it) holds its
// photo, although the copied photo has no file yet; picked elsewhere, it gives way.
TEST_F(merge_test, a_picked_thumbnail_stays_while_its_photo_is_in_the_album) {
  make_libraries(R"sql(
INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,present,
  add_date) VALUES
 (1,100,'h1',1,1,'20200101T000000',1,'20210101T000000'),
 (2,100,'h2',1,1,'20200102T000000',1,'20210101T000000');
INSERT INTO albums(albumid,album_parentid,album_type,album_name,thumbid,thumb_auto) VALUES
 (1,NULL,'fixed','Trip',2,0),(2,NULL,'fixed','Top',2,0),(3,2,'fixed','Sub',NULL,1),
 (4,NULL,'fixed','Elsewhere',1,0);
INSERT INTO album_images(albumid,imageid) VALUES (1,1),(1,2),(3,2),(4,2);
)sql",
                 "");
  open_dest();
  ASSERT_EQ(error_text(merge(src_file())), "");
  close_dest();
  EXPECT_EQ(dest_sql("SELECT a.album_name, a.thumb_auto, ifnull(t.file_hash, '-') FROM albums a "
                     "LEFT JOIN images t ON t.imageid = a.thumbid ORDER BY a.album_name"),
            "Elsewhere|0|-\nSub|0|-\nTop|0|h2\nTrip|0|h2\n");
}

// Ten reports around the steps, in order, the last after the commit.
TEST_F(merge_test, reports_ten_steps_and_an_empty_source_changes_nothing) {
  make_libraries("", dest_rows);
  const std::string before = dump();
  open_dest();
  ASSERT_EQ(error_text(merge(src_file())), "");
  ASSERT_EQ(recorder_->reports.size(), 10u);
  EXPECT_EQ(report_steps(),
            "0 reading source tables,1 merging photos,2 merging groups,3 setting person "
            "thumbnails,4 setting person ids,5 setting not persons,6 merging albums,7 setting "
            "album thumbnails,8 commit changes,9 merge complete");
  for (const json::value& r : recorder_->reports) {
    EXPECT_EQ(r["action"].get_string().view(), "LibraryDatabaseMerge");
    EXPECT_EQ(r["total"].get_integer(), 9);
  }
  close_dest();
  EXPECT_EQ(dump(), before);
}

TEST_F(merge_test, a_source_at_another_version_fails_before_any_report) {
  make_libraries();
  open_dest();
  const std::exception_ptr e = merge(src_file(), {}, [](dba::db_sqlite& src) {
    dba::unique_transaction tr(src);
    src.set_user_version(30);
    tr.commit();
  });
  EXPECT_NE(error_text(e).find("[LibDB_merge:"), std::string::npos);
  EXPECT_NE(error_text(e).find("] src_db.get_user_version() == MERGE_VERSION && "
                               "dest_db.get_user_version() == MERGE_VERSION"),
            std::string::npos);
  try {
    std::rethrow_exception(e);
  } catch (const applog::assertion_failure&) {
  } catch (...) {
    ADD_FAILURE() << "not an assertion failure";
  }
  EXPECT_TRUE(recorder_->reports.empty());
}

// A stop before the commit, or a required column that is NULL, leaves the destination as it
// was; a stop asked for after the commit is left to the caller.
TEST_F(merge_test, a_stop_or_an_error_rolls_everything_back) {
  make_libraries();
  const std::string before = dump();
  for (int stop = -1; stop <= 7; ++stop) {
    SCOPED_TRACE(stop);
    open_dest();
    EXPECT_EQ(error_text(merge(src_file(), stop)), "interrupted");
    EXPECT_EQ(recorder_->reports.size(), static_cast<std::size_t>(stop + 1));
    close_dest();
    EXPECT_EQ(dump(), before);
  }

  open_dest();
  EXPECT_EQ(error_text(merge(src_file(), 8)), "");
  EXPECT_EQ(recorder_->reports.size(), 10u);
  close_dest();
  EXPECT_EQ(dest_sql("SELECT count(*) FROM images"), "12\n");

  fill(src_file(), "UPDATE images SET file_size = NULL WHERE imageid = 12;", false);
  const std::string merged = dump();
  open_dest();
  EXPECT_EQ(error_text(merge(src_file())), "attempt to get NULL value");
  close_dest();
  EXPECT_EQ(dump(), merged);
}

// A backup copy of a closed library merged twice: sound files, no dangling references, persons
// recognised the second time, groups and keyword/fixed albums made again, event/place not.
TEST_F(merge_test, a_backup_copy_merges_twice_into_a_sound_library) {
  make_libraries();
  const std::string copy = (dir_ / "restored.db").string();
  ASSERT_EQ(run_sqlite3(src_file(), ".backup '" + copy + "'"), "");
  open_dest();
  ASSERT_EQ(error_text(merge(copy)), "");
  ASSERT_EQ(error_text(merge(copy)), "");
  close_dest();

  EXPECT_EQ(dest_sql("PRAGMA integrity_check"), "ok\n");
  const char* dangling =
      "SELECT count(*) FROM faces WHERE imageid NOT IN (SELECT imageid FROM images) OR "
      "(personid IS NOT NULL AND personid NOT IN (SELECT personid FROM persons));"
      "SELECT count(*) FROM image_fragments WHERE imageid NOT IN (SELECT imageid FROM images);"
      "SELECT count(*) FROM persons WHERE thumbid NOT IN (SELECT faceid FROM faces);"
      "SELECT count(*) FROM external_persons WHERE personid NOT IN (SELECT personid FROM "
      "persons);"
      "SELECT count(*) FROM person_groups WHERE personid NOT IN (SELECT personid FROM persons) "
      "OR groupid NOT IN (SELECT groupid FROM groups);"
      "SELECT count(*) FROM not_persons WHERE faceid NOT IN (SELECT faceid FROM faces) OR "
      "personid NOT IN (SELECT personid FROM persons);"
      "SELECT count(*) FROM album_images WHERE albumid NOT IN (SELECT albumid FROM albums) OR "
      "imageid NOT IN (SELECT imageid FROM images);"
      "SELECT count(*) FROM albums WHERE album_parentid NOT IN (SELECT albumid FROM albums) OR "
      "thumbid NOT IN (SELECT imageid FROM images);"
      "SELECT count(*) FROM images WHERE parentid NOT IN (SELECT imageid FROM images);";
  EXPECT_EQ(dest_sql(dangling), "0\n0\n0\n0\n0\n0\n0\n0\n0\n");
  EXPECT_EQ(dest_sql("SELECT first_name, count(*) FROM persons GROUP BY first_name ORDER BY 1"),
            "Dest one|1\nDest two|1\nExtern|1\nNew|1\nTwo|1\n");
  EXPECT_EQ(dest_sql("SELECT group_name, count(*) FROM groups GROUP BY 1"), "family|2\n");
  EXPECT_EQ(dest_sql("SELECT album_name, count(*) FROM albums GROUP BY 1 ORDER BY 1"),
            "Dest event|1\nTrip|1\nchild|2\nkw|2\norphan|2\nparent|2\n");
  EXPECT_EQ(dest_sql("SELECT count(*) FROM images"), "12\n");
}

TEST_F(merge_test, a_garbage_file_is_refused_and_leaves_the_destination_alone) {
  make_libraries();
  const std::string before = dump();
  const fs::path garbage = dir_ / "garbage.db";
  std::ofstream(garbage) << std::string(5000, 'x');
  open_dest();
  EXPECT_ANY_THROW(merge(garbage.string()));
  close_dest();
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace Data
