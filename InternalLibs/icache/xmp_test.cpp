/*
 * Exercises the XMP binding on files in a scratch directory: metadata set through the toolkit is
 * serialised, written into a JPEG and read back, with missing, unsupported and metadata-free files
 * as the edge cases. The helper fill puts the same sample data into an image, and the tests then
 * look for it by namespace and path. The toolkit has to be initialised before a test makes an
 * XMPImage, which the test environment does.
 */
#include "icache/xmp.hpp"

#include <gtest/gtest.h>

#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/test_support.hpp"

namespace icache {
namespace {

using icache::testing::xmp_property;
using icache::testing::xmp_serialized;

// Sets a td property and one face region under the Microsoft Photo 1.2 schema.
void fill(XMPImage& img) {
  // A failed ASSERT leaves this function but not the calling test, which goes on with whatever was
  // set so far.
  ASSERT_TRUE(xmp_set_property(img.meta.get(), kTdNamespace, "LibraryId", "lib-42", 0));
  // The item has no value of its own, hence the null pointer: it is an empty struct whose fields
  // the calls below set by path. XMP counts array items from 1, so [1] is the region just
  // appended.
  ASSERT_TRUE(xmp_append_array_item(img.meta.get(), kMicrosoftPhoto12Namespace,
                                    "RegionInfo/MPRI:Regions", XMP_PROP_VALUE_IS_ARRAY, nullptr,
                                    XMP_PROP_VALUE_IS_STRUCT));
  ASSERT_TRUE(xmp_set_property(img.meta.get(), kMicrosoftPhoto12Namespace,
                               "RegionInfo/MPRI:Regions[1]/MPReg:PersonDisplayName", "Alice", 0));
  ASSERT_TRUE(xmp_set_property(img.meta.get(), kMicrosoftPhoto12Namespace,
                               "RegionInfo/MPRI:Regions[1]/MPReg:Rectangle", "0.25, 0.25, 0.5, 0.5",
                               0));
}

using testing::expect_cv_error;

class XmpTest : public ::testing::Test {
 protected:
  testing::scratch_dir dir_;
};

TEST_F(XmpTest, TdPropertiesAreSerialisedInTheEngineNamespace) {
  XMPImage img(cv::Mat(2, 2, CV_8UC3));
  fill(img);
  const std::string text = xmp_serialized(img);
  EXPECT_NE(text.find("xmlns:td=\"http://ns.corvantis.com/td/1.0#\""), std::string::npos) << text;
  EXPECT_NE(text.find("<td:LibraryId>lib-42</td:LibraryId>"), std::string::npos) << text;
  EXPECT_NE(text.find("MPRI:Regions"), std::string::npos) << text;
  EXPECT_NE(text.find("<MPReg:PersonDisplayName>Alice"), std::string::npos) << text;
}

TEST_F(XmpTest, WrittenIntoAJpegReadBackByExiftoolAndByUsPixelsUnchanged) {
  const std::string path = dir_.file("photo.jpg");
  testing::write_jpeg(path, 32, 24, testing::jpeg_kind::baseline);
  const cv::Mat pixels_before = Image::LoadJPEG(path).image;

  XMPImage img = Image::Load(path);
  img.read_xmp(path);  // no packet yet: the metadata stays empty
  EXPECT_EQ(xmp_property(img, kTdNamespace, "LibraryId"), "<absent>");
  fill(img);
  img.write_xmp(path);

  // A norm of exactly 0.0 shows that the write left the compressed image alone; encoding it again
  // would normally shift some values.
  EXPECT_EQ(cv::norm(Image::LoadJPEG(path).image, pixels_before), 0.0);
  XMPImage fresh = Image::Load(path);
  const XMPImage copy = fresh;
  // Set after the copy was made and absent from the file: it has to vanish from both on reading,
  // which tells a replacement from a merge.
  ASSERT_TRUE(xmp_set_property(fresh.meta.get(), kTdNamespace, "Stale", "x", 0));
  fresh.read_xmp(path);
  // The file's properties replace the old ones, in the object that copies share.
  EXPECT_EQ(xmp_property(copy, kTdNamespace, "Stale"), "<absent>");
  EXPECT_EQ(xmp_property(copy, kTdNamespace, "LibraryId"), "lib-42");
  EXPECT_EQ(xmp_property(fresh, kTdNamespace, "LibraryId"), "lib-42");
  EXPECT_EQ(xmp_property(fresh, kMicrosoftPhoto12Namespace,
                     "RegionInfo/MPRI:Regions[1]/MPReg:PersonDisplayName"),
            "Alice");

  // Checked last, so that a machine without the tool has already run the in-process checks above.
  if (!testing::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const std::string out =
      testing::run_command("exiftool -xmp:all -G1 -s -struct '" + path + "' 2>&1");
  EXPECT_NE(out.find("[XMP-td]"), std::string::npos) << out;
  EXPECT_NE(out.find("lib-42"), std::string::npos) << out;
  EXPECT_NE(out.find("[XMP-MP]"), std::string::npos) << out;
  EXPECT_NE(out.find("Alice"), std::string::npos) << out;
  const std::string raw = testing::run_command("exiftool -b -xmp '" + path + "'");
  for (const char* prefix : {"xmlns:td=", "xmlns:MP=", "xmlns:MPRI=", "xmlns:MPReg="})
    EXPECT_NE(raw.find(prefix), std::string::npos) << prefix << "\n" << raw;
}

TEST_F(XmpTest, ReadingKeepsMetadataWhenTheFileHasNone) {
  const std::string path = dir_.file("plain.jpg");
  testing::write_jpeg(path, 16, 16, testing::jpeg_kind::gray);
  XMPImage img = Image::Load(path);
  fill(img);
  img.read_xmp(path);
  EXPECT_EQ(xmp_property(img, kTdNamespace, "LibraryId"), "lib-42");
}

TEST_F(XmpTest, OpenFailures) {
  XMPImage img(cv::Mat(2, 2, CV_8UC3));
  fill(img);
  expect_cv_error([&] { img.read_xmp(dir_.file("missing.jpg")); }, "open failed");
  // No smart handler for plain text: refused, and the file is left as it was.
  const std::string text = dir_.file("notes.txt");
  testing::write_file(text, "just some words\n");
  expect_cv_error([&] { img.write_xmp(text); }, "open failed");
  EXPECT_EQ(testing::read_whole(text), "just some words\n");
  expect_cv_error([&] { img.write_xmp(dir_.file("missing.jpg")); }, "open failed");
}

TEST_F(XmpTest, InitialiseIsIdempotentAndCopiesShareMetadata) {
  xmp_initialize();  // already done by the test environment: nothing happens
  XMPImage a(cv::Mat(1, 1, CV_8UC1));
  const XMPImage b = a;
  ASSERT_TRUE(xmp_set_property(a.meta.get(), kTdNamespace, "Shared", "yes", 0));
  EXPECT_EQ(xmp_property(b, kTdNamespace, "Shared"), "yes");
  // Shared pointers compare by address, so this shows that create made a separate object, not that
  // the contents differ.
  EXPECT_NE(XMPMeta::create(), a.meta);
}

}  // namespace
}  // namespace icache
