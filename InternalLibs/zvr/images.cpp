#include "zvr/images.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "zvr/internal.hpp"

namespace zvr {
namespace {

constexpr float kRadiansPerDegree = static_cast<float>(0.017453292519943295);

// A raw record over a Mat's pixels, and the Mat header that keeps them.
struct mat_view {
  zvr_raw_image_type record;
  cv::Mat pixels;
};

// A Mat header over a raw record's pixels, and the record that keeps them.
struct raw_view {
  cv::Mat header;
  raw_image_ptr raw;
};

// A crop: its record and its pixels.
struct crop_block {
  zvr_raw_image_type record;
  std::vector<unsigned char> pixels;
};

struct unit_vectors {
  explicit unit_vectors(float angle) {
    const float r = angle * kRadiansPerDegree;
    c = std::cos(r);
    s = std::sin(r);
  }
  float c, s;  // u = (c, -s), v = (s, c)
};

// trunc(v) lies in [0, limit - 1] exactly when -1 < v < limit (NaN fails both).
inline bool inside(float v, int limit) { return v > -1.0f && v < static_cast<float>(limit); }

// The crop's sampling: row starts advance by v, pixels by u, in single precision; every output
// channel the truncated mean of four samples; a sample outside the source reads 128.
struct crop_walk {
  const zvr_raw_image_type& src;
  zvr_raw_image_type& out;
  float row_x, row_y, ux, uy, vx, vy;

  template <int BPP, bool kChecked>
  void row(float qx, float qy, unsigned char* dst) const {
    // Locals: stores through `dst` could otherwise alias every field read here.
    const float step_x = ux, step_y = uy;
    const float hux = ux / 2, huy = uy / 2, hvx = vx / 2, hvy = vy / 2;
    const unsigned char* const data = src.data;
    const std::ptrdiff_t stride = src.bytes_per_line;
    const int width = src.width, height = src.height, count = out.width;
    static const unsigned char kGray[4] = {128, 128, 128, 128};
    const auto at = [&](float x, float y) -> const unsigned char* {
      if (kChecked && !(inside(x, width) && inside(y, height))) return kGray;
      return data + static_cast<std::ptrdiff_t>(static_cast<int>(y)) * stride +
             static_cast<std::ptrdiff_t>(static_cast<int>(x)) * BPP;
    };
    for (int i = 0; i < count; ++i) {
      const float ax = qx + hux, ay = qy + huy;
      const unsigned char* s0 = at(qx, qy);
      const unsigned char* s1 = at(qx + hvx, qy + hvy);
      const unsigned char* s2 = at(ax, ay);
      const unsigned char* s3 = at(ax + hvx, ay + hvy);
      for (int k = 0; k < BPP; ++k)
        dst[k] = static_cast<unsigned char>((s0[k] + s1[k] + s2[k] + s3[k]) >> 2);
      dst += BPP;
      qx += step_x;
      qy += step_y;
    }
  }

  // True when every sample of the row starting at (qx, qy) is surely inside the source: the
  // samples lie within the parallelogram of the row's ends, a pixel's width from any edge.
  bool row_inside(float qx, float qy) const {
    const float last = static_cast<float>(out.width);
    const float xs[4] = {qx, qx + last * ux, qx + vx / 2, qx + last * ux + vx / 2};
    const float ys[4] = {qy, qy + last * uy, qy + vy / 2, qy + last * uy + vy / 2};
    for (int k = 0; k < 4; ++k)
      if (!(xs[k] >= 1.0f && xs[k] <= static_cast<float>(src.width) - 2.0f && ys[k] >= 1.0f &&
            ys[k] <= static_cast<float>(src.height) - 2.0f))
        return false;
    return true;
  }

