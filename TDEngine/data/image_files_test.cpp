#include <gtest/gtest.h>
#include <utime.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "icache/cv_exception.hpp"
#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/manipulations.hpp"
#include "icache/test_support.hpp"
#include "icache/xmp.hpp"
#include "platform/files.hpp"

namespace {

using namespace Data::Lib;
namespace fs = std::filesystem;
using boost::posix_time::ptime;

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new icache::testing::xmp_environment);

std::string run(const std::string& command) { return icache::testing::run_command(command); }

ptime mtime_of(const std::string& path) {
  return boost::posix_time::from_time_t(platform::stat_file(path)->mtime);
}

void set_mtime(const std::string& path, std::time_t t) {
  const utimbuf times{t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

class image_files_test : public Data::testing::library_test {
 protected:
  void TearDown() override {
    ImagesThumbnails::set_save_poster({});
    ImagesThumbnails::set_kept_thumbnails_limit({});
    library_test::TearDown();
  }

  std::string jpeg(const std::string& rel, int w = 64, int h = 48,
                   icache::testing::rgb (*pattern)(int, int) = icache::testing::block_colour) {
    const std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    icache::testing::write_jpeg(p, w, h, icache::testing::jpeg_kind::baseline, pattern);
    set_mtime(p, 1'500'000'000);
    return p;
  }
  // Face detection has taken photo `id`: a thumbnail made while served is then stored.
  void mark_processed(std::int64_t id) {
    edit([&] {
      Images images(db_);
      images.processed.set(Images::processed_flag{1});
      images.update(images.imageid == ImageId(id));
    });
  }
  // An image row for the file at `rel` (its real size and hash) with file rows for `files`.
  void add_photo(std::int64_t id, const std::string& rel, std::vector<std::string> files = {},
                 std::optional<std::uint32_t> size = {}) {
    const std::string p = path(rel);
    if (files.empty()) files.push_back(rel);
    edit([&] {
      Images images(db_);
      images.imageid.set(ImageId(id));
      images.file_size.set(size.value_or(static_cast<std::uint32_t>(fs::file_size(p))));
      images.file_hash.set(file_hash(p));
      images.image_width.set(64);
      images.image_height.set(48);
      images.image_date.set(mtime_of(p));
      images.add_date.set(mtime_of(p));
      images.insert();
      ImagesFiles rows(db_);
      for (const std::string& f : files) {
        rows.file_path.set(f);
        rows.file_date.set(mtime_of(path(f)));
        rows.imageid.set(ImageId(id));
        rows.insert();
      }
    });
  }
  std::string locate(std::int64_t id) {
    dba::shared_transaction t(db_);
    Images images(db_);
    images.select_by_key(ImageId(id));
    return images.find_file();
  }
};

TEST_F(image_files_test, the_hash_text_is_the_tiger_digest_of_the_bytes_in_base64) {
  for (const std::string& content : {std::string(), std::string("abc"), std::string(50000, 'q')}) {
    const std::string p = path("f.bin");
    std::ofstream(p, std::ios::binary) << content;
    // rhash writes the three words least significant byte first.
    const std::string expected =
        run("rhash --printf '%{tiger}' '" + p +
            "' | python3 -c \"import sys,base64;h=bytes.fromhex(sys.stdin.read().strip());"
            "print(base64.b64encode(b''.join(h[i:i+8][::-1] for i in range(0,24,8))).decode(),"
            "end='')\"");
    EXPECT_EQ(file_hash(p), expected) << content.size();
    EXPECT_EQ(file_hash(p).size(), 32u);
  }
  dba::testing::log_capture log(applog::WARNING);
  EXPECT_EQ(file_hash(path("missing")), "");
  EXPECT_TRUE(log.contains("file_hash: failed to open '" + path("missing") + "'"));
}

TEST_F(image_files_test, full_paths_are_rooted_or_below_the_library_base) {
  edit([&] {
    add_image(1);
    ImagesFiles rows(db_);
    for (const char* p : {"a/b.jpg", "/abs/c.jpg", "C:/x/d.jpg"}) {
      rows.file_path.set(p);
      rows.imageid.set(ImageId(1));
      rows.insert();
    }
  });
  dba::shared_transaction t(db_);
  ImagesFiles rows(db_);
  rows.select(dba::sql_boolean::constant(true), {{rows.file_path}});
  std::vector<std::string> got;
  for (; rows.current_row() < rows.row_count(); rows.next()) got.push_back(rows.full_path());
  const std::string base = fs::path(file_).parent_path().string();
  EXPECT_EQ(got, (std::vector<std::string>{"/abs/c.jpg", base + "/C:/x/d.jpg", base + "/a/b.jpg"}));
}

TEST_F(image_files_test, a_touched_file_is_proven_by_its_hash_and_its_row_is_left_alone) {
  const std::string p = jpeg("a.jpg");
  add_photo(1, "a.jpg");
  set_mtime(p, 1'600'000'000);
  dba::testing::log_capture log(applog::WARNING);
  EXPECT_EQ(locate(1), p);
  EXPECT_TRUE(log.contains("file '" + p + "' has correct hash but incorrect last modified date (" +
                           "2017-Jul-14 02:40:00 vs. 2020-Sep-13 12:26:40)"));
  dba::shared_transaction t(db_);
  ImagesFiles files(db_);
  EXPECT_FALSE(Images::loadImage(file_hash(p), files, fs::file_size(p), ImageId(1)).image.empty());
  EXPECT_EQ(sql("library.db", "SELECT file_date FROM image_files"), "20170714T024000\n");
}

TEST_F(image_files_test, time_stamps_are_trusted_before_any_hash) {
  // Replaced by other bytes of the same size and time: the date proves it (no hashing).
  const std::string p = jpeg("a.jpg");
  add_photo(1, "a.jpg");
  const std::string stored_hash = file_hash(p);
  std::string bytes = icache::testing::read_whole(p);
  bytes[bytes.size() / 2] ^= 0x55;
  std::ofstream(p, std::ios::binary) << bytes;
  set_mtime(p, 1'500'000'000);
  EXPECT_EQ(locate(1), p);
  // loadFile never trusts a date.
  dba::shared_transaction t(db_);
  ImagesFiles files(db_);
  EXPECT_TRUE(loadFile(stored_hash, files, ImageId(1), bytes.size()).empty());
}

TEST_F(image_files_test, an_edited_copy_is_skipped_for_the_next_proven_one) {
  const std::string a = jpeg("a/p.jpg"), b = jpeg("b/p.jpg");
  add_photo(1, "a/p.jpg", {"a/p.jpg", "b/p.jpg"});
  const std::string original = icache::testing::read_whole(b);
  std::string edited = original;
  edited[edited.size() / 2] ^= 0x55;
  std::ofstream(a, std::ios::binary) << edited;
  set_mtime(a, 1'500'000'000);

  dba::testing::log_capture log(applog::WARNING);
  dba::shared_transaction t(db_);
  ImagesFiles files(db_);
  const stdx::binary got = loadFile(file_hash(b), files, ImageId(1), original.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), original);
  EXPECT_TRUE(log.contains("loadFile: file '" + a + "' has incorrect hash"));
}

TEST_F(image_files_test, a_wrong_stored_size_is_never_picked) {
  const std::string p = jpeg("a.jpg");
  const auto size = static_cast<std::uint32_t>(fs::file_size(p));
  add_photo(1, "a.jpg", {}, size + 1);
  EXPECT_EQ(locate(1), "");
  dba::shared_transaction t(db_);
  ImagesFiles files(db_);
  EXPECT_TRUE(loadFile(file_hash(p), files, ImageId(1), size + 1).empty());
  EXPECT_TRUE(Images::loadImage(file_hash(p), files, size + 1, ImageId(1)).image.empty());
}

TEST_F(image_files_test, thumbnails_are_made_served_reencoded_and_stored_later) {
  const std::string p = jpeg("a.jpg", 640, 480, icache::testing::noise_colour);
  add_photo(1, "a.jpg");
  mark_processed(1);
  std::vector<std::function<void()>> posted;
  ImagesThumbnails::set_save_poster([&](std::function<void()> f) { posted.push_back(f); });
  ImagesThumbnails thumbnails(db_);

  // Made on the fly: the engine's own quality-85 encoding of the scaled photo.
  XMPImage expected = Image::Load(p);
  image_transformation::scale_to_fit(
      expected, json::value(json::object_type{{"MaxWidth", json::value(200)},
                                              {"MaxHeight", json::value(200)}}));
  const stdx::binary expected_bytes = Image::SaveJPEGData(expected, 85);
  const stdx::binary made = thumbnails.get_thumbnail({}, ImageId(1));
  EXPECT_EQ(std::string(made.begin(), made.end()),
            std::string(expected_bytes.begin(), expected_bytes.end()));
  {
    std::ofstream(path("t.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(made.data()), made.size());
    EXPECT_EQ(run("djpeg -pnm '" + path("t.jpg") + "' | head -c 11"), "P6\n200 150\n");
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(sql("images.db", "SELECT count(*) FROM image_thumbnails"), "0\n");
  posted[0]();
  EXPECT_EQ(sql("images.db", "SELECT imageid, serial_number, version FROM image_thumbnails"),
            "1|0|2\n");

  // Stored and current: served unchanged, nothing posted; options re-encode at quality 80.
  // The look-up logs the one statement it runs (table aliases aside, which name the objects).
  posted.clear();
  dba::testing::log_capture looked_up(applog::INFO);
  const stdx::binary stored = thumbnails.get_thumbnail({}, ImageId(1));
  std::smatch statement;
  const std::string logged = looked_up.text();
  ASSERT_TRUE(std::regex_search(logged, statement, std::regex(R"(INFO: DB\[\d+\] (SELECT .*))")));
  EXPECT_EQ(std::regex_replace(statement[1].str(), std::regex(R"(\bt\d\d[0-9a-z]+\b)"), "tX"),
            "SELECT tX.image_thumbnail FROM images.image_thumbnails tX WHERE tX.imageid = 1 AND"
            " tX.serial_number IN (SELECT tX.serial_number FROM main.images tX WHERE tX.imageid"
            " = 1)");
  EXPECT_EQ(std::regex_replace(logged, std::regex(R"(.*INFO: DB\[\d+\] )"), ""),
            statement[1].str() + "\n1 rows\n");
  EXPECT_EQ(std::string(stored.begin(), stored.end()), std::string(made.begin(), made.end()));
  const stdx::binary small = thumbnails.get_thumbnail(
      json::object_type{{"MaxWidth", json::value(64)}, {"MaxHeight", json::value(64)}}, ImageId(1));
  XMPImage small_image = LoadJPEGData(small.data(), small.size());
  EXPECT_EQ(small_image.image.cols, 64);
  EXPECT_EQ(small_image.image.rows, 48);
  // Sizes are clamped to 1..200 and non-numbers ignored, whatever a peer sends.
  const stdx::binary clamped = thumbnails.get_thumbnail(
      json::object_type{{"Width", json::value(1'000'000'000)}, {"Height", json::value("x")}},
      ImageId(1));
  EXPECT_EQ(LoadJPEGData(clamped.data(), clamped.size()).image.cols, 200);
  EXPECT_TRUE(posted.empty());

  // A new serial number makes the stored one stale; a save made for an older serial is refused.
  edit([&] {
    Images images(db_);
    images.serial_number.set(5);
    images.update(images.imageid == ImageId(1));
  });
  thumbnails.get_thumbnail({}, ImageId(1));
  ASSERT_EQ(posted.size(), 1u);
  edit([&] {
    Images images(db_);
    images.serial_number.set(6);
    images.update(images.imageid == ImageId(1));
  });
  dba::testing::log_capture log(applog::WARNING);
  posted[0]();
  EXPECT_TRUE(log.contains("ImageThumbnails: not saving image 1"));
  EXPECT_EQ(sql("images.db", "SELECT serial_number FROM image_thumbnails"), "0\n");
}

// A UI asks for the thumbnail and a smaller one before and after the detection worker stored
// the photo's thumbnail (shrunk while the photo decodes): each call gives the same bytes either
// way.
TEST_F(image_files_test, a_resized_thumbnail_does_not_depend_on_whether_one_is_stored) {
  jpeg("a.jpg", 640, 480, icache::testing::noise_colour);
  add_photo(1, "a.jpg");
  ImagesThumbnails thumbnails(db_);
  const json::object_type options{{"MaxWidth", json::value(100)}, {"MaxHeight", json::value(100)}};
  const stdx::binary before = thumbnails.get_thumbnail(options, ImageId(1));
  const stdx::binary whole_before = thumbnails.get_thumbnail({}, ImageId(1));
  edit([&] {
    Images images(db_);
    ASSERT_EQ(images.select(images.imageid == ImageId(1)), 1u);
    ImagesFiles files(db_);
    const icache::shrunk_photo decoded =
        Images::loadImage(images.file_hash.get(), files, images.file_size.get(), ImageId(1),
                          {ImagesThumbnails::thumbnail_shrink(json::value(json::array_type()))});
    thumbnails.make_thumbnail(images.serial_number.get(), ImageId(1), decoded.image,
                              decoded.shrunk.front());
  });
  EXPECT_EQ(sql("images.db", "SELECT count(*) FROM image_thumbnails"), "1\n");
  const stdx::binary after = thumbnails.get_thumbnail(options, ImageId(1));
  EXPECT_EQ(LoadJPEGData(after.data(), after.size()).image.cols, 100);
  EXPECT_EQ(std::string(before.begin(), before.end()), std::string(after.begin(), after.end()));
  const stdx::binary whole_after = thumbnails.get_thumbnail({}, ImageId(1));
  EXPECT_EQ(std::string(whole_before.begin(), whole_before.end()),
            std::string(whole_after.begin(), whole_after.end()));
}

// What the thumbnail code's test hooks saw: decodes and joins of another request's thumbnail,
// and a wait (bounded by a guard) until they add up to a number of requests.
class thumbnail_hooks {
 public:
  thumbnail_hooks() {
    Images::set_thumbnail_decode_hook([this](ImageId id) {
      count(decodes_);
      if (on_decode) on_decode(id);
    });
    Images::set_thumbnail_join_hook([this](ImageId) { count(joins_); });
  }
  ~thumbnail_hooks() {
    Images::set_thumbnail_decode_hook({});
    Images::set_thumbnail_join_hook({});
  }
  thumbnail_hooks(const thumbnail_hooks&) = delete;
  thumbnail_hooks& operator=(const thumbnail_hooks&) = delete;

  // Until `requests` have decoded or joined, at most `guard`; whether they did.
  bool wait_requests(int requests, std::chrono::seconds guard = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return decodes_ + joins_ >= requests; });
  }
  int decodes() {
    std::lock_guard lock(mutex_);
    return decodes_;
  }
  int joins() {
    std::lock_guard lock(mutex_);
    return joins_;
  }

  // Runs on the decoding thread before each decode; set before any request starts.
  std::function<void(ImageId)> on_decode;

 private:
  void count(int& n) {
    {
      std::lock_guard lock(mutex_);
      ++n;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int decodes_ = 0, joins_ = 0;
};

// Runs `requests` thumbnail requests of photo `id` at once on threads of their own; what each
// got (its bytes, or "error: " and the reason).  Requests still waiting after the guard end the
// test binary: their threads could not be joined.
std::vector<std::string> thumbnails_at_once(const dba::db_sqlite& db, ImageId id, int requests) {
  struct shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;
    int answered = 0;
  };
  auto s = std::make_shared<shared>();
  s->got.resize(static_cast<std::size_t>(requests));
  std::vector<std::thread> threads;
  for (int i = 0; i < requests; ++i)
    threads.emplace_back([s, db, id, i] {
      std::string got;
      try {
        ImagesThumbnails thumbnails(db);
        const stdx::binary bytes = thumbnails.get_thumbnail({}, id);
        got.assign(bytes.begin(), bytes.end());
      } catch (const std::exception& e) {
        got = std::string("error: ") + e.what();
      }
      std::lock_guard lock(s->mutex);
      s->got[static_cast<std::size_t>(i)] = std::move(got);
      ++s->answered;
      s->changed.notify_all();
    });
  std::unique_lock lock(s->mutex);
  if (!s->changed.wait_for(lock, std::chrono::seconds(30),
                           [&] { return s->answered == requests; })) {
    std::fprintf(stderr, "FAILED: %d of %d thumbnail requests still wait after 30 s\n",
                 requests - s->answered, requests);
    std::fflush(stderr);
    std::_Exit(1);
  }
  lock.unlock();
  for (std::thread& t : threads) t.join();
  return s->got;
}

// A grid asks for a photo whose thumbnail is not stored from several connections at once, and
// again before the event loop has stored it: the photo is decoded once, one save is posted, and
// every request gets its bytes.  A new serial number is another thumbnail.
TEST_F(image_files_test, a_thumbnail_asked_for_by_several_requests_is_made_once) {
  jpeg("a.jpg", 1600, 1200, icache::testing::noise_colour);
  add_photo(1, "a.jpg");
  mark_processed(1);
  std::mutex posted_mutex;
  std::vector<std::function<void()>> posted;
  ImagesThumbnails::set_save_poster([&](std::function<void()> f) {
    std::lock_guard lock(posted_mutex);
    posted.push_back(std::move(f));
  });
  constexpr int requests = 6;
  thumbnail_hooks hooks;
  // The decode goes on once every request has decoded or joined it.
  hooks.on_decode = [&](ImageId) { hooks.wait_requests(requests); };
  const std::vector<std::string> served = thumbnails_at_once(db_, ImageId(1), requests);
  EXPECT_EQ(hooks.decodes(), 1) << "decodes of one photo asked for at once";
  EXPECT_EQ(hooks.joins(), requests - 1);
  ImagesThumbnails thumbnails(db_);
  const stdx::binary later = thumbnails.get_thumbnail({}, ImageId(1));
  EXPECT_EQ(hooks.decodes(), 1) << "decodes of one photo asked for again before its save";
  ASSERT_EQ(posted.size(), 1u) << "saves posted for one photo";
  for (const std::string& bytes : served) {
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes, std::string(later.begin(), later.end()));
  }
  posted.front()();
  posted.clear();
  EXPECT_EQ(sql("images.db", "SELECT imageid, serial_number, version FROM image_thumbnails"),
            "1|0|2\n");
  EXPECT_EQ(thumbnails.get_thumbnail({}, ImageId(1)).size(), later.size());
  EXPECT_TRUE(posted.empty());

  edit([&] {
    Images images(db_);
    images.serial_number.set(4);
    images.update(images.imageid == ImageId(1));
  });
  thumbnails.get_thumbnail({}, ImageId(1));
  thumbnails.get_thumbnail({}, ImageId(1));
  EXPECT_EQ(hooks.decodes(), 2) << "decodes of a new serial number asked for twice";
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  EXPECT_EQ(sql("images.db", "SELECT serial_number FROM image_thumbnails"), "4\n");
}

// A photo face detection has still to take is served and not stored (its worker stores the
// thumbnail when it decodes the photo), while every later view of it, paused processing or
// not, takes the thumbnail made for the first: five views, one decode.  A new serial number is
// another thumbnail; once stored, the stored one is served.
TEST_F(image_files_test, a_thumbnail_made_for_a_view_serves_the_later_views_until_stored) {
  jpeg("b.jpg", 1600, 1200, icache::testing::noise_colour);
  add_photo(2, "b.jpg");
  std::vector<std::function<void()>> posted;
  ImagesThumbnails::set_save_poster([&](std::function<void()> f) { posted.push_back(f); });
  thumbnail_hooks hooks;
  ImagesThumbnails thumbnails(db_);
  const stdx::binary first = thumbnails.get_thumbnail({}, ImageId(2));
  ASSERT_FALSE(first.empty());
  for (int view = 2; view <= 5; ++view)
    EXPECT_EQ(thumbnails.get_thumbnail({}, ImageId(2)), first) << "view " << view;
  EXPECT_EQ(hooks.decodes(), 1) << "decodes of five views of one photo";
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(sql("images.db", "SELECT count(*) FROM image_thumbnails"), "0\n");

  edit([&] {
    Images images(db_);
    images.serial_number.set(3);
    images.update(images.imageid == ImageId(2));
  });
  thumbnails.get_thumbnail({}, ImageId(2));
  thumbnails.get_thumbnail({}, ImageId(2));
  EXPECT_EQ(hooks.decodes(), 2) << "decodes of a new serial number viewed twice";

  // Detection stores its own thumbnail: that one is served from then on.
  const stdx::binary stored(std::string(first.begin(), first.end()) + "stored");
  edit([&] { thumbnails.store_made(3, ImageId(2), stored); });
  EXPECT_EQ(thumbnails.get_thumbnail({}, ImageId(2)), stored);
  EXPECT_EQ(hooks.decodes(), 2);
}

// The thumbnails kept for later views are bounded, the oldest dropped first: with room for three
// and a half, a fourth photo viewed drops the first (viewed again, it is decoded again), and the
// last three viewed stay.
TEST_F(image_files_test, kept_thumbnails_past_their_bound_drop_the_oldest_first) {
  for (int id = 1; id <= 4; ++id) {
    const std::string name = "k" + std::to_string(id) + ".jpg";
    jpeg(name, 60 + id, 48);  // each its own bytes, thumbnails of about one size
    add_photo(id, name);
  }
  thumbnail_hooks hooks;
  ImagesThumbnails thumbnails(db_);
  std::vector<std::size_t> sizes{thumbnails.get_thumbnail({}, ImageId(1)).size()};
  // Each costs its bytes and 512.
  ImagesThumbnails::set_kept_thumbnails_limit((sizes.front() + 512) * 7 / 2);
  for (int id = 2; id <= 4; ++id) sizes.push_back(thumbnails.get_thumbnail({}, ImageId(id)).size());
  ASSERT_EQ(hooks.decodes(), 4);
  const std::string seen = ::testing::PrintToString(sizes) + " bytes";
  thumbnails.get_thumbnail({}, ImageId(1));
  ASSERT_EQ(hooks.decodes(), 5) << "the oldest kept thumbnail stayed past the bound; " << seen;
  for (int id : {3, 4, 1}) thumbnails.get_thumbnail({}, ImageId(id));
  EXPECT_EQ(hooks.decodes(), 5) << "a kept thumbnail within the bound was dropped; " << seen;
  thumbnails.get_thumbnail({}, ImageId(2));
  EXPECT_EQ(hooks.decodes(), 6) << "the photo viewed longest ago stayed; " << seen;
}

// Two requests at once for a photo whose file is gone both answer the decode's error: the
// failed decode wakes the request that joined it, which tries for itself.
TEST_F(image_files_test, every_request_that_joined_a_failed_decode_gets_its_error) {
  const std::string p = jpeg("a.jpg");
  add_photo(1, "a.jpg");
  fs::remove(p);
  thumbnail_hooks hooks;
  hooks.on_decode = [&](ImageId) { hooks.wait_requests(2); };
  const std::vector<std::string> got = thumbnails_at_once(db_, ImageId(1), 2);
  EXPECT_EQ(hooks.joins(), 1) << "the second request did not join the first one's decode";
  for (const std::string& g : got) EXPECT_EQ(g, "error: image file not available");
  EXPECT_EQ(hooks.decodes(), 2) << "the request that joined the failed decode tries again";
  // Nothing is kept of a failure: a later request decodes again.
  ImagesThumbnails thumbnails(db_);
  EXPECT_THROW(thumbnails.get_thumbnail({}, ImageId(1)), std::runtime_error);
  EXPECT_EQ(hooks.decodes(), 3);
}

// While a thumbnail decodes, another thread's write of the library commits and a read is
// answered: the decode runs after the request's level has ended.
TEST_F(image_files_test, the_library_is_written_and_read_while_a_thumbnail_decodes) {
  jpeg("a.jpg", 640, 480, icache::testing::noise_colour);
  jpeg("b.jpg");
  add_photo(1, "a.jpg");
  add_photo(2, "b.jpg");
  bool wrote = false, read = false;
  // Awaited after the request: a write waiting for a level the decoding thread holds would
  // wait for it for good.
  std::future<void> writer;
  std::future<std::uint32_t> reader;
  thumbnail_hooks hooks;
  hooks.on_decode = [&](ImageId) {
    // Both at once, under one guard: either may be the one that waits.
    writer = std::async(std::launch::async, [&] {
      edit([&] {
        Images images(db_);
        images.caption.set("meanwhile");
        images.update(images.imageid == ImageId(2));
      });
    });
    reader = std::async(std::launch::async, [&] {
      dba::shared_transaction t(db_);
      Images images(db_);
      return dba::select_set(images.serial_number).select(images.imageid == ImageId(2));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    wrote = writer.wait_until(deadline) == std::future_status::ready;
    read = reader.wait_until(deadline) == std::future_status::ready;
  };
  ImagesThumbnails thumbnails(db_);
  EXPECT_FALSE(thumbnails.get_thumbnail({}, ImageId(1)).empty());
  writer.get();
  EXPECT_EQ(reader.get(), 1u);
  EXPECT_EQ(hooks.decodes(), 1);
  EXPECT_TRUE(wrote) << "a write of the library waited for a thumbnail's decode";
  EXPECT_TRUE(read) << "a read of the library waited for a thumbnail's decode";
  EXPECT_EQ(sql("library.db", "SELECT caption FROM images WHERE imageid = 2"), "meanwhile\n");
}

TEST_F(image_files_test, thumbnail_errors) {
  const std::string p = jpeg("a.jpg");
  add_photo(1, "a.jpg");
  ImagesThumbnails thumbnails(db_);
  EXPECT_THROW(
      try { thumbnails.get_thumbnail({}, ImageId(9)); } catch (const Data::not_found& e) {
        EXPECT_STREQ(e.what(), "image not found");
        throw;
      },
      Data::not_found);
  fs::remove(p);
  EXPECT_THROW(
      try { thumbnails.get_thumbnail({}, ImageId(1)); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "image file not available");
        throw;
      },
      std::runtime_error);
  dba::unique_transaction t(db_);
  EXPECT_THROW(Images::refresh_thumbnail(thumbnails, ImageId(1)), std::runtime_error);
}

TEST_F(image_files_test, refreshing_applies_the_edit_list) {
  const std::string p = jpeg("a.jpg", 640, 480, icache::testing::noise_colour);
  add_photo(1, "a.jpg");
  json::array_type list;
  list.push_back(json::value(json::object_type{{"rotate", json::value(90)}}));
  list.push_back(json::value(json::object_type{{"mirror", json::value(true)}}));
  // The photo is shrunk while it decodes: the bytes of decoding it whole, editing and fitting.
  XMPImage whole = Image::Load(p);
  apply_manipulations(whole, json::value(list));
  image_transformation::scale_to_fit(
      whole, json::value(json::object_type{{"MaxWidth", json::value(200)},
                                           {"MaxHeight", json::value(200)}}));
  const stdx::binary expected = Image::SaveJPEGData(whole, 85);
  edit([&] {
    Images images(db_);
    images.manipulations.set(list);
    images.serial_number.set(3);
    images.update(images.imageid == ImageId(1));
    ImagesThumbnails thumbnails(db_);
    Images::refresh_thumbnail(thumbnails, ImageId(1));
  });
  EXPECT_EQ(sql("images.db", "SELECT serial_number, version FROM image_thumbnails"), "3|2\n");
  ImagesThumbnails thumbnails(db_);
  const stdx::binary bytes = thumbnails.get_thumbnail({}, ImageId(1));
  const XMPImage thumb = LoadJPEGData(bytes.data(), bytes.size());
  EXPECT_EQ(thumb.image.cols, 150);
  EXPECT_EQ(thumb.image.rows, 200);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(expected.begin(), expected.end()));
}

// --- the photo record -------------------------------------------------------------------------

TEST_F(image_files_test, the_photo_record_holds_what_the_query_selected) {
  edit([&] {
    add_image(1);
    Images images(db_);
    images.caption.set("sea");
    images.backup_flag.set(Images::backup_flag_type(2));
    images.restore_flag.set(Images::restore_flag_type(0));
    json::array_type list;
    list.push_back(json::value(json::object_type{{"rotate", json::value(90)}}));
    images.manipulations.set(list);
    images.update(images.imageid == ImageId(1));
    images.exec(
        "UPDATE main.images SET processed = NULL, image_width = 4000, image_height = 3000 "
        "WHERE imageid = 1");
  });
  dba::shared_transaction t(db_);
  auto record = [&](auto&&... columns) {
    Images images(db_);
    if constexpr (sizeof...(columns) == 0)
      images.select(images.imageid == ImageId(1));
    else
      dba::select_set(images.imageid, columns(images)...).select(images.imageid == ImageId(1));
    json::object_type out;
    images.image_json(out, true, images.imageid.get());
    return Data::testing::json_text(json::value(out));
  };
  EXPECT_EQ(record([](Images & i) -> auto& { return i.caption; }),
            R"({"Caption":"sea","ImageId":21})");
  EXPECT_EQ(record(), R"({"AddDate":"20210101T000000","Backup":2,"Caption":"sea",)"
                      R"("DatePrecision":0,"FileHash":"hash1","FileSize":1000,"Height":4000,)"
                      R"("Hidden":false,"ImageDate":"20200102T030405","ImageId":21,)"
                      R"("Manipulations":[{"rotate":90}],"OriginalImageDate":null,)"
                      R"("Processed":false,"RawHeight":3000,"RawWidth":4000,"SN":0,"Width":3000})");
}

TEST(image_records, optional_integers) {
  EXPECT_TRUE(to_json(std::nullopt).is_null());
  EXPECT_EQ(to_json(std::int64_t{-7}).get_integer(), -7);
}

}  // namespace
