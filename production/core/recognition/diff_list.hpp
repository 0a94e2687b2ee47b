// Diff_List: marks of pairs of subjects that are different people.
//
// A mark is symmetric and concerns subject ids only; the list never checks that they exist.
// Every pair is kept once, as (smaller, larger), never with two equal ids. Marks keep their
// insertion order: get_diffs answers the larger partners first, then the smaller ones, each
// half in the order its marks were set; get_diff_pairs and the dictionary form list all pairs
// in the order they were set. Lookups walk only the marks of one id.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "production/core/general/array.hpp"
#include "production/core/general/io/data_dictionary.hpp"

struct Diff_Pair {
  int first;
  int second;
};

class Diff_List {
 public:
  Diff_List() = default;
  // Reads {"diffs": [first0, second0, ...]}. Each pair goes through set_diff, so pairs are
  // ordered and equal ids and repeats are dropped; an odd last entry is ignored.
  explicit Diff_List(const Data_Dictionary& dictionary);
  virtual ~Diff_List() = default;

  void set_diff(int a, int b);
  void clear_diff(int a, int b);
  // Clears every mark involving a.
  void remove_subject(int a);
  void clear();
  // Moves every mark of old_id to new_id; a mark between the two vanishes.
  void change_id(int old_id, int new_id);

  Array<int> get_diffs(int a) const;
  Array<Diff_Pair> get_diff_pairs() const;
  Data_Dictionary to_data_dictionary() const;

 private:
  struct mark_t {
    int partner;
    std::uint64_t order;  // when the mark was set
  };
  using marks_t = std::unordered_map<int, std::vector<mark_t>>;

  static void erase_partner(marks_t& marks, int id, int partner);

  marks_t greater_;  // smaller id -> its larger partners
  marks_t smaller_;  // larger id -> its smaller partners
  std::uint64_t next_order_ = 0;
};
