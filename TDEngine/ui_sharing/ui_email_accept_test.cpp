#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/testing/commit_count.hpp"
#include "TDEngine/testing/parcelyn_mail_fixture.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/testing/waiting_log.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "TDEngine/ui_sharing/ui_email.hpp"
#include "applog/testing.hpp"
#include "dba/test_support.hpp"

namespace Logic {
namespace ui_email_accept_test {

namespace fs = std::filesystem;
using testing::parse;
using testing::text;

// The library's own import, telling who waits which paths it has been through.
class watched_import : public Library::file_changes {
 public:
  void process_file(Library::detail& library, const std::string& rel) override {
    Library::file_changes::process_file(library, rel);
    seen(rel);
  }
  void rename_file(Library::detail& library, const std::string& rel,
                   const std::string& old) override {
    Library::file_changes::rename_file(library, rel, old);
    seen(rel);
  }
  // Waits (a guard only) until the import has been through `rel`.
  bool wait(const std::string& rel) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::guard, [&] { return seen_.contains(rel); });
  }

 private:
  void seen(const std::string& rel) {
    std::lock_guard lock(mutex_);
    seen_.insert(rel);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> seen_;
};

// One received photo: its bytes as stored, hash and stored name.
struct received {
  stdx::binary bytes;
  std::string hash;
  std::string name;
};

// A library opened by the library service with its own import, mails 1 and 2 received, album
// 7 "Trip 2/3: go", album 8 "..", person 5 "Known Person" holding external id "ext-k", persons
// 6 and 7 holding "ext-a" and "ext-b".
class AcceptFiles : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    Data::set_id_json_encoding(2);
    log_ = std::make_shared<testing::waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    album(7, "NULL", "fixed", "Trip 2/3: go");
    album(8, "NULL", "fixed", "..");
    exec(
        "INSERT INTO persons(personid, first_name, last_name) VALUES (5, 'Known', 'Person'), "
        "(6, 'A', NULL), (7, 'B', NULL);"
        "INSERT INTO external_persons(externalid, personid) VALUES ('ext-k', 5), ('ext-a', 6), "
        "('ext-b', 7);"
        "INSERT INTO parcelyn.parcelyn_emails(emailid, email_hash, header, date_received) "
        "VALUES (1, 'm1', '{}', '20200101T000000'), (2, 'm2', '{}', '20200101T000000');");
    received_folder_ = fs::path(base_) / "Tandorelle Data" / "parcelyn";
    fs::create_directories(received_folder_);
    close();
    import_ = std::make_shared<watched_import>();
    Library::set_file_changes(import_);
    Library::open(base_, idle_face_detection()).reset();
    library_ = Data::LibDB::db();
    ui_ = std::make_shared<testing::test_local_ui>(true);
  }
  void TearDown() override {
    library_.reset();
    Library::close();
    Library::set_file_changes({});
    sink_.reset();
    ui_library_test::TearDown();
  }

  // A photo received in mail `email` with `meta` (SQL text of the metadata, or NULL), in `state`.
  received receive(int seed, const std::string& meta = "'{\"caption\":\"c\"}'", int state = 1,
                   int email = 1) {
    received r;
    r.bytes = testing::parcelyn_mail::jpeg(48 + seed, 32, seed);
    r.hash = Data::Lib::tiger_hash(r.bytes.data(), r.bytes.size());
    r.name = Data::Lib::ParcelynFiles::stored_file_name(r.hash);
    std::ofstream(received_folder_ / r.name, std::ios::binary)
        << testing::parcelyn_mail::text(r.bytes);
    exec("INSERT INTO parcelyn.parcelyn_files(file_hash, file_size, file_state) VALUES ('" +
         r.hash + "', " + std::to_string(r.bytes.size()) + ", " + std::to_string(state) +
         "); INSERT INTO parcelyn.parcelyn_email_files(emailid, file_hash, file_metadata) "
         "VALUES (" +
         std::to_string(email) + ", '" + r.hash + "', " + meta + ");");
    return r;
  }
  static std::string file_id(const received& r, int email = 1) {
    return "[\"" + r.hash + "\", \"e" + std::to_string(email) + "\"]";
  }

  std::string accept(const std::string& args) {
    return testing::outcome_of([&] { return UI_Email::parcelynAcceptFiles(*ui_, parse(args)); });
  }
  // Rows once the library's own writes have committed.
  std::string committed(const std::string& query) {
    dba::shared_transaction tr(*library_);
    return rows(query);
  }
  std::string state_of(const received& r) {
    return committed("SELECT file_state FROM parcelyn.parcelyn_files WHERE file_hash = '" + r.hash +
                     "'");
  }
  // The files and folders below the library folder (its data folder left out), sorted.
  std::string tree() {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(base_); it != fs::end(it); ++it) {
      const std::string rel = it->path().lexically_relative(base_).string();
      if (rel.starts_with("Tandorelle Data")) {
        it.disable_recursion_pending();
        continue;
      }
      entries.push_back(rel + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const std::string& e : entries) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  static bool same_file(const fs::path& a, const fs::path& b) {
    int status = 1;
    dba::testing::command_output("cmp -s '" + a.string() + "' '" + b.string() + "'", &status);
    return status == 0;
  }

  std::shared_ptr<testing::waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  std::shared_ptr<watched_import> import_;
  std::shared_ptr<LocalUI> ui_;
  fs::path received_folder_;
};

