// Candidate: one window of the pyramid search, a plain record copied by value.
//
// The window's top-left corner lies at (x << resolution, y << resolution) in pixels of the
// pyramid level being searched: a candidate list starts on a coarse grid (resolution 2) and is
// refined stage by stage down to resolution 0.
#pragma once

struct Candidate {
  int x;           // window column on the candidate's grid
  int y;           // window row on the candidate's grid
  float score;     // running score (log-likelihood) of the window so far
  int resolution;  // grid exponent: the level, in powers of two, of x and y
};
