/*
 * Checks the JSON pair readers and writers: exact values, exact error texts, and round trips both
 * in memory and through encoded text. The failing reads run from one table, where each row names
 * its reader and the message it must raise.
 */
#include "icache/cv_json.hpp"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/cast.hpp>
#include <functional>
#include <string>

#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace json {
namespace {

value parse(const std::string& text) { return decode_json(text); }
std::string text(const value& v) {
  std::string out;
  encode_json(out, v);
  return out;
}

// The error text of a failed read, "" when it succeeds.
std::string failure(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(CvJson, IntegerPairs) {
  EXPECT_EQ(to_CvSize(parse("[3, 4]")), cv::Size(3, 4));
  // Both ends of the 32-bit range must pass; the table below takes the first value beyond each.
  EXPECT_EQ(to_CvPoint(parse("[-2147483648, 2147483647]")), cv::Point(INT32_MIN, INT32_MAX));
  enum reader { size, point, point2f };
  const struct {
    const char* text;
    reader read;
    const char* error;
  } cases[] = {
      {"[3, 4, 5]", size, "cvSize must be array of size 2"},
      {"[3]", size, "cvSize must be array of size 2"},
      {"[]", point, "cvPoint must be array of size 2"},
      {"[2147483648, 0]", point, "bad numeric conversion: positive overflow"},
      {"[-2147483649, 0]", point, "bad numeric conversion: negative overflow"},
      {"[1.5, 2]", size, "json::bad_get: expected integer but found real"},
      {"{}", size, "json::bad_get: expected array but found object"},
      {"[1, 2, 3]", point2f, "cvPoint2D32f must be array of size 2"},
      {"[null, 2]", point2f, "json::bad_get: expected real but found null"},
  };
  for (const auto& c : cases) {
    // Parsing stays outside failure(), so a decoding error cannot pass for the reader's own.
    const value v = parse(c.text);
    const std::string error = failure([&] {
      if (c.read == size) to_CvSize(v);
      if (c.read == point) to_CvPoint(v);
      if (c.read == point2f) to_CvPoint2D32f(v);
    });
    // A reader that wrongly accepts its input yields "", which matches no row's text and so fails
    // the case.
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(CvJson, FloatPoints) {
  EXPECT_EQ(to_CvPoint2D32f(parse("[1.5, 2]")), cv::Point2f(1.5f, 2.0f));
  EXPECT_EQ(to_CvPoint2D32f(parse(R"(["0.25", 1])")), cv::Point2f(0.25f, 1.0f));
  // Bit-exact through the text form too.
  const cv::Point2f p(0.1f, 0.2f);
  const value written = from_cv(p);
  // Neither 0.1f nor 0.2f is a short decimal, so the number must be written as the widened float
  // for the equality checks to hold.
  ASSERT_TRUE(written.at(0).is_real());
  EXPECT_EQ(to_CvPoint2D32f(written), p);
  // This also needs the encoder to print enough digits to recover the same float.
  EXPECT_EQ(to_CvPoint2D32f(parse(text(written))), p);
}

TEST(CvJson, IntegerPointsWritten) {
  const value written = from_cv(cv::Point(INT32_MIN, 7));
  EXPECT_EQ(text(written), "[-2147483648,7]");
  EXPECT_EQ(to_CvPoint(written), cv::Point(INT32_MIN, 7));
}

}  // namespace
}  // namespace json
