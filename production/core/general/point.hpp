// Point_Generic<T>: a point of two coordinates, x then y. A plain value type.
#pragma once

template <typename T>
struct Point_Generic {
  T x;
  T y;

  Point_Generic() : x(0), y(0) {}
  Point_Generic(T px, T py) : x(px), y(py) {}

  Point_Generic operator*(T s) const { return Point_Generic(x * s, y * s); }
  Point_Generic operator+(const Point_Generic& o) const { return Point_Generic(x + o.x, y + o.y); }
  Point_Generic operator-(const Point_Generic& o) const { return Point_Generic(x - o.x, y - o.y); }
  bool operator==(const Point_Generic& o) const { return x == o.x && y == o.y; }
};
