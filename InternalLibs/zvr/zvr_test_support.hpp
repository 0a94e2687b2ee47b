// What the layer's tests share: the tiny test models (written once per process), settings of a
// context that extracts and compares, cartoon faces with real templates, and a log recorder.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "applog/testing.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "sdk/sdk_test_support.hpp"
#include "zvr/internal.hpp"

namespace zvr::testing {

// Points the layer at the test models (once).
inline void use_test_models() {
  static const bool done = [] {
    set_models_path(sdk_testing::models().path().c_str());
    return true;
  }();
  (void)done;
}

inline zvr_settings_type comparison_settings() {
  zvr_settings_type s = zvr_get_default_settings();
  s.extraction_enabled = 1;
  s.comparison_enabled = 1;
  s.recognizer = 0;
  return s;
}

// The flat form of a face with templates of the test models (the tiny models score any two such
// faces 20): eyes and nose drawn as dark blobs of darkness `shade` on a gentle gradient. Without
// `extract`, the face has no template (it scores -500 against any face).
inline std::vector<unsigned char> cartoon_face(const context_ptr& context, float shade = 70.0f,
                                               bool extract = true) {
  constexpr float spread = 16.0f;
  Object record;
  record.detection.set_model_name("face-arbitrated");
  record.detection.x = 160;
  record.detection.y = 120;
  record.detection.width = 24;
  record.detection.height = 32;
  record.detection.scale_factor = 2;
  const struct {
    const char* name;
    float x, y;
  } points[] = {{"left_eye-x", 160 + spread, 112},
                {"right_eye-x", 160 - spread, 112},
                {"nose_base-x", 160, 132}};
  for (const auto& p : points) {
    Detected_Object d;
    d.set_model_name(p.name);
    d.x = p.x;
    d.y = p.y;
    record.landmarks.append(d);
  }
  constexpr int kWidth = 320, kHeight = 240;
  std::vector<unsigned char> pixels(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      float v = 90.0f + 0.2f * x + 0.1f * y;
      for (const auto& p : points)
        v -= shade * std::exp(-((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y)) / 32.0f);
      pixels[static_cast<std::size_t>(y) * kWidth + x] =
          static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
    }
  Memory_Writer writer(true);
  record.to_data_dictionary().write_dictionary(writer);
  const flat_data flat{std::shared_ptr<unsigned char>(writer.data(), [](unsigned char*) {}),
                       static_cast<unsigned int>(writer.size())};
  face_ptr face = unflatten_face(context, flat);
  const image_ptr image = create_image({pixels.data(), kWidth, kHeight, kWidth, 0});
  zvr_face_type handle = face.get();
  if (extract && zvr_extract_face_template(context.get(), image.get(), &handle) != 0) return {};
  if (handle != face.get()) {  // the library replaced the face
    std::get_deleter<armed_free<zvr_face_struct>>(face)->armed = false;
    face = face_ptr(handle, armed_free<zvr_face_struct>(zvr_free_face));
  }
  const flat_data out = flatten_face(context, face.get());
  return std::vector<unsigned char>(out.data.get(), out.data.get() + out.length);
}

inline flat_data as_flat(std::vector<unsigned char>& bytes) {
  return {std::shared_ptr<unsigned char>(bytes.data(), [](unsigned char*) {}),
          static_cast<unsigned int>(bytes.size())};
}

// Records every log line of the test's lifetime.
class log_recorder {
 public:
  explicit log_recorder(applog::log_level level = applog::TRACE)
      : sink_(std::make_shared<applog::testing::recording_sink>(level)), scope_(sink_) {}

  std::vector<std::string> lines() const { return sink_->lines(); }
  std::string text() const {
    std::string all;
    for (const std::string& l : lines()) all += l + "\n";
    return all;
  }
  int count(const std::string& part) const {
    const std::vector<std::string> all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // Index of the first line holding `part` at or after `from`, or -1.
  int find(const std::string& part, int from = 0) const {
    const std::vector<std::string> all = lines();
    for (int i = from; i < static_cast<int>(all.size()); ++i)
      if (all[i].find(part) != std::string::npos) return i;
    return -1;
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<applog::testing::recording_sink> sink_;
  applog::testing::scoped_sink scope_;
};

}  // namespace zvr::testing
