/*
 * Folds one observation per frame into a small weighted least-squares system and reads a
 * quadratic's coefficients back from it. The model feeds the same frame to its position, scale and
 * optional extended fits, then refreshes the combined information. start has to come first; after
 * it, update and coast each move time on by one frame.
 */
#include "production/core/tracking/motion_model.hpp"

#include <cmath>

void motion_fit::start(float value, float weight) {
  const float vw = value * weight;
  observations_ = {vw, vw, vw};
  // These rows are not triangular yet; the first update reduces them. Their determinant is -2w^3,
  // so a fresh fit has information 2w^3.
  root_information_ = {Row{weight, 0.0f, 0.0f}, Row{weight, -weight, weight},
                       Row{weight, -2.0f * weight, 4.0f * weight}};
  coefficients_ = {value, 0.0f, 0.0f};
}

void motion_fit::update(float value, float weight, float decay) {
  // The stored rows become one frame older while y keeps their right-hand sides: (w, -w, w) for t
  // = -1 turns into (w, -2w, 4w) for t = -2.
  std::array<Row, 4> m{Row{weight, 0.0f, 0.0f}, shifted(root_information_[0]),
                       shifted(root_information_[1]), shifted(root_information_[2])};
  std::array<float, 4> y{value * weight, observations_[0], observations_[1], observations_[2]};

  for (int j = 0; j < 3; ++j) {
    float s = 0.0f;
    for (int i = j; i < 4; ++i) s += m[i][j] * m[i][j];
    // alpha takes the pivot's sign so that v[j] adds two numbers of like sign and loses no digits
    // to cancellation. A column (3, 4) gives alpha 5, v (8, 4) and norm 40, and reflects to (-5,
    // 0).
    const float alpha = m[j][j] >= 0.0f ? std::sqrt(s) : -std::sqrt(s);
    std::array<float, 4> v{};
    v[j] = m[j][j] + alpha;
    for (int i = j + 1; i < 4; ++i) v[i] = m[i][j];
    const float norm = v[j] * alpha;  // v.v / 2
    for (int k = 0; k < 3; ++k) {
      float dot = 0.0f;
      for (int i = j; i < 4; ++i) dot += v[i] * m[i][k];
      const float f = dot / norm;
      for (int i = j; i < 4; ++i) m[i][k] -= f * v[i];
    }
    float dot = 0.0f;
    for (int i = j; i < 4; ++i) dot += v[i] * y[i];
    const float f = dot / norm;
    for (int i = j; i < 4; ++i) y[i] -= f * v[i];
  }

  // Back substitution from the last row up; the fourth row holds the residual and is dropped.
  const float c2 = y[2] / m[2][2];
  const float c1 = (y[1] - m[1][2] * c2) / m[1][1];
  const float c0 = (y[0] - m[0][1] * c1 - m[0][2] * c2) / m[0][0];
  coefficients_ = {c0, c1, c2};

  // Decay scales both sides alike, so the coefficients just solved still fit the stored system.
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) root_information_[i][k] = m[i][k] * decay;
    observations_[i] = y[i] * decay;
  }
}

void motion_fit::age(float decay) {
  for (int i = 0; i < 3; ++i) {
    root_information_[i] = shifted(root_information_[i]);
    for (float& e : root_information_[i]) e *= decay;
    observations_[i] *= decay;
  }
}

float motion_fit::predict(float t) const {
  return coefficients_[0] + coefficients_[1] * t + coefficients_[2] * t * t;
}

float motion_fit::information() const {
  const auto& r = root_information_;
  // Expanded in full because start leaves nonzero entries below the diagonal.
  const float det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                    r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                    r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
  return std::fabs(det);
}

void motion_model::start(float x_value, float y_value, float log_scale_value,
                         const Extended& extended_values, float weight, bool use_extended) {
  x.start(x_value, weight);
  y.start(y_value, weight);
  log_scale.start(log_scale_value, weight);
  if (use_extended)
    for (int i = 0; i < 4; ++i) extended[i].start(extended_values[i], weight);
  recompute_information(use_extended);
  last_weight = weight;
}

void motion_model::update(float x_value, float y_value, float log_scale_value,
                          const Extended& extended_values, float weight, float decay_position,
                          float decay_scale, float decay_extended, bool use_extended) {
  x.update(x_value, weight, decay_position);
  y.update(y_value, weight, decay_position);
  log_scale.update(log_scale_value, weight, decay_scale);
  if (use_extended)
    for (int i = 0; i < 4; ++i) extended[i].update(extended_values[i], weight, decay_extended);
  recompute_information(use_extended);
  last_weight = weight;
}

void motion_model::coast(float decay_position, float decay_scale, float decay_extended,
                         bool use_extended, float t) {
  // set_level changes the coefficients but not the stored rows, so the next update solves from the
  // observations again and replaces the coasted level.
  const auto advance = [t](motion_fit& fit, float decay) {
    fit.set_level(fit.predict(t));
    fit.age(decay);
  };
  advance(x, decay_position);
  advance(y, decay_position);
  advance(log_scale, decay_scale);
  if (use_extended)
    for (motion_fit& fit : extended) advance(fit, decay_extended);
  recompute_information(use_extended);
}

void motion_model::recompute_information(bool use_extended) {
  const float core = x.information() + y.information() + log_scale.information();
  if (!use_extended) {
    information = core / 3.0f;
    return;
  }
  float more = 0.0f;
  for (const motion_fit& fit : extended) more += fit.information();
  // Three fits at weight 1 and four at a quarter add up to 4, hence the last factor.
  information = (core + 0.25f * more) * 0.25f;
}
