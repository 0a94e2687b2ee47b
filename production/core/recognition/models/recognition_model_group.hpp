// Recognition_Model_Group: the ordered models of one recognizer kind, as the model manager
// hands them out. The models belong to the manager and outlive every group; copies share the
// pointer buffer.
#pragma once

#include "production/core/general/array.hpp"
#include "production/core/recognition/models/recognition_model.hpp"
#include "production/core/recognition/models/recognition_types.hpp"

class Recognition_Model_Group {
 public:
  Recognition_Model_Group() : models(0) {}
  Recognition_Model_Group(Array<const Recognition_Model*> models_in,
                          recognition::Recognizer_Type kind_in)
      : models(std::move(models_in)), kind(kind_in) {}
  virtual ~Recognition_Model_Group() = default;
  Recognition_Model_Group(const Recognition_Model_Group&) = default;
  Recognition_Model_Group& operator=(const Recognition_Model_Group&) = default;

  Array<const Recognition_Model*> models;
  recognition::Recognizer_Type kind = recognition::kNone;
};