// The whole road: into an album (its name made a folder name), with the sender's date, caption,
// edits, faces and people; the copy imported into the album, the mail file then listed as 0.
TEST_F(AcceptFiles, APhotoArrivesInTheAlbumWithTheSendersMetadata) {
  const received r = receive(
      1,
      R"('{"date": "20190704T1230", "date_precision": 5, "caption": "Lake", )"
      R"("manipulations": [{"Rotate": 90}], "faces": [)"
      R"({"ids": ["ext-k"], "eye_left": [1.5, 2.25], "eye_right": [8, 2], "point": [1, 1], "size": [4, 4]},)"
      R"({"ids": ["ext-a", "ext-b"], "point": [10, 20], "size": [30, 40], "angle": 12.5},)"
      R"({"name": ["  Ann ", " Lee"], "point": [5, 6]},)"
      R"({"point": [7, 8], "size": [9]}]}')");
  ASSERT_EQ(accept(R"({"AlbumId": 115, "FileIds": [)" + file_id(r) + "]}"), "null");
  const std::string rel = "Trip 2_3_ go/" + r.name + ".jpg";
  ASSERT_TRUE(import_->wait(rel)) << tree();
  EXPECT_TRUE(same_file(fs::path(base_) / rel, received_folder_ / r.name));

  EXPECT_EQ(committed("SELECT imageid, present, image_date, image_date_precision, "
                      "image_date_orig IS NOT NULL, caption, manipulations, processed FROM images"),
            "1|1|20190704T123000|5|1|Lake|[{\"Rotate\":90}]|1");
  EXPECT_EQ(committed("SELECT albumid FROM album_images WHERE imageid = 1"), "7");
  EXPECT_EQ(committed("SELECT file_path FROM image_files"), rel);
  // Eyes win over the box; two matching persons make a new one; "name" trimmed; faces without
  // ids share the person the first of them made.
  EXPECT_EQ(committed("SELECT f.personid, left_eye_x, left_eye_y, right_eye_x, bbox_x, bbox_y, "
                      "bbox_w, bbox_h, bbox_rotate, tag_x, tag_y, first_name, last_name "
                      "FROM faces f JOIN persons p USING (personid) ORDER BY faceid"),
            "5|1.5|2.25|8.0|-|-|-|-|-|-|-|Known|Person "
            "8|-|-|-|10|20|30|40|12.5|-|-|-|Unknown "
            "9|-|-|-|-|-|-|-|-|5|6|Ann|Lee "
            "9|-|-|-|-|-|-|-|-|7|8|Ann|Lee");
  // The new persons hold their own global ids only: ids two persons hold stay theirs.
  EXPECT_EQ(committed("SELECT personid, count(*), sum(local_flag) FROM external_persons "
                      "GROUP BY personid ORDER BY personid"),
            "5|1|- 6|1|- 7|1|- 8|1|1 9|1|1");
  EXPECT_EQ(state_of(r), "1");
  const json::value listed = UI_Email::parcelynEmails(*ui_, parse("{}"));
  EXPECT_EQ(text(listed.get_array()[0]["Files"].get_array()[0]["State"]), "0");
  EXPECT_EQ(log_->count("End UI::parcelynAcceptFiles()"), 1u);
}

