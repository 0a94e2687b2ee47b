// Writes a planted-faces world into a folder, for tests and benchmarks that reach the face
// library through its shared library or the engine:
//
//   planted_faces_tool <folder>
//
// <folder>/models/      the models folder (planted_models.hpp)
// <folder>/*.pgm        pictures (planted_pictures.hpp), listed in <folder>/manifest.txt:
//   picture <file> <width> <height>
//   face <x> <y> <scale> <roll> <identity> <left eye x y> <right eye x y> <nose base x y>
//   clip <first file> <frames>      (frames <first>.0.pgm ...; faces as for a picture, per frame)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "production/testing/planted_models.hpp"
#include "production/testing/planted_pictures.hpp"

namespace {

using namespace planted_faces;

void list_faces(std::ofstream& manifest, const std::vector<face_t>& faces) {
  for (const face_t& f : faces) {
    manifest << "face " << f.x << " " << f.y << " " << f.scale << " " << f.roll << " "
             << f.identity;
    for (const disc_t& d : {kLeftEyeAt, kRightEyeAt, kNoseBaseAt}) {
      const point_t p = face_point(f, d);
      manifest << " " << p.x << " " << p.y;
    }
    manifest << "\n";
  }
}

void picture(const std::filesystem::path& folder, std::ofstream& manifest, const std::string& name,
             int width, int height, const std::vector<face_t>& faces) {
  Picture p(width, height);
  for (const face_t& f : faces) p.plant(f);
  p.write_pgm((folder / name).string());
  manifest << "picture " << name << " " << width << " " << height << "\n";
  list_faces(manifest, faces);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: planted_faces_tool <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  write_models(folder / "models");
  std::ofstream manifest(folder / "manifest.txt", std::ios::trunc);
  manifest.precision(7);
  // A small photo of one face of each identity, the same with its faces turned in the picture
  // plane within the upright head model's roll interval and again as far as the rolled models
  // find them, then a 12 megapixel photo of twelve faces.
  picture(folder, manifest, "small.pgm", 640, 480, grid_faces(640, 480, 2, 2));
  picture(folder, manifest, "rolled.pgm", 640, 480, grid_faces(640, 480, 2, 2, {10.0f, -10.0f}));
  picture(folder, manifest, "rolled_far.pgm", 640, 480,
          grid_faces(640, 480, 2, 2, {kRolledViews[0].roll, kRolledViews[1].roll}));
  picture(folder, manifest, "large.pgm", 4000, 3000, grid_faces(4000, 3000, 4, 3));
  // A clip: two faces moving right across six frames, enough for their tracks to be confirmed
  // and to give dispersed faces; each frame is a whole search of the picture, which the
  // sanitizers make many times slower.
  const int frames = 6;
  manifest << "clip clip " << frames << "\n";
  for (int k = 0; k < frames; ++k) {
    std::vector<face_t> faces = {on_search_grid({100.0f + 12.0f * k, 150.0f, 2.4f, 0.0f, 0}),
                                 on_search_grid({420.0f + 10.0f * k, 260.0f, 2.0f, 0.0f, 2})};
    picture(folder, manifest, "clip." + std::to_string(k) + ".pgm", 640, 480, faces);
  }
  return manifest ? 0 : 1;
}
