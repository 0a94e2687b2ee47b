// motion_fit and motion_model: the per-track motion state of the tracker.
//
// A motion_fit is a weighted quadratic fit value(t) = c0 + c1*t + c2*t^2 of one tracked quantity
// over frame time, t = 0 at the newest observation. It is held in square-root information form:
// an upper 3x3 matrix R and a vector z with R*c ~ z. An update shifts R one frame into the past,
// appends the new observation as a fourth row, folds the rows back to three with Householder
// reflections and multiplies them by a decay, so older frames count less. |det R| measures how
// much the fit knows; the model's `information` is the mean of its three fits' |det R|.
//
// Both are plain values (copyable, no sharing). A fit's values are undefined until start().
// The four extended fits are carried but fed only when use_extended is set, which the track
// store refuses.
#pragma once

#include <array>

class motion_fit {
 public:
  using Row = std::array<float, 3>;

  // As if `value` had been observed with `weight` at t = 0, -1 and -2.
  void start(float value, float weight);
  // Shifts time by one frame, adds (value, weight) at t = 0, re-solves, then decays by `decay`.
  // A zero weight leaves R singular and the coefficients infinite or NaN.
  void update(float value, float weight, float decay);
  // Shifts time by one frame without an observation and decays; the coefficients stay.
  void age(float decay);
  float predict(float t) const;
  // |det R|.
  float information() const;

  const Row& coefficients() const { return coefficients_; }
  // Moves the fit's value at t = 0; the slope and curvature stay.
  void set_level(float c0) { coefficients_[0] = c0; }
  const std::array<Row, 3>& root_information() const { return root_information_; }
  const Row& observations() const { return observations_; }

 private:
  // Row (a, b, c) = w*(1, t, t^2) becomes w*(1, t-1, (t-1)^2).
  static Row shifted(const Row& r) { return {r[0], r[1] - r[0], r[0] - 2.0f * r[1] + r[2]}; }

  Row coefficients_{};
  Row observations_{};
  std::array<Row, 3> root_information_{};
};

class motion_model {
 public:
  using Extended = std::array<float, 4>;

  void start(float x, float y, float log_scale, const Extended& extended, float weight,
             bool use_extended);
  void update(float x, float y, float log_scale, const Extended& extended, float weight,
              float decay_position, float decay_scale, float decay_extended, bool use_extended);
  // Advances the model by one frame without an observation: each fit's c0 becomes its
  // prediction for t, then the fit ages. last_weight stays.
  void coast(float decay_position, float decay_scale, float decay_extended, bool use_extended,
             float t);

  motion_fit x;
  motion_fit y;
  motion_fit log_scale;
  std::array<motion_fit, 4> extended;
  float last_weight = 0.0f;  // offset confidence of the newest observation
  float information = 0.0f;

 private:
  void recompute_information(bool use_extended);
};