  template <int BPP>
  void run() {
    float x = row_x, y = row_y;
    for (int j = 0; j < out.height; ++j) {
      unsigned char* dst = out.data + static_cast<std::ptrdiff_t>(j) * out.bytes_per_line;
      if (row_inside(x, y))
        row<BPP, false>(x, y, dst);
      else
        row<BPP, true>(x, y, dst);
      x += vx;
      y += vy;
    }
  }
};

}  // namespace

raw_image_ptr raw_image_from_iplimage(const cv::Mat& image) {
  TD_ASSERT(image.depth() == CV_8U);
  const int channels = image.channels();
  if (channels != 1 && channels != 3) {
    TD_LOG(applog::ERROR) << "invalid number of channels: " << channels;
    throw raw_image_error(ZVR_RAW_IMAGE_INVALID_COLOR_SPACE);
  }
  TD_ASSERT(image.dims == 2 && image.step[0] <= static_cast<std::size_t>(INT_MAX));
  auto view = std::make_shared<mat_view>();
  view->pixels = image;
  view->record = {view->pixels.data, image.cols, image.rows, static_cast<int>(image.step[0]),
                  channels == 1 ? ZVR_RAW_IMAGE_GRAY : ZVR_RAW_IMAGE_BGR};
  return raw_image_ptr(view, &view->record);
}

void convert_raw_image(const raw_image_ptr& image) {
  // The library's own in-place conversion frees the old buffer, which the layer's records never
  // own (a Mat's pixels, a crop): the library converts a copy, whose rows come back into the
  // record's own buffer.
  static constexpr const char* kCall = "zvr_raw_image_convert(image.get(),new_color_space)";
  auto& record = const_cast<zvr_raw_image_type&>(*image);
  if (record.color_space == ZVR_RAW_IMAGE_BGR) return;
  const int source_bpp = zvr_raw_image_bytes_per_pixel(record.color_space);
  if (source_bpp < 0) fail_raw(ZVR_RAW_IMAGE_INVALID_COLOR_SPACE, kCall);
  const std::size_t row = static_cast<std::size_t>(record.width) * 3;
  // A gray record's rows cannot hold BGR pixels.
  if (source_bpp < 3 || row > static_cast<std::size_t>(record.bytes_per_line))
    fail_raw(ZVR_RAW_IMAGE_FAILURE, kCall);
  zvr_raw_image_type copy;
  int code = zvr_raw_image_copy(&copy, record.data, record.width, record.height,
                                record.bytes_per_line, record.color_space);
  if (code == 0) code = zvr_raw_image_convert(&copy, ZVR_RAW_IMAGE_BGR);
  if (code != 0) {
    zvr_raw_image_empty(&copy);
    fail_raw(code, kCall);
  }
  for (int y = 0; y < record.height; ++y)
    std::memcpy(record.data + static_cast<std::ptrdiff_t>(y) * record.bytes_per_line,
                copy.data + static_cast<std::ptrdiff_t>(y) * copy.bytes_per_line, row);
  zvr_raw_image_empty(&copy);
  record.color_space = ZVR_RAW_IMAGE_BGR;
}

std::shared_ptr<const cv::Mat> iplimage_from_raw_image(const raw_image_ptr& raw) {
  if (raw->color_space != ZVR_RAW_IMAGE_GRAY) convert_raw_image(raw);
  auto view = std::make_shared<raw_view>();
  view->raw = raw;
  view->header =
      cv::Mat(raw->height, raw->width, raw->color_space == ZVR_RAW_IMAGE_GRAY ? CV_8UC1 : CV_8UC3,
              raw->data, static_cast<std::size_t>(raw->bytes_per_line));
  return std::shared_ptr<const cv::Mat>(view, &view->header);
}

raw_image_ptr crop_raw_image(cv::Size2f size, const raw_image_ptr& source, cv::Point2f centre,
                             float angle) {
  const float w_rounded = size.width + 0.5f;
  const float h_rounded = size.height + 0.5f;
  // Compared as floats first: a huge or NaN size never reaches the conversion.
  if (!(w_rounded >= 1.0f && h_rounded >= 1.0f && w_rounded < 65536.0f && h_rounded < 65536.0f))
    throw std::invalid_argument("invalid dimensions");
  const int width = static_cast<int>(w_rounded);
  const int height = static_cast<int>(h_rounded);
  const zvr_raw_image_type& src = *source;
  if (centre.x < 0 || centre.y < 0 || centre.x >= static_cast<float>(src.width) ||
      centre.y >= static_cast<float>(src.height))
    TD_LOG(applog::WARNING) << "bounding box center outside image (" << centre.x << "," << centre.y
                            << ")";
  if (src.color_space < ZVR_RAW_IMAGE_GRAY || src.color_space > ZVR_RAW_IMAGE_YUV) {
    TD_LOG(applog::ERROR) << "invalid color space: " << src.color_space;
    throw std::invalid_argument("invalid color space");
  }
  const int bpp = src.color_space == ZVR_RAW_IMAGE_GRAY   ? 1
                  : src.color_space == ZVR_RAW_IMAGE_ARGB ? 4
                                                          : 3;
  const int bytes_per_line = (width * bpp + 3) / 4 * 4;

  auto block = std::make_shared<crop_block>();
  block->pixels.assign(static_cast<std::size_t>(bytes_per_line) * height, 128);
  block->record = {block->pixels.data(), width, height, bytes_per_line, src.color_space};

  const unit_vectors r(angle);
  const float wf = static_cast<float>(width), hf = static_cast<float>(height);
  crop_walk walk{src,
                 block->record,
                 centre.x - (wf / 2) * r.c - (hf / 2) * r.s,
                 centre.y + (wf / 2) * r.s - (hf / 2) * r.c,
                 r.c,
                 -r.s,
                 r.s,
                 r.c};
  if (bpp == 1)
    walk.run<1>();
  else if (bpp == 3)
    walk.run<3>();
  else
    walk.run<4>();
  return raw_image_ptr(block, &block->record);
}

void rotate_point(cv::Size2f size, cv::Point2f centre, cv::Point2f& top_left,
                  cv::Point2f& top_right, cv::Point2f& bottom_left, cv::Point2f& bottom_right,
                  float angle) {
  const unit_vectors r(angle);
  // (w/2)u and (h/2)v.
  const float ax = size.width / 2 * r.c, ay = -(size.width / 2 * r.s);
  const float bx = size.height / 2 * r.s, by = size.height / 2 * r.c;
  top_left = {centre.x - ax - bx, centre.y - ay - by};
  top_right = {centre.x + ax - bx, centre.y + ay - by};
  bottom_left = {centre.x - ax + bx, centre.y - ay + by};
  bottom_right = {centre.x + ax + bx, centre.y + ay + by};
}

cv::Point2f rotate_offset(cv::Point2f point, cv::Point2f centre, cv::Size2f size, float angle) {
  const unit_vectors r(angle);
  const float dx = point.x - centre.x, dy = point.y - centre.y;
  return {r.c * dx - r.s * dy + size.width / 2, r.s * dx + r.c * dy + size.height / 2};
}

void face_box_from_eyes(cv::Point2f first_eye, cv::Point2f second_eye, cv::Point2f& centre,
                        cv::Size2f& size, float& angle) {
  const cv::Point2f& p = first_eye;
  const cv::Point2f& q = second_eye;
  centre = {(p.x + q.x) * 0.5f, (p.y + q.y) * 0.5f};
  const float dx = q.x - p.x, dy = q.y - p.y;
  const float d = std::sqrt(dx * dx + dy * dy);
  if (!(d >= 1.0f)) {
    size = {1.0f, 1.0f};
    angle = 0.0f;
    return;
  }
  centre.x -= (p.y - q.y) * 0.12f;
  centre.y -= (q.x - p.x) * 0.12f;
  size = {3.1f * d, 3.8f * d};
  angle = static_cast<float>(std::atan2(p.y - q.y, p.x - q.x) * -57.29577951308232);
}

void scale_landmarks(zvr_landmark_list_type& list, float factor) {
  for (int i = 0; i < list.length; ++i) {
    list.landmarks[i].x *= factor;
    list.landmarks[i].y *= factor;
  }
}

}  // namespace zvr
