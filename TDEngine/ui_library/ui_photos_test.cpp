/*
 * Checks the photo edits against expected JSON and table contents. The first test feeds text to
 * edit_manipulations and needs no library; the others use the PhotoEdits fixture, which fills a
 * library, writes two real image files and records detection requests in queued_. They call the
 * handlers directly, and compare whole dumps where a failure must change nothing. Two tests use a
 * decode hook to make other work happen while an edit is decoding. JSON ids are 16 times the row
 * id plus 5 here: 85 is imageid 5, 21 is imageid 1.
 */
#include "TDEngine/ui_library/ui_photos.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/test_support.hpp"

namespace Logic {
namespace ui_photos_test {
namespace {

using namespace Data::Lib;
using testing::parse;
using testing::text;

using testing::outcome_of;

// Holds stored list, arguments, expected list and expected flag per case. The flag can be set
// without a requested turn: crop angle 50 alone moves 90 into the rotation.
TEST(PhotoEditList, EditsAndCanonicalForm) {
  struct row {
    const char* stored;
    const char* args;
    const char* stored_after;
    bool rotation_changed;
  };
  // The cases with 45 and 46 pin the rounding border. Those with a repeated key show that the last
  // stored rotation counts, whereas an edit of k changes the first k.
  const row cases[] = {
      {"[{\"rotate\":89.6}]", "{}", "[{\"rotate\":90}]", false},
      {"[{\"rotate\":\"x\"},{\"rotate\":180}]", "{}", "[{\"rotate\":180}]", false},
      {"[]", "{\"Manipulation\":\"rotate\",\"Parameters\":89.6}", "[{\"rotate\":90}]", true},
      {"[]", "{\"Manipulation\":\"rotate\",\"Parameters\":45}", "[]", false},
      {"[]", "{\"Manipulation\":\"rotate\",\"Parameters\":\"46\"}", "[{\"rotate\":90}]", true},
      {"[]", "{\"Manipulation\":\"rotate\",\"Parameters\":-90}", "[{\"rotate\":270}]", true},
      {"[{\"rotate\":90}]", "{\"Manipulation\":\"rotate\",\"Parameters\":null}", "[]", true},
      {"[{\"rotate\":270}]", "{\"Rotate\":90}", "[]", true},
      {"[{\"rotate\":90}]", "{\"Rotate\":-90}", "[]", true},
      {"[{\"rcrop\":[100,80,40,30,10.0]}]", "{\"Rotate\":90}",
       "[{\"rotate\":90},{\"rcrop\":[100,80,30,40,10]}]", true},
      {"[{\"rcrop\":[1,2,3,4,50]}]", "{}", "[{\"rotate\":90},{\"rcrop\":[1,2,3,4,-40]}]", true},
      {"[{\"rotate\":180},{\"rcrop\":[1,2,3,4,-135]}]", "{}",
       "[{\"rotate\":90},{\"rcrop\":[1,2,3,4,-45]}]", true},
      {"[]", "{\"Manipulation\":\"rcrop\",\"Parameters\":[1,2,3,4]}", "[{\"rcrop\":[1,2,3,4,0]}]",
       false},
      {"[{\"rcrop\":[1,2,3,4,0]}]", "{\"Manipulation\":\"rcrop\",\"Parameters\":[1,2,3]}", "[]",
       false},
      {"[{\"rcrop\":7}]", "{}", "[]", false},
      {"[{\"b\":1},{\"rotate\":90},{\"a\":2}]", "{}", "[{\"rotate\":90},{\"b\":1},{\"a\":2}]",
       false},
      {"[{\"a\":1},{\"rcrop\":[1,2,3,4,0.0]}]", "{\"Manipulation\":\"k\",\"Parameters\":3}",
       "[{\"rcrop\":[1,2,3,4,0]},{\"a\":1},{\"k\":3}]", false},
      {"[{\"k\":1},{\"a\":1},{\"k\":2}]", "{\"Manipulation\":\"k\",\"Parameters\":null}",
       "[{\"a\":1},{\"k\":2}]", false},
      {"[{\"k\":1},{\"a\":1},{\"k\":2}]", "{\"Manipulation\":\"k\",\"Parameters\":{\"x\":5}}",
       "[{\"k\":{\"x\":5}},{\"a\":1},{\"k\":2}]", false},
      {"[{\"a\":1}]", "{\"Manipulation\":\"k\",\"Parameters\":null}", "[{\"a\":1}]", false},
      {"[{\"a\":1}]", "{\"Manipulation\":5,\"Parameters\":3}", "[{\"a\":1}]", false},
  };
  for (const row& c : cases) {
    // Names the failing case, since the cases share the same check lines.
    SCOPED_TRACE(std::string(c.stored) + " " + c.args);
    bool changed = false;
    EXPECT_EQ(text(UI_Photos::edit_manipulations(parse(c.stored), parse(c.args), changed)),
              c.stored_after);
    EXPECT_EQ(changed, c.rotation_changed);
  }
  bool changed = false;
  // The angle is stored as a real number, also when it was added or given as an integer.
  for (const char* stored : {"[{\"rcrop\":[1,2,3,4]}]", "[{\"rcrop\":[1,2,3,4,50]}]"}) {
    // A real without a fraction prints like an integer, so the table cannot tell the two apart and
    // the type is asked for directly. The crop comes last in both lists: alone in the first, after
    // a rotation of 90 in the second.
    const json::value list = UI_Photos::edit_manipulations(parse(stored), parse("{}"), changed);
    EXPECT_TRUE(list.at(list.get_array().size() - 1)["rcrop"].at(4).is_real()) << stored;
  }
  // A half turn is refused too, although it is a multiple of 90.
  EXPECT_THROW(UI_Photos::edit_manipulations(parse("[]"), parse("{\"Rotate\":180}"), changed),
               std::logic_error);
}

class PhotoEdits : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // Photos 1 (with a face) and 5 (without) get real files; 5 shows album 7 and group 1.
    for (const int id : {1, 5}) {
      const std::string n = std::to_string(id);
      const std::string file = base_ + "/p" + n + ".jpg";
      // The pictures are 64 x 41 and 64 x 45, so a quarter turn shows as exchanged sides.
      icache::testing::write_jpeg(file, 64, 40 + id, icache::testing::jpeg_kind::baseline);
      // Size and hash come from the file just written, so that the row describes it. Both photos
      // start as processed, which makes a reset of the flag visible.
      exec("UPDATE images SET processed = 1, image_width = 64, image_height = " +
           std::to_string(40 + id) +
           ", file_size = " + std::to_string(std::filesystem::file_size(file)) + ", file_hash = '" +
           file_hash(file) + "' WHERE imageid = " + n + ";");
    }
    exec(
        "UPDATE albums SET thumbid = 5, thumb_auto = 0 WHERE albumid = 7;"
        "UPDATE groups SET thumbid = 5 WHERE groupid = 1;");
    // The check inside shows that the hook is not called within the writing transaction. The hook
    // captures this, so it must not outlive the fixture.
    UI_Photos::set_process_now([this](ImageId id) {
      EXPECT_FALSE(library_->in_unique_transaction());
      queued_.push_back(id.value);
    });
    local_ = std::make_shared<testing::test_local_ui>(true);
  }
  void TearDown() override {
    // Restores the default before the base class tears down, because the hook refers to library_
    // and queued_.
    UI_Photos::set_process_now({});
    ui_library_test::TearDown();
  }
  // Bypasses the method table, so a handler's exception reaches the test as it was thrown.
  json::value call(json::value (*handler)(UI&, const json::value&), const std::string& args) {
    return handler(*local_, parse(args));
  }
  // Width x height of the stored thumbnail of `id`.
  std::string thumbnail_size(int id) {
    // Decodes the stored bytes, so the size is that of the picture itself and not a value from a
    // column.
    ImagesThumbnails thumbnails(*library_);
    const stdx::binary bytes = thumbnails.get_thumbnail({}, ImageId(id));
    const XMPImage thumb = LoadJPEGData(bytes.data(), bytes.size());
    return std::to_string(thumb.image.cols) + "x" + std::to_string(thumb.image.rows);
  }

