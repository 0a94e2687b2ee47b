// Recognition template records.
//
// Precode: one stage's codes of a face (the recognition tree names it Integer_Tree_6::precode_t):
// two byte arrays, ordering and magnitude, shared between copies.
//
// Recognition_Template: what recognition keeps of one face for one model: the precodes, the
// model's name, the yaw-range argument (1 first range, 2 second, 3 both) and whether it
// describes the mirrored face. Copies share the precodes (never copied) and own their model
// name. A template whose precodes are empty stands for "no template".
//
// Share counts are atomic, so templates that share precodes may be copied and dropped on
// different threads; the precodes themselves are not guarded.
#pragma once

#include <string>

#include "production/core/general/array.hpp"

struct Precode {
  Array<unsigned char> ordering;
  Array<unsigned char> magnitude;

  // Both arrays of size 0, each with an (empty) storage of its own.
  Precode() : ordering(0), magnitude(0) {}
};

struct Recognition_Template {
  Array<Precode> precodes;
  std::string model;
  int argument = 0;
  bool is_reflected = false;

  // The empty template: no precodes, empty model.
  Recognition_Template() : precodes(0) {}

  // Shares the given precodes (no precode or byte is copied) and copies the name.
  Recognition_Template(Array<Precode> precodes_in, const std::string& model_in, int argument_in,
                       bool is_reflected_in)
      : precodes(std::move(precodes_in)),
        model(model_in),
        argument(argument_in),
        is_reflected(is_reflected_in) {}

  bool is_empty() const { return precodes.size() == 0; }
};
