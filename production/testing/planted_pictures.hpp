// Tests and benchmarks only: pictures of planted faces, the faces the planted models find.
//
// A planted face is three soft dark spots (eyes and nose base) at the places of
// planted_models.hpp, drawn at a scale (picture pixels per face unit) and an in-plane rotation,
// plus its identity's mark: a small soft spot in the chin whose place tells identities apart.
// The picture is a light grey with a gentle gradient; faces darken it (4 x 4 samples a pixel).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "production/testing/planted_models.hpp"

namespace planted_faces {

struct face_t {
  float x, y;        // head detection centre, picture pixels
  float scale;       // picture pixels per face unit
  float roll = 0;    // degrees, clockwise in the picture
  int identity = 0;  // 0 .. kIdentities - 1
};

inline constexpr int kIdentities = 4;
inline constexpr float kDiscSigma = 1.6f;
// Across the chin, where the recognition template's alignment puts them at the centres of the
// mark row's cells 0, 1, 3 and 4 (2.27 template pixels a face unit, centre 19.5).
inline constexpr float kMarkAt[kIdentities] = {-6.9f, -3.4f, 3.7f, 7.2f};
inline constexpr float kMarkY = 13.0f, kMarkSigma = 0.8f;

// How much darker than its surroundings face unit point (u, v) of a face of this identity is,
// 0 (not at all) to 1 (black). The marks are soft (Gaussian), so that at the smaller scales the
// detector also searches they fade into their surroundings instead of showing edges.
inline float face_darkness(float u, float v, int identity) {
  float keep = 1.0f;
  for (const disc_t& d : {kLeftEyeAt, kRightEyeAt, kNoseBaseAt}) {
    const float dx = u - d.x, dy = v - d.y;
    keep *= 1.0f - std::exp(-(dx * dx + dy * dy) / (2.0f * kDiscSigma * kDiscSigma));
  }
  // The identity mark: a small dark spot in the chin, at one of kIdentities places.
  const float du = u - kMarkAt[identity], dv = v - kMarkY;
  keep *= 1.0f - std::exp(-(du * du + dv * dv) / (2.0f * kMarkSigma * kMarkSigma));
  return 1.0f - keep;
}

// The planted landmarks of a face in picture pixels (rotation applied): left eye, right eye,
// nose base.
struct point_t {
  float x, y;
};
inline point_t face_point(const face_t& f, disc_t p) {
  const disc_t q = turned(p, f.roll);
  return {f.x + f.scale * q.x, f.y + f.scale * q.y};
}

class Picture {
 public:
  Picture(int width, int height) : width_(width), height_(height) {
    pixels_.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels_[static_cast<std::size_t>(y) * width + x] = background(x, y);
  }

  void plant(const face_t& f) {
    const float reach = f.scale * 18.0f;
    const int x0 = std::max(0, static_cast<int>(std::floor(f.x - reach)));
    const int x1 = std::min(width_ - 1, static_cast<int>(std::ceil(f.x + reach)));
    const int y0 = std::max(0, static_cast<int>(std::floor(f.y - reach)));
    const int y1 = std::min(height_ - 1, static_cast<int>(std::ceil(f.y + reach)));
    const float a = f.roll * 3.14159265f / 180.0f;
    const float c = std::cos(a), s = std::sin(a);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        float darkness = 0;
        for (int j = 0; j < 4; ++j) {
          for (int i = 0; i < 4; ++i) {
            // Pixel centres at integer coordinates.
            const float px = static_cast<float>(x) - 0.375f + 0.25f * i - f.x;
            const float py = static_cast<float>(y) - 0.375f + 0.25f * j - f.y;
            const float u = (px * c + py * s) / f.scale, v = (-px * s + py * c) / f.scale;
            darkness += face_darkness(u, v, f.identity);
          }
        }
        unsigned char& p = pixels_[static_cast<std::size_t>(y) * width_ + x];
        const float grey = static_cast<float>(p) * (1.0f - 0.85f * darkness / 16.0f);
        p = static_cast<unsigned char>(std::lround(std::clamp(grey, 0.0f, 255.0f)));
      }
    }
  }

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<unsigned char>& pixels() const { return pixels_; }
  unsigned char* data() { return pixels_.data(); }

  // Binary PGM.
  void write_pgm(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P5\n" << width_ << " " << height_ << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels_.data()),
              static_cast<std::streamsize>(pixels_.size()));
  }

 private:
  unsigned char background(int x, int y) const {
    const float v = 190.0f + 20.0f * static_cast<float>(x) / static_cast<float>(width_) +
                    10.0f * static_cast<float>(y) / static_cast<float>(height_);
    return static_cast<unsigned char>(v);
  }

  int width_, height_;
  std::vector<unsigned char> pixels_;
};