  std::shared_ptr<LocalUI> local_;
  // Row ids, not JSON ids, in the order in which the hook received them.
  std::vector<std::int64_t> queued_;
};

TEST_F(PhotoEdits, ManipulationStoresListBumpsSerialsAndRefreshesThumbnail) {
  // Photo 5 has no face, so the turn sets processed from 1 to 0 and queues it. Its own serial and
  // those of album 7, group 1 and the thumbnail go to 1, and the 64 x 45 picture gives a 45 x 64
  // thumbnail.
  EXPECT_EQ(text(call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":85,\"Rotate\":90}")),
            "[{\"rotate\":90}]");
  EXPECT_EQ(rows("SELECT manipulations, serial_number, processed FROM images WHERE imageid = 5;"
                 "SELECT serial_number FROM albums WHERE albumid = 7;"
                 "SELECT serial_number FROM groups WHERE groupid = 1;"
                 "SELECT serial_number FROM images.image_thumbnails WHERE imageid = 5;"),
            "[{\"rotate\":90}]|1|0 1 1 1");
  EXPECT_EQ(thumbnail_size(5), "45x64");
  EXPECT_EQ(queued_, std::vector<std::int64_t>{5});

  // Neither argument: the list is rewritten, the serial still counts, nothing is queued.
  EXPECT_EQ(text(call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":85}")), "[{\"rotate\":90}]");
  EXPECT_EQ(rows("SELECT serial_number FROM images WHERE imageid = 5;"), "2");
  EXPECT_EQ(queued_.size(), 1u);

  // A photo with a face keeps its processed flag.
  call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":21,\"Rotate\":-90}");
  // The rotation did change here, from 0 to 270, so it is the face that keeps the flag at 1 and
  // the queue at its length.
  EXPECT_EQ(rows("SELECT processed FROM images WHERE imageid = 1;"), "1");
  EXPECT_EQ(queued_.size(), 1u);
}

