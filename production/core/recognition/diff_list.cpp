/*
 * Stores each mark twice, under the smaller id in greater_ and under the larger in smaller_, so
 * the marks of one id are found without a scan of all pairs. The two maps must change together:
 * set_diff writes both sides with one order number, and the removals erase an entry from one map
 * and its mirror from the other. The order numbers let the pairs be listed as they were set,
 * although the maps are unordered.
 */
#include "production/core/recognition/diff_list.hpp"

#include <algorithm>
#include <utility>

Diff_List::Diff_List(const Data_Dictionary& dictionary) {
  Array<int> diffs;
  dictionary.get("diffs", diffs);
  for (int i = 0; i + 1 < diffs.size(); i += 2) set_diff(diffs[i], diffs[i + 1]);
}

void Diff_List::set_diff(int a, int b) {
  if (a == b) return;
  const int lo = std::min(a, b);
  const int hi = std::max(a, b);
  // operator[] may create the entry; it is then empty, so the loop finds no repeat and the push
  // below fills it.
  std::vector<mark_t>& partners = greater_[lo];
  for (const mark_t& mark : partners) {
    if (mark.partner == hi) return;
  }
  partners.push_back({hi, next_order_});
  smaller_[hi].push_back({lo, next_order_});
  ++next_order_;
}

void Diff_List::erase_partner(marks_t& marks, int id, int partner) {
  const auto found = marks.find(id);
  if (found == marks.end()) return;
  std::vector<mark_t>& partners = found->second;
  const auto it = std::find_if(partners.begin(), partners.end(),
                               [partner](const mark_t& m) { return m.partner == partner; });
  if (it != partners.end()) partners.erase(it);
  // An id without marks keeps no entry, so the maps do not grow with ids that were once marked.
  if (partners.empty()) marks.erase(found);
}

void Diff_List::clear_diff(int a, int b) {
  if (a == b) return;
  const int lo = std::min(a, b);
  const int hi = std::max(a, b);
  erase_partner(greater_, lo, hi);
  erase_partner(smaller_, hi, lo);
}

void Diff_List::remove_subject(int a) {
  if (const auto found = greater_.find(a); found != greater_.end()) {
    // erase_partner changes the other map only, so found and the vector walked here stay valid.
    for (const mark_t& mark : found->second) erase_partner(smaller_, mark.partner, a);
    greater_.erase(found);
  }
  if (const auto found = smaller_.find(a); found != smaller_.end()) {
    for (const mark_t& mark : found->second) erase_partner(greater_, mark.partner, a);
    smaller_.erase(found);
  }
}

void Diff_List::clear() {
  greater_.clear();
  smaller_.clear();
}

void Diff_List::change_id(int old_id, int new_id) {
  // Copied before the removal and then set with new order numbers, so moved marks go to the end of
  // the order. set_diff drops a partner equal to new_id.
  const Array<int> partners = get_diffs(old_id);
  remove_subject(old_id);
  for (int partner : partners) set_diff(new_id, partner);
}

Array<int> Diff_List::get_diffs(int a) const {
  const auto larger = greater_.find(a);
  const auto lesser = smaller_.find(a);
  const size_t n_larger = larger == greater_.end() ? 0 : larger->second.size();
  const size_t n_lesser = lesser == smaller_.end() ? 0 : lesser->second.size();
  Array<int> diffs(static_cast<int>(n_larger + n_lesser));
  int k = 0;
  if (n_larger > 0) {
    for (const mark_t& mark : larger->second) diffs[k++] = mark.partner;
  }
  if (n_lesser > 0) {
    for (const mark_t& mark : lesser->second) diffs[k++] = mark.partner;
  }
  return diffs;
}

Array<Diff_Pair> Diff_List::get_diff_pairs() const {
  std::vector<std::pair<std::uint64_t, Diff_Pair>> ordered;
  // greater_ alone holds each pair once. Its iteration order is arbitrary, hence the sort by order
  // number, which no two pairs share.
  for (const auto& [lo, partners] : greater_) {
    for (const mark_t& mark : partners) ordered.push_back({mark.order, {lo, mark.partner}});
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  Array<Diff_Pair> pairs(static_cast<int>(ordered.size()));
  for (size_t i = 0; i < ordered.size(); ++i) pairs[static_cast<int>(i)] = ordered[i].second;
  return pairs;
}

Data_Dictionary Diff_List::to_data_dictionary() const {
  const Array<Diff_Pair> pairs = get_diff_pairs();
  Array<int> diffs(2 * pairs.size());
  for (int i = 0; i < pairs.size(); ++i) {
    diffs[2 * i] = pairs[i].first;
    diffs[2 * i + 1] = pairs[i].second;
  }
  Data_Dictionary dictionary;
  dictionary.set("diffs", diffs);
  return dictionary;
}