// Files already in the library, in another state, or named by an unknown hash are passed over
// without a word; a missing copy becomes 4 and a damaged one 3, each logged, and the call goes
// on with the next file.
TEST_F(AcceptFiles, OnlyWaitingIntactFilesAreAccepted) {
  const received present = receive(1), no_thumbnail = receive(2, "NULL", 2),
                 corrupted = receive(3, "NULL", 3), missing_before = receive(4, "NULL", 4),
                 deleted = receive(5), changed = receive(6), good = receive(7);
  exec(
      "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
      "image_date, add_date, present) VALUES (1, 1, '" +
      present.hash + "', 1, 1, '20200101T000000', '20200101T000000', 1);");
  fs::remove(received_folder_ / deleted.name);
  {
    std::fstream f(received_folder_ / changed.name,
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  std::string ids;
  for (const received* r :
       {&present, &no_thumbnail, &corrupted, &missing_before, &deleted, &changed, &good})
    ids += file_id(*r) + ",";
  ASSERT_EQ(accept(R"({"FileIds": [)" + ids + R"( ["unknown", "e1"]]})"), "null");

  const struct {
    const received* file;
    const char* state;
    bool written;
  } cases[] = {{&present, "1", false},   {&no_thumbnail, "2", false},
               {&corrupted, "3", false}, {&missing_before, "4", false},
               {&deleted, "4", false},   {&changed, "3", false},
               {&good, "1", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(state_of(*c.file), c.state) << c.file->name;
    EXPECT_EQ(fs::exists(fs::path(base_) / (c.file->name + ".jpg")), c.written) << c.file->name;
  }
  EXPECT_EQ(log_->count("parcelyn: file " + deleted.name + " not found"), 1u);
  const std::string damaged = "parcelyn: file " + changed.name + " corrupted\n\thash ";
  EXPECT_EQ(log_->count(damaged), 1u) << log_->all();
  EXPECT_EQ(
      log_->count(" expected " + changed.hash + "\n\tsize " + std::to_string(changed.bytes.size()) +
                  " expected " + std::to_string(changed.bytes.size())),
      1u);
  EXPECT_EQ(committed("SELECT count(*) FROM images"), "2");
  EXPECT_EQ(log_->count("parcelyn: file " + present.name), 0u);
}

// The rows of the files a call accepts (a new image, or a missing copy's state) are committed
// together, not with a COMMIT per file; each copy still lands after its row, so that the
// library's import finds the image the call made rather than making one of its own.
TEST_F(AcceptFiles, TheRowsOfTheFilesOfACallAreCommittedTogether) {
  std::vector<received> files;
  std::string ids;
  for (int seed = 1; seed <= 8; ++seed) {
    files.push_back(receive(seed));
    ids += (ids.empty() ? "" : ",") + file_id(files.back());
  }
  fs::remove(received_folder_ / files[0].name);
  std::size_t commits = 0;
  {
    const testing::thread_commits counted(*library_);
    ASSERT_EQ(accept(R"({"FileIds": [)" + ids + "]}"), "null");
    commits = counted.count();
  }
  EXPECT_GE(commits, 1u);
  EXPECT_LT(commits, files.size()) << "a COMMIT per file";
  EXPECT_EQ(state_of(files[0]), "4");
  for (std::size_t i = 1; i < files.size(); ++i)
    ASSERT_TRUE(import_->wait(files[i].name + ".jpg")) << tree();
  EXPECT_EQ(committed("SELECT count(*), sum(caption = 'c'), sum(present) FROM images"), "7|7|7");
}

// A file whose rows fail ends the call with its failure, as when each file committed alone: the
// files taken before it keep their rows and get their copies, the files after it wait.
TEST_F(AcceptFiles, AFileThatFailsLeavesTheFilesBeforeItAccepted) {
  std::vector<received> files;
  for (int seed = 1; seed <= 4; ++seed) files.push_back(receive(seed));
  // The call takes the files in the order of their hashes.
  std::sort(files.begin(), files.end(),
            [](const received& a, const received& b) { return a.hash < b.hash; });
  std::string ids;
  for (std::size_t i = 0; i < files.size(); ++i)  // mail 2 does not hold the third file
    ids += (i == 0 ? "" : ",") + file_id(files[i], i == 2 ? 2 : 1);
  EXPECT_TRUE(accept(R"({"FileIds": [)" + ids + "]}").starts_with("error: ASSERT FAILED"));
  // Their rows and copies are there when the call ends; the import then takes the copies.
  ASSERT_EQ(committed("SELECT group_concat(file_hash, ' ') FROM (SELECT file_hash FROM images "
                      "WHERE caption = 'c' ORDER BY file_hash)"),
            files[0].hash + " " + files[1].hash);
  const std::string first = files[0].name + ".jpg", second = files[1].name + ".jpg";
  ASSERT_EQ(tree(), std::min(first, second) + " " + std::max(first, second));
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(import_->wait(files[i].name + ".jpg")) << tree();
  EXPECT_EQ(committed("SELECT count(*), sum(present) FROM images"), "2|2");
}

// Holds the thread that writes a line containing `part` until released.
class latch_sink : public applog::filter_sink {
 public:
  explicit latch_sink(std::string part) : applog::filter_sink(applog::TRACE), part_(part) {}
  void write(const std::string& text, bool date_line, bool) override {
    if (date_line || text.find(part_) == std::string::npos) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::guard, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string part_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

// While the call handles its files (here held at the line of a missing copy), another thread's
// write of the library commits and a read that follows it is answered: the call holds no level
// of the library between its reads.
TEST_F(AcceptFiles, TheLibraryIsReadAndWrittenWhileFilesAreHandled) {
  const received written = receive(1, "NULL"), missing = receive(2, "NULL");
  fs::remove(received_folder_ / missing.name);
  const auto latch = std::make_shared<latch_sink>("parcelyn: file " + missing.name + " not found");
  const applog::testing::scoped_sink held(latch);
  auto call = std::async(std::launch::async, [&] {
    return accept(R"({"AlbumId": 115, "FileIds": [)" + file_id(written) + "," + file_id(missing) +
                  "]}");
  });
  ASSERT_TRUE(latch->wait_held()) << "the call never reached the missing copy";
  // Held: the writer and the reader each get their level, or stay blocked by the call.
  auto writer = std::async(std::launch::async, [&] {
    exec("INSERT INTO albums(albumid, album_type, album_name) VALUES (9, 'fixed', 'meanwhile');");
  });
  const bool wrote = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  auto reader = std::async(std::launch::async, [&] {
    return committed("SELECT album_name FROM albums WHERE albumid = 9");
  });
  const bool read = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  latch->release();
  ASSERT_EQ(call.get(), "null");
  EXPECT_TRUE(wrote) << "a write of the library waited for the call";
  EXPECT_TRUE(read) << "a read of the library waited for the call";
  EXPECT_EQ(reader.get(), "meanwhile");
  EXPECT_EQ(state_of(missing), "4");
  const std::string rel = "Trip 2_3_ go/" + written.name + ".jpg";
  EXPECT_TRUE(import_->wait(rel)) << tree();
  EXPECT_EQ(committed("SELECT count(*) FROM album_images WHERE albumid = 7"), "1");
}

// Names taken (a file, a folder, a symbolic link) give way to the next number; nothing is ever
// replaced.
TEST_F(AcceptFiles, ACopyTakesTheFirstFreeName) {
  const received first = receive(1), second = receive(2, "NULL");
  std::ofstream(fs::path(base_) / (first.name + ".jpg")) << "mine";
  fs::create_directory(fs::path(base_) / (first.name + "0.jpg"));
  fs::create_symlink("/nonexistent", fs::path(base_) / (first.name + "1.jpg"));
  ASSERT_EQ(accept(R"({"FileIds": [)" + file_id(first) + "," + file_id(second) + "]}"), "null");
  EXPECT_TRUE(same_file(fs::path(base_) / (first.name + "2.jpg"), received_folder_ / first.name));
  EXPECT_TRUE(same_file(fs::path(base_) / (second.name + ".jpg"), received_folder_ / second.name));
  std::ifstream mine(fs::path(base_) / (first.name + ".jpg"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
  // Metadata NULL: no row made by the call; the import makes it.
  ASSERT_TRUE(import_->wait(second.name + ".jpg"));
  EXPECT_EQ(committed("SELECT count(*) FROM images WHERE file_hash = '" + second.hash + "'"), "1");
}

// The destination folder: one folder per component, made one at a time below the library
// folder; a component held by something else gets a number.  Made also when no file is accepted.
TEST_F(AcceptFiles, DestinationFoldersAreMadeInsideTheLibrary) {
  fs::create_directories(path("elsewhere"));
  const struct {
    const char* prepare;  // "f:name" a file, "l:name" a link to a folder outside
    const char* args;
    const char* outcome;
    const char* tree;
  } cases[] = {
      {"", R"({"FileIds": []})", "null", ""},
      {"", R"({"FileIds": [], "DestinationFolder": null})", "null", ""},
      {"", R"({"FileIds": [], "DestinationFolder": "a/b"})", "null", "a/ a/b/"},
      {"f:a", R"({"FileIds": [], "DestinationFolder": "a/b"})", "null", "a a0/ a0/b/"},
      {"f:a f:a0", R"({"FileIds": [], "DestinationFolder": "a//b/"})", "null", "a a0 a1/ a1/b/"},
      {"l:s", R"({"FileIds": [], "DestinationFolder": "s/x"})", "null", "s0/ s0/x/ s@"},
      {"", R"({"FileIds": [], "DestinationFolder": "x/Tandorelle Data"})", "null",
       "x/ x/Tandorelle Data/"},
      {"", R"({"FileIds": [], "AlbumId": 115})", "null", "Trip 2_3_ go/"},
      {"", R"({"FileIds": [], "AlbumId": "a8"})", "null", "_/"},
      {"", R"({"FileIds": [], "AlbumId": 115, "DestinationFolder": "d"})", "null", "d/"},
      {"", R"({"FileIds": [], "AlbumId": 99, "DestinationFolder": "d"})", "error: album not found",
       ""},
      {"", R"({"FileIds": [], "DestinationFolder": 5})",
       "error: json::bad_get: expected string but found integer", ""},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(base_))
      if (entry.path().filename() != "Tandorelle Data") fs::remove_all(entry.path());
    std::istringstream prepare(c.prepare);
    for (std::string item; prepare >> item;) {
      const fs::path at = fs::path(base_) / item.substr(2);
      if (item[0] == 'f') std::ofstream(at) << "x";
      if (item[0] == 'l') fs::create_directory_symlink(path("elsewhere"), at);
    }
    const std::string prepared = tree();
    EXPECT_EQ(accept(c.args), c.outcome) << c.args;
    std::string expected = c.tree;
    if (c.outcome != std::string("null")) expected = prepared;
    EXPECT_EQ(tree(), expected) << c.args;
  }
  EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

// Whoever asks, the folder stays inside the library and where the folder monitor looks.
TEST_F(AcceptFiles, AFolderOutsideTheLibraryOrHiddenFromItIsRefused) {
  const received r = receive(1);
  const std::string nul = std::string("a") + '\0' + "b";
  for (const std::string& folder :
       {std::string("/abs"), std::string("../x"), std::string("a/../../x"), std::string(".x"),
        std::string("a/./b"), std::string("Tandorelle Data/x"), std::string("Tandorelle Data"),
        nul}) {
    json::value args = parse(R"({"AlbumId": 115, "FileIds": [)" + file_id(r) + "]}");
    args["DestinationFolder"] = json::value(folder);
    EXPECT_EQ(testing::outcome_of([&] { return UI_Email::parcelynAcceptFiles(*ui_, args); }),
              "error: invalid destination folder")
        << folder;
  }
  EXPECT_EQ(tree(), "");
  EXPECT_EQ(committed("SELECT count(*) FROM images"), "0");
  EXPECT_EQ(fs::exists(path("x")), false);
}

TEST_F(AcceptFiles, SendersDatesAndPeopleAsTheyCome) {
  const struct {
    const char* meta;
    const char* image;   // date, precision, orig set, caption
    const char* people;  // the faces' persons and names
  } cases[] = {
      {R"({"date": "2019", "date_precision": 0, "caption": "x"})", "photo|0|0|x", ""},
      {R"({"date": "2019", "date_precision": 1})", "20190101T000000|1|1|-", ""},
      {R"({"date": "not a date", "date_precision": 3, "caption": "kept"})", "photo|0|0|kept", ""},
      {R"({"faces": [{"ids": ["ext-k"]}, {}, {"ids": []}]})", "photo|0|0|-",
       "5 Known Person, new - Unknown, same as 2"},
  };
  int seed = 0;
  for (const auto& c : cases) {
    const received r = receive(++seed, "'" + std::string(c.meta) + "'");
    ASSERT_EQ(accept(R"({"FileIds": [)" + file_id(r) + "]}"), "null") << c.meta;
    std::string image = committed(
        "SELECT image_date, image_date_precision, image_date_orig IS NOT NULL, caption, imageid "
        "FROM images WHERE file_hash = '" +
        r.hash + "'");
    const std::string id = image.substr(image.rfind('|') + 1);
    image = image.substr(0, image.rfind('|'));
    // A date the sender did not give is the one the photo gave (its file time here).
    if (image.find("|0|0|") != std::string::npos) image = "photo" + image.substr(image.find('|'));
    EXPECT_EQ(image, c.image) << c.meta;
    const std::string persons = committed(
        "SELECT group_concat(personid || ' ' || ifnull(first_name, '-') || ' ' || last_name, "
        "', ') FROM (SELECT f.personid, first_name, last_name FROM faces f JOIN persons p USING "
        "(personid) WHERE imageid = " +
        id + " ORDER BY faceid)");
    if (*c.people) {
      // Faces without ids share one new person per call.
      EXPECT_TRUE(persons.starts_with("5 Known Person, ")) << persons;
      const std::string rest = persons.substr(16);
      const std::string first_new = rest.substr(0, rest.find(','));
      EXPECT_EQ(rest, first_new + ", " + first_new) << persons;
      EXPECT_TRUE(first_new.ends_with(" - Unknown")) << persons;
    } else {
      EXPECT_EQ(persons, "-") << persons;
    }
  }
  EXPECT_EQ(log_->count("date 'not a date' ignored"), 1u) << log_->all();
}

TEST_F(AcceptFiles, BadArgumentsFailBeforeAnythingIsWritten) {
  const received r = receive(1);
  const struct {
    const char* args;
    const char* outcome;
  } cases[] = {
      {R"({"FileIds": [["h"]]})", "error: file not found"},
      {R"({"FileIds": "x"})", "error: json::bad_get: expected array but found string"},
      {R"({"FileIds": [5]})", "error: json::bad_get: expected array but found integer"},
      {R"({"FileIds": [[5, "e1"]]})", "error: json::bad_get: expected string but found integer"},
      {"{}", "error: json::bad_get: expected array but found null"},
  };
  for (const auto& c : cases) EXPECT_EQ(accept(c.args), c.outcome) << c.args;
  EXPECT_TRUE(accept(R"({"AlbumId": "x", "FileIds": []})").starts_with("error: "));
  // A mail that does not hold the file.
  EXPECT_TRUE(
      accept(R"({"FileIds": [)" + file_id(r, 2) + "]}").starts_with("error: ASSERT FAILED"));
  EXPECT_EQ(log_->count("email_files.numRows() > 0"), 1u) << log_->all();
  EXPECT_EQ(committed("SELECT count(*) FROM images"), "0");
  EXPECT_EQ(tree(), "");
}

}  // namespace ui_email_accept_test
}  // namespace Logic