// Where in the head model's window a face of this roll sits (face units from the window's
// centre). A face whose marks all fall in the model's key cells sits at the centre; a turned
// face with a mark outside its key cell moves (up to 1.5 units each way) to where its marks come
// closest to the key cells' centres, and is found that far from where it is.
inline disc_t offset_in_window(float roll) {
  // How far the worst mark lies from its key cell's centre, along x or y.
  auto worst = [&](disc_t d) {
    float w = 0.0f;
    int k = 0;
    for (const disc_t& p : {kLeftEyeAt, kRightEyeAt, kNoseBaseAt}) {
      const disc_t q = turned(p, roll);
      const auto [cx, cy] = kHeadKeys[k++];
      w = std::max({w, std::fabs(15.5f + d.x + q.x - (4.0f * cx + 1.5f)),
                    std::fabs(19.5f + d.y + q.y - (4.0f * cy + 1.5f))});
    }
    return w;
  };
  disc_t best{0.0f, 0.0f};
  if (worst(best) < 2.0f) return best;  // a cell is 4 units wide
  for (int i = -15; i <= 15; ++i)
    for (int j = -15; j <= 15; ++j)
      if (worst({0.1f * i, 0.1f * j}) < worst(best) - 1e-4f) best = {0.1f * i, 0.1f * j};
  return best;
}

// The face nearest to f that lies on the search grid of the head model that finds it (a
// rolled model for a face of one of their turns, else the upright one): a scale at which a
// pyramid level (2^(level/4)) sees the face as that model's window does, and a place in one of
// that level's windows (window_view, offset_in_window). Such a face fills the model's cells the
// same way wherever it is, so every planted face of a turn is found alike.
inline face_t on_search_grid(face_t f) {
  const disc_t d = offset_in_window(f.roll);
  window_view_t v{15.5f + d.x, 19.5f + d.y, 1.0f};
  for (const rolled_view_t& r : kRolledViews)
    if (r.roll == f.roll)
      v = window_view(*Detection_Model_Meta_Data::from_object_name(r.name), r.roll);
  const float step = std::exp2(std::round(4.0f * std::log2(f.scale / v.unit)) / 4.0f);
  f.scale = v.unit * step;
  f.x = (v.x + 4.0f * std::round((f.x / step - v.x) / 4.0f)) * step;
  f.y = (v.y + 4.0f * std::round((f.y / step - v.y) / 4.0f)) * step;
  return f;
}

// A photo of width x height with faces on a grid of `columns` x `rows` cells, each face
// filling about half its cell; identities and rolls cycle through the given lists.
inline std::vector<face_t> grid_faces(int width, int height, int columns, int rows,
                                      const std::vector<float>& rolls = {0.0f}) {
  std::vector<face_t> faces;
  const float cell_w = static_cast<float>(width) / columns;
  const float cell_h = static_cast<float>(height) / rows;
  const float scale = std::min(cell_w / kWindowWidth, cell_h / kWindowHeight) * 0.55f;
  int k = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c, ++k) {
      face_t f;
      // Off the cell centre by a little, so that positions are not all on one grid.
      f.x = (static_cast<float>(c) + 0.5f) * cell_w + 0.37f * static_cast<float>(k % 5);
      f.y = (static_cast<float>(r) + 0.5f) * cell_h + 0.53f * static_cast<float>(k % 3);
      f.scale = scale * (1.0f + 0.07f * static_cast<float>(k % 4));
      f.roll = rolls[static_cast<std::size_t>(k) % rolls.size()];
      f.identity = k % kIdentities;
      faces.push_back(on_search_grid(f));
    }
  }
  return faces;
}

}  // namespace planted_faces
