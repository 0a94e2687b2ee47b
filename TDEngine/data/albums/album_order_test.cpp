/*
 * Checks how moving images within an album rewrites their stored positions, and that undo brings
 * the old ones back. A test writes starting positions by plain SQL, runs the reorder, and compares
 * the album as text before, after and once undone. A higher position comes first in the album, and
 * new positions lie 256 apart where there is room. The undo record is also read as JSON to pin
 * down which rows it names.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TDEngine/data/albums/album_fixture.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "applog/assert.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using dba::testing::log_capture;
using testing::album_test;

// Album 1 with images 1 to 4, dated in that order.
class AlbumOrder : public album_test {
 protected:
  void SetUp() override {
    album_test::SetUp();
    album_row(1, "NULL");
    for (int i = 1; i <= 4; ++i) {
      image_row(i, "2020010" + std::to_string(i) + "T000000", 0, false, false);
      exec("INSERT INTO album_images(albumid, imageid) VALUES (1, " + std::to_string(i) + ");");
    }
  }
  // Each piece is pasted into the UPDATE as SQL text, which is why NULL works as a value. Four
  // values are needed: once the string is used up, the next UPDATE would have no right-hand side.
  void positions(const std::string& values) {  // "p1,p2,p3,p4", NULL allowed
    std::string rest = values;
    for (int i = 1; i <= 4; ++i) {
      const std::size_t comma = rest.find(',');
      exec("UPDATE album_images SET image_position = " + rest.substr(0, comma) +
           " WHERE imageid = " + std::to_string(i) + ";");
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
  }
  // "image:position" of every row, images in id order.
  std::string shown() {
    // The inner SELECT puts the rows in image order before they are joined. An unset position
    // prints as '-', so it differs from position 0.
    return query(
        "SELECT group_concat(imageid || ':' || ifnull(image_position, '-'), ' ') FROM "
        "(SELECT * FROM album_images ORDER BY imageid);");
  }
  // The undo argument without its album, as "image:old" pairs.
  static std::string undo_pairs(const undo_state::record& undo) {
    const json::value undone = undo.to_json();  // the arrays below live in it
    const json::array_type& ops = undone["ops"].get_array();
    EXPECT_EQ(ops.size(), 1u);
    const json::array_type& args = ops.at(0).at(1).get_array();
    // An id's number sits above its low four bits, so album 1 is 1 * 16 + 3 = 19; the shift right
    // below recovers the image numbers.
    EXPECT_EQ(args.at(0).get_integer(), 1 * 16 + 3);
    std::string out;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const json::value& pair = args.at(i);
      out += (out.empty() ? "" : " ") + std::to_string(pair.at(0).get_integer() >> 4) + ":" +
             (pair.at(1).is_null() ? "-" : std::to_string(pair.at(1).get_integer()));
    }
    return out;
  }
  std::string reorder(undo_state::record& undo, std::optional<std::int64_t> before,
                      std::set<ImageId> images) {
    edit([&] {
      AlbumsImages(db_).reorderImages(
          undo, AlbumId(1), before ? boost::optional<ImageId>(ImageId(*before)) : boost::none,
          images);
    });
    return shown();
  }
};

// Between 900 and 800 image 4 lands halfway, at 850. Between 900 and 899 there is no room: image 4
// takes 899 and images 2 and 3 shift down to 898 and 897, so the undo names them too. An empty set
// moves nothing but numbers the images without a position, going on from 900 to 644 and 388.
TEST_F(AlbumOrder, WorkedExamples) {
  struct example {
    const char* start;
    std::optional<std::int64_t> before;
    std::set<ImageId> moved;
    const char* after;
    const char* undo;
  };
  const example cases[] = {
      {"NULL,NULL,NULL,NULL", 3, {ImageId(4)}, "1:256 2:0 3:-512 4:-256", "1:- 2:- 4:- 3:-"},
      {"1000,900,800,700", std::nullopt, {ImageId(4)}, "1:1000 2:900 3:800 4:544", "4:700"},
      {"1000,900,800,700",
       1,
       {ImageId(3), ImageId(4)},
       "1:1000 2:900 3:1512 4:1256",
       "3:800 4:700"},
      {"1000,900,800,700", 3, {ImageId(4)}, "1:1000 2:900 3:800 4:850", "4:700"},
      {"900,899,898,100", 2, {ImageId(4)}, "1:900 2:898 3:897 4:899", "4:100 2:899 3:898"},
      {"NULL,NULL,NULL,NULL", std::nullopt, {}, "1:256 2:0 3:-256 4:-512", "1:- 2:- 3:- 4:-"},
      {"1000,900,NULL,NULL", std::nullopt, {}, "1:1000 2:900 3:644 4:388", "3:- 4:-"},
      {"1000,900,800,700", std::nullopt, {}, "1:1000 2:900 3:800 4:700", ""},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.start);
    positions(c.start);
    const std::string before = shown();
    undo_state state;
    undo_state::record undo(state);
    EXPECT_EQ(reorder(undo, c.before, c.moved), std::string(c.after) + "\n");
    // The last example changes no row, yet one operation is recorded; its arguments hold the album
    // alone, so the pair text is empty.
    EXPECT_EQ(undo_pairs(undo), c.undo);
    state.apply(undo.to_json());
    EXPECT_EQ(shown(), before);
  }
}

TEST_F(AlbumOrder, ErrorsVanishedRowsAndPositionsNearTheLimits) {
  positions("1000,900,800,700");
  const std::string before = shown();
  undo_state state;
  undo_state::record undo(state);
  for (const std::int64_t bad : {4, 99})  // a moved image, and one not in the album
    EXPECT_THROW(reorder(undo, bad, {ImageId(4)}), not_found) << bad;
  EXPECT_TRUE(undo.empty());
  EXPECT_EQ(shown(), before);

  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  positions(std::to_string(max - 10) + ",900,800,700");
  // A step of 256 above max - 10, or below min + 100 in the next case, would overflow, so the edit
  // is refused.
  EXPECT_THROW(reorder(undo, 1, {ImageId(4)}), edit_refused);
  positions("1000,900,800," + std::to_string(min + 100));
  EXPECT_THROW(reorder(undo, std::nullopt, {ImageId(1)}), edit_refused);
  positions(std::to_string(max) + "," + std::to_string(max - 1) + ",800,700");
  EXPECT_EQ(reorder(undo, 2, {ImageId(4)}), "1:" + std::to_string(max) +
                                                " 2:" + std::to_string(max - 2) +
                                                " 3:800 4:" + std::to_string(max - 1) + "\n");
  // The calls that threw left nothing in the record; its one operation belongs to the last
  // reorder.
  EXPECT_TRUE(undo.to_json()["ops"].get_array().size() == 1);

  // The undo puts back the rows still there and reports the one that left.
  exec("DELETE FROM album_images WHERE imageid = 4;");
  log_capture log(applog::WARNING);
  state.apply(undo.to_json());
  EXPECT_TRUE(log.contains("AlbumsImages record (1,4) not found"));
  EXPECT_EQ(shown(), "1:" + std::to_string(max) + " 2:" + std::to_string(max - 1) + " 3:800\n");

  dba::unique_transaction tr(db_);
  json::value empty = json::value::make_array();
  EXPECT_THROW(AlbumsImages::update_order(db_, empty), applog::assertion_failure);
}

}  // namespace
}  // namespace Data::Lib
