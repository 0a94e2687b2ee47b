// Rect_Generic<T>: an axis-aligned rectangle {x, y, width, height}; a plain value type.
//
// It covers columns x .. x + width - 1 and rows y .. y + height - 1, and is empty when width or
// height is not positive. The default rectangle (0, 0, -1, -1) is the library's empty
// rectangle. The library uses the int instance throughout; every caller treats a non-positive
// width or height as empty.
#pragma once

#include <algorithm>
#include <cmath>

#include "production/core/general/point.hpp"

template <typename T>
struct Rect_Generic {
  T x = 0;
  T y = 0;
  T width = -1;
  T height = -1;

  Rect_Generic() = default;
  Rect_Generic(T px, T py, T w, T h) : x(px), y(py), width(w), height(h) {}
  // From two inclusive corners, top-left then bottom-right; (0,0)-(23,31) is 24 x 32.
  Rect_Generic(const Point_Generic<T>& first, const Point_Generic<T>& last)
      : x(first.x), y(first.y), width(last.x - first.x + 1), height(last.y - first.y + 1) {}

  // From inclusive ranges (x_first, x_last) and (y_first, y_last).
  static Rect_Generic from_ranges(T x_first, T x_last, T y_first, T y_last) {
    return Rect_Generic(x_first, y_first, x_last - x_first + 1, y_last - y_first + 1);
  }

  bool is_empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect_Generic& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }

  // (x + width / 2, y + height / 2), divisions truncating toward zero.
  Point_Generic<T> center() const { return Point_Generic<T>(x + width / 2, y + height / 2); }
  Point_Generic<T> bottom_right() const { return Point_Generic<T>(x + width - 1, y + height - 1); }

  // Moves the corners: x += dx0, y += dy0, width += dx1 - dx0, height += dy1 - dy0.
  void adjust(T dx0, T dy0, T dx1, T dy1) {
    x += dx0;
    y += dy0;
    width += dx1 - dx0;
    height += dy1 - dy0;
  }

  // When this rectangle is not empty: the max/min rule below, whose width or height is 0 or
  // less when the two do not overlap (such a result is empty). When this rectangle is empty:
  // (0, 0, -1, -1), whatever other is.
  Rect_Generic intersection(const Rect_Generic& other) const {
    if (is_empty()) return Rect_Generic();
    T nx = std::max(x, other.x);
    T ny = std::max(y, other.y);
    return Rect_Generic(nx, ny, std::min(x + width, other.x + other.width) - nx,
                        std::min(y + height, other.y + other.height) - ny);
  }

  // The smallest rectangle holding both; neither is tested for emptiness.
  Rect_Generic bounding_union(const Rect_Generic& other) const {
    T nx = std::min(x, other.x);
    T ny = std::min(y, other.y);
    T ex = std::max(x + width - 1, other.x + other.width - 1);
    T ey = std::max(y + height - 1, other.y + other.height - 1);
    return Rect_Generic(nx, ny, ex - nx + 1, ey - ny + 1);
  }

  // Whether other lies inside this rectangle; strict demands strict inequalities on all sides.
  bool contains(const Rect_Generic& other, bool strict) const {
    if (strict) {
      return other.x > x && x + width > other.x + other.width && other.y > y &&
             y + height > other.y + other.height;
    }
    return other.x >= x && x + width >= other.x + other.width && other.y >= y &&
           y + height >= other.y + other.height;
  }

  // For this (outer) rectangle and an inner one, the four bands around inner, in the order
  // above, left, right, below. A band with non-positive width or height covers nothing.
  void border_rectangles(const Rect_Generic& inner, Rect_Generic out[4]) const {
    out[0] = Rect_Generic(x, y, width, inner.y - y);
    out[1] = Rect_Generic(x, inner.y, inner.x - x, inner.height);
    out[2] = Rect_Generic(inner.x + inner.width, inner.y, x + width - inner.x - inner.width,
                          inner.height);
    out[3] = Rect_Generic(x, inner.y + inner.height, width, y + height - inner.y - inner.height);
  }

  // The window of the samples k whose source position k / s lies in this rectangle:
  // x' = ceil(x s), x1' = floor((x + width - 1) s), products in single precision.
  Rect_Generic scaled(float s) const {
    T nx = static_cast<T>(std::ceil(static_cast<float>(x) * s));
    T ny = static_cast<T>(std::ceil(static_cast<float>(y) * s));
    T ex = static_cast<T>(std::floor(static_cast<float>(x + width - 1) * s));
    T ey = static_cast<T>(std::floor(static_cast<float>(y + height - 1) * s));
    return Rect_Generic(nx, ny, ex - nx + 1, ey - ny + 1);
  }
};
