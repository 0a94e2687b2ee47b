/*
 * Checks edit lists, point mapping and scaling on small synthetic images whose expected pixels can
 * be worked out by hand. Each test builds its list from small JSON helpers, applies it to an
 * XMPImage and compares pixels, sizes, exceptions or log lines. Point mapping is held against the
 * pixel work, so the two must agree on where a pixel goes. Comparisons of data pointers tell
 * whether pixels were copied or are still shared. A fixture records the log at DEBUG level for the
 * tests that look for messages.
 */
#include "icache/manipulations.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "applog/testing.hpp"
#include "icache/image.hpp"
#include "icache/image_fixtures.hpp"

namespace icache {
namespace {

using json::value;

// The explicit array_type makes arr({}) an empty array and not a null value, a difference the
// tests of empty lists and null lists rely on.
value arr(std::initializer_list<value> items) { return value(json::array_type(items)); }
// Starting from make_object lets obj({}) stand for an object without members, which the colour
// matrix test uses as a filter lacking its "m".
value obj(std::initializer_list<std::pair<const char*, value>> members) {
  value v = value::make_object();
  for (const auto& [k, m] : members) v[k] = m;
  return v;
}
value step(const char* key, value v) { return obj({{key, std::move(v)}}); }

// A 1-channel image whose every pixel holds its own number (y × width + x), for images of
// up to 256 pixels, so that where a pixel went shows exactly.
cv::Mat numbered(int width, int height) {
  // cv::Mat takes rows before columns, the reverse of this function's parameters. In numbered(5,
  // 3) the pixel at x = 2, y = 1 holds 7.
  cv::Mat m(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      m.at<unsigned char>(y, x) = static_cast<unsigned char>(y * width + x);
  return m;
}

// GoogleTest builds a new fixture for each test, so a line logged in one test cannot satisfy a
// check in another.
class ManipulationsTest : public ::testing::Test {
 protected:
  // Must be declared before scoped_, whose initializer uses it: members are initialized in order
  // of declaration.
  std::shared_ptr<applog::testing::recording_sink> sink_ =
      std::make_shared<applog::testing::recording_sink>(applog::DEBUG);
  applog::testing::scoped_sink scoped_{sink_};

  // Matches any part of any line recorded so far in the test, so a hit does not show which of
  // several calls logged it.
  bool logged(const std::string& text) const {
    for (const std::string& line : sink_->lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ManipulationsTest, RotationStepRoundsToQuarterTurnsHalvesToEven) {
  // The quotient by 90 is rounded and then reduced to one full turn: 45 gives 0.5 → 0, 135 gives
  // 1.5 → 2 quarters, 225 gives 2.5 → 2, and 315 gives 3.5 → 4 quarters, which is 0 again. Numeric
  // strings count as numbers but a bool is refused, and 1e300 tries a value far beyond the integer
  // types.
  const struct {
    value v;
    int step;
  } cases[] = {
      {45, 0},           {135, 180},          {225, 180},   {315, 0}, {-90, 270},  {90, 90},
      {44.9, 0},         {45.1, 90},          {270.0, 270}, {360, 0}, {-180, 180}, {450, 90},
      {value("90"), 90}, {value("-270"), 90}, {1e300, 0}};
  for (const auto& c : cases) EXPECT_EQ(image_transformation::rotation_step(c.v), c.step) << c.v;
  EXPECT_THROW(image_transformation::rotation_step(value(true)), json::bad_get);
}

TEST_F(ManipulationsTest, QuarterTurnsAndMirrorMovePixelsWhereMapPointSays) {
  // The sides differ so that a mix-up of width and height shows, and the 15 pixels hold 15
  // different numbers, so a pixel in the wrong place cannot pass for another.
  const cv::Mat original = numbered(5, 3);
  const value lists[] = {
      arr({step("rotate", 90)}),
      arr({step("rotate", 180)}),
      arr({step("rotate", 270)}),
      arr({step("mirror", true)}),
      arr({step("mirror", false)}),
      arr({step("rotate", 90), step("mirror", true), step("rotate", -90)}),
      arr({step("mirror", 1), step("rotate", 270), step("rotate", 180), step("mirror", "yes")}),
  };
  for (const value& list : lists) {
    SCOPED_TRACE(::testing::Message() << list);
    XMPImage img(original);
    apply_manipulations(img, list);
    // Fatal on purpose: the loop below reads at mapped coordinates, which are only valid if the
    // size is right.
    ASSERT_EQ(img.image.size(), image_transformation::manipulated_size({5, 3}, list));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const cv::Point to = image_transformation::map_point({x, y}, {5, 3}, list);
        ASSERT_EQ(img.image.at<unsigned char>(to), original.at<unsigned char>(y, x))
            << x << "," << y;
        // Quarter turns and mirrors move whole pixels, so the way back must be exact, unlike the
        // mapping through a turned crop, which is allowed a pixel of error.
        EXPECT_EQ(image_transformation::map_point_f(to, {5, 3}, list), cv::Point(x, y));
      }
  }
  // Clockwise: the top-left pixel ends at the top right.
  XMPImage img(original);
  apply_manipulations(img, arr({step("rotate", 90)}));
  // at() takes the row first, so this is y = 0, x = 2, the last column of the turned image.
  EXPECT_EQ(img.image.at<unsigned char>(0, 2), 0);
  EXPECT_EQ(img.image.size(), cv::Size(3, 5));
}

TEST_F(ManipulationsTest, ListIsAppliedToACopyAndLogged) {
  const cv::Mat original = numbered(4, 4);
  XMPImage img(original);
  // Shares its pixels with img and original, and so stands for another owner whose picture must
  // survive later edits of img.
  const XMPImage holder = img;
  apply_manipulations(img, arr({}));
  // Even an empty list must yield separate pixels in this variant; the shared one is tested for
  // the opposite below.
  EXPECT_NE(img.image.data, original.data);
  EXPECT_EQ(cv::norm(img.image, original), 0.0);
  EXPECT_TRUE(logged("apply_manipulations: []"));

  apply_manipulations(img, arr({step("rotate", 180)}));
  EXPECT_EQ(holder.image.data, original.data);
  EXPECT_EQ(holder.image.at<unsigned char>(0, 0), 0);  // the old holder keeps its pixels
  // The last of the 16 pixels, number 15, comes first after a half turn.
  EXPECT_EQ(img.image.at<unsigned char>(0, 0), 15);

  // An element holding both "rotate" and "mirror" only rotates; an unknown one is skipped.
  XMPImage both(original);
  apply_manipulations(both, arr({obj({{"mirror", true}, {"rotate", 90}}), obj({{"blur", 3}})}));
  XMPImage rotated(original);
  apply_manipulations(rotated, arr({step("rotate", 90)}));
  EXPECT_EQ(cv::norm(both.image, rotated.image), 0.0);
  EXPECT_TRUE(logged("unrecognized transformation: {\"blur\":3}"));
}

// Steps that write in place copy the given pixels first, whichever step comes first; only the
// shared variant hands back the given pixels when no step changed them.
TEST_F(ManipulationsTest, GivenPixelsAreNeverWrittenAndSharedOnlyWhenAsked) {
  const cv::Mat original = numbered(4, 3);
  // A deep copy, because a plain cv::Mat copy would share the pixels and change along with them,
  // hiding the very write this test looks for.
  const cv::Mat before = original.clone();
  for (const value& list :
       {arr({step("mirror", true)}), arr({step("rotate", 180)}), arr({step("rotate", 90)}),
        arr({step("points", arr({arr({1, 1, 0})}))}),
        arr({step("rotate", 270), step("mirror", true)})}) {
    XMPImage strict(original), shared(original);
    apply_manipulations(strict, list);
    apply_manipulations_shared(shared, list);
    EXPECT_EQ(cv::norm(original, before), 0.0) << list;
    EXPECT_NE(shared.image.data, original.data) << list;
    EXPECT_EQ(cv::norm(strict.image, shared.image), 0.0) << list;
  }
  XMPImage shared(original);
  // A step is present but turns nothing, so the result must still point at the given pixels.
  apply_manipulations_shared(shared, arr({step("rotate", 0)}));
  EXPECT_EQ(shared.image.data, original.data);
  EXPECT_TRUE(logged("apply_manipulations: [{\"rotate\":0}]"));
}

TEST_F(ManipulationsTest, BadListsRaiseAndLeaveTheImageAlone) {
  const cv::Mat original = numbered(8, 8);
  XMPImage img(original);
  // The quarter turn succeeds before the bad second element throws, so this also shows that a
  // half-finished edit is not stored.
  EXPECT_THROW(apply_manipulations(img, arr({step("rotate", 90), value(5)})), json::bad_get);
  // A width of 2.5 is the wrong kind of value, hence bad_get and not the dimension error that zero
  // and negative sizes raise below.
  EXPECT_THROW(apply_manipulations(img, arr({step("rcrop", arr({4, 4, 2.5, 2}))})), json::bad_get);
  for (const value& dims : {arr({4, 4, 0, 2}), arr({4, 4, 2, -1, 30})}) {
    try {
      apply_manipulations(img, arr({step("rotate", 90), step("rcrop", dims)}));
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid crop dimensions");
    }
  }
  // 3000000000 is positive but above INT32_MAX, so it must be refused before it is narrowed to
  // int.
  EXPECT_THROW(apply_manipulations(img, arr({step("rcrop", arr({4, 4, 3000000000LL, 2}))})),
               std::runtime_error);
  // Each side fits an int here, but the area of 3.6 billion pixels goes beyond the image cap.
  EXPECT_THROW(apply_manipulations(img, arr({step("rcrop", arr({4, 4, 60000, 60000}))})),
               std::runtime_error);
  // One check covers all the failures above. It has to come before the null list below, which
  // succeeds and gives img new pixels.
  EXPECT_EQ(img.image.data, original.data);
  EXPECT_THROW(apply_manipulations(img, value(3)), json::bad_get);
  apply_manipulations(img, value());  // a null list is an empty one
  EXPECT_EQ(cv::norm(img.image, original), 0.0);
}

TEST_F(ManipulationsTest, CropCutsAroundTheCentreAndFillsOutsideWhite) {
  // The 192 pixels hold 0 to 191, so a 255 in a result can only come from the white fill.
  const cv::Mat original = numbered(16, 12);
  XMPImage four(original), five(original), three(original);
  apply_manipulations(four, arr({step("rcrop", arr({8, 6, 4, 3}))}));
  apply_manipulations(five, arr({step("rcrop", arr({8, 6, 4, 3, 0}))}));
  // Three numbers do not make a crop, and the step is passed over without an error.
  apply_manipulations(three, arr({step("rcrop", arr({8, 6, 4}))}));
  ASSERT_EQ(four.image.size(), cv::Size(4, 3));
  EXPECT_EQ(cv::norm(four.image, five.image), 0.0);
  EXPECT_EQ(three.image.size(), cv::Size(16, 12));
  // Box side 5, top left (8 − 2, 6 − 2); the 4 × 3 result starts 0 in and 1 down.
  EXPECT_EQ(four.image.at<unsigned char>(0, 0), original.at<unsigned char>(5, 6));
  // Row 2, column 3 of the result is the photo's (6 + 3, 5 + 2) = (9, 7).
  EXPECT_EQ(four.image.at<unsigned char>(2, 3), original.at<unsigned char>(7, 9));

  // Near the corner, the part outside the photo is white.
  XMPImage corner(original);
  // The box side is 6 (5.66 rounded up), its corner is at (-3, -3) and the cut starts 1 in, so
  // result pixel (0, 0) lies at (-2, -2) and (3, 3) at (1, 1) of the photo.
  apply_manipulations(corner, arr({step("rcrop", arr({0, 0, 4, 4}))}));
  ASSERT_EQ(corner.image.size(), cv::Size(4, 4));
  EXPECT_EQ(corner.image.at<unsigned char>(0, 0), 255);
  EXPECT_EQ(corner.image.at<unsigned char>(3, 3), original.at<unsigned char>(1, 1));
  // Entirely outside: all white.
  XMPImage outside(original);
  apply_manipulations(outside, arr({step("rcrop", arr({100, 100, 3, 3}))}));
  EXPECT_EQ(cv::countNonZero(outside.image != 255), 0);

  // The centre is on the unedited photo, carried through the steps before the crop.
  XMPImage turned(original), reference(original);
  // The turn carries (3, 2) of the 16 × 12 photo to (9, 3). The reference crops first and turns
  // afterwards, and the middle pixel of a 3 × 3 picture stays put in a turn, so both must show the
  // photo's pixel (3, 2) there.
  apply_manipulations(turned, arr({step("rotate", 90), step("rcrop", arr({3, 2, 3, 3}))}));
  apply_manipulations(reference, arr({step("rcrop", arr({3, 2, 3, 3})), step("rotate", 90)}));
  EXPECT_EQ(turned.image.at<unsigned char>(1, 1), original.at<unsigned char>(2, 3));
  EXPECT_EQ(reference.image.at<unsigned char>(1, 1), original.at<unsigned char>(2, 3));
}

TEST_F(ManipulationsTest, CropAngleTurnsTheContentClockwise) {
  // Left half dark, right half bright; turned clockwise by 90 the bright half is below.
  cv::Mat halves(40, 40, CV_8UC3, cv::Scalar::all(0));
  halves(cv::Rect(20, 0, 20, 40)).setTo(cv::Scalar::all(200));
  XMPImage img(halves);
  apply_manipulations(img, arr({step("rcrop", arr({20, 20, 20, 20, 90}))}));
  ASSERT_EQ(img.image.size(), cv::Size(20, 20));
  // Only rows 0 to 7 and 12 to 19 are measured, which leaves out the four rows around the edge,
  // where interpolation blends the halves. The limits of 20 and 180 leave room for a few stray
  // pixels.
  EXPECT_LT(cv::mean(img.image(cv::Rect(0, 0, 20, 8)))[0], 20);
  EXPECT_GT(cv::mean(img.image(cv::Rect(0, 12, 20, 8)))[0], 180);
  // 300 rounds to 270 and the four-number crop adds no angle, so the sum is 372.5; it must not be
  // brought back below 360.
  EXPECT_FLOAT_EQ(image_transformation::total_rotation(
                      arr({step("rotate", 90), step("rcrop", arr({20, 20, 20, 20, 12.5})),
                           step("rcrop", arr({1, 1, 1, 1})), step("rotate", 300)})),
                  90 + 12.5f + 270);
  // A small angle below the threshold does not warp.
  XMPImage small(halves);
  // 360.005 reduces to 0.005, under the 0.01 threshold. The box side is 29 with its corner at 20 -
  // 14 = 6, and the cut starts 4 in, which gives the exact rectangle from (10, 10).
  apply_manipulations(small, arr({step("rcrop", arr({20, 20, 20, 20, 360.005}))}));
  EXPECT_EQ(cv::norm(small.image, halves(cv::Rect(10, 10, 20, 20))), 0.0);
}

TEST_F(ManipulationsTest, CropPointsMapForwardAndBack) {
  const value list =
      arr({step("mirror", true), step("rcrop", arr({30, 20, 24, 16, 30})), step("rotate", 90)});
  const cv::Size unedited(64, 48);
  // The 24 × 16 crop comes out 16 × 24 because of the quarter turn after it.
  EXPECT_EQ(image_transformation::manipulated_size(unedited, list), cv::Size(16, 24));
  for (cv::Point p : {cv::Point(30, 20), cv::Point(28, 18), cv::Point(40, 25)}) {
    const cv::Point edited = image_transformation::map_point(p, unedited, list);
    const cv::Point back = image_transformation::map_point_f(edited, unedited, list);
    // A crop turned by 30 degrees sends whole points to fractional places, and both directions
    // round, so one pixel of error is accepted.
    EXPECT_LE(std::abs(back.x - p.x), 1) << p;
    EXPECT_LE(std::abs(back.y - p.y), 1) << p;
  }
  // The mirrored centre of the crop lands at the middle of the crop, then turns.
  EXPECT_EQ(
      image_transformation::map_point(
          {30, 20}, unedited, arr({step("mirror", true), step("rcrop", arr({30, 20, 24, 16}))})),
      cv::Point(12, 8));
  // The inverse of the case above without the mirror: the middle of the 24 × 16 crop goes back to
  // the centre given on the unedited photo.
  const cv::Point2f v = image_transformation::map_point_v(
      {12.f, 8.f}, unedited, arr({step("rcrop", arr({30, 20, 24, 16}))}));
  EXPECT_FLOAT_EQ(v.x, 30.f);
  EXPECT_FLOAT_EQ(v.y, 20.f);
}

TEST_F(ManipulationsTest, ColourMatrix) {
  // Pads with zeros to the 20 numbers the filter demands, so a case lists only the 15 that affect
  // the result; matrix({}) is 20 zeros.
  auto matrix = [](std::initializer_list<double> first15) {
    json::array_type m;
    for (double d : first15) m.push_back(value(d));
    while (m.size() < 20) m.push_back(value(0));
    return value(m);
  };
  cv::Mat colour(1, 2, CV_8UC3);
  colour.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 20, 30);  // B, G, R
  colour.at<cv::Vec3b>(0, 1) = cv::Vec3b(5, 3, 250);
  // Matrix rows run R, G, B while the expected pixels are in B, G, R order. In the last case the
  // first pixel has red 30 + 127.5 = 157.5 → 158, green 20 - 40 = -20 → 0 and blue 10 + 300 = 310
  // → 255.
  const struct {
    value m;
    cv::Vec3b first, second;
  } cases[] = {
      // identity
      {matrix({1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}), {10, 20, 30}, {5, 3, 250}},
      // swap red and blue
      {matrix({0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}), {30, 20, 10}, {250, 3, 5}},
      // halves round to even: 30 × 0.5 = 15, 5 × 0.5 = 2.5 → 2, 3 × 0.5 = 1.5 → 2
      {matrix({0.5, 0, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0, 0.5, 0, 0}), {5, 10, 15}, {2, 2, 125}},
      // the 255 column and the offset, clamped
      {matrix({1, 0, 0, 0.5, 0, 0, 1, 0, 0, -40, 0, 0, 1, 0, 300}), {255, 0, 158}, {255, 0, 255}},
  };
  for (const auto& c : cases) {
    XMPImage img(colour);
    apply_manipulations(img, arr({step("rgbFilter", obj({{"m", c.m}}))}));
    EXPECT_EQ(img.image.at<cv::Vec3b>(0, 0), c.first) << c.m;
    EXPECT_EQ(img.image.at<cv::Vec3b>(0, 1), c.second) << c.m;
  }
  // A gray image becomes a 3-channel one.
  XMPImage gray(cv::Mat(2, 2, CV_8UC1, cv::Scalar(100)));
  apply_manipulations(gray, arr({step("rgbFilter", obj({{"m", cases[2].m}}))}));
  ASSERT_EQ(gray.image.type(), CV_8UC3);
  EXPECT_EQ(gray.image.at<cv::Vec3b>(1, 1), cv::Vec3b(50, 50, 50));
  // Empty or absent matrices do nothing; 19 values are refused.
  for (const value& f : {obj({{"m", arr({})}}), obj({{"m", 7}}), value(3), obj({})}) {
    XMPImage img(colour);
    apply_manipulations(img, arr({step("rgbFilter", f)}));
    EXPECT_EQ(cv::norm(img.image, colour), 0.0);
  }
  // One number short of the required 20, although 15 would be enough for the three rows used.
  json::array_type nineteen(19, value(1));
  XMPImage img(colour);
  try {
    apply_manipulations(img, arr({step("rgbFilter", obj({{"m", value(nineteen)}}))}));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "incorrect filter size");
  }
  // The matrix is of full size, so the exception comes from the four channels of the source. It is
  // thrown before a pixel is read, and the unset contents do not matter.
  cv::Mat four(2, 2, CV_8UC4), dst(2, 2, CV_8UC3);
  EXPECT_THROW(image_transformation::apply_rgb_filter(matrix({}).get_array(), dst, four),
               std::runtime_error);
}

TEST_F(ManipulationsTest, PointsAreDrawnInsideTheBorderOnly) {
  const cv::Mat black(9, 9, CV_8UC3, cv::Scalar::all(0));
  XMPImage img(black);
  // After two valid marks come two centres on the border, an unknown type, an entry without a
  // type, a real number as a coordinate and a string as a type. None of these six may draw or stop
  // the others.
  apply_manipulations(img, arr({step("points", arr({arr({2, 2, 0}), arr({6, 6, 2}), arr({0, 4, 1}),
                                                    arr({8, 4, 1}), arr({4, 4, 3}), arr({4, 4}),
                                                    arr({4.0, 4, 1}), arr({4, 2, "1"})}))}));
  const cv::Vec3b white(255, 255, 255), cyan(255, 255, 0), none(0, 0, 0);
  EXPECT_EQ(img.image.at<cv::Vec3b>(1, 1), white);  // rectangle corner
  EXPECT_EQ(img.image.at<cv::Vec3b>(3, 3), white);
  EXPECT_EQ(img.image.at<cv::Vec3b>(2, 2), none);  // its centre stays
  // x = 8 is the last column: the border rule applies to the centre of a mark, not to its outline.
  EXPECT_EQ(img.image.at<cv::Vec3b>(6, 8), cyan);  // circle of radius 2 around (6, 6)
  EXPECT_EQ(img.image.at<cv::Vec3b>(4, 6), cyan);
  EXPECT_EQ(img.image.at<cv::Vec3b>(6, 6), none);
  EXPECT_EQ(img.image.at<cv::Vec3b>(4, 0), none);  // x = 0 and x = width − 1 are skipped
  // A circle of radius 2 around (0, 4) would pass through this pixel.
  EXPECT_EQ(img.image.at<cv::Vec3b>(4, 2), none);
  // The count is that of the entries in the list, skipped ones included.
  EXPECT_TRUE(logged("apply_points: 8 points"));
  EXPECT_TRUE(logged("adding point: 2,2"));
  EXPECT_FALSE(logged("adding point: 0,4"));
  EXPECT_TRUE(logged("invalid point"));
  XMPImage untouched(black);
  apply_manipulations(untouched, arr({step("points", 5)}));
  // countNonZero takes a single channel, so reshape(1) lays the three channels side by side.
  EXPECT_EQ(cv::countNonZero(untouched.image.reshape(1)), 0);
}

TEST_F(ManipulationsTest, ScaleToFitTable) {
  const value null;
  // A null member counts as absent. With both sides given, the larger ratio wins: 1000 × 500 to
  // 200 × 200 scales by 0.4 to 400 × 200 and is then cropped. With Width 300 and MaxHeight 100,
  // the 300 × 150 result is too tall and becomes 200 × 100.
  const struct {
    cv::Size from;
    value W, H, MW, MH;
    cv::Size scaled, result;
  } cases[] = {
      {{1000, 500}, null, null, 200, 200, {200, 100}, {200, 100}},
      {{1000, 500}, 200, 200, null, null, {400, 200}, {200, 200}},
      {{500, 1000}, 200, 200, 50, 50, {200, 400}, {200, 200}},  // maxima ignored
      {{1000, 500}, 300, null, null, 100, {200, 100}, {200, 100}},
      {{1000, 500}, 300, null, null, null, {300, 150}, {300, 150}},
      {{1000, 500}, null, 100, 150, null, {150, 75}, {150, 75}},
      {{1000, 500}, null, null, 2000, null, {1000, 500}, {1000, 500}},  // never enlarged
      {{40, 30}, null, null, 20, null, {20, 15}, {20, 15}},
      {{4, 3}, null, null, 2, null, {2, 2}, {2, 2}},           // 1.5 rounds to 2
      {{4, 5}, null, null, 2, null, {2, 2}, {2, 2}},           // 2.5 rounds to 2
      {{4, 7}, null, null, 2, null, {2, 4}, {2, 4}},           // 3.5 rounds to 4
      {{10, 10}, 7, 3, null, null, {7, 7}, {7, 3}},            // crop from y = 2
      {{1000, 1}, null, null, 200, null, {200, 1}, {200, 1}},  // never below one pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.from << " W " << c.W << " H " << c.H << " MW " << c.MW << " MH " << c.MH);
    XMPImage img(testing::bgr_image(c.from.width, c.from.height, [](int x, int y) {
      return testing::rgb{x % 256, y % 256, 7};
    }));
    const cv::Mat before = img.image;
    image_transformation::scale_to_fit(
        img, obj({{"Width", c.W}, {"Height", c.H}, {"MaxWidth", c.MW}, {"MaxHeight", c.MH}}));
    EXPECT_EQ(img.image.size(), c.result);
    // A picture that is neither resized nor cropped must keep its own pixels, not get an equal
    // copy.
    if (c.scaled == c.from && c.result == c.from) {
      EXPECT_EQ(img.image.data, before.data);
    }
  }
}

TEST_F(ManipulationsTest, ScaleToFitCropsTheMiddleOfTheCover) {
  // 1000 × 500 to 200 × 200: scaled to 400 × 200, then cut from x = 100.
  XMPImage img(testing::bgr_image(1000, 500, [](int x, int) {
    // The colour changes at x = 250 and 750, which scale to 100 and 300, exactly the edges of the
    // 200-pixel cut. Both outer columns must therefore show the middle value, and a shifted cut
    // would pick up 0 or 255.
    return testing::rgb{x < 250 ? 0 : x < 750 ? 128 : 255, 0, 0};
  }));
  image_transformation::scale_to_fit(img, obj({{"Width", 200}, {"Height", 200}}));
  ASSERT_EQ(img.image.size(), cv::Size(200, 200));
  EXPECT_EQ(img.image.at<cv::Vec3b>(100, 0)[2], 128);  // x = 100 of the 400: inside the middle
  EXPECT_EQ(img.image.at<cv::Vec3b>(100, 199)[2], 128);
  // Alg 3 is the value of cv::INTER_AREA.
  EXPECT_TRUE(logged("icache: scaling from 1000x500 to 400x200 Alg 3"));
  EXPECT_TRUE(logged("icache: cropping to 200x200"));

  XMPImage same(testing::bgr_image(30, 20, testing::pixel_colour));
  // The width already fits, so the cover scale is 1 and only the crop runs, starting at y = (20 -
  // 10) / 2 = 5.
  image_transformation::scale_to_fit(same, obj({{"Width", 30}, {"Height", 10}}));
  EXPECT_EQ(same.image.size(), cv::Size(30, 10));
  EXPECT_EQ(same.image.at<cv::Vec3b>(0, 0),
            testing::bgr_image(30, 20, testing::pixel_colour).at<cv::Vec3b>(5, 0));

  // Unlike a rotation, a size does not accept a number written as a string.
  EXPECT_THROW(image_transformation::scale_to_fit(same, obj({{"Width", "200"}})), json::bad_get);
  EXPECT_THROW(image_transformation::scale_to_fit(same, obj({{"Width", 0}})), std::runtime_error);
  EXPECT_THROW(image_transformation::scale_to_fit(same, obj({{"MaxHeight", -3}})),
               std::runtime_error);
}

TEST_F(ManipulationsTest, ScaleImage) {
  XMPImage img(cv::Mat(10, 20, CV_8UC3, cv::Scalar(1, 2, 3)));
  const cv::Mat before = img.image;
  Image::scale_image(img, 20, 10);
  EXPECT_EQ(img.image.data, before.data);
  EXPECT_TRUE(logged("Image::scale_image image is 20x10"));
  // Both sides are taken as given, without keeping the proportions. Averaging a uniform colour
  // gives the same colour, so the pixel can be compared exactly.
  Image::scale_image(img, 5, 7);
  EXPECT_EQ(img.image.size(), cv::Size(5, 7));
  EXPECT_EQ(img.image.at<cv::Vec3b>(6, 4), cv::Vec3b(1, 2, 3));
  EXPECT_TRUE(logged("Image::scale_image scaling from 20x10 to 5x7"));
  EXPECT_THROW(Image::scale_image(img, 0, 7), std::runtime_error);
}

}  // namespace
}  // namespace icache