TEST_F(PhotoEdits, ManipulationFailuresChangeNothing) {
  // Covers a missing file, a refused turn and an unknown photo together: the comparison at the end
  // would show a partial write by any of them.
  const std::string before = dump();
  std::filesystem::remove(base_ + "/p5.jpg");
  EXPECT_EQ(outcome_of([&] {
              return call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":85,\"Rotate\":90}");
            }),
            "error: image file not available");
  EXPECT_EQ(outcome_of([&] {
              return call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":21,\"Rotate\":45}");
            }),
            "error: invalid Rotate argument");
  EXPECT_EQ(
      outcome_of([&] { return call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":9605}"); }),
      "error: image not found");
  EXPECT_EQ(dump_difference(before, dump()), "");
  EXPECT_TRUE(queued_.empty());
}

// Holds the thread that decodes a thumbnail until released.
class decode_latch {
 public:
  // Announces that the decode has begun, then blocks its thread. released_ stays set, so a later
  // decode passes straight through.
  void hold() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    // The predicate covers spurious wake-ups and a release that came before this wait.
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    // Returns false after 20 seconds, so an edit that never decodes fails the test instead of
    // hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

// Installs the decode hook for one scope. The destructor clears it even when a fatal check leaves
// the test early, so later tests do not inherit it. Copying is deleted because the first copy to
// go would clear the hook for the other.
class scoped_decode_hook {
 public:
  explicit scoped_decode_hook(std::function<void(ImageId)> hook) {
    Images::set_thumbnail_decode_hook(std::move(hook));
  }
  ~scoped_decode_hook() { Images::set_thumbnail_decode_hook({}); }
  scoped_decode_hook(const scoped_decode_hook&) = delete;
  scoped_decode_hook& operator=(const scoped_decode_hook&) = delete;
};

// While an edit decodes the photo for its new thumbnail, another thread's write of the library
// commits and a read is answered: the edit holds no level of the library across the decode.
TEST_F(PhotoEdits, TheLibraryIsReadAndWrittenWhileAnEditDecodes) {
  // The hook shares ownership of the latch, which therefore lives as long as the hook may be
  // called.
  const auto latch = std::make_shared<decode_latch>();
  const scoped_decode_hook hook([latch](ImageId id) {
    if (id == ImageId(5)) latch->hold();
  });
  auto edit = std::async(std::launch::async, [&] {
    return text(call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":85,\"Rotate\":90}"));
  });
  if (!latch->wait_held()) {
    // Has to come before edit.get(), which waits for a thread that may still enter hold.
    latch->release();
    FAIL() << "the edit never decoded: " << edit.get();
  }
  // Both at once, under one guard: either may be the one that waits.
  auto writer = std::async(std::launch::async, [&] {
    exec("UPDATE albums SET album_name = 'meanwhile' WHERE albumid = 7;");
  });
  auto reader = std::async(std::launch::async, [&] {
    dba::shared_transaction t(*library_);
    Images images(*library_);
    dba::select_set(images.serial_number).select(images.imageid == ImageId(5));
    return images.serial_number.get();
  });
  // One deadline serves both waits, so together they last at most about 20 seconds. The edit is
  // still held during them, so a ready result shows that it did not block that thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const bool wrote = writer.wait_until(deadline) == std::future_status::ready;
  const bool read = reader.wait_until(deadline) == std::future_status::ready;
  // Without this release first, edit.get() would wait for a thread that is itself waiting for the
  // latch.
  latch->release();
  EXPECT_EQ(edit.get(), "[{\"rotate\":90}]");
  EXPECT_TRUE(wrote) << "a write of the library waited for the edit's decode";
  EXPECT_TRUE(read) << "a read of the library waited for the edit's decode";
  // The read ran before the edit wrote, so it saw serial 0.
  EXPECT_EQ(reader.get(), 0u);
  // The album has both the name written meanwhile and serial 1: the edit's bump writes the serial
  // alone and does not undo the other change.
  EXPECT_EQ(rows("SELECT album_name, serial_number FROM albums WHERE albumid = 7;"
                 "SELECT manipulations, serial_number FROM images WHERE imageid = 5;"
                 "SELECT serial_number FROM images.image_thumbnails WHERE imageid = 5;"),
            "meanwhile|1 [{\"rotate\":90}]|1 1");
  EXPECT_EQ(thumbnail_size(5), "45x64");
}

