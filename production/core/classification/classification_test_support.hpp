// Tests only: classifier files written from face lists, recognizers of a kind, faces numbered by
// their text, and a block scorer that scores (exemplar, face) from those numbers.
#pragma once

#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "production/core/classification/classification_matrix.hpp"
#include "production/core/classification/classifier.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/models/recognition_types.hpp"
#include "production/core/recognition/recognizer.hpp"

namespace classification_testing {

inline Recognizer recognizer_of(recognition::Recognizer_Type kind) {
  return Recognizer(Recognition_Model_Group(Array<const Recognition_Model*>(0), kind), 1, false);
}

// A face whose text is text, with one (empty) template of the kind unless kind is -1.
inline Object face(std::string text, int kind) {
  Object f;
  f.string = std::move(text);
  if (kind >= 0) {
    f.templates.append(Recognition_Template());
    f.template_type = kind;
  }
  return f;
}

// A gallery's dictionary form for a reader of kind: face i under face id ids[i], every face its
// own subject. Written by a frontal gallery (kinds 0 and 1 cannot make a matrix of their own),
// then named for kind.
inline Data_Dictionary gallery_form(const std::vector<Object>& faces, const std::vector<int>& ids,
                                    recognition::Recognizer_Type kind = recognition::kFrontal22B) {
  Recognizer frontal = recognizer_of(recognition::kFrontal22B);
  Gallery gallery(&frontal);
  for (std::size_t i = 0; i < ids.size(); ++i) gallery.add_object(faces[i], 100 + ids[i], ids[i]);
  Data_Dictionary d = gallery.to_data_dictionary();
  Data_Dictionary matrix;
  d.get("self_similarity_matrix", matrix);
  matrix.set("recognizer_name", recognition::to_string(kind));
  d.set("self_similarity_matrix", matrix);
  return d;
}

// A models directory of its own, removed with the object.
class Models_Directory {
 public:
  Models_Directory()
      : root_(std::filesystem::temp_directory_path() /
              ("classifiers_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
    std::filesystem::create_directories(root_);
  }
  ~Models_Directory() { std::filesystem::remove_all(root_); }
  Models_Directory(const Models_Directory&) = delete;
  Models_Directory& operator=(const Models_Directory&) = delete;

  std::string path() const { return root_.string(); }

  // Writes <root>/classifiers/<kind word>/<name>.bin.
  void write(const std::string& kind_word, const std::string& name,
             const Data_Dictionary& d) const {
    const std::filesystem::path dir = root_ / "classifiers" / kind_word;
    std::filesystem::create_directories(dir);
    d.write_file((dir / (name + ".bin")).string().c_str());
  }
  void remove(const std::string& kind_word, const std::string& name) const {
    std::filesystem::remove(root_ / "classifiers" / kind_word / (name + ".bin"));
  }

 private:
  std::filesystem::path root_;
};

// The number a face's text starts with (exemplar texts "p=..." count as their position in
// `exemplar_numbers` of the caller; here: the text after '#', or the whole text).
inline int number_of(const Object* f) {
  const std::size_t hash = f->string.find('#');
  return std::stoi(hash == std::string::npos ? f->string : f->string.substr(hash + 1));
}

// Score of (exemplar, face): exemplar number + face number / 8, exact in the matrix's steps.
inline float fake_score(const Object* exemplar, const Object* face) {
  return static_cast<float>(number_of(exemplar)) + static_cast<float>(number_of(face)) / 8.0f;
}

// Random recognition models of the given catalogue entries, and pointers to them.
struct random_models_t {
  std::vector<Recognition_Model> models;
  std::vector<const Recognition_Model*> pointers;

  random_models_t(std::mt19937& rng, const std::vector<const char*>& entries) {
    std::vector<std::uint8_t> thresholds;
    for (const char* entry : entries) {
      models.push_back(compare_testing::random_model(rng, thresholds, entry));
    }
    for (const Recognition_Model& m : models) pointers.push_back(&m);
  }
};

// run(t) on n threads released together; the results by thread.
template <class F>
auto run_on_threads(int n, F run) -> std::vector<decltype(run(0))> {
  std::vector<decltype(run(0))> got(n);
  std::barrier start(n);
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = run(t);
    });
  }
  for (std::thread& t : threads) t.join();
  return got;
}

}  // namespace classification_testing
