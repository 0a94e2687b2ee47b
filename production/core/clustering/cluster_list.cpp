#include "production/core/clustering/cluster_list.hpp"

#include <unordered_map>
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

// The sources holding one id, ascending and each once, and whether the id has been placed.
struct id_entry_t {
  std::vector<int> sources;
  bool placed = false;
};

// One source being walked: its position, the id being looked at, and for a freshly placed
// id the next of that id's sources to explore (-1 while no id is being explored).
struct frame_t {
  int source;
  int item;
  int next;
};

}  // namespace

void Cluster_List::merge_overlapping(const Array<Cluster_List>& lists) {
  clusters = Array_List<Array_List<int>>();

  std::vector<Array_List<int>> sources;
  for (const Cluster_List& list : lists) {
    for (const Array_List<int>& cluster : list.clusters) sources.push_back(cluster);
  }
  const int n = static_cast<int>(sources.size());

  // A placed id went with every source holding it into the same output cluster, so "already
  // in this output cluster" is the same as "placed anywhere".
  std::unordered_map<int, id_entry_t> index;
  for (int s = 0; s < n; ++s) {
    for (int id : sources[s]) {
      std::vector<int>& holders = index[id].sources;
      if (holders.empty() || holders.back() != s) holders.push_back(s);
    }
  }

  std::vector<char> visited(n, 0);
  std::vector<frame_t> stack;
  for (int first = 0; first < n; ++first) {
    if (visited[first]) continue;
    Array_List<int> out;
    clusters.append(out);
    visited[first] = 1;
    stack.push_back({first, 0, -1});
    while (!stack.empty()) {
      frame_t& top = stack.back();
      const Array_List<int>& source = sources[top.source];
      if (top.next < 0) {
        if (top.item >= source.count()) {
          stack.pop_back();
          continue;
        }
        id_entry_t& entry = index[source[top.item]];
        if (entry.placed) {
          ++top.item;
          continue;
        }
        entry.placed = true;
        out.append(source[top.item]);
        top.next = 0;
      }
      const std::vector<int>& holders = index[source[top.item]].sources;
      while (top.next < static_cast<int>(holders.size()) && visited[holders[top.next]]) {
        ++top.next;
      }
      if (top.next < static_cast<int>(holders.size())) {
        const int j = holders[top.next++];
        visited[j] = 1;
        stack.push_back({j, 0, -1});  // invalidates top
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
