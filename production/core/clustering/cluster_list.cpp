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

// Every source in one buffer, read once (the sources' own lists are small blocks spread over the
// heap): source after source, its length, then its ids. Positions in this buffer name the
// sources (by their header) and the occurrences of ids (by the id's word).
struct program_t {
  int sources = 0;
  int size = 0;
  std::unique_ptr<int[]> words;
  std::unique_ptr<int[]> headers;  // of each source, in order
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();

  explicit program_t(const Array<Cluster_List>& lists) {
    for (const Cluster_List& list : lists) sources += list.clusters.count();
    headers = std::make_unique_for_overwrite<int[]>(static_cast<size_t>(sources));
    size_t room = 5 * static_cast<size_t>(sources);
    words = std::make_unique_for_overwrite<int[]>(room);
    size_t end = 0;
    int s = 0;
    int l = lo;
    int h = hi;
    for (const Cluster_List& list : lists) {
      for (const Array_List<int>& cluster : list.clusters) {
        const int n = cluster.count();
        if (room - end < static_cast<size_t>(n) + 1) grow(room, end, end + n + 1);
        const int* in = cluster.begin();
        int* out = words.get() + end;
        headers[s++] = static_cast<int>(end);
        out[0] = n;
        for (int k = 0; k < n; ++k) {
          const int id = in[k];
          out[k + 1] = id;
          l = std::min(l, id);
          h = std::max(h, id);
        }
        end += static_cast<size_t>(n) + 1;
      }
    }
    size = static_cast<int>(end);
    lo = l;
    hi = h;
  }

  int ids() const { return size - sources; }

  void grow(size_t& room, size_t filled, size_t needed) {
    room = std::max(2 * room, needed);
    std::unique_ptr<int[]> more = std::make_unique_for_overwrite<int[]>(room);
    std::copy_n(words.get(), filled, more.get());
    words = std::move(more);
  }
};

// An occurrence of an id: its position and the header of its source; at < 0 for none.
struct link_t {
  int at;
  int source;
};
constexpr link_t kNone = {-1, -1};
// Marks an id's first occurrence once the id is in an output cluster: every source holding it
// then went into that same cluster, so "already in this output cluster" is the same as "placed".
constexpr int kPlaced = -2;

// One source being walked: its next item, its end, and the next occurrence to explore of the
// id it placed last.
struct frame_t {
  int item;
  int end;
  link_t next;
};

// The depth-first walk over the program's sources, the id at position i numbered slot_of(i),
// from 0 to distinct - 1. Appends one cluster per group to `clusters`.
template <typename Slot_Of>
void join_sources(const program_t& in, int distinct, Slot_Of slot_of,
                  Array_List<Array_List<int>>& clusters) {
  const int* program = in.words.get();
  const int size = in.size;
  // Each id's occurrences in ascending position, chained from its first: occurrences[i] is the
  // one after position i.
  std::unique_ptr<link_t[]> first_storage =
      std::make_unique_for_overwrite<link_t[]>(static_cast<size_t>(distinct));
  link_t* first = first_storage.get();
  static_assert(kNone.at == -1 && kNone.source == -1, "kNone is all ones");
  std::memset(first, 0xff, static_cast<size_t>(distinct) * sizeof(link_t));
  std::unique_ptr<link_t[]> occurrences_storage =
      std::make_unique_for_overwrite<link_t[]>(static_cast<size_t>(size));
  link_t* occurrences = occurrences_storage.get();
  // Zero at the header of each source not entered yet, so that the next group's first source is
  // found by memchr.
  std::unique_ptr<char[]> entered_storage =
      std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  char* entered = entered_storage.get();
  std::memset(entered, 1, static_cast<size_t>(size));
  for (int s = in.sources - 1; s >= 0; --s) {
    const int q = in.headers[s];
    entered[q] = 0;
    for (int i = q + program[q]; i > q; --i) {
      link_t& f = first[slot_of(i)];
      occurrences[i] = f;
      f = {i, q};
    }
  }

  std::unique_ptr<frame_t[]> stack =
      std::make_unique_for_overwrite<frame_t[]>(static_cast<size_t>(in.sources));
  std::unique_ptr<int[]> order_storage =
      std::make_unique_for_overwrite<int[]>(static_cast<size_t>(distinct));
  int* order = order_storage.get();
  for (int start = 0; start < size; ++start) {
    const void* unentered = std::memchr(entered + start, 0, static_cast<size_t>(size - start));
    if (unentered == nullptr) break;
    start = static_cast<int>(static_cast<const char*>(unentered) - entered);
    Array_List<int> cluster;
    const int length = program[start];
    // No source before this one shares an id with it (it would have been entered): when none of
    // its ids occurs again further on either, it is a group of its own, ids as they are.
    if (std::all_of(occurrences + start + 1, occurrences + start + 1 + length,
                    [](link_t o) { return o.at < 0; })) {
      cluster.append(program + start + 1, length);
      clusters.append(std::move(cluster));
      continue;
    }
    int placed = 0;
    entered[start] = 1;
    frame_t* top = stack.get();
    *top = {start + 1, start + 1 + length, kNone};
    for (;;) {
      link_t o = top->next;
      int item = top->item;
      const int end = top->end;
      for (;;) {
        while (o.at >= 0 && entered[o.source]) o = occurrences[o.at];
        if (o.at >= 0) break;
        while (item < end && first[slot_of(item)].at == kPlaced) ++item;
        if (item == end) break;
        link_t& f = first[slot_of(item)];
        // An id first held here: its walk starts past this (entered) source's own occurrence,
        // read without waiting for the first.
        o = f.at == item ? occurrences[item] : f;
        f.at = kPlaced;
        order[placed++] = program[item++];
      }
      if (o.at >= 0) {  // explore that source, then come back to this one
        const int j = o.source;
        const link_t next = occurrences[o.at];
        entered[j] = 1;
        // A source with nothing left to place or explore would only be popped on the way back
        // (each link of a chain of clusters is such a source): the explored one takes its frame.
        if (item != end || next.at >= 0) {
          *top = {item, end, next};
          ++top;
        }
        *top = {j + 1, j + 1 + program[j], kNone};
      } else if (top == stack.get()) {
        break;
      } else {
        --top;
      }
    }
    cluster.append(order, placed);
    clusters.append(std::move(cluster));
  }
}

}  // namespace

void Cluster_List::merge_overlapping(const Array<Cluster_List>& lists) {
  clusters = Array_List<Array_List<int>>();
  const program_t in(lists);
  const int* program = in.words.get();
  const long long ids = in.ids();
  const long long span = ids == 0 ? 0 : static_cast<long long>(in.hi) - in.lo + 1;
  if (span <= 4 * ids + 1024) {
    const int lo = in.lo;
    join_sources(
        in, static_cast<int>(span), [program, lo](int i) { return program[i] - lo; }, clusters);
    return;
  }
  Id_Slots numbers(static_cast<size_t>(ids));
  std::unique_ptr<int[]> slots = std::make_unique_for_overwrite<int[]>(in.size);
  for (int s = 0; s < in.sources; ++s) {
    const int q = in.headers[s];
    for (int i = q + 1; i <= q + program[q]; ++i) slots[i] = numbers.slot(program[i]);
  }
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