// An edit stored while another edit decodes is not lost: the later one reads the photo again
// and applies its change on top; after three such rounds it decodes in its writing level.
TEST_F(PhotoEdits, AnEditStoredDuringTheDecodeIsKept) {
  // With one edit in between, the second decode succeeds. With three, the rounds outside are used
  // up and a fourth decode follows. The cases share one library, so the second starts from
  // rotation 270 and serial 2.
  const struct {
    int edits_between;
    const char* stored;
    int decodes;
  } cases[] = {{1, "[{\"rotate\":270}]|2 2", 2}, {3, "[{\"rotate\":270}]|6 6", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edits_between);
    int decodes = 0;
    std::vector<bool> in_level;
    const scoped_decode_hook hook([&](ImageId id) {
      if (id != ImageId(5)) return;
      in_level.push_back(library_->in_unique_transaction());
      // Each edit in between stores another rotation and moves the serial on.
      if (++decodes <= c.edits_between)
        exec(
            "UPDATE images SET manipulations = json_array(json_object('rotate', "
            "(serial_number + 2) * 90 % 360)), serial_number = serial_number + 1 "
            "WHERE imageid = 5;");
    });
    EXPECT_EQ(text(call(&UI_Photos::setPhotoManipulation, "{\"ImageId\":85,\"Rotate\":90}")),
              "[{\"rotate\":270}]");
    EXPECT_EQ(rows("SELECT manipulations, serial_number FROM images WHERE imageid = 5;"
                   "SELECT serial_number FROM images.image_thumbnails WHERE imageid = 5;"),
              c.stored);
    EXPECT_EQ(decodes, c.decodes);
    ASSERT_FALSE(in_level.empty());
    // Two decodes both ran outside the writing transaction; the last of four ran inside it.
    EXPECT_EQ(in_level.back(), c.decodes > 3) << "where the last decode ran";
  }
}

