#include "production/core/clustering/cluster_list.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

// Every source's ids one after the other in one flat buffer (the sources' own lists are small
// blocks spread over the heap, read once here): source s holds ids[first[s] .. first[s + 1]).
struct sources_t {
  int count = 0;
  int total = 0;
  std::unique_ptr<int[]> first;
  std::unique_ptr<int[]> ids;
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();

  explicit sources_t(const Array<Cluster_List>& lists) {
    for (const Cluster_List& list : lists) count += list.clusters.count();
    first = std::make_unique_for_overwrite<int[]>(static_cast<size_t>(count) + 1);
    size_t room = 4 * static_cast<size_t>(count);
    ids = std::make_unique_for_overwrite<int[]>(room);
    int s = 0;
    int end = 0;
    int l = lo;
    int h = hi;
    first[0] = 0;
    for (const Cluster_List& list : lists) {
      for (const Array_List<int>& cluster : list.clusters) {
        const int n = cluster.count();
        if (room - end < static_cast<size_t>(n)) grow(room, end, static_cast<size_t>(end) + n);
        const int* in = cluster.begin();
        int* out = ids.get() + end;
        for (int k = 0; k < n; ++k) {
          const int id = in[k];
          out[k] = id;
          l = std::min(l, id);
          h = std::max(h, id);
        }
        end += n;
        first[++s] = end;
      }
    }
    total = end;
    lo = l;
    hi = h;
  }

  void grow(size_t& room, int filled, size_t needed) {
    room = std::max(2 * room, needed);
    std::unique_ptr<int[]> more = std::make_unique_for_overwrite<int[]>(room);
    std::copy_n(ids.get(), filled, more.get());
    ids = std::move(more);
  }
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
// distinct - 1. Writes the ids of every group one after the other into `order` (room for
// `distinct`) and appends one cluster per group to `clusters`.
template <typename Slot_Of>
void join_sources(const sources_t& in, int distinct, Slot_Of slot_of,
                  Array_List<Array_List<int>>& clusters) {
  const int n = in.count;
  const int* first = in.first.get();
  const int* ids = in.ids.get();
  // Each id's occurrences in ascending position (so ascending source), chained from head.
  std::unique_ptr<int[]> head_storage =
      std::make_unique_for_overwrite<int[]>(static_cast<size_t>(distinct));
  int* head = head_storage.get();
  std::fill_n(head, distinct, -1);
  std::unique_ptr<occurrence_t[]> chain_storage =
      std::make_unique_for_overwrite<occurrence_t[]>(static_cast<size_t>(in.total));
  occurrence_t* occurrences = chain_storage.get();
  for (int s = n - 1; s >= 0; --s) {
    for (int i = first[s + 1] - 1; i >= first[s]; --i) {
      int& h = head[slot_of(i)];
      occurrences[i] = {s, h};
      h = i;
    }
  }
  std::unique_ptr<bool[]> visited_storage = std::make_unique<bool[]>(static_cast<size_t>(n));
  bool* visited = visited_storage.get();
  std::unique_ptr<frame_t[]> stack =
      std::make_unique_for_overwrite<frame_t[]>(static_cast<size_t>(n));
  std::unique_ptr<int[]> order_storage =
      std::make_unique_for_overwrite<int[]>(static_cast<size_t>(distinct));
  int* order = order_storage.get();
  for (int start = 0; start < n; ++start) {
    const void* unvisited = std::memchr(visited + start, 0, static_cast<size_t>(n - start));
    if (unvisited == nullptr) break;
    start = static_cast<int>(static_cast<const bool*>(unvisited) - visited);
    int placed = 0;
    visited[start] = true;
    frame_t* top = stack.get();
    *top = {first[start], first[start + 1], -1};
    for (;;) {
      int o = top->next;
      int item = top->item;
      const int end = top->end;
      for (;;) {
        while (o >= 0 && visited[occurrences[o].source]) o = occurrences[o].next;
        if (o >= 0) break;
        while (item < end && head[slot_of(item)] == kPlaced) ++item;
        if (item == end) break;
        int& h = head[slot_of(item)];
        // An id first held here: its walk starts past this (visited) source's own occurrence,
        // read without waiting for the head.
        o = h == item ? occurrences[item].next : h;
        h = kPlaced;
        order[placed++] = ids[item++];
      }
      if (o >= 0) {  // explore that source, then come back to this one
        const int j = occurrences[o].source;
        const int next = occurrences[o].next;
        visited[j] = true;
        // A source with nothing left to place or explore would only be popped on the way back
        // (each link of a chain of clusters is such a source): the explored one takes its frame.
        if (item != end || next >= 0) {
          top->item = item;
          top->next = next;
          ++top;
        }
        *top = {first[j], first[j + 1], -1};
      } else if (top == stack.get()) {
        break;
      } else {
        --top;
      }
    }
    Array_List<int> cluster;
    cluster.append(order, placed);
    clusters.append(std::move(cluster));
  }
}

}  // namespace

void Cluster_List::merge_overlapping(const Array<Cluster_List>& lists) {
  clusters = Array_List<Array_List<int>>();
  const sources_t in(lists);
  const size_t total = static_cast<size_t>(in.total);
  const long long span = total == 0 ? 0 : static_cast<long long>(in.hi) - in.lo + 1;
  if (span <= 4 * static_cast<long long>(total) + 1024) {
    const int* ids = in.ids.get();
    const int lo = in.lo;
    join_sources(
        in, static_cast<int>(span), [ids, lo](int i) { return ids[i] - lo; }, clusters);
    return;
  }
  Id_Slots numbers(total);
  std::unique_ptr<int[]> slots = std::make_unique_for_overwrite<int[]>(total);
  for (size_t i = 0; i < total; ++i) slots[i] = numbers.slot(in.ids[i]);
  join_sources(
      in, numbers.count(), [s = slots.get()](int i) { return s[i]; }, clusters);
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
