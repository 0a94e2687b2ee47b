// Tests and benchmarks only: a detector set of real loaded models (the tiny synthetic model
// files of the model-files test support) with the window and pyramid settings a test asks for,
// and images of random or planted content.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <list>
#include <random>
#include <string>

#include "production/core/detection/models/detection_model_set.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/types/image.hpp"

namespace pyramid_testing {

// Owns the model files and the model copies behind one set.
class Model_Set_Builder {
 public:
  Model_Set_Builder()
      : root_(std::filesystem::temp_directory_path() /
              ("pyramid_models_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
    const Detection_Model_Meta_Data* d =
        Detection_Model_Meta_Data::from_object_name("face-y0-yi60-p0-pi45-r0-ri30.3");
    model_testing::write_model(root_, *d);
    base_.emplace_back(d, root_.string(), "detection");
  }
  ~Model_Set_Builder() { std::filesystem::remove_all(root_); }
  Model_Set_Builder(const Model_Set_Builder&) = delete;
  Model_Set_Builder& operator=(const Model_Set_Builder&) = delete;

  // A copy of the loaded model, for the caller to adjust before building a set.
  Detection_Model& add_model(int window_width, int window_height) {
    Detection_Model& m = copies_.emplace_back(base_.front());
    m.window_width = window_width;
    m.window_height = window_height;
    m.smoothing_filter = 1;
    m.scaler_filter = 2;
    return m;
  }

  // Every added model, all enabled.
  Detection_Model_Set set() {
    Detection_Model_Set s;
    s.models = Array<const Detection_Model*>(static_cast<int>(copies_.size()));
    s.enabled = Array<bool>(static_cast<int>(copies_.size()));
    int i = 0;
    for (const Detection_Model& m : copies_) {
      s.models[i] = &m;
      s.enabled[i++] = true;
    }
    return s;
  }

 private:
  std::filesystem::path root_;
  std::list<Detection_Model> base_;
  std::list<Detection_Model> copies_;
};

// A gray float image of uniform random samples in [0, 255).
inline boost::shared_ptr<Image> random_image(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 255.0f);
  Float_Matrix plane;
  plane.allocate(0, 0, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) plane(x, y) = u(rng);
  Array_List<Float_Matrix> channels(1);
  channels.append(plane);
  return make_float_image(channels, Image::GRAY);
}

// Whether two planes hold the same bits over the window of a.
inline bool same_bits(const Float_Matrix& a, const Float_Matrix& b) {
  for (int y = a.y_start(); y <= a.y_end(); ++y)
    for (int x = a.x_start(); x <= a.x_end(); ++x)
      if (std::memcmp(&a(x, y), &b(x, y), sizeof(float)) != 0) return false;
  return true;
}

}  // namespace pyramid_testing
