// Quantizers: map a feature's weighted coefficient values v_0 .. v_(n-1) to an index into the
// feature's likelihood tables.
//
// WHAT THIS REPRESENTS
//   Type 0, Scalar_Quantizer: 1 + the number of the first 12 thresholds of list 0 that are not
//   above v_0 (1 .. 13). Type 1, Projected_Scalar_Quantizer: three projections binned by their
//   threshold lists (and for n > 3 the residual energy by the last list) combined in base 5
//   (n = 3) or base 7. Type 6, Integer_Tree_2_Quantizer: a decision tree over the projections'
//   signs and the magnitudes sorted in decreasing order. A value equal to a threshold goes to
//   the upper side. Arithmetic is single precision.
//
//   quantize() is the reference evaluation; the detection core runs the same rules in batched
//   code. It does no bounds checks: model_data_check.hpp refuses, at load, features whose data
//   could make it read outside its arrays or produce an index outside the feature's tables.
//
// OWNERSHIP: the members are the arrays of the model file record, often windows onto a mapped
// file that the detection model keeps alive.
//
// THREADS: immutable once built; read concurrently without locks.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "production/core/detection/models/model_io.hpp"

class Quantizer {
 public:
  virtual ~Quantizer() = default;
  // 0, 1 or 6.
  virtual int get_type() const = 0;
};

class Scalar_Quantizer : public Quantizer {
 public:
  explicit Scalar_Quantizer(model_io::scalar_quantizer_t block);
  int get_type() const override { return 0; }

  // Requires: thresholds[0] holds at least 12 values. Reads v[0] only.
  int quantize(const float* v) const;

  Array<Array<float>> thresholds;
  Array<int> extra_ints;
};

class Projected_Scalar_Quantizer : public Quantizer {
 public:
  explicit Projected_Scalar_Quantizer(model_io::projected_quantizer_t block);
  int get_type() const override { return 1; }

  // Requires n >= 3; projections 0..2 of n weights; threshold lists 0..2 of 4 values (n = 3)
  // or 6 values (n > 3) and then, for n > 3, the residual list last.
  int quantize(const float* v, int n) const;

  Array<Array<float>> thresholds;
  Array<Array<float>> projections;
  Array<int> extra_ints;
};

class Integer_Tree_2_Quantizer : public Quantizer {
 public:
  explicit Integer_Tree_2_Quantizer(model_io::tree_quantizer_t block);
  int get_type() const override { return 6; }

  // Requires: projection covers rows and columns 0..n-1; means and scales hold n values when
  // normalize is set; every node's rank < n and its children lie inside nodes, after it.
  // Equal magnitudes keep the lower projection first; NaN sorts above every number. A NaN
  // projection counts as non-negative (code r).
  int quantize(const float* v, int n) const;

  Array<quantization::it2_node_t> nodes;
  std::uint8_t normalize = 0;
  Array<float> means;
  Array<float> scales;
  std::uint8_t extra_byte_1 = 0;
  Float_Matrix projection;
  std::uint8_t extra_byte_2 = 0;
  std::uint8_t extra_byte_3 = 0;
  std::int32_t extra_int_1 = 0;
  std::int32_t extra_int_2 = 0;

  // The largest coefficient count quantize() handles without allocating.
  static constexpr int kMaxInlineCoefficients = 32;
};

// The quantizer of the record's type built from its block; null for a type other than 0, 1, 6.
boost::shared_ptr<Quantizer> make_quantizer(const model_io::detection_feature_t& record);

// The index of v (n values) by q's type; -1 for a type this code does not evaluate.
int quantize(const Quantizer& q, const float* v, int n);
