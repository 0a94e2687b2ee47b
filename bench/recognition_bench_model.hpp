// Shared pieces of the recognition benchmarks. The recognition model they score with: 3 stages x
// 200 features, U 4, M 3, random trees of up to 64 nodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "production/core/detection/object.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/recognizer.hpp"

namespace bench_models {

inline Recognition_Model cascade_model(std::mt19937& rng) {
  using namespace compare_testing;
  Recognition_Stages stages(3);
  for (int j = 0; j < 3; ++j) {
    std::vector<Recognition_Feature> fs;
    for (int i = 0; i < 200; ++i) {
      std::vector<node_t> tree = random_tree(rng, 4, 3, 64);
      for (node_t& n : tree) n.value = static_cast<std::uint16_t>(rng() % 1000);
      fs.push_back(feature(4, 3, tree, 0.002f, -1.0f, static_cast<int>(rng() % 4)));
    }
    stages[j] = array_of(fs);
  }
  return Recognition_Model(Recognition_Model_Meta_Data::from_name(kCascadeModel), stages);
}

// Faces with two random templates of the cascade model (frontal type) and a recognizer of
// that model on a pool of `workers`.
struct comparison_fixture_t {
  std::vector<Recognition_Model> model;
  std::vector<Object> faces;
  std::unique_ptr<Recognizer> recognizer;
};

inline comparison_fixture_t comparison_fixture(unsigned seed, int faces, int workers) {
  using namespace compare_testing;
  std::mt19937 rng(seed);
  comparison_fixture_t out;
  out.model.push_back(cascade_model(rng));
  out.faces.resize(faces);
  for (Object& face : out.faces) {
    Array_List<Recognition_Template> list;
    list.append(random_template(out.model[0], rng, {}, 1, false));
    list.append(random_template(out.model[0], rng, {}, 2, false));
    face.set_templates(list, recognition::kFrontal22B);
  }
  Array<const Recognition_Model*> models(1);
  models[0] = &out.model[0];
  out.recognizer = std::make_unique<Recognizer>(
      Recognition_Model_Group(models, recognition::kFrontal22B), workers, false);
  return out;
}

// Cheap scores by face number for benchmarks that must not spend their time comparing: faces
// of one subject (faces_per_subject consecutive numbers) score 8 to 12, 3% of the other pairs
// 0.5 to 6.5, the rest nothing (-1.5).
inline std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

inline float subject_score(int a, int b, int faces_per_subject) {
  const std::uint32_t h =
      mix(static_cast<std::uint32_t>(std::min(a, b)), static_cast<std::uint32_t>(std::max(a, b)));
  if (a / faces_per_subject == b / faces_per_subject) return 8.0f + (h % 4096) / 1024.0f;
  if (h % 100 < 3) return 0.5f + ((h >> 8) % 6144) / 1024.0f;
  return -1.5f;
}

}  // namespace bench_models
