#include "production/core/clustering/cluster_list.hpp"

#include <algorithm>
#include <cstdint>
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

// Dense numbers 0, 1, ... for ids, in order of first sight: a direct table when the ids span a
// small range, else an open-addressing table with linear probing.
class Id_Slots {
 public:
  explicit Id_Slots(const std::vector<int>& ids) {
    if (ids.empty()) return;
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    const long long span = static_cast<long long>(*hi) - *lo + 1;
    if (span <= 4 * static_cast<long long>(ids.size()) + 1024) {
      base_ = *lo;
      direct_.assign(static_cast<size_t>(span), -1);
    } else {
      size_t capacity = 16;
      while (capacity < 2 * ids.size()) capacity *= 2;
      keys_.resize(capacity);
      slots_.assign(capacity, -1);
    }
  }

  // The id's number, a new one (count()) when it has none yet.
  int slot(int id) {
    if (!direct_.empty() || keys_.empty()) {
      int& s = direct_[static_cast<size_t>(static_cast<long long>(id) - base_)];
      if (s < 0) s = count_++;
      return s;
    }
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
  int base_ = 0;
  std::vector<int> direct_;
  std::vector<int> keys_;
  std::vector<int> slots_;
  int count_ = 0;
};

// One source being walked: its position, the item being looked at, and for a freshly placed
// id the next of that id's sources to explore (-1 while no id is being explored).
struct frame_t {
  int source;
  int item;
  int next;
};

}  // namespace

void Cluster_List::merge_overlapping(const Array<Cluster_List>& lists) {
  clusters = Array_List<Array_List<int>>();

  // Every source's ids, one after the other: source s holds items first[s] .. first[s + 1] - 1.
  size_t total = 0;
  size_t count = 0;
  for (const Cluster_List& list : lists) {
    for (const Array_List<int>& cluster : list.clusters) total += cluster.count(), ++count;
  }
  std::vector<int> items;
  items.reserve(total);
  std::vector<int> first;
  first.reserve(count + 1);
  first.push_back(0);
  for (const Cluster_List& list : lists) {
    for (const Array_List<int>& cluster : list.clusters) {
      items.insert(items.end(), cluster.begin(), cluster.end());
      first.push_back(static_cast<int>(items.size()));
    }
  }
  const int n = static_cast<int>(first.size()) - 1;

  // The sources holding each id, ascending and each once (holder lists packed by id number).
  Id_Slots ids(items);
  std::vector<int> slot_of(items.size());
  for (size_t i = 0; i < items.size(); ++i) slot_of[i] = ids.slot(items[i]);
  const int distinct = ids.count();
  std::vector<int> last_holder(distinct, -1);
  std::vector<int> holders_start(distinct + 1, 0);
  for (int s = 0; s < n; ++s) {
    for (int i = first[s]; i < first[s + 1]; ++i) {
      const int id = slot_of[i];
      if (last_holder[id] != s) ++holders_start[id + 1], last_holder[id] = s;
    }
  }
  for (int id = 0; id < distinct; ++id) holders_start[id + 1] += holders_start[id];
  std::vector<int> holders(holders_start[distinct]);
  std::vector<int> fill(holders_start.begin(), holders_start.end() - 1);
  std::fill(last_holder.begin(), last_holder.end(), -1);
  for (int s = 0; s < n; ++s) {
    for (int i = first[s]; i < first[s + 1]; ++i) {
      const int id = slot_of[i];
      if (last_holder[id] != s) holders[fill[id]++] = s, last_holder[id] = s;
    }
  }

  // A placed id went with every source holding it into the same output cluster, so "already
  // in this output cluster" is the same as "placed anywhere".
  std::vector<char> placed(distinct, 0);
  std::vector<char> visited(n, 0);
  std::vector<frame_t> stack;
  stack.reserve(static_cast<size_t>(n));
  for (int start = 0; start < n; ++start) {
    if (visited[start]) continue;
    Array_List<int> out;
    clusters.append(out);
    visited[start] = 1;
    stack.push_back({start, first[start], -1});
    while (!stack.empty()) {
      frame_t& top = stack.back();
      if (top.next < 0) {
        if (top.item >= first[top.source + 1]) {
          stack.pop_back();
          continue;
        }
        const int id = slot_of[top.item];
        if (placed[id]) {
          ++top.item;
          continue;
        }
        placed[id] = 1;
        out.append(items[top.item]);
        top.next = holders_start[id];
      }
      const int end = holders_start[slot_of[top.item] + 1];
      while (top.next < end && visited[holders[top.next]]) ++top.next;
      if (top.next < end) {
        const int j = holders[top.next++];
        visited[j] = 1;
        stack.push_back({j, first[j], -1});  // invalidates top
      } else {
        ++top.item;
        top.next = -1;
      }
    }
  }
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
