// The import of file changes on a real library in a temporary folder: the library object is
// driven directly on the test's thread (no monitor, no LIBRARY thread), except in the last test,
// which copies files into an open library and lets its thread do the work.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <utime.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/events/library_events.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/library/engine_table_operations.hpp"
#include "TDEngine/library/exif_reader.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/testing/vm_steps.hpp"
#include "comm/event_pool.hpp"
#include "dba/expression.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/test_support.hpp"
#include "icache/cv_exception.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/test_support.hpp"
#include "icache/xmp.hpp"
#include "json/encode_json.hpp"
#include "platform/file_modes_bind.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Data::Lib;
using Logic::Library;

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new icache::testing::xmp_environment);

std::string run(const std::string& command) { return icache::testing::run_command(command); }

void set_mtime(const std::string& path, std::time_t t) {
  const utimbuf times{t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

class recording_detection : public Logic::FaceDetection {
 public:
  queue_status status() override { return {}; }
  pause_guard pause() override { return std::make_shared<int>(0); }
  bool is_paused() override { return false; }
  void enqueue(ImageId image, const dba::db_sqlite&) override {
    std::lock_guard lock(mutex);
    queued.push_back(image.value);
  }
  void process_now(ImageId, const dba::db_sqlite&) override {}
  std::vector<std::int64_t> take() {
    std::lock_guard lock(mutex);
    return std::exchange(queued, {});
  }
  std::mutex mutex;
  std::vector<std::int64_t> queued;
};

// Collects the ids of ImagesNotPresent events delivered by a pool of its own.
class absent_events {
 public:
  absent_events() {
    pool_.start(1);
    subscription_ = pool_.subscribe<ImagesNotPresent>([this](const ImagesNotPresent& e) {
      std::lock_guard lock(mutex_);
      for (auto id : e.ids) ids_.push_back(id);
      changed_.notify_all();
    });
    Library::set_event_pool(&pool_);
  }
  ~absent_events() {
    Library::set_event_pool(nullptr);
    subscription_.reset();
    pool_.stop();
  }
  // Waits until `n` ids arrived (a guard of 20 s), then posts a marker through the same single
  // worker so that nothing posted before is still on its way.
  std::vector<std::int64_t> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ids_.size() >= n; });
    return ids_;
  }

 private:
  comm::event_pool pool_{"TESTEV"};
  comm::event_pool::subscription subscription_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> ids_;
};

class ImportTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    base_ = path("photos");
    fs::create_directories(base_);
    database_ = Data::LibDB::make(base_);
    database_->create();
    lib_ = std::make_shared<Library::detail>(base_, *database_, detection_, database_);
  }
  void TearDown() override {
    lib_.reset();
    database_->close();
    database_.reset();
    temp_dir_test::TearDown();
  }

  std::string file(const std::string& rel) const { return base_ + "/" + rel; }
  static std::string file_hash(const std::string& p) { return Data::Lib::file_hash(p); }
  // A distinct JPEG for each `variant`, with a fixed time stamp.
  std::string jpeg(const std::string& rel, int variant = 0, std::time_t mtime = 1'500'000'000) {
    const std::string p = file(rel);
    fs::create_directories(fs::path(p).parent_path());
    icache::testing::write_jpeg(p, 32 + variant, 24, icache::testing::jpeg_kind::baseline);
    set_mtime(p, mtime);
    return p;
  }
  void exiftool(const std::string& rel, const std::string& args) {
    run("exiftool -q -overwrite_original " + args + " '" + file(rel) + "'");
  }

  // "id[<parent] present|absent WxH date/precision caption {manipulations} r=restore_flag" per
  // image, in id order.
  std::vector<std::string> images() {
    dba::shared_transaction t(*database_);
    Images images(*database_);
    std::vector<std::string> out;
    const std::uint32_t n = images.select(dba::sql_boolean::constant(true), {{images.imageid}});
    for (std::uint32_t row = 0; row < n; images.next(), ++row) {
      std::string s = std::to_string(images.imageid.get().value);
      if (!images.parentid.is_null()) s += "<" + std::to_string(images.parentid.get().value);
      s += images.present.get() ? " present " : " absent ";
      s += std::to_string(images.image_width.get()) + "x" +
           std::to_string(images.image_height.get());
      s += " " + boost::posix_time::to_iso_string(images.image_date.get()) + "/" +
           std::to_string(images.image_date_precision.get());
      if (!images.caption.is_null()) s += " '" + images.caption.get() + "'";
      if (!images.manipulations.is_null())
        json::encode_json(s += " ", json::value(images.manipulations.get()));
      if (!images.restore_flag.is_null())
        s += " r=" + std::to_string(static_cast<int>(images.restore_flag.get()));
      out.push_back(s);
    }
    return out;
  }
  // "path:imageid" per file row, in path order.
  std::vector<std::string> files() {
    dba::shared_transaction t(*database_);
    ImagesFiles files(*database_);
    std::vector<std::string> out;
    const std::uint32_t n = files.select(dba::sql_boolean::constant(true), {{files.file_path}});
    for (std::uint32_t row = 0; row < n; files.next(), ++row)
      out.push_back(files.file_path.get().string() + ":" +
                    std::to_string(files.imageid.get().value));
    return out;
  }
  // The rows of a query as the sqlite3 shell lists them ("a|b" lines), on the library's own
  // connection (the library holds its files exclusively).
  std::string query(const std::string& sql) {
    std::string out;
    auto row = [](void* o, int n, char** values, char**) {
      auto& text = *static_cast<std::string*>(o);
      for (int i = 0; i < n; ++i) text += std::string(i ? "|" : "") + (values[i] ? values[i] : "");
      text += "\n";
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(database_->write_db()->get(), sql.c_str(), row, &out, nullptr),
              SQLITE_OK)
        << sql;
    return out;
  }
  template <class F>
  void edit(F&& f) {
    dba::unique_transaction t(*database_);
    f();
    t.commit();
  }

  std::string base_;
  std::shared_ptr<Data::LibDB> database_;
  std::shared_ptr<recording_detection> detection_ = std::make_shared<recording_detection>();
  std::shared_ptr<Library::detail> lib_;
};

