// Shrinking while decoding must give what decoding the whole photo, editing and fitting it
// give: the same bytes and the same log lines.
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgproc.hpp>
#include <random>

#include "applog/testing.hpp"
#include "icache/area_shrink.hpp"
#include "icache/edit_list.hpp"
#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/manipulations.hpp"
#include "icache/test_support.hpp"

namespace icache::fitted_load_test {
namespace {

using json::value;

value step(const char* key, value v) {
  value s = value::make_object();
  s[key] = std::move(v);
  return s;
}
value list(std::initializer_list<value> steps) { return value(json::array_type(steps)); }
value fit(std::initializer_list<std::pair<const char*, int>> members) {
  value v = value::make_object();
  // Widened to std::int64_t so that the JSON member holds an integer whatever the width of int.
  for (const auto& [k, n] : members) v[k] = value(std::int64_t{n});
  return v;
}

// Every placement quarter turns and mirrors can make, and lists the band path leaves alone.
std::vector<value> turn_lists() {
  // In the last list, -90 goes through the negative branch of rotation_step and comes out as 270.
  // Its mirror step has the value false, but kind_of looks only at the key and still reports a
  // mirror.
  return {list({}),
          list({step("rotate", value(90))}),
          list({step("rotate", value(180))}),
          list({step("rotate", value(270))}),
          list({step("mirror", value(true))}),
          list({step("rotate", value(90)), step("mirror", value(true))}),
          list({step("mirror", value(true)), step("rotate", value(90))}),
          list({step("rotate", value(-90)), step("mirror", value(false))})};
}

::testing::AssertionResult same_bytes(const cv::Mat& a, const cv::Mat& b) {
  // Checked first because the loops below take their bounds from a alone. Two empty pictures pass
  // here and skip the loops, so two ways of loading that both failed count as equal. The loops
  // read one byte per channel, so they suit 8-bit pictures only.
  if (a.type() != b.type() || a.size() != b.size())
    return ::testing::AssertionFailure() << "type/size " << a.type() << " " << a.size() << " vs "
                                         << b.type() << " " << b.size();
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols * a.channels(); ++x)
      if (a.ptr(y)[x] != b.ptr(y)[x])
        return ::testing::AssertionFailure()
               << "byte " << x << " of row " << y << ": " << int(a.ptr(y)[x]) << " vs "
               << int(b.ptr(y)[x]);
  return ::testing::AssertionSuccess();
}

// Feeds the rows of the unedited picture to the shrinker and compares the result with an edit
// followed by cv::resize. The fixed seed makes each run try the same sizes. There are 120 rounds,
// 8 lists and 4 targets, so 3840 cases.
TEST(AreaShrink, GivesWhatCvResizeGivesOfTheTurnedPicture) {
  std::mt19937 rng(7);
  int cases = 0, banded = 0;
  for (int round = 0; round < 120; ++round) {
    // Sides run from 1 to 260, so pictures one pixel wide or high can come up too.
    const int w = 1 + static_cast<int>(rng() % 260), h = 1 + static_cast<int>(rng() % 260);
    const int channels = round % 3 == 0 ? 1 : 3;
    cv::Mat source(h, w, CV_MAKETYPE(CV_8U, channels));
    cv::randu(source, 0, 256);
    for (const value& l : turn_lists()) {
      XMPImage edited(source);
      apply_manipulations(edited, l);
      // Targets are taken from the edited size, since a quarter turn swaps the sides: a 200 × 100
      // source turned by 90 is 100 × 200, and a target based on the source could be wider than
      // that.
      const cv::Size e = edited.image.size();
      // Free sizes, whole factors (2 × 2 among them) and one side kept.
      std::vector<cv::Size> targets = {
          {1 + static_cast<int>(rng() % e.width), 1 + static_cast<int>(rng() % e.height)},
          {std::max(1, e.width / 2), std::max(1, e.height / 2)},
          {std::max(1, e.width / 3), std::max(1, e.height / 5)},
          {e.width, std::max(1, e.height - 1)}};
      for (const cv::Size& t : targets) {
        // placement_of can be dereferenced unchecked because turn_lists holds only quarter turns
        // and mirrors, for which it returns a value. The shrinker gets the source size but the
        // target of the edited picture; the placement connects the two.
        const auto shrink =
            detail::area_shrink::make(source.size(), channels, *detail::placement_of(l, source.size()), t);
        cv::Mat expected;
        cv::resize(edited.image, expected, t, 0, 0, cv::INTER_AREA);
        ++cases;
        if (!shrink) continue;  // the whole picture is resized instead
        ++banded;
        // Rows go in from the top of the source whatever the turn, the order in which a decoder
        // hands them out.
        for (int y = 0; y < h; ++y) shrink->add_row(source.ptr(y));
        ASSERT_TRUE(same_bytes(shrink->result(), expected))
            << w << "x" << h << "x" << channels << " " << l << " to " << t;
      }
    }
  }
  // Without this, a make that returned nothing for every case would skip all the comparisons and
  // still pass. More than 1920 of the 3840 cases must really be shrunk row by row.
  EXPECT_GT(banded, cases / 2);
}

// Runs two ways of making the same picture under one recording log sink, so that pixels, log lines
// and error texts can be compared side by side.
class FittedLoadTest : public ::testing::Test {
 protected:
  testing::scratch_dir dir_;
  // Declared before scoped_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  std::shared_ptr<applog::testing::recording_sink> sink_ =
      std::make_shared<applog::testing::recording_sink>(applog::DEBUG);
  applog::testing::scoped_sink scoped_{sink_};

