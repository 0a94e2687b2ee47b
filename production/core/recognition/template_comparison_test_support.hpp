// Helpers of tests that score face lists: random faces for a set of models, pointer views of
// them and a recognizer over the models.
#pragma once

#include <random>
#include <vector>

#include "production/core/detection/object.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/recognizer.hpp"

namespace compare_testing {

// Faces holding, per model, reflection and argument, a fitting template (mostly), a template
// one byte too long (sometimes) or none.
inline std::vector<Object> random_faces(const std::vector<const Recognition_Model*>& models, int n,
                                        std::mt19937& rng) {
  std::vector<Object> faces(static_cast<std::size_t>(n));
  for (Object& face : faces) {
    Array_List<Recognition_Template> list;
    for (const Recognition_Model* m : models) {
      for (bool reflected : {false, true}) {
        for (int argument : m->symmetric ? std::vector<int>{3} : std::vector<int>{1, 2}) {
          const unsigned roll = rng() % 10;
          if (roll >= 8) continue;
          Recognition_Template t = random_template(*m, rng, {}, argument, reflected);
          if (roll == 7) {  // mis-sized: one ordering byte too many in the last stage
            Precode& p = t.precodes[t.precodes.size() - 1];
            Array<unsigned char> longer(p.ordering.size() + 1);
            for (int i = 0; i < p.ordering.size(); ++i) longer[i] = p.ordering[i];
            longer[p.ordering.size()] = 0;
            p.ordering = longer;
          }
          list.append(t);
        }
      }
    }
    face.set_templates(list, 1);
  }
  return faces;
}

inline Array<const Object*> pointers(const std::vector<Object>& faces) {
  Array<const Object*> out(static_cast<int>(faces.size()));
  for (std::size_t i = 0; i < faces.size(); ++i) out[static_cast<int>(i)] = &faces[i];
  return out;
}

inline Recognizer recognizer_with(const std::vector<const Recognition_Model*>& models,
                                  int workers) {
  Array<const Recognition_Model*> list(static_cast<int>(models.size()));
  for (std::size_t i = 0; i < models.size(); ++i) list[static_cast<int>(i)] = models[i];
  Recognizer r(Recognition_Model_Group(list, recognition::kNone), 0, false);
  if (workers > 0) r.pool = Worker_Pool::create(workers);
  return r;
}

}  // namespace compare_testing