TEST_F(ImportTest, ExifDateAndOrientationAsExiftoolReadsThem) {
  const std::string p = jpeg("e.jpg");
  EXPECT_FALSE(Logic::process_exif(p).date);
  EXPECT_FALSE(Logic::process_exif(p).rotation);
  const std::map<int, std::optional<int>> rotations{{1, {}}, {2, {}}, {3, 180}, {4, {}},
                                                    {5, {}}, {6, 90}, {7, {}},  {8, 270}};
  for (const auto& [orientation, rotation] : rotations) {
    exiftool("e.jpg", "-n -Orientation#=" + std::to_string(orientation));
    ASSERT_EQ(run("exiftool -s3 -n -Orientation '" + p + "'"), std::to_string(orientation) + "\n");
    EXPECT_EQ(Logic::process_exif(p).rotation, rotation) << orientation;
  }
  // DateTimeOriginal, else CreateDate (digitized), else ModifyDate.
  const struct {
    const char* tags;
    const char* expected;
  } dates[] = {{"-ModifyDate='2001:02:03 04:05:06'", "20010203T040506"},
               {"-CreateDate='2002:02:03 04:05:06'", "20020203T040506"},
               {"-DateTimeOriginal='2009:07:14 18:30:05'", "20090714T183005"}};
  for (const auto& d : dates) {
    exiftool("e.jpg", d.tags);
    const auto date = Logic::process_exif(p).date;
    ASSERT_TRUE(date) << d.tags;
    EXPECT_EQ(boost::posix_time::to_iso_string(*date), d.expected);
  }
  // A date of zeros loses only the date.
  exiftool("e.jpg", "-n -Orientation#=6 -DateTimeOriginal#='0000:00:00 00:00:00'");
  dba::testing::log_capture log(applog::WARNING);
  const Logic::exif_info zero = Logic::process_exif(p);
  EXPECT_FALSE(zero.date);
  EXPECT_EQ(zero.rotation, 90);
  EXPECT_TRUE(log.contains("exception while processing exif data ("));
  EXPECT_TRUE(log.contains(") in " + p));
}