  // The lines and the image (or the error text) of one way of making the fitted photo.
  template <class Make>
  std::pair<std::vector<std::string>, cv::Mat> run(Make&& make, std::string* error) {
    // Drops the lines of earlier work, such as saving the photos or the other way's run, so that
    // only what make logs is returned.
    sink_->clear();
    cv::Mat image;
    // On an exception the image stays empty and *error gets the text; on success *error is left
    // alone, so callers pass in an empty string and read "still empty" as success.
    try {
      image = make().image;
    } catch (const std::exception& e) {
      *error = e.what();
    }
    std::vector<std::string> lines;
    // Each line is cut after the first space found from index 2 on. If there is none, npos + 1
    // wraps to 0 and the whole line is kept.
    for (const std::string& line : sink_->lines())  // without the time of day
      lines.push_back(line.substr(std::min(line.size(), line.find(' ', 2) + 1)));
    return {lines, image};
  }

  // Takes the three separate steps as the reference and LoadFitted as the way under test. A
  // failure is a valid outcome as long as both fail with the same text after the same log lines;
  // both images are then empty and compare equal.
  void expect_same(const std::string& path, const value& l, const value& spec) {
    std::string whole_error, fitted_error;
    const auto whole = run(
        [&] {
          XMPImage img = Image::Load(path);
          apply_manipulations(img, l);
          image_transformation::scale_to_fit(img, spec);
          return img;
        },
        &whole_error);
    const auto fitted = run([&] { return Image::LoadFitted(path, l, spec); }, &fitted_error);
    EXPECT_EQ(fitted_error, whole_error) << path << " " << l << " " << spec;
    EXPECT_EQ(fitted.first, whole.first) << path << " " << l << " " << spec;
    EXPECT_TRUE(same_bytes(fitted.second, whole.second)) << path << " " << l << " " << spec;
  }
};

// Compares 12 photos (five sizes in colour and gray, one CMYK, one progressive) with 10 lists and
// 4 size requests, 480 combinations in all.
TEST_F(FittedLoadTest, SamePixelsAndLinesAsTheWholePhotoSteps) {
  std::vector<std::string> photos;
  std::mt19937 rng(3);
  for (const cv::Size s : {cv::Size(640, 480), cv::Size(800, 600), cv::Size(400, 300),
                           cv::Size(333, 517), cv::Size(120, 90)}) {
    cv::Mat colour(s, CV_8UC3), gray(s, CV_8UC1);
    cv::randu(colour, 0, 256);
    cv::GaussianBlur(colour, colour, {5, 5}, 0);
    cv::randu(gray, 0, 256);
    // The width alone makes the name, so the sizes above must keep distinct widths or one photo
    // would overwrite another.
    photos.push_back(dir_.file("c" + std::to_string(s.width) + ".jpg"));
    Image::SaveJPEG(XMPImage(colour), photos.back(), 90);
    photos.push_back(dir_.file("g" + std::to_string(s.width) + ".jpg"));
    Image::SaveJPEG(XMPImage(gray), photos.back(), 90);
  }
  photos.push_back(dir_.file("cmyk.jpg"));
  testing::write_jpeg(photos.back(), 96, 64, testing::jpeg_kind::cmyk);
  photos.push_back(dir_.file("progressive.jpg"));
  testing::write_jpeg(photos.back(), 96, 64, testing::jpeg_kind::progressive);

  std::vector<value> lists = turn_lists();
  // Four numbers are enough for read_crop, which leaves the angle at 0. placement_of returns
  // nothing for a list with a crop, so this one cannot be served by turning and shrinking rows.
  lists.push_back(list({step("rcrop", list({value(40), value(30), value(50), value(40)}))}));
  lists.push_back(list({value(3)}));  // not an object: json::bad_get after the decode
  // Width 1000 is more than either side of any photo here, the widest being 800, so that request
  // cannot be met by shrinking.
  const std::vector<value> specs = {fit({{"MaxWidth", 200}, {"MaxHeight", 200}}),
                                    fit({{"Width", 60}, {"Height", 60}}),
                                    fit({{"Width", 1000}}),
                                    fit({{"MaxWidth", 48}, {"MaxHeight", 0}})};
  for (const std::string& p : photos)
    for (const value& l : lists)
      for (const value& spec : specs) expect_same(p, l, spec);
}

// The photo as Load gives it, and beside it pictures bit for bit what resizing the edited
// photo gives, also as the thumbnail's bytes; a request the shrink cannot serve comes back empty.
TEST_F(FittedLoadTest, ShrinkingLoadGivesLoadsPhotoAndTheResizedPictures) {
  std::vector<std::string> photos;
  for (const cv::Size s : {cv::Size(333, 517), cv::Size(641, 479), cv::Size(1001, 667)}) {
    cv::Mat colour(s, CV_8UC3);
    cv::randu(colour, 0, 256);
    cv::GaussianBlur(colour, colour, {7, 7}, 0);
    photos.push_back(dir_.file("c" + std::to_string(s.width) + ".jpg"));
    Image::SaveJPEG(XMPImage(colour), photos.back(), 90);  // 4:2:0, as cameras write
  }
  cv::Mat gray(517, 333, CV_8UC1);
  cv::randu(gray, 0, 256);
  photos.push_back(dir_.file("gray.jpg"));
  Image::SaveJPEG(XMPImage(gray), photos.back(), 90);
  photos.push_back(dir_.file("cmyk.jpg"));
  testing::write_jpeg(photos.back(), 250, 170, testing::jpeg_kind::cmyk);
  photos.push_back(dir_.file("progressive.jpg"));
  testing::write_jpeg(photos.back(), 250, 170, testing::jpeg_kind::progressive);
  photos.push_back(dir_.file("p.png"));  // not a JPEG: nothing shrunk
  // Each of the 200 rows has 900 bytes, three for each of its 300 pixels.
  testing::write_png(
      photos.back(), 300, 200, 2, 8,
      std::vector<std::vector<unsigned char>>(200, std::vector<unsigned char>(900, 77)));
  const std::string bytes = testing::read_whole(photos.front());
  photos.push_back(dir_.file("broken.jpg"));  // fails as Load fails
  // Keeps the first 400 bytes of a good photo and follows them with 2000 bytes of 0xFF in place of
  // the rest.
  testing::write_file(photos.back(), bytes.substr(0, 400) + std::string(2000, '\xff'));

  std::vector<value> lists = turn_lists();
  lists.push_back(list({step("rcrop", list({value(40), value(30), value(50), value(40)}))}));
  const value box = fit({{"MaxWidth", 200}, {"MaxHeight", 200}});
  // Each function gets the size of the edited picture and returns the size wanted. The second
  // divides by a factor that is not whole, the third halves and drops the odd pixel (641 × 479
  // gives 320 × 239), and the last asks for the size unchanged, which leaves nothing to shrink.
  const std::vector<std::function<cv::Size(cv::Size)>> targets = {
      [&](cv::Size e) { return image_transformation::fitted_size(box, e); },
      [](cv::Size e) { return cv::Size(cvRound(e.width / 2.39), cvRound(e.height / 2.39)); },
      [](cv::Size e) { return cv::Size(e.width / 2, e.height / 2); }, [](cv::Size e) { return e; }};
  // Must end at 144. The crop list, the PNG, the broken file and the request for an unchanged size
  // add nothing, so an exact total shows both a shrink that was lost and one that was not
  // expected.
  int shrunk = 0;
  for (const std::string& p : photos)
    for (const value& l : lists) {
      // Built in the order of targets, so that pictures[i] answers targets[i].
      std::vector<icache::shrink_request> requests;
      for (const auto& t : targets) requests.push_back({l, t});
      std::string whole_error, shrinking_error;
      std::vector<cv::Mat> pictures;
      const auto whole = run([&] { return Image::Load(p); }, &whole_error);
      const auto shrinking = run(
          [&] {
            icache::shrunk_photo photo = Image::LoadShrinking(p, requests);
            // Copied out here because run keeps only the image; if the load throws, pictures stays
            // empty.
            pictures = photo.shrunk;
            return photo.image;
          },
          &shrinking_error);
      ASSERT_EQ(shrinking_error, whole_error) << p << " " << l;
      EXPECT_EQ(shrinking.first, whole.first) << p << " " << l;
      ASSERT_TRUE(same_bytes(shrinking.second, whole.second)) << p << " " << l;
      // Both ways failed with the same text, so there are no pictures to look at.
      if (!whole_error.empty()) continue;
      ASSERT_EQ(pictures.size(), targets.size());
      XMPImage edited(whole.second);
      apply_manipulations(edited, l);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        // An empty picture means the request was not served, which is allowed here; the total at
        // the end makes sure it does not happen too often.
        if (pictures[i].empty()) continue;
        ++shrunk;
        cv::Mat expected;
        cv::resize(edited.image, expected, targets[i](edited.image.size()), 0, 0, cv::INTER_AREA);
        EXPECT_TRUE(same_bytes(pictures[i], expected)) << p << " " << l << " request " << i;
      }
      // pictures[0] answers the request made from box, so scale_to_fit can take it in place of its
      // own resize. It is empty for the PNG and for the crop list, so the call with nothing
      // prepared is covered too. The encoded bytes must match in both cases.
      XMPImage fitted = edited, prepared = edited;
      image_transformation::scale_to_fit(fitted, box);
      image_transformation::scale_to_fit(prepared, box, pictures[0]);
      EXPECT_TRUE(Image::SaveJPEGData(prepared, 85) == Image::SaveJPEGData(fitted, 85))
          << p << " " << l;
    }
  // Every JPEG with every turn list and each of the three shrinking requests.
  EXPECT_EQ(shrunk, 6 * 8 * 3);
}

