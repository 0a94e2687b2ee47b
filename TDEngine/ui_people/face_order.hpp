// The order of the face listing ("getFaceDetails"): one record per listed face holding what
// its orderings compare, and the sort of the records by a chain of orderings.
//
// The sort writes each record's place once as a short row of unsigned words that compare in
// turn: every step of the chain adds the words of its own comparison (inverted when descending;
// the cluster's locked position never is), and the record's index in the list ends the row.  A
// sort then compares a few integers per pair instead of walking the chain, and records that no
// step tells apart keep the order in which they were listed.
//
// Thread-safety: plain values and functions, on the caller's thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_people/ui_faces.hpp"

namespace Logic {

// The rank of an empty name, and of a person without names: after every other name.
inline constexpr std::uint32_t no_name = 0xFFFFFFFFu;

struct face_record {
  std::uint32_t rank = 0;  // of the face's kind ("type")
  std::int32_t lock_position = 0;
  float confidence = 0;
  std::uint32_t index = 0;  // of the face's reply object
  std::int64_t face = 0;
  std::int64_t person = Data::null_id;  // the sort person
  std::int64_t cluster = Data::null_id;
  std::uint32_t* cluster_count = nullptr;  // shared by the records of one cluster
  std::uint32_t first_name = no_name;      // ranks of the sort person's names (name_ranks)
  std::uint32_t last_name = no_name;
  std::string_view date;  // the photo's stored date text, empty for NULL

  std::uint32_t count() const { return cluster_count ? *cluster_count : 0; }
};

// The ranks of `names` in byte order (equal names share a rank), the empty name no_name.
std::vector<std::uint32_t> name_ranks(const std::vector<std::string_view>& names);

// Sorts `records` (fewer than 2^32) by `chain`, a step deciding only where the steps before it
// see two records as equal; records equal for every step keep their order.
void sort_faces(const std::vector<UI_Faces::order_step>& chain, std::vector<face_record>& records);

}  // namespace Logic
