#include "production/core/clustering/cluster_list.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

Cluster_List::Cluster_List(Array<Array<int>> clusters_in) {
  for (const Array<int>& ids : clusters_in) {
    Array_List<int> cluster;
    for (int id : ids) cluster.append(id);
    clusters.append(std::move(cluster));
  }
}

Cluster_List::Cluster_List(const Data_Dictionary& dictionary) {
  Array<Data_Dictionary> stored;
  dictionary.get("clusters", stored);
  for (const Data_Dictionary& element : stored) {
    Array<int> ids;
    element.get("cluster", ids);
    Array_List<int> cluster;
    for (int id : ids) cluster.append(id);
    clusters.append(std::move(cluster));
  }
}

namespace {

// Dense numbers 0, 1, ... for ids spread too widely for a direct table, in order of first
// sight: an open-addressing table with linear probing.
class Id_Slots {
 public:
  explicit Id_Slots(size_t ids) {
    size_t capacity = 16;
    while (capacity < 2 * ids) capacity *= 2;
    keys_.resize(capacity);
    slots_.assign(capacity, -1);
  }

  // The id's number, a new one (count()) when it has none yet.
  int slot(int id) {
    const size_t mask = keys_.size() - 1;
    size_t i = (static_cast<std::uint32_t>(id) * 0x9E3779B1u) & mask;
    while (slots_[i] >= 0 && keys_[i] != id) i = (i + 1) & mask;
    if (slots_[i] < 0) {
      keys_[i] = id;
      slots_[i] = count_++;
    }
    return slots_[i];
  }

  int count() const { return count_; }

 private:
  std::vector<int> keys_;
  std::vector<int> slots_;
  int count_ = 0;
};

// Every source's ids one after the other: source s holds items first[s] .. first[s + 1] - 1.
struct sources_t {
  std::vector<int> items;
  std::vector<int> first;
};

// An occurrence of an id: its source and the id's next occurrence (-1 after the last).
struct occurrence_t {
  int source;
  int next;
};

// Marks an id in `head` once it is in an output cluster: every source holding it then went
// into that same cluster, so "already in this output cluster" is the same as "placed".
constexpr int kPlaced = -2;
// One source being walked: its next item, its end, and the next occurrence to explore of the
// id it placed last (-1 when none is left).
struct frame_t {
  int item;
  int end;
  int next;
};

// The depth-first walk over the sources, ids numbered by slot_of(item position) from 0 to
// distinct - 1.
template <typename Slot_Of>
void join_sources(const sources_t& in, int distinct, Slot_Of slot_of,
                  Array_List<Array_List<int>>& clusters) {
  const int n = static_cast<int>(in.first.size()) - 1;
  const int items = static_cast<int>(in.items.size());
  // Each id's occurrences in ascending position (so ascending source), chained from head.
  std::vector<int> head(static_cast<size_t>(distinct), -1);
  std::vector<occurrence_t> occurrences(static_cast<size_t>(items));
  for (int s = n - 1; s >= 0; --s) {
    for (int i = in.first[s + 1] - 1; i >= in.first[s]; --i) {
      int& h = head[static_cast<size_t>(slot_of(i))];
      occurrences[static_cast<size_t>(i)] = {s, h};
      h = i;
    }
  }
  std::vector<char> visited(static_cast<size_t>(n), 0);
  std::vector<frame_t> stack(static_cast<size_t>(n));
  int depth = 0;
  const auto enter = [&](int j) {
    visited[j] = 1;
    stack[depth++] = {in.first[j], in.first[j + 1], -1};
  };
  for (int start = 0; start < n; ++start) {
    if (visited[start]) continue;
    Array_List<int> out;
    clusters.append(out);
    enter(start);
    while (depth > 0) {
      frame_t& top = stack[depth - 1];
      int o = top.next;
      for (;;) {
        while (o >= 0 && visited[occurrences[o].source]) o = occurrences[o].next;
        if (o >= 0) break;
        while (top.item < top.end && head[slot_of(top.item)] == kPlaced) ++top.item;
        if (top.item == top.end) break;
        int& h = head[slot_of(top.item)];
        o = h;
        h = kPlaced;
        out.append(in.items[top.item++]);
      }
      if (o >= 0) {
        top.next = occurrences[o].next;
        enter(occurrences[o].source);  // leaves top for later
      } else {
        --depth;
      }
    }
  }
}

}  // namespace

void Cluster_List::merge_overlapping(const Array<Cluster_List>& lists) {
  clusters = Array_List<Array_List<int>>();

  sources_t in;
  in.first.push_back(0);
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();
  for (const Cluster_List& list : lists) {
    for (const Array_List<int>& cluster : list.clusters) {
      for (int id : cluster) {
        in.items.push_back(id);
        lo = std::min(lo, id);
        hi = std::max(hi, id);
      }
      in.first.push_back(static_cast<int>(in.items.size()));
    }
  }
  const size_t total = in.items.size();

  const long long span = total == 0 ? 0 : static_cast<long long>(hi) - lo + 1;
  if (span <= 4 * static_cast<long long>(total) + 1024) {
    join_sources(
        in, static_cast<int>(span), [&](int i) { return in.items[i] - lo; }, clusters);
    return;
  }
  Id_Slots ids(total);
  std::vector<int> slots(total);
  for (size_t i = 0; i < total; ++i) slots[i] = ids.slot(in.items[i]);
  join_sources(
      in, ids.count(), [&](int i) { return slots[i]; }, clusters);
}

Data_Dictionary Cluster_List::to_data_dictionary() const {
  Array<Data_Dictionary> stored(clusters.count());
  for (int i = 0; i < clusters.count(); ++i) {
    stored[i].set("cluster", clusters[i].to_array());
  }
  Data_Dictionary dictionary;
  dictionary.set("clusters", stored);
  return dictionary;
}
