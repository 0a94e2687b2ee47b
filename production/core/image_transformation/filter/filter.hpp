// Filter: a one-row separable filter over float planes, applied along rows, columns or both.
//
// WHAT THIS REPRESENTS: taps t[first] … t[last]; the tap with index j weighs the input j
// positions to the right (horizontal pass) or below (vertical pass), not mirrored:
//   out(x, y) = Σ_{j = first … last} in(x + j, y)·t[j]   (horizontal)
// each sum starting from 0 and accumulated in single precision in increasing j.
// An output position is supported when its whole footprint lies inside the input window; the
// unsupported mode says what the other positions of the output window receive.
//
// Filter is the scalar reference for any tap range; Filter_5 (filter_5.hpp) computes the same
// results for taps −2 … 2, vectorised and split across threads. Every filter the system
// builds has taps −2 … 2, UNSUPPORTED_COPY_INPUT and BOTH.
//
// Outputs are taken by value: a plane value shares its caller's storage, so the operations
// write into the caller's plane, inside the window the caller sized (normally with
// output_bounds of the input's window). Windows given by callers are trusted.
//
// THREADS: a filter never changes after its taps are assigned; any number of threads may use
// it at once, as long as no two calls write the same output plane.
#pragma once

#include "production/core/general/rect.hpp"
#include "production/core/types/matrix.hpp"
#include "production/core/types/ranged_array.hpp"

class Filter {
 public:
  enum Unsupported_Mode {
    UNSUPPORTED_SHRINK = 0,      // output window is the supported region; nothing else written
    UNSUPPORTED_COPY_INPUT = 1,  // unsupported positions receive the input value
    UNSUPPORTED_ZERO = 2,        // unsupported positions receive 0
    UNSUPPORTED_REPLICATE = 3,   // they receive the output of the nearest supported position
  };
  enum Direction { HORIZONTAL = 0, VERTICAL = 1, BOTH = 2 };

  // Taps for indexes first … last (values not initialised: the constructing code assigns every
  // tap through taps()); an empty tap array when last < first.
  Filter(int first, int last, int unsupported_mode, int direction);
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  virtual ~Filter();

  // Computes every position of out's window from in; every footprint lies inside in's window.
  virtual void filter_horizontal(const Float_Matrix& in, Float_Matrix out) const;
  virtual void filter_vertical(const Float_Matrix& in, Float_Matrix out) const;

  // The window the output of apply() needs: the supported region for UNSUPPORTED_SHRINK, the
  // input window for the other modes; ERR_UNIMPLEMENTED for any other mode.
  Rect_Generic<int> output_bounds(const Rect_Generic<int>& input_window) const;

  // Filters in into out's window; with a mode other than 0 also fills the unsupported positions.
  void apply(const Float_Matrix& in, Float_Matrix out) const;

  // Gives the positions of out's window outside the region supported in direction d their value
  // by the unsupported mode (1, 2 or 3; ERR_UNIMPLEMENTED otherwise). Mode 3 with an empty
  // supported region copies the input, as mode 1 does.
  void assign_unsupported_values(const Float_Matrix& in, Float_Matrix out, int direction) const;

  // Halving by two (taps −2 … 2 only): out(x, y) is the filtered input at (2x, 2y), computed only
  // where the footprint lies inside in's window; any mode other than 0 fills the other output
  // samples with the unfiltered in(2x, 2y). The caller gives out the window
  // halve_bounds(in.bounds(), 0, 0). The byte form truncates each pass's sum toward zero.
  void downsample(const Float_Matrix& in, Float_Matrix out) const;
  void downsample(const Byte_Matrix& in, Byte_Matrix out) const;

  Ranged_Array<float>& taps() { return taps_; }
  const Ranged_Array<float>& taps() const { return taps_; }
  int first() const { return taps_.start(); }
  int last() const { return taps_.end_index(); }
  int unsupported_mode() const { return unsupported_mode_; }
  int direction() const { return direction_; }

 protected:
  // Direction BOTH over out's window: the horizontal results over t_window (out's columns, and
  // out's rows widened by the taps' reach), then the vertical pass from them. This one keeps
  // them in one temporary plane; Filter_5 computes them strip by strip (same values).
  virtual void filter_both(const Float_Matrix& in, const Rect_Generic<int>& t_window,
                           Float_Matrix out) const;

 private:
  template <typename Plane>
  void downsample_plane(const Plane& in, Plane out) const;

  Ranged_Array<float> taps_;
  int unsupported_mode_;
  int direction_;
};

// The window shrunk to the positions whose footprint (taps first … last along the axes of
// direction) lies inside it; for taps −2 … 2 and BOTH, (x + 2, y + 2, w − 4, h − 4).
Rect_Generic<int> supported_bounds(const Rect_Generic<int>& window, int direction, int first,
                                   int last);