TEST_F(FittedLoadTest, FilesThatAreNoGoodJpegFailOrFallBackAsLoadDoes) {
  cv::Mat colour(300, 400, CV_8UC3);
  cv::randu(colour, 0, 256);
  const std::string good = dir_.file("good.jpg");
  Image::SaveJPEG(XMPImage(colour), good, 90);
  const std::string bytes = testing::read_whole(good);
  const std::string cut = dir_.file("cut.jpg");
  testing::write_file(cut, bytes.substr(0, bytes.size() / 2));  // libjpeg warns, fills in
  const std::string broken = dir_.file("broken.jpg");
  testing::write_file(broken, bytes.substr(0, 400) + std::string(2000, '\xff'));
  // Named .jpg although it starts with "BM": those bytes match no format that Load recognises, so
  // the extension picks the JPEG decoder, which then meets data that is no JPEG.
  const std::string bmp = dir_.file("picture.jpg");
  testing::write_file(bmp, "BM" + std::string(100, '\0'));
  const std::string png = dir_.file("p.png");
  testing::write_png(png, 300, 200, 2, 8,
                     std::vector<std::vector<unsigned char>>(200, std::vector<unsigned char>(900, 77)));
  const std::string tiny = dir_.file("tiny.jpg");
  // Only the two bytes of the start-of-image marker, fewer than the four that Load looks at to
  // choose a decoder.
  testing::write_file(tiny, "\xff\xd8");
  const value box = fit({{"MaxWidth", 200}, {"MaxHeight", 200}});
  for (const std::string& p : {cut, broken, bmp, png, tiny, dir_.file("missing.jpg")})
    for (const value& l : turn_lists()) expect_same(p, l, box);
}

}  // namespace
}  // namespace icache::fitted_load_test