TEST_F(ImportTest, NewUnchangedAndTouchedFiles) {
  const std::string p = jpeg("a/photo.JPG");
  exiftool("a/photo.JPG", "-n -Orientation#=6 -DateTimeOriginal='2009:07:14 18:30:05'");
  set_mtime(p, 1'500'000'000);
  lib_->process_file("a/photo.JPG");
  EXPECT_EQ(images(),
            (std::vector<std::string>{"1 present 32x24 20090714T183005/6 [{\"rotate\":90}]"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"a/photo.JPG:1"}));
  EXPECT_EQ(detection_->take(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(query("SELECT file_hash = '" + file_hash(p) +
                  "', file_size, file_date FROM images "
                  "JOIN image_files USING (imageid)"),
            "1|" + std::to_string(fs::file_size(p)) + "|20170714T024000\n");

  // Unchanged: not even opened.
  const auto hashed = Library::detail::files_hashed();
  lib_->process_file("a/photo.JPG");
  EXPECT_EQ(Library::detail::files_hashed(), hashed);
  // Touched: hashed once, only the time stamp moves.
  set_mtime(p, 1'600'000'000);
  lib_->process_file("a/photo.JPG");
  EXPECT_EQ(Library::detail::files_hashed(), hashed + 1);
  EXPECT_EQ(query("SELECT file_date FROM image_files"), "20200913T122640\n");
  EXPECT_EQ(images().size(), 1u);
  EXPECT_TRUE(detection_->take().empty());
}

TEST_F(ImportTest, ChangedContentMakesAChildAndLeavesTheOldImageAbsent) {
  absent_events events;
  jpeg("a.jpg");
  lib_->process_file("a.jpg");
  edit([&] {
    Albums albums(*database_);
    for (const auto& [id, type] :
         std::vector<std::pair<int, const char*>>{{10, "event"}, {11, "keyword"}}) {
      albums.albumid.set(AlbumId(id));
      albums.album_name.set(type);
      albums.album_type.set(type);
      albums.insert();
    }
    AlbumsImages members(*database_);
    for (int album : {10, 11}) {
      members.albumid.set(AlbumId(album));
      members.imageid.set(ImageId(1));
      members.insert();
    }
    ImagesFragments fragments(*database_);
    fragments.imageid.set(ImageId(1));
    fragments.frag_num.set(0);
    fragments.frag_size.set(1);
    fragments.frag_hash.set("h");
    fragments.enc_hash.set("e");
    fragments.insert();
  });
  query(
      "UPDATE images SET hidden = 1, caption = 'cap', image_date_orig = '20000101T000000', "
      "image_date = '19990101T000000', image_date_precision = 3");
  detection_->take();

  jpeg("a.jpg", 1, 1'600'000'000);
  lib_->process_file("a.jpg");
  EXPECT_EQ(images(), (std::vector<std::string>{"1 absent 32x24 19990101T000000/3 'cap'",
                                                "2<1 present 33x24 19990101T000000/3 'cap'"}));
  EXPECT_EQ(query("SELECT hidden, image_date_orig FROM images WHERE imageid = 2"),
            "1|20000101T000000\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"a.jpg:2"}));
  EXPECT_EQ(query("SELECT restore_files FROM image_fragments"),
            "[{\"date\":\"20170714T024000\",\"path\":\"a.jpg\"}]\n");
  EXPECT_EQ(query("SELECT albumid FROM album_images WHERE imageid = 2 ORDER BY albumid"),
            "10\n11\n");
  EXPECT_EQ(detection_->take(), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(events.wait(1), (std::vector<std::int64_t>{1}));

  // A rolled-back removal posts nothing: only the committed one below arrives.
  {
    dba::unique_transaction t(*database_);
    ImagesFiles rows(*database_);
    rows.select_by_path("a.jpg");
    lib_->last_file_deleted(t, rows);
  }
  fs::remove(file("a.jpg"));
  lib_->process_file("a.jpg");
  EXPECT_EQ(events.wait(2), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(ImportTest, CopiesAndPhotosThatComeBackRelinkToTheirImage) {
  absent_events events;
  jpeg("a.jpg");
  lib_->process_file("a.jpg");
  edit([&] {
    Persons persons(*database_);
    persons.personid.set(PersonId(7));
    persons.insert();
    Faces faces(*database_);
    faces.faceid.set(FaceId(3));
    faces.imageid.set(ImageId(1));
    faces.personid.set(PersonId(7));
    faces.dirty_sem.set(0);
    faces.insert();
    Albums albums(*database_);
    albums.albumid.set(AlbumId(5));
    albums.album_name.set("five");
    albums.insert();
  });
  detection_->take();
  lib_->put_image_in_album("b/copy.jpg", AlbumId(5));
  fs::create_directories(file("b"));
  fs::copy_file(file("a.jpg"), file("b/copy.jpg"));
  lib_->process_file("b/copy.jpg");
  EXPECT_EQ(files(), (std::vector<std::string>{"a.jpg:1", "b/copy.jpg:1"}));
  EXPECT_EQ(query("SELECT albumid, imageid FROM album_images"), "5|1\n");
  EXPECT_EQ(images().size(), 1u);
  // Not detected yet (processed 0): queued again; the queue keeps one entry per image.
  EXPECT_EQ(detection_->take(), (std::vector<std::int64_t>{1}));

  for (const char* rel : {"a.jpg", "b/copy.jpg"}) {
    fs::rename(file(rel), file(std::string(rel) + ".gone"));
    lib_->process_file(rel);
  }
  EXPECT_EQ(events.wait(1), (std::vector<std::int64_t>{1}));
  query("UPDATE images SET processed = NULL, restore_flag = 2");
  const std::string before = query("SELECT f.dirty_sem, p.dirty_sem FROM faces f, persons p");

  fs::create_directories(file("c"));
  fs::copy_file(file("a.jpg.gone"), file("c/back.jpg"));
  lib_->process_file("c/back.jpg");
  EXPECT_EQ(files(), (std::vector<std::string>{"c/back.jpg:1"}));
  EXPECT_EQ(images().size(), 1u);
  EXPECT_EQ(query("SELECT present, restore_flag FROM images"), "1|0\n");
  EXPECT_EQ(detection_->take(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(before, "0|1\n");
  EXPECT_EQ(query("SELECT f.dirty_sem, p.dirty_sem FROM faces f, persons p"), "1|2\n");
}

TEST_F(ImportTest, MissingHashesAndDatesAreFilledIn) {
  const std::string p = jpeg("a.jpg");
  lib_->process_file("a.jpg");
  query("UPDATE images SET file_hash = NULL");
  lib_->process_file("a.jpg");
  EXPECT_EQ(query("SELECT file_hash = '" + file_hash(p) + "' FROM images"), "1\n");
  query("UPDATE image_files SET file_date = NULL");
  lib_->process_file("a.jpg");
  EXPECT_EQ(query("SELECT file_date FROM image_files"), "20170714T024000\n");
  EXPECT_EQ(images().size(), 1u);
}

TEST_F(ImportTest, FilesThatAreNotImported) {
  // 4 GiB or more (sparse): skipped before hashing.
  ASSERT_EQ(std::system(("truncate -s 4G '" + file("big.jpg") + "'").c_str()), 0);
  const auto hashed = Library::detail::files_hashed();
  lib_->process_file("big.jpg");
  EXPECT_EQ(Library::detail::files_hashed(), hashed);
  // Undecodable.
  std::ofstream(file("bad.jpg")) << "not a photo";
  dba::testing::log_capture log(applog::WARNING);
  lib_->process_file("bad.jpg");
  EXPECT_TRUE(log.contains("Lib[" + base_ + "] failed to load image bad.jpg"));
  // Not image files.
  std::ofstream(file("notes.txt")) << "x";
  lib_->process_file("notes.txt");
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(images().empty());
  EXPECT_THROW(lib_->create_image_record(
                   file("big.jpg"), *std::make_unique<dba::unique_transaction>(*database_), "h"),
               std::runtime_error);
}

TEST_F(ImportTest, VanishedPathsOfTheDataFoldersStay) {
  jpeg("keep.jpg");
  lib_->process_file("keep.jpg");
  for (const char* rel : {".x/a.jpg", "Tandorelle Data/a.jpg", "Tandorelle Data2/a.jpg"})
    query(std::string("INSERT INTO image_files VALUES ('") + rel + "', NULL, 1)");
  for (const char* rel : {".x/a.jpg", "Tandorelle Data/a.jpg", "Tandorelle Data2/a.jpg"})
    lib_->process_file(rel);
  EXPECT_EQ(files(),
            (std::vector<std::string>{".x/a.jpg:1", "Tandorelle Data/a.jpg:1", "keep.jpg:1"}));
}

TEST_F(ImportTest, RenamesOntoStoredPathsAndFolderPatterns) {
  jpeg("a.jpg");
  jpeg("b.jpg", 1);
  lib_->process_file("a.jpg");
  lib_->process_file("b.jpg");
  fs::rename(file("a.jpg"), file("b.jpg"));
  dba::testing::log_capture log(applog::INFO);
  lib_->rename_file("b.jpg", "a.jpg");
  EXPECT_TRUE(log.contains("new path already in db: b.jpg"));
  EXPECT_EQ(files(), (std::vector<std::string>{"b.jpg:1"}));
  EXPECT_EQ(images()[1].substr(0, 9), "2 absent ");

  // "a_b" is neither "axb" nor "A_B".
  int variant = 2;
  for (const char* rel : {"a_b/x.jpg", "axb/y.jpg", "A_B/z.jpg"}) {
    jpeg(rel, variant++);
    lib_->process_file(rel);
  }
  fs::rename(file("a_b"), file("n"));
  log.clear();
  lib_->rename_dir("n", "a_b");
  EXPECT_TRUE(log.contains("path 'A_B/z.jpg' found in db does not have required base 'a_b/'"));
  EXPECT_EQ(files(),
            (std::vector<std::string>{"A_B/z.jpg:5", "axb/y.jpg:4", "b.jpg:1", "n/x.jpg:3"}));
  fs::remove_all(file("axb"));
  lib_->remove_dir("a_b");
  lib_->remove_dir("axb");
  EXPECT_EQ(files(), (std::vector<std::string>{"A_B/z.jpg:5", "b.jpg:1", "n/x.jpg:3"}));
}

// A removed name (a file or a folder: the monitor reports both so) takes its own row and the
// rows below it byte for byte, as the escaped LIKE with its exact prefix test took them: not a
// wildcard's, another letter case's, a longer name's or a neighbour in path order.
TEST_F(ImportTest, ARemovedNameTakesItsRowAndTheRowsBelowItOnly) {
  jpeg("keep.jpg");
  lib_->process_file("keep.jpg");
  const std::vector<std::string> stored{
      "a",         "a b/x.jpg", "a.jpg",     "a/",        "a/x.jpg",  "a/b/c.jpg",  "a//x.jpg",
      "a0/x.jpg",  "A/x.jpg",   "a_b/x.jpg", "axb/x.jpg", "a%/x.jpg", "a%b/x.jpg",  "a\\b/x.jpg",
      "a\\/x.jpg", "ab/x.jpg",  "é/x.jpg",   "É/x.jpg",   "é0/x.jpg", "it's/x.jpg", "/abs/a/x.jpg"};
  const auto literal = [](const std::string& text) {
    return dba::type_ops<std::string>::to_sql(text);
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"a", {"a", "a/", "a//x.jpg", "a/b/c.jpg", "a/x.jpg"}},
      {"a b", {"a b/x.jpg"}},
      {"A", {"A/x.jpg"}},
      {"a_b", {"a_b/x.jpg"}},
      {"a%", {"a%/x.jpg"}},
      {"a\\", {"a\\/x.jpg"}},
      {"a\\b", {"a\\b/x.jpg"}},
      {"a/b", {"a/b/c.jpg"}},
      {"a.jpg", {"a.jpg"}},
      {"é", {"é/x.jpg"}},
      {"it's", {"it's/x.jpg"}},
      {"/abs", {"/abs/a/x.jpg"}},
      {"b", {}},
  };
  for (const auto& [folder, expected] : cases) {
    SCOPED_TRACE(folder);
    query("DELETE FROM image_files WHERE file_path <> 'keep.jpg'");
    std::string values;
    for (const std::string& p : stored)
      values += (values.empty() ? "(" : ", (") + literal(p) + ", NULL, 1)";
    query("INSERT INTO image_files VALUES " + values);
    std::vector<std::string> like;
    std::istringstream rows(query("SELECT file_path FROM image_files WHERE file_path LIKE " +
                                  literal(dba::like_escape(folder + "/") + "%") +
                                  " ESCAPE '\\' OR file_path = " + literal(folder) +
                                  " ORDER BY file_path"));
    for (std::string p; std::getline(rows, p);)
      if (p == folder || p.rfind(folder + "/", 0) == 0) like.push_back(p + ":1");
    const std::vector<std::string> before = files();
    lib_->remove_dir(folder);
    const std::vector<std::string> after = files();
    std::vector<std::string> removed;
    for (const std::string& row : before)
      if (std::find(after.begin(), after.end(), row) == after.end()) removed.push_back(row);
    std::vector<std::string> want;
    for (const std::string& p : expected) want.push_back(p + ":1");
    EXPECT_EQ(removed, want);
    EXPECT_EQ(removed, like);
  }
}

// A removal reads the rows it removes, not the library: counted in SQLite VM steps on the
// library's connections while the library grows twentyfold.
TEST_F(ImportTest, ARemovalReadsWhatItRemovesNotTheLibrary) {
  jpeg("keep.jpg");
  lib_->process_file("keep.jpg");
  const auto add_rows = [&](int first, int n) {
    query("WITH RECURSIVE k(n) AS (SELECT " + std::to_string(first) +
          " UNION ALL SELECT n + 1 FROM k WHERE n < " + std::to_string(first + n - 1) +
          ") INSERT INTO image_files SELECT printf('%d/p%06d.jpg', n / 1000, n), NULL, 1 FROM k");
  };
  const auto steps_of_a_removal = [&] {
    jpeg("gone.jpg", 1);
    lib_->process_file("gone.jpg");
    fs::remove(file("gone.jpg"));
    Logic::testing::vm_steps counter(*database_);
    lib_->remove_dir("gone.jpg");
    const std::uint64_t steps = counter.stop();
    EXPECT_EQ(query("SELECT count(*) FROM image_files WHERE file_path = 'gone.jpg'"), "0\n");
    return steps;
  };
  add_rows(0, 100);
  const std::uint64_t small = steps_of_a_removal();
  add_rows(100, 1900);
  const std::uint64_t large = steps_of_a_removal();
  EXPECT_LT(large, 2 * small) << small << " VM steps at 101 files";
}

TEST_F(ImportTest, AFolderThatBecameRestrictedLosesItsRowsAtOnce) {
  absent_events events;
  jpeg("lib/Thumbs/x.jpg");
  jpeg("lib/Masters/y.jpg", 1);
  lib_->process_file("lib/Thumbs/x.jpg");
  lib_->process_file("lib/Masters/y.jpg");
  for (const char* marker : {"lib/iPhoto.ipspot", "lib/AlbumData.xml"}) std::ofstream(file(marker));
  fs::create_directories(file("lib/Database"));
  lib_->remove_dir("lib/Thumbs");
  EXPECT_EQ(files(), (std::vector<std::string>{"lib/Masters/y.jpg:2"}));
  EXPECT_EQ(events.wait(1), (std::vector<std::int64_t>{1}));
}

// A photo the library holds whose folder can no longer be entered, or whose changed file can no
// longer be read, is still there: its rows stay, and the failure names it and the system's
// reason.  Only a file that is not there, or whose folder became a file, has gone.  The changes
// are taken where file modes bind, as root too.
TEST_F(ImportTest, AFileThatCannotBeReachedKeepsItsRows) {
  const char* const held[] = {"closed/a.jpg", "locked.jpg", "gone.jpg", "below/b.jpg"};
  for (int i = 0; i < 4; ++i) {
    jpeg(held[i], i);
    lib_->process_file(held[i]);
  }
  ASSERT_EQ(query("SELECT count(*) FROM images WHERE present"), "4\n");
  fs::permissions(file("closed"), fs::perms(0644));  // listed, not entered
  fs::permissions(file("locked.jpg"), fs::perms::none);
  set_mtime(file("locked.jpg"), 1'600'000'000);  // changed: read again
  fs::remove(file("gone.jpg"));
  fs::remove_all(file("below"));
  std::ofstream(file("below")) << "a file";
  const struct {
    const char* rel;
    const char* failure;
  } cases[] = {
      {"closed/a.jpg", "cannot read 'closed/a.jpg': Permission denied"},
      {"locked.jpg", "file not found 'locked.jpg': Permission denied"},
      {"gone.jpg", ""},
      {"below/b.jpg", ""},
  };
  for (const auto& c : cases) {
    std::string failure;
    platform::testing::where_file_modes_bind([&] {
      try {
        lib_->process_file(c.rel);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    EXPECT_EQ(failure, c.failure) << c.rel;
  }
  fs::permissions(file("closed"), fs::perms(0755));
  EXPECT_EQ(files(), (std::vector<std::string>{"closed/a.jpg:1", "locked.jpg:2"}));
  EXPECT_EQ(query("SELECT imageid, present FROM images"), "1|1\n2|1\n3|0\n4|0\n");
}

TEST_F(ImportTest, AFailedLoadRelinksWithoutQueueingAgain) {
  absent_events events;
  jpeg("a.jpg");
  lib_->process_file("a.jpg");
  detection_->take();
  lib_->image_load_failed(ImageId(1));
  EXPECT_EQ(files(), (std::vector<std::string>{"a.jpg:1"}));
  EXPECT_EQ(query("SELECT present FROM images"), "1\n");
  EXPECT_TRUE(detection_->take().empty());
  EXPECT_EQ(events.wait(1), (std::vector<std::int64_t>{1}));
  const std::string before = query("SELECT * FROM images");
  lib_->image_load_failed(ImageId(9));
  EXPECT_EQ(query("SELECT * FROM images"), before);
}

// A detection worker that failed to load a photo imports its file again on its own thread,
// while the library thread handles a change of that file.  The one named `waits` stops after
// hashing the file until the other has written; it must then see the other's row.
class FileRaceTest : public ImportTest {
 protected:
  static constexpr bool worker_waits = true;

  void race(bool waits) {
    jpeg("a.jpg", 0, 1'500'000'000);
    lib_->process_file("a.jpg");
    ASSERT_EQ(files(), (std::vector<std::string>{"a.jpg:1"}));
    detection_->take();
    jpeg("a.jpg", 1, 1'500'000'100);  // the library's copy changed meanwhile

    std::mutex mutex;
    std::condition_variable changed;
    bool at_gate = false, open = false;
    lib_->set_hashed_hook([&](const std::string&) {
      std::unique_lock lock(mutex);
      if (at_gate) return;  // the other thread
      at_gate = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    });
    std::exception_ptr worker_failure, library_failure;
    const std::function<void()> worker = [&] {
      try {
        lib_->image_load_failed(ImageId(1));
      } catch (...) {
        worker_failure = std::current_exception();
      }
    };
    const std::function<void()> library = [&] {
      try {
        lib_->process_file("a.jpg");
      } catch (...) {
        library_failure = std::current_exception();
      }
    };
    std::thread waiting(waits == worker_waits ? worker : library);
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return at_gate; });
    }
    (waits == worker_waits ? library : worker)();
    {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
    waiting.join();
    lib_->set_hashed_hook({});

    const auto text = [](const std::exception_ptr& failure) {
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string();
    };
    EXPECT_EQ(text(worker_failure), "");
    EXPECT_EQ(text(library_failure), "");
    EXPECT_EQ(files(), (std::vector<std::string>{"a.jpg:2"}));
    EXPECT_EQ(query("SELECT imageid, present FROM images ORDER BY imageid"), "1|0\n2|1\n");
    // Queued once, by the import that added it; the worker's queues nothing.
    EXPECT_EQ(detection_->take(), (std::vector<std::int64_t>{2}));
  }
};

TEST_F(FileRaceTest, TheWorkerHashesWhileTheLibraryThreadWrites) { race(worker_waits); }

TEST_F(FileRaceTest, TheLibraryThreadHashesWhileTheWorkerWrites) { race(!worker_waits); }

TEST_F(ImportTest, ImageRecordsForOtherServices) {
  const std::string p = jpeg("outside/r.jpg");
  exiftool("outside/r.jpg", "-n -Orientation#=3");
  set_mtime(p, 1'500'000'000);
  dba::unique_transaction t(*database_);
  const ImageId id = lib_->create_image_record(p, t, "hash");
  t.commit();
  EXPECT_EQ(images(),
            (std::vector<std::string>{std::to_string(id.value) +
                                      " absent 32x24 20170714T024000/0 [{\"rotate\":180}]"}));
  EXPECT_TRUE(files().empty());
}

TEST_F(ImportTest, NewImagesEnterTheirAlbumsOncePerExclusiveType) {
  // Albums: events 1, 2; keywords 3, 4; collection 5; a type no root knows 6, 7.
  edit([&] {
    Albums albums(*database_);
    const std::vector<std::pair<int, const char*>> all{{1, "event"},   {2, "event"}, {3, "keyword"},
                                                       {4, "keyword"}, {5, "fixed"}, {6, "mine"},
                                                       {7, "mine"}};
    for (const auto& [id, type] : all) {
      albums.albumid.set(AlbumId(id));
      albums.album_name.set("a" + std::to_string(id));
      albums.album_type.set(type);
      albums.insert();
    }
    Images images(*database_);
    for (int id : {1, 2}) {
      images.imageid.set(ImageId(id));
      images.file_size.set(1);
      images.file_hash.set("h" + std::to_string(id));
      images.image_width.set(1);
      images.image_height.set(1);
      images.image_date.set(boost::posix_time::from_time_t(0));
      images.add_date.set(boost::posix_time::from_time_t(0));
      images.insert();
    }
  });
  const auto memberships = [&](int image) {
    return query(
        "SELECT group_concat(albumid) FROM (SELECT albumid FROM album_images WHERE "
        "imageid = " +
        std::to_string(image) + " ORDER BY albumid)");
  };
  const auto place = [&](const char* rel, int album, int image) {
    if (album) lib_->put_image_in_album(rel, AlbumId(album));
    edit([&] {
      dba::unique_transaction t(*database_);
      lib_->place_in_albums(t, rel, ImageId(image));
      t.commit();
    });
  };
  dba::testing::log_capture log(applog::INFO);
  place("none.jpg", 0, 1);
  EXPECT_EQ(memberships(1), "\n");
  EXPECT_FALSE(log.contains("photo"));
  const struct {
    int album;
    const char* expected;  // image 1's albums afterwards
    const char* line;      // "" for none
  } cases[] = {
      {1, "1\n", ""},
      {2, "1\n", "photo 1 not added to album 2 (already present in event)"},
      {3, "1,3\n", ""},
      {4, "1,3,4\n", ""},
      {6, "1,3,4,6\n", ""},
      {7, "1,3,4,6\n", "photo 1 not added to album 7 (already present in mine)"},
      {3, "1,3,4,6\n", "photo already in album"},
  };
  for (const auto& c : cases) {
    log.clear();
    place("x.jpg", c.album, 1);
    EXPECT_EQ(memberships(1), c.expected) << c.album;
    if (*c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
  // A request is used once ...
  place("x.jpg", 0, 2);
  EXPECT_EQ(memberships(2), "\n");
  // ... and one for an album whose row is gone (the import checks its album only at its start)
  // adds nothing.
  place("x.jpg", 99, 2);
  EXPECT_EQ(memberships(2), "\n");
  EXPECT_EQ(query("SELECT count(*) FROM album_images WHERE albumid = 99"), "0\n");
  // ... but comes back when the import rolls back.
  lib_->put_image_in_album("y.jpg", AlbumId(5));
  {
    dba::unique_transaction t(*database_);
    lib_->place_in_albums(t, "y.jpg", ImageId(2));
  }
  EXPECT_EQ(lib_->pending_albums().count("y.jpg"), 1u);

  // The parent's albums, but no second album of an exclusive type (the set of the image's types
  // is read once, before the copies).
  edit([&] {
    query("INSERT INTO album_images (albumid, imageid) VALUES (2, 2), (5, 1), (5, 2)");
    dba::unique_transaction t(*database_);
    log.clear();
    lib_->copy_parent_albums(t, ImageId(1), ImageId(2));
    t.commit();
  });
  EXPECT_EQ(memberships(2), "2,3,4,5,6\n");
  EXPECT_TRUE(log.contains("photo 2 not added to album 1 (already present in event)"));
  EXPECT_TRUE(log.contains("photo already in album"));
}

TEST_F(ImportTest, CaptionsOfPendingRequestsAndParents) {
  lib_->set_image_caption("a.jpg", "pending");
  jpeg("a.jpg");
  lib_->process_file("a.jpg");
  jpeg("a.jpg", 1, 1'600'000'000);
  lib_->process_file("a.jpg");  // a child: its parent's caption
  EXPECT_EQ(query("SELECT imageid, caption FROM images"), "1|pending\n2|pending\n");
  query("UPDATE images SET caption = 'parent' WHERE imageid = 2");
  jpeg("a.jpg", 2, 1'700'000'000);
  lib_->process_file("a.jpg");
  EXPECT_EQ(query("SELECT caption FROM images WHERE imageid = 3"), "parent\n");
}

// An import's request (album, caption) is for the one file it lands: a photo the library has,
// moved by an import to the name it registered, is reported as a rename and takes them then; a
// request is taken with its file, never left for another picture saved later under that name;
// and a write that rolls back puts it back.
TEST_F(ImportTest, ARequestIsTakenWithItsFileAlsoWhenItsPhotoIsMovedInTheLibrary) {
  edit([&] {
    Albums albums(*database_);
    albums.albumid.set(AlbumId(1));
    albums.album_name.set("Card");
    albums.album_type.set("fixed");
    albums.insert();
  });
  // "id|caption|albums" per image.
  const auto listed = [&] {
    return query(
        "SELECT imageid, ifnull(caption, '-'), ifnull((SELECT group_concat(albumid) FROM "
        "album_images m WHERE m.imageid = i.imageid), '-') FROM images i ORDER BY imageid");
  };
  const auto nothing_pending = [&] {
    return lib_->pending_albums().empty() && lib_->pending_captions().empty();
  };
  jpeg("Inbox/a.jpg");
  lib_->process_file("Inbox/a.jpg");
  lib_->put_image_in_album("Card/a.jpg", AlbumId(1));
  lib_->set_image_caption("Card/a.jpg", "secret caption A");
  fs::create_directories(file("Card"));
  fs::rename(file("Inbox/a.jpg"), file("Card/a.jpg"));
  lib_->rename_file("Card/a.jpg", "Inbox/a.jpg");
  EXPECT_EQ(files(), (std::vector<std::string>{"Card/a.jpg:1"}));
  EXPECT_EQ(listed(), "1|secret caption A|1\n") << "the moved photo is not in its album";
  EXPECT_TRUE(nothing_pending());

  // Copied in: the caption goes with its file too.
  lib_->set_image_caption("b.jpg", "for b");
  jpeg("b.jpg", 1);
  lib_->process_file("b.jpg");
  EXPECT_TRUE(nothing_pending());
  // Other pictures saved later under both names are photos of their own.
  for (const char* rel : {"Card/a.jpg", "b.jpg"}) {
    fs::remove(file(rel));
    lib_->process_file(rel);
  }
  jpeg("Card/a.jpg", 2);
  lib_->process_file("Card/a.jpg");
  jpeg("b.jpg", 3);
  lib_->process_file("b.jpg");
  EXPECT_EQ(listed(), "1|secret caption A|1\n2|for b|-\n3|-|-\n4|-|-\n")
      << "a later picture took a request made for another";

  lib_->put_image_in_album("c.jpg", AlbumId(1));
  lib_->set_image_caption("c.jpg", "kept");
  jpeg("c.jpg", 4);
  {
    dba::unique_transaction t(*database_);
    lib_->add_image(t, "c.jpg", boost::posix_time::from_time_t(1'500'000'000), "h", 1, ImageId());
  }
  EXPECT_EQ(lib_->pending_albums(), (std::map<std::string, AlbumId>{{"c.jpg", AlbumId(1)}}));
  EXPECT_EQ(lib_->pending_captions(), (std::map<std::string, std::string>{{"c.jpg", "kept"}}));
}

// End to end: 50 files lie in the folder when the library opens; its LIBRARY thread imports them
// and the rows are read back with the sqlite3 shell once the library is closed.
class LibraryImport : public dba::testing::temp_dir_test {};

TEST_F(LibraryImport, FiftyMixedFilesThroughTheLibraryThread) {
  const std::string base = path("photos");
  fs::create_directories(base + "/sub");
  int written = 0;
  for (int i = 0; i < 40; ++i, ++written)
    icache::testing::write_jpeg(base + (i % 2 ? "/sub/p" : "/p") + std::to_string(i) + ".jpg",
                                16 + i, 16, icache::testing::jpeg_kind::baseline);
  for (int i = 0; i < 5; ++i, ++written)
    fs::copy_file(base + "/p" + std::to_string(2 * i) + ".jpg",
                  base + "/sub/copy" + std::to_string(i) + ".JPG");
  for (int i = 0; i < 3; ++i, ++written) {
    const int w = 8 + i;
    std::vector<std::vector<unsigned char>> rows(8, std::vector<unsigned char>(w * 3, 40 * i));
    icache::testing::write_png(base + "/g" + std::to_string(i) + ".png", w, 8, PNG_COLOR_TYPE_RGB,
                               8, rows);
  }
  for (const char* other : {"/notes.txt", "/sub/list.csv"}) {
    std::ofstream(base + other) << "x";
    ++written;
  }
  ASSERT_EQ(written, 50);

  auto users = Data::UserDB::create();
  users->open(path("tandorelle.db"));
  Data::UserDB::install(users);
  std::mutex mutex;
  std::condition_variable changed;
  bool seen_total = false, drained = false;
  Library::set_counter_sink([&](const std::string& name, std::int64_t value) {
    std::lock_guard lock(mutex);
    if (name == "FilesTotal" && value > 0) seen_total = true;  // the 48 image files
    if (name == "FilesInQueue" && value == 0 && seen_total) drained = true;
    changed.notify_all();
  });
  auto detection = std::make_shared<recording_detection>();
  Library::create(base, detection).reset();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return drained; }));
  }
  Library::close();
  Library::set_counter_sink({});
  Data::UserDB::release();
  users.reset();

  const std::string db = base + "/Tandorelle Data/library.db";
  EXPECT_EQ(dba::testing::run_sqlite3(db,
                                      "SELECT count(*), sum(present), sum(length(file_hash) = 32),"
                                      " sum(image_date_precision) FROM images"),
            "43|43|43|0\n");
  EXPECT_EQ(
      dba::testing::run_sqlite3(db, "SELECT count(*), count(DISTINCT imageid) FROM image_files"),
      "48|43\n");
  EXPECT_EQ(dba::testing::run_sqlite3(
                db,
                "SELECT count(*) FROM image_files WHERE file_path LIKE 'sub/copy%' AND imageid IN"
                " (SELECT imageid FROM image_files WHERE file_path LIKE 'p%')"),
            "5\n");
  // Every photo was queued (some twice: copies, and the check for undetected photos at the end).
  const auto queued = detection->take();
  EXPECT_EQ(std::set<std::int64_t>(queued.begin(), queued.end()).size(), 43u);
}

// A stop while files an import landed still wait for the LIBRARY thread: those with an album or
// a caption registered are taken before the library closes, since the registrations live only in
// memory and the next start would take the files without them.  A landed file without one waits
// for the next start; a registered file that never landed is nothing.
TEST_F(LibraryImport, AStopTakesTheFilesThatHaveRegistrations) {
  const std::string base = path("photos");
  fs::create_directories(base);
  auto users = Data::UserDB::create();
  users->open(path("tandorelle.db"));
  Data::UserDB::install(users);
  auto detection = std::make_shared<recording_detection>();
  Library::create(base, detection).reset();
  std::shared_ptr<Library::detail> library = Library::current();
  const AlbumId trip(1000);
  {
    dba::unique_transaction t(library->db());
    Albums albums(library->db());
    albums.albumid.set(trip);
    albums.album_name.set("Trip");
    albums.album_type.set("fixed");
    albums.insert();
    t.commit();
  }
  // The LIBRARY thread stops at the first file it hashes until the stop interrupts it.
  const std::thread::id closing = std::this_thread::get_id();
  boost::mutex mutex;
  boost::condition_variable held_changed;
  bool held = false;
  library->set_hashed_hook([&](const std::string&) {
    if (std::this_thread::get_id() == closing) return;
    boost::unique_lock lock(mutex);
    held = true;
    held_changed.notify_all();
    for (;;) held_changed.wait(lock);
  });
  // The files' own events reach the thread through the kernel: a change pushed after the hook
  // is set orders the two for it.
  library->queue().push(fsmon::item(fsmon::CREATE_FILE, "after-the-hook.txt"));
  Library::putImageInAlbum("Trip/a.jpg", trip);
  Library::setImageCaption("Trip/a.jpg", "First");
  Library::putImageInAlbum("Trip/b.jpg", trip);
  Library::setImageCaption("Trip/c.jpg", "Third");
  Library::putImageInAlbum("Trip/never.jpg", trip);
  fs::create_directories(base + "/Trip");
  int variant = 0;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "unregistered.jpg"})
    icache::testing::write_jpeg(base + "/Trip/" + name, 16 + variant++, 16,
                                icache::testing::jpeg_kind::baseline);
  {
    boost::unique_lock lock(mutex);
    ASSERT_TRUE(held_changed.wait_for(lock, boost::chrono::seconds(60), [&] { return held; }))
        << "the library thread never took a landed file";
  }
  Library::close();
  library.reset();
  Data::UserDB::release();
  users.reset();

  EXPECT_EQ(
      dba::testing::run_sqlite3(
          base + "/Tandorelle Data/library.db",
          "SELECT f.file_path, ifnull(i.caption, '-'), ifnull(group_concat(a.album_name), '-')"
          " FROM image_files f JOIN images i USING (imageid)"
          " LEFT JOIN album_images m USING (imageid) LEFT JOIN albums a USING (albumid)"
          " GROUP BY f.file_path ORDER BY f.file_path"),
      "Trip/a.jpg|First|Trip\nTrip/b.jpg|-|Trip\nTrip/c.jpg|Third|-\n")
      << "the files landed with registrations, each with its album and caption, and only they";
}

// An album deleted while its import runs is only marked until its undo goes: the photos the
// library takes meanwhile enter it, and its undo brings them back with it.  Once the undo is
// dropped the album and those memberships go for good, and a new album given its id (ids are
// reused) takes nothing registered for the old one, before its purge or after; a new import into
// it does.
TEST_F(LibraryImport, AnAlbumDeletedDuringItsImportTakesItsPhotosBackWithItsUndoOnly) {
  const std::string base = path("photos");
  fs::create_directories(base);
  auto users = Data::UserDB::create();
  users->open(path("tandorelle.db"));
  Data::UserDB::install(users);
  const std::shared_ptr<Data::Lib::table_operations> previous =
      Data::Lib::set_table_operations(std::make_shared<Logic::EngineTableOperations>());
  Library::create(base, std::make_shared<recording_detection>()).reset();
  std::shared_ptr<Library::detail> library = Library::current();
  const dba::db_sqlite db = library->db();

  const auto rows = [&](const std::string& sql) {
    dba::unique_transaction t(db);
    sqlite::statement stmt = db.unique_write_handle()->prepare(sql);
    std::string out;
    while (stmt.step()) {
      std::string value;
      stmt.column_text(0, value);
      out += value + "\n";
    }
    return out;
  };
  // "album name: photo ids" of the albums a reader sees (those not deleted).
  const auto listed = [&] {
    return rows(
        "SELECT a.albumid || ' ' || a.album_name || ':' || ifnull((SELECT group_concat(imageid) "
        "FROM (SELECT imageid FROM album_images m WHERE m.albumid = a.albumid ORDER BY imageid)),"
        " '') FROM albums a WHERE a._df IS NULL ORDER BY a.albumid");
  };
  const auto new_album = [&](const char* name) {
    dba::unique_transaction t(db);
    Albums albums(db);
    albums.album_name.set(name);
    albums.album_type.set("fixed");
    albums.insert(&albums.albumid);
    const AlbumId id = albums.albumid.get();
    t.commit();
    return id;
  };
  {
    dba::unique_transaction t(db);
    Images images(db);
    for (int id = 1; id <= 6; ++id) {
      images.imageid.set(ImageId(id));
      images.file_size.set(1);
      images.file_hash.set("h" + std::to_string(id));
      images.image_width.set(1);
      images.image_height.set(1);
      images.image_date.set(boost::posix_time::from_time_t(id));
      images.add_date.set(boost::posix_time::from_time_t(0));
      images.insert();
    }
    t.commit();
  }
  // The library takes the file registered for `rel` as image `image`.
  const auto take = [&](const std::string& rel, int image) {
    dba::unique_transaction t(db);
    library->place_in_albums(t, rel, ImageId(image));
    t.commit();
  };
  auto undo = std::make_unique<Data::undo_state>();
  const auto delete_album = [&](AlbumId album) {
    dba::unique_transaction t(db);
    Data::undo_state::record record(*undo);
    Albums(db).update_subtree(record, {album});
    t.commit();
    return record.to_json();
  };

  const AlbumId trip = new_album("Trip");
  // The import checks the album, then registers each file just before it lands.
  const std::uint64_t checked = Library::albumGeneration(trip);
  Library::putImageInAlbum("Trip/1.jpg", trip, checked);
  take("Trip/1.jpg", 1);
  const json::value handle = delete_album(trip);
  Library::putImageInAlbum("Trip/2.jpg", trip, checked);
  take("Trip/2.jpg", 2);
  Library::putImageInAlbum("Trip/3.jpg", trip, checked);
  EXPECT_EQ(listed(), "") << "a deleted album is listed";
  undo->apply(handle);
  take("Trip/3.jpg", 3);
  EXPECT_EQ(listed(), std::to_string(trip.value) + " Trip:1,2,3\n")
      << "the undone album holds every photo its import landed, also those taken while it was "
         "deleted";

  // Deleted again, and its undo dropped: the album goes for good, with its photos' memberships.
  delete_album(trip);
  Library::putImageInAlbum("Trip/4.jpg", trip, checked);  // registered before the purge
  undo.reset();
  EXPECT_EQ(rows("SELECT count(*) FROM album_images"), "0\n");
  const AlbumId next = new_album("Next");
  ASSERT_EQ(next, trip) << "the new album was not given the purged album's id, so this test "
                           "shows nothing about ids given again";
  take("Trip/4.jpg", 4);
  Library::putImageInAlbum("Trip/5.jpg", trip, checked);  // the old import goes on
  take("Trip/5.jpg", 5);
  // A new import into the new album checks it anew.
  Library::putImageInAlbum("Next/6.jpg", next, Library::albumGeneration(next));
  take("Next/6.jpg", 6);
  EXPECT_EQ(listed(), std::to_string(next.value) + " Next:6\n")
      << "the new album holds only the photos of its own import";

  library.reset();
  Library::close();
  Data::Lib::set_table_operations(previous);
  Data::UserDB::release();
  users.reset();
}

}  // namespace
