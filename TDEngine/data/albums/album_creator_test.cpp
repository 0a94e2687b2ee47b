/*
 * Runs AlbumCreator on a small fixture library and compares the resulting albums, written as one
 * string, with the expected layout. The cases go through create, which builds the tree, commits,
 * reads the albums back and then applies the undo. A passing layout case therefore also shows that
 * the undo restores the dump, and the next case starts from the same fixture.
 */
#include "TDEngine/data/albums/album_creator.hpp"

#include <gtest/gtest.h>

#include "TDEngine/data/albums/album_fixture.hpp"

namespace Data::Lib {
namespace {

using dba::testing::log_capture;
using testing::album_test;
using testing::imgs;
using names = std::vector<std::string>;

// Events "Trip" (1) > "Day" (2) and "Other" (3); the collections "Dup" (4, 5); absent images
// 10 to 19; 10 in Other, 11 in Day, 12 in Trip.
class AlbumCreatorTest : public album_test {
 protected:
  void SetUp() override {
    album_test::SetUp();
    for (int i = 10; i <= 19; ++i) image_row(i, "20200101T000000", 0, false, false);
    album_row(1, "NULL", "event", "Trip");
    album_row(2, "1", "event", "Day");
    album_row(3, "NULL", "event", "Other");
    album_row(4, "NULL", "fixed", "Dup");
    album_row(5, "NULL", "fixed", "Dup");
    exec("INSERT INTO album_images(albumid, imageid) VALUES (3,10),(2,11),(1,12);");
  }
  const Albums::album_root& root(const char* type) { return *Albums::root_index(type); }

  // Runs `build` and create_albums(policy) in one committed level; returns "refused|albums
  // created (name:parent:images)"; the undo must bring the file back.
  std::string create(const char* type, std::optional<std::int64_t> dest, int policy,
                     const std::function<std::set<ImageId>(AlbumCreator&)>& build) {
    const std::string before = dump();
    std::string refused, out;
    {
      undo_state state;
      undo_state::record undo(state);
      edit([&] {
        dba::unique_transaction tr(db_);
        AlbumCreator creator(tr, root(type),
                             dest ? std::optional<AlbumId>(AlbumId(*dest)) : std::nullopt);
        for (const ImageId i : build(creator)) refused += std::to_string(i.value) + " ";
        creator.create_albums(undo, policy);
        tr.commit();
      });
      // Read before the undo is applied, in album id order, so new albums follow the five of the
      // fixture. X:2:12,13 means album X below album 2 with images 12 and 13.
      out = refused + "|" +
            query(
                "SELECT group_concat(x, ' ') FROM (SELECT a.album_name || ':' || "
                "ifnull(a.album_parentid, '-') || ':' || ifnull((SELECT group_concat(imageid) FROM "
                "(SELECT imageid FROM album_images WHERE albumid = a.albumid ORDER BY imageid)), "
                "'') AS x FROM albums a ORDER BY a.albumid);");
      if (!undo.empty()) state.apply(undo.to_json());
    }  // releasing the undo state purges the albums the undo deleted
    // A build that throws leaves create early, so this comparison is reached only by runs that
    // commit.
    EXPECT_EQ(Data::testing::dump_difference(before, dump()), "") << "what the undo left changed";
    return out;
  }
  static constexpr const char* fixture = "Trip:-:12 Day:1:11 Other:-:10 Dup:-: Dup:-:";
};

TEST_F(AlbumCreatorTest, ExclusiveTypesKeepOneAlbumPerImage) {
  // Below Day: 10 (in Other) is refused, 11 (in Day) stays, 12 (in Trip, above) moves down.
  EXPECT_EQ(create("event", 2, 0,
                   [](AlbumCreator& c) {
                     return c.build_tree({"X"}, imgs({10, 11, 12, 13}));
                   }),
            std::string("10 |Trip:-: Day:1:11 Other:-:10 Dup:-: Dup:-: X:2:12,13\n"));
  // Without a destination every image of an event album is dropped; paths decide the rest.
  log_capture log(applog::INFO);
  std::multimap<ImageId, std::optional<AlbumId>> marks;
  EXPECT_EQ(create("event", std::nullopt, 0,
                   [&](AlbumCreator& c) {
                     // Image 14 moves up to A, which X and Y share; 15 has only the top in common;
                     // 16 and 17 stay in the first-level album they were given first. Image 10 is
                     // already in an event album and is dropped, not refused, so nothing stands
                     // before the bar.
                     std::set<ImageId> refused = c.build_tree({"A", "X"}, imgs({14, 15, 10}));
                     c.build_tree({"A", "Y"}, imgs({14}));
                     c.build_tree({"B"}, imgs({15}));
                     c.build_tree({"A"}, imgs({16}));
                     c.build_tree({"B"}, imgs({16, 17}));
                     c.build_tree({"A", "X"}, imgs({17}));
                     c.build_tree({"E", "F"}, {});
                     // Taken before create_albums, so the album ids are still empty; the four
                     // entries are images 14 to 17, each on one node.
                     c.top().mark_nodes(marks);
                     return refused;
                   }),
            std::string("|") + fixture + " A:-:14,16 B:-:17\n");
  EXPECT_TRUE(log.contains("AlbumCreator::create_albums: not adding 1 images to root of event"));
  EXPECT_EQ(marks.size(), 4u);
  EXPECT_FALSE(marks.find(ImageId(15))->second);
}

TEST_F(AlbumCreatorTest, PoliciesFlatTypesAndSharedTypes) {
  auto dup = [](AlbumCreator& c) { return c.build_tree({"Dup"}, imgs({18})); };
  for (const int policy : {0, -1})
    EXPECT_THROW(
        {
          try {
            create("fixed", std::nullopt, policy, dup);
          } catch (const std::runtime_error& e) {
            // EXPECT_THROW checks only the type, so the message is compared here and the exception
            // thrown on.
            EXPECT_STREQ(e.what(), "album exists");
            throw;
          }
        },
        std::runtime_error)
        << policy;
  // Albums 4 and 5 both match the name; the smaller id, 4, takes image 18.
  EXPECT_EQ(create("fixed", std::nullopt, 1, dup),
            std::string("|Trip:-:12 Day:1:11 Other:-:10 Dup:-:18 Dup:-:\n"));
  // The name dup does not match Dup, so policy 0 raises no conflict. The children map sorts
  // uppercase first, so P gets id 6, which Q shows as its parent. Image 18 may sit in both Q and
  // dup.
  EXPECT_EQ(create("fixed", std::nullopt, 0,
                   [](AlbumCreator& c) {
                     c.build_tree({"dup"}, imgs({18}));
                     return c.build_tree({"P", "Q"}, imgs({18, 12}));
                   }),
            std::string("|") + fixture + " P:-: Q:6:12,18 dup:-:18\n");

  EXPECT_EQ(create("keyword", std::nullopt, 0,
                   [](AlbumCreator& c) { return c.build_tree({"K"}, imgs({12})); }),
            std::string("|") + fixture + " K:-:12\n");
  // With album 4 as destination even the first level is a sub album; for K > L the throw comes at
  // L, after K was inserted.
  for (const auto& [dest, p] :
       {std::pair<std::optional<std::int64_t>, names>{4, {"K"}}, {std::nullopt, names{"K", "L"}}})
    EXPECT_THROW(create("keyword", dest, 0,
                        [p = p](AlbumCreator& c) { return c.build_tree(p, imgs({12})); }),
                 std::logic_error);
}

}  // namespace
}  // namespace Data::Lib
