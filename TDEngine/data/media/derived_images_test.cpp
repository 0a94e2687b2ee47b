/*
 * Derives JPEGs from small generated photos and checks their size, their cache name, their reuse
 * from the cache, their embedded metadata and the errors for bad input. Each test starts from a
 * fixture that sets up a cache folder and two photos with matching database rows, then sends JSON
 * requests through the same call the library offers. Expected names are built from a digest
 * computed by an external program, so the digest code is not checked against itself. Checks that
 * need such a program are left out where it is not installed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "icache/image.hpp"
#include "icache/test_support.hpp"
#include "icache/tiger.hpp"
#include "icache/xmp.hpp"
#include "json/decode_json.hpp"

namespace Data::Lib {
namespace {

using icache::testing::have_tool;
using icache::testing::run_command;

// photo() writes a picture and hands it to add_row(), which registers it in library.db; derive()
// then loads the row and processes it. Tests that need a row that disagrees with its file call
// add_row() directly.
class DerivedImages : public testing::library_test {
 protected:
  void SetUp() override {
    // The base fixture comes first because the steps below use its directory and database.
    library_test::SetUp();
    xmp_initialize();
    std::filesystem::create_directories(dir_ / "cache");
    Images::set_derived_image_folder((dir_ / "cache").string());
    // The odd height gives fractional results when scaled, which the rounding cases rely on.
    photo(1, 400, 301);
    photo(2, 400, 302, "'[{\\\"rotate\\\":90}]'");  // quoted for the shell
  }
  void TearDown() override {
    // The folder is static and outlives the test, so it is cleared before the base fixture is torn
    // down.
    Images::set_derived_image_folder("");
    library_test::TearDown();
  }

  // A gradient photo stored as photo<id>.jpg with its image row and file row.
  void photo(std::int64_t id, int width, int height, const std::string& list = "NULL") {
    cv::Mat pixels(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, (x + y) % 256);
    const std::string file = path("photo" + std::to_string(id) + ".jpg");
    // The file must exist before add_row, which reads its length and hash from disk.
    Image::SaveJPEG(XMPImage(pixels), file, 90);
    add_row(id, file, width, height, list);
  }
  void add_row(std::int64_t id, const std::string& file, int width, int height,
               const std::string& list = "NULL", const std::string& caption = "NULL") {
    // Length and hash come from the file, while width and height are the caller's word, so a test
    // can register a size the file does not have.
    const icache::file_digest d = icache::read_file(file);
    const std::string n = std::to_string(id);
    // An empty output of the SQL run means success. The list and caption are pasted in as SQL, so
    // they must be NULL or already quoted. A failed ASSERT leaves only this helper, not the test.
    ASSERT_EQ(
        sql("library.db",
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
            " image_date, add_date, manipulations, caption) VALUES (" +
                n + ", " + std::to_string(d.length) + ", '" + icache::hash_to_string(d.digest) +
                "', " + std::to_string(width) + ", " + std::to_string(height) +
                ", '20200101T000000', '20200101T000000', " + list + ", " + caption + ");" +
                "INSERT INTO image_files(file_path, imageid) VALUES ('" + file + "', " + n + ");"),
        "");
  }
  std::string derive(std::int64_t id, const std::string& request) {
    // A new row object on each call sees changes made to the database between two requests.
    Images row(db_);
    EXPECT_EQ(row.select_by_key(ImageId(id)), 1u);
    return Images::processImage(row, json::decode_json(request));
  }
  static std::string image_size(const std::string& file) {
    const XMPImage img = Image::Load(file);
    return std::to_string(img.image.cols) + "x" + std::to_string(img.image.rows);
  }
};

// Photo 2 is 400x302 with a stored turn of 90, so its edited size is 302x400; width 100 then gives
// 400 * 100 / 302 = 132.45, so 132. The lists in its requests have no effect because the stored
// one replaces them.
TEST_F(DerivedImages, OutputSizes) {
  const struct {
    std::int64_t image;
    const char* request;
    const char* size;
  } cases[] = {
      {1, "{}", "400x301"},
      {1, R"({"MaxWidth": 1000, "MaxHeight": 1000})", "400x301"},  // never enlarged
      {1, R"({"MaxWidth": 100})", "100x75"},                       // 75.25
      {1, R"({"MaxWidth": 100, "MaxHeight": null})", "100x75"},
      {1, R"({"MaxHeight": 100})", "133x100"},                   // 132.89
      {1, R"({"MaxWidth": 200, "MaxHeight": 300})", "200x150"},  // 150.5, ties to even
      {1, R"({"MaxWidth": 1, "MaxHeight": 1})", "1x1"},
      {2, R"({"MaxWidth": 100, "Manipulations": []})", "100x132"},  // stored turn: 302 x 400
      {2, R"({"Manipulations": [{"rotate": 0}]})", "302x400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string file = derive(c.image, c.request);
    EXPECT_EQ(image_size(file), c.size);
    if (have_tool("exiftool")) {
      EXPECT_EQ(run_command("exiftool -s3 -ImageSize '" + file + "'"), std::string(c.size) + "\n");
    }
  }
}

// The cache name's digest, computed by rhash over the same texts.
std::string expected_name(std::int64_t id, const std::string& texts) {
  // The texts go through a file so that rhash sees exactly the bytes cache_name feeds to its
  // digest.
  const std::string file = std::filesystem::temp_directory_path() / "derived_name_texts";
  icache::testing::write_file(file, texts);
  const std::string hex = run_command("rhash --printf='%{tiger}' '" + file + "'");
  std::filesystem::remove(file);
  icache::digest_string digest;
  // The 48 hex digits are three 64-bit words of 16 digits, and the bytes of each word are taken in
  // reverse: the first byte comes from digits 14 and 15, the eighth from digits 0 and 1.
  for (std::size_t w = 0; w < 48; w += 16)
    for (int b = 7; b >= 0; --b)
      digest.push_back(
          static_cast<unsigned char>(std::stoi(hex.substr(w + 2 * b, 2), nullptr, 16)));
  std::string key = icache::hash_to_key(digest);
  if (key[0] >= '0' && key[0] <= '9') key[0] = static_cast<char>(key[0] + 49);
  std::string n = std::to_string(id);
  // The test on the length keeps 8 - size from wrapping around for ids of more than 8 digits.
  n.insert(0, n.size() < 8 ? 8 - n.size() : 0, '0');
  return n + key.substr(0, 8) + ".jpg";
}

TEST_F(DerivedImages, NamesDigestWhatDeterminesTheContent) {
  if (!have_tool("rhash")) GTEST_SKIP() << "rhash is not installed";
  Images row(db_);
  row.select_by_key(ImageId(1));
  const std::string hash(row.file_hash.get());
  const auto name = [](const std::string& p) {
    return std::filesystem::path(p).filename().string();
  };

  const std::string plain = derive(1, R"({"MaxWidth": 100})");
  // The text is the output size, the edit list "[]", the flag 0 for no metadata and the file hash.
  EXPECT_EQ(name(plain), expected_name(1, "100x75 []0" + hash));
  const std::string q95 = derive(1, R"({"MaxWidth": 100, "JPEGQuality": 95})");
  EXPECT_EQ(name(q95), expected_name(1, "100x75 q95 []0" + hash));
  // The names differ but the bytes agree, because 95 is also the quality used when none is
  // requested.
  EXPECT_EQ(icache::testing::read_whole(plain), icache::testing::read_whole(q95));
  EXPECT_EQ(name(derive(1, R"({"JPEGQuality": 400})")),
            expected_name(1, "400x301 q100 []0" + hash));
  const std::string turned = derive(1, R"({"Manipulations": [{"rotate": 90}]})");
  EXPECT_EQ(name(turned), expected_name(1, "301x400 [{\"rotate\":90}]0" + hash));
  for (const std::string& n : {name(plain), name(q95), name(turned)}) {
    // Eight id digits and eight key characters, plus four for ".jpg".
    EXPECT_EQ(n.size(), 16u + 4);
    EXPECT_EQ(n.substr(0, 8), "00000001");
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(n[8]))) << n;
  }
  // A second request is served from the cache: the file is not written again.
  const auto written = std::filesystem::last_write_time(plain);
  // A file written anew and renamed into place gets another inode, which shows a rewrite even if
  // the time stamps happen to be equal.
  const auto inode = [](const std::string& p) { return run_command("stat -c %i '" + p + "'"); };
  const std::string before = inode(plain);
  EXPECT_EQ(derive(1, R"({"MaxWidth": 100})"), plain);
  EXPECT_EQ(inode(plain), before);
  EXPECT_EQ(std::filesystem::last_write_time(plain), written);

  // An id of nine digits is neither padded nor cut.
  photo(123456789, 20, 10);
  EXPECT_EQ(name(derive(123456789, "{}")).substr(0, 9), "123456789");
}

TEST_F(DerivedImages, EmbeddedMetadataIsWrittenAndRebuiltOnEveryRequest) {
  sql("library.db", "UPDATE images SET caption = 'At the sea' WHERE imageid = 1;");
  const std::string with = derive(1, R"({"EmbedMetadata": true, "MaxWidth": 100})");
  const std::string without = derive(1, R"({"MaxWidth": 100})");
  // The metadata flag is part of the digest, so the two variants cannot overwrite each other.
  EXPECT_NE(with, without);
  const std::string first = run_command("stat -c %i '" + with + "'");
  EXPECT_EQ(derive(1, R"({"EmbedMetadata": true, "MaxWidth": 100})"), with);
  EXPECT_NE(run_command("stat -c %i '" + with + "'"), first);  // made again, renamed over
  // The skip stands after the checks that need no exiftool, so those still run without it.
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  EXPECT_EQ(run_command("exiftool -s3 -XMP-dc:Title '" + with + "'"), "At the sea\n");
  EXPECT_EQ(run_command("exiftool -s3 -XMP-dc:Title '" + without + "'"), "");
  EXPECT_EQ(run_command("exiftool -s3 -ImageSize '" + with + "'"), "100x75\n");
}

TEST_F(DerivedImages, Errors) {
  icache::testing::write_file(path("broken.jpg"), "\xFF\xD8 not a photo at all");
  // The size 10x10 is never compared, since decoding fails first.
  add_row(3, path("broken.jpg"), 10, 10);
  // Copies of photo 1 (one trailing byte more each, so another hash) under rows that say
  // another size.
  const std::string bytes = icache::testing::read_whole(path("photo1.jpg"));
  icache::testing::write_file(path("copy4.jpg"), bytes + "4");
  icache::testing::write_file(path("copy6.jpg"), bytes + "66");
  add_row(4, path("copy4.jpg"), 401, 301);
  // 40000 x 40000 is refused from the row alone, before the small real file is opened, even though
  // the request asks for width 100.
  add_row(6, path("copy6.jpg"), 40000, 40000);
  photo(5, 16, 16);
  // The row stays while its file is gone, so no candidate path is found.
  std::filesystem::remove(path("photo5.jpg"));
  const struct {
    std::int64_t image;
    const char* request;
    const char* error;
  } cases[] = {
      {1, R"({"MaxWidth": 0})", "invalid size"},
      {1, R"({"MaxHeight": -5})", "invalid size"},
      {3, "{}", "failed to load image"},
      {4, "{}", "image dimensions do not match database record"},
      {5, "{}", "path to image not found"},
      {6, R"({"MaxWidth": 100})", "image too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      derive(c.image, c.request);
      // Reached only if derive() returned, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_THROW(derive(1, R"({"MaxWidth": "100"})"), json::bad_get);
  // A failed production leaves nothing in the cache.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "cache"))
    EXPECT_EQ(e.path().filename().string().substr(0, 8), "00000001") << e.path();
}

}  // namespace
}  // namespace Data::Lib