TEST_F(PhotoEdits, DatesCaptionsHiddenAndQueue) {
  // The failing calls below are judged together against this dump, so a partial write by any of
  // them would show.
  const std::string before = dump();
  // One unknown id among known ones: none changes.
  EXPECT_EQ(outcome_of([&] {
              return call(&UI_Photos::setPhotoDate,
                          "{\"ImageDate\":\"2001\",\"ImageIds\":[21,37,9605]}");
            }),
            "error: image not found");
  EXPECT_EQ(outcome_of([&] {
              return call(&UI_Photos::setHidden, "{\"ImageIds\":[21,9605],\"Hidden\":true}");
            }),
            "error: image not found");
  EXPECT_EQ(outcome_of([&] {
              // Compares the prefix alone, which leaves the wording of the parse error open.
              return call(&UI_Photos::setPhotoDate, "{\"ImageDate\":\"20x1\",\"ImageIds\":[21]}");
            }).rfind("error: ", 0),
            0u);
  // A missing Hidden and a single id in place of a list are refused as wrong types, not replaced
  // by defaults.
  EXPECT_THROW(call(&UI_Photos::setHidden, "{\"ImageId\":21}"), json::bad_get);
  EXPECT_THROW(call(&UI_Photos::setPhotoDate, "{\"ImageDate\":\"2001\",\"ImageIds\":21}"),
               json::bad_get);
  EXPECT_EQ(outcome_of([&] { return call(&UI_Photos::editPhotoCaption, "{\"ImageId\":21}"); }),
            "error: Caption not specified");
  EXPECT_EQ(dump_difference(before, dump()), "");
  // An empty id list needs no library.
  close();
  // Pins the order of steps in setPhotoDate: the check for an empty list comes before library_db
  // is called.
  EXPECT_EQ(text(call(&UI_Photos::setPhotoDate, "{\"ImageDate\":\"2001\",\"ImageIds\":[]}")),
            "null");
}

TEST_F(PhotoEdits, DatesKeepTheFirstOriginal) {
  // 21 is given twice but is one row; the handler compares the updated rows with a set of ids, so
  // this is no error. Without DatePrecision, 200105 yields precision 2 and the first of May.
  call(&UI_Photos::setPhotoDate, "{\"ImageDate\":\"200105\",\"ImageIds\":[21,21,37]}");
  // Changes photo 1 a second time. Its original must still be the date from before the first call,
  // not the one from May 2001.
  call(&UI_Photos::setPhotoDate, "{\"ImageDate\":\"2002\",\"DatePrecision\":1,\"ImageIds\":[21]}");
  EXPECT_EQ(rows("SELECT imageid, image_date, image_date_precision, image_date_orig FROM images "
                 "WHERE imageid IN (1,2) ORDER BY imageid;"),
            "1|20020101T000000|1|20100101T120000 2|20010501T000000|2|20100102T120000");
}

TEST_F(PhotoEdits, CaptionsHiddenAndQueue) {
  call(&UI_Photos::editPhotoCaption, "{\"ImageId\":21,\"Caption\":\"new\"}");
  call(&UI_Photos::editPhotoCaption, "{\"ImageId\":37,\"Caption\":null}");
  // The same photo in both arguments counts once.
  call(&UI_Photos::setHidden, "{\"ImageIds\":[21,37],\"ImageId\":21,\"Hidden\":true}");
  // The dash is how a null caption appears in this text.
  EXPECT_EQ(rows("SELECT imageid, caption, hidden FROM images WHERE imageid IN (1,2) "
                 "ORDER BY imageid;"),
            "1|new|1 2|-|1");
  // Without ids the handler returns null before it opens a transaction.
  EXPECT_EQ(text(call(&UI_Photos::setHidden, "{\"Hidden\":false}")), "null");

  // 1 and 5 are processed, 4 is absent, 99 unknown: only 2 and 6 wait.
  call(&UI_Photos::queuePhotosForDetection, "{\"ImageIds\":[101,21,37,69,85,1589,101]}");
  // Photo 6, given as 101 at both ends of the list, arrives once because the ids pass through a
  // set.
  EXPECT_EQ(queued_, (std::vector<std::int64_t>{2, 6}));
}

}  // namespace
}  // namespace ui_photos_test
}  // namespace Logic
