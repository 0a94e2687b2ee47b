/*
 * Checks the column readers on rows of a populated library: a table object is selected, set to one
 * row and then read. SetUp changes a face and a photo so that NULL and filled columns occur in
 * known places, before a test opens its shared transaction. A last test covers the keyed aggregate
 * maps of the database layer on the same fixture.
 */
#include "TDEngine/ui_core/ui_rows.hpp"

#include <gtest/gtest.h>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "dba/aggregate.hpp"
#include "dba/select.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_rows_test {
namespace {

using Data::Lib::FaceId;
using Data::Lib::FacesImages;
using Data::Lib::ImageId;
using Data::Lib::Images;
using testing::text;

class UiRows : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // 0.75 has an exact float form, so the scores can be compared for equality. Photo 2 gets a
    // NULL caption beside a filled manipulations array, one row for both branches of
    // column_to_json.
    exec(
        "UPDATE faces SET suspect_conf = 0.75 WHERE faceid = 4;"
        "UPDATE images SET image_date_orig = NULL, caption = NULL,"
        " manipulations = '[{\"rotate\":90}]' WHERE imageid = 2;");
  }
  std::shared_ptr<LocalUI> local_ = std::make_shared<testing::test_local_ui>(true);
};

TEST_F(UiRows, ColumnValues) {
  dba::shared_transaction tr(*library_);
  FacesImages faces(*library_);
  ASSERT_EQ(dba::select_set(faces.faceid, faces.suspect_conf)
                .select(faces.faceid == FaceId(4) || faces.faceid == FaceId(1)),
            2u);
  std::vector<float> scores;
  for (std::uint32_t i = 0; i < 2; ++i) {
    faces.set_row(i);
    scores.push_back(float_or(faces.suspect_conf, -1.0f));
  }
  // The select gives no order, so the scores are sorted; -1 is the fallback for the face without a
  // suspect_conf.
  std::sort(scores.begin(), scores.end());
  EXPECT_EQ(scores, (std::vector<float>{-1.0f, 0.75f}));

  Images images(*library_);
  ASSERT_EQ(dba::select_set(images.imageid, images.image_date, images.image_date_orig,
                            images.caption, images.manipulations)
                .select(images.imageid == ImageId(2)),
            1u);
  images.set_row(0);
  EXPECT_TRUE(column_to_json<std::string>(images.caption).is_null());
  EXPECT_EQ(text(column_to_json<json::array_type>(images.manipulations)), R"([{"rotate":90}])");
  // An optional that holds false is not empty and must not turn into null.
  EXPECT_EQ(text(column_to_json(std::optional<bool>(false))), "false");
}

TEST_F(UiRows, FaceAndImageRecords) {
  dba::shared_transaction tr(*library_);
  FacesImages row(*library_);
  ASSERT_EQ(Data::Lib::Faces::face_geometry_columns(row).select(row.faceid == FaceId(2)), 1u);
  row.set_row(0);
  Data::Lib::Faces::member_list members;
  face_row_members(row, *local_, members);
  // The ids agree only if local_ reports itself as local, because face_row_members takes their
  // form from ui.local while the expected call passes true.
  EXPECT_EQ(json::value(Data::Lib::Faces::object_of(members)),
            Data::Lib::Faces::face_geometry_json(row, true, FaceId(2), json::value()));

  Images images(*library_);
  ASSERT_EQ(dba::select_set(images.imageid, images.caption).select(images.imageid == ImageId(1)),
            1u);
  images.set_row(0);
  const json::value record = image_record(images, true);
  EXPECT_EQ(text(record["ImageId"]), "21");

  // A select without imageid cannot make the record (the layer's "not selected" error).
  Images captions(*library_);
  ASSERT_EQ(dba::select_set(captions.caption).select(captions.imageid == ImageId(1)), 1u);
  captions.set_row(0);
  try {
    // The record's id is read first, so the missing column fails before a record is made.
    image_record(captions, true);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "value not available");
  }
}

}  // namespace
}  // namespace ui_rows_test
}  // namespace Logic

namespace Logic {
namespace ui_rows_test {
namespace {

// The map reader as the album handlers use it, on the fixture.
TEST_F(UiRows, DistinctKeyMaps) {
  exec("UPDATE images SET hidden = NULL WHERE imageid = 4;");
  dba::shared_transaction tr(*library_);
  // Hidden flags summed per photo; a SUM whose rows are all NULL is skipped.
  Data::Lib::Images images(*library_);
  dba::aggregate<std::uint32_t, dba::aggregate_sum> hidden{images.hidden};
  const auto by_id = dba::select_distinct_keys(
      images.imageid, hidden,
      dba::in_values(images.imageid,
                     std::set<ImageId>{ImageId(1), ImageId(2), ImageId(3), ImageId(4)}));
  // Four ids are asked for and three come back: photo 4 has only a NULL flag, so its sum is NULL,
  // while photos 1 and 2 keep their entries.
  EXPECT_EQ(by_id.size(), 3u);
  EXPECT_FALSE(by_id.count(ImageId(4)));
  EXPECT_EQ(by_id.at(ImageId(3)), 1u);

  // No row meets the condition: an empty map, not an error.
  Data::Lib::Albums albums(*library_);
  dba::aggregate<std::uint32_t, dba::aggregate_count> roots{albums.albumid};
  EXPECT_TRUE(
      dba::select_distinct_keys(albums.album_type, roots, dba::is_null(albums.albumid)).empty());
}

}  // namespace
}  // namespace ui_rows_test
}  // namespace Logic
