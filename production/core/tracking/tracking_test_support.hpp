// Helpers of the tracking tests and benchmark: faces as the tracker receives them, and outlines
// in Boost.Geometry's form for checking overlaps against it.
#pragma once

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include "production/core/detection/object.hpp"

namespace tracking_testing {

// A 24 x 32 model-window detection, with the detection part equal to the tracked part.
inline Object face(float x, float y, float scale, float confidence, float yaw = 0.0f,
                   float roll = 0.0f) {
  Object o;
  Tracked_Object& t = o.tracked_object;
  t.x = x;
  t.y = y;
  t.scale_factor = scale;
  t.confidence = confidence;
  t.yaw = yaw;
  t.roll = roll;
  t.width = kModelWindowWidth;
  t.height = kModelWindowHeight;
  t.model_name = "frontal";
  o.detection = t;
  return o;
}

template <typename T>
using boost_polygon = boost::geometry::model::polygon<boost::geometry::model::d2::point_xy<T>>;

template <typename T>
boost_polygon<T> to_boost(const Polygon& q) {
  boost_polygon<T> out;
  for (const auto& p : q)
    boost::geometry::append(out.outer(), boost::geometry::model::d2::point_xy<T>(p.x, p.y));
  boost::geometry::correct(out);
  return out;
}

}  // namespace tracking_testing
