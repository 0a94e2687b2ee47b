/*
 * Converts between JSON pairs and OpenCV points and sizes; the readers share one length check,
 * made before any element is touched, and differ in how they narrow the numbers.
 */
#include "icache/cv_json.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <stdexcept>

namespace json {
namespace {

const array_type& pair_of(const value& v, const char* size_error) {
  const array_type& a = v.get_array();
  if (a.size() != 2) throw std::invalid_argument(size_error);
  return a;
}

int int_at(const array_type& a, std::size_t i) {
  // numeric_cast throws where a plain cast would wrap: 2147483648 raises positive overflow.
  return boost::numeric_cast<int>(a[i].get_integer());
}

}  // namespace

cv::Size to_CvSize(const value& v) {
  const array_type& a = pair_of(v, "cvSize must be array of size 2");
  return {int_at(a, 0), int_at(a, 1)};
}

cv::Point to_CvPoint(const value& v) {
  const array_type& a = pair_of(v, "cvPoint must be array of size 2");
  return {int_at(a, 0), int_at(a, 1)};
}

cv::Point2f to_CvPoint2D32f(const value& v) {
  const array_type& a = pair_of(v, "cvPoint2D32f must be array of size 2");
  // Narrowing to float rounds a real that has no exact float; one that began as a float comes back
  // unchanged.
  return {static_cast<float>(a[0].as_real()), static_cast<float>(a[1].as_real())};
}

value from_cv(const cv::Point& p) {
  return value(array_type{value(std::int64_t{p.x}), value(std::int64_t{p.y})});
}

value from_cv(const cv::Point2f& p) {
  return value(array_type{value(double{p.x}), value(double{p.y})});
}

}  // namespace json
