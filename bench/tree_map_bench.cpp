// stdx::tree_map with album records as keys (type, name, id), as the peer server's photo query
// uses it, beside a std::map of the same records with a set of children per record and an
// explicit depth-first walk (a stack):
//   - 10,000 albums at depth at most 8: inserted, given their parents, re-parented 1,000 times
//     (the same moves for both, none deeper than 8) and walked with every album's path length;
//   - a chain 200 deep: built and walked, for the cost of deep comparisons.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "stdext/tree_map.hpp"

namespace {

struct album_record {
  std::string type;
  std::string name;
  std::int64_t id;
  friend bool operator<(const album_record& a, const album_record& b) {
    return std::tie(a.type, a.name, a.id) < std::tie(b.type, b.name, b.id);
  }
};

struct album_data {
  std::int64_t images = 0;
  std::string path;
};

// A forest and the moves to apply to it, the same for both sides.
struct workload {
  std::vector<album_record> records;
  std::vector<int> parents;  // -1: a root
  std::vector<std::pair<int, int>> moves;
};

workload forest(int count, int max_depth, int move_count) {
  std::mt19937 random(208);
  workload w;
  std::vector<int> depth;
  for (int i = 0; i < count; ++i) {
    w.records.push_back(
        {i % 4 == 0 ? "event" : "fixed", "album " + std::to_string(random() % 5000), i});
    int parent = -1;
    if (i >= 40) {
      parent = static_cast<int>(random() % i);
      while (depth[parent] >= max_depth - 1) parent = w.parents[parent];
    }
    w.parents.push_back(parent);
    depth.push_back(parent < 0 ? 0 : depth[parent] + 1);
  }
  // Moves that keep every album at depth < max_depth and never make a cycle.
  std::vector<int> current = w.parents;
  std::vector<std::vector<int>> children(count);
  for (int i = 0; i < count; ++i)
    if (current[i] >= 0) children[current[i]].push_back(i);
  const auto depth_of = [&](int a) {
    int d = 0;
    for (int p = current[a]; p >= 0; p = current[p]) ++d;
    return d;
  };
  const auto height_of = [&](int a, auto&& self) -> int {
    int h = 0;
    for (const int c : children[a]) h = std::max(h, 1 + self(c, self));
    return h;
  };
  const auto inside = [&](int a, int root) {
    for (int p = a; p >= 0; p = current[p])
      if (p == root) return true;
    return false;
  };
  while (static_cast<int>(w.moves.size()) < move_count) {
    const int child = static_cast<int>(random() % count);
    const int parent = static_cast<int>(random() % count);
    if (inside(parent, child) || current[child] == parent) continue;
    if (depth_of(parent) + 1 + height_of(child, height_of) >= max_depth) continue;
    auto& old = children[current[child] < 0 ? child : current[child]];
    if (current[child] >= 0) old.erase(std::find(old.begin(), old.end(), child));
    current[child] = parent;
    children[parent].push_back(child);
    w.moves.emplace_back(child, parent);
  }
  return w;
}

workload chain(int length) {
  workload w;
  for (int i = 0; i < length; ++i) {
    w.records.push_back({"fixed", "album " + std::to_string(length - i), i});
    w.parents.push_back(i - 1);
  }
  return w;
}

// Ours: the sum of every album's path length (parent links walked up).
std::int64_t run_tree_map(const workload& w) {
  stdx::tree_map<album_record, album_data> albums;
  std::vector<stdx::tree_map<album_record, album_data>::iterator> at;
  at.reserve(w.records.size());
  for (const album_record& r : w.records) at.push_back(albums.insert(r, {}).first);
  for (std::size_t i = 0; i < w.parents.size(); ++i)
    if (w.parents[i] >= 0) albums.set_parent(at[i], at[w.parents[i]]);
  for (const auto& [child, parent] : w.moves) albums.set_parent(at[child], at[parent]);
  std::int64_t total = 0;
  for (auto it = albums.begin(); it != albums.end(); ++it)
    for (auto p = it.parent(); p != albums.end(); p = p.parent()) ++total;
  return total;
}

// The peer: records in a std::map, each with its parent and the set of its children's keys; a
// depth-first walk from the roots with an explicit stack.
struct plain_entry {
  album_data data;
  const album_record* parent = nullptr;
  std::set<album_record> children;
};

std::int64_t run_std_map(const workload& w) {
  std::map<album_record, plain_entry> albums;
  std::set<album_record> roots;
  std::vector<std::map<album_record, plain_entry>::iterator> at;
  at.reserve(w.records.size());
  for (const album_record& r : w.records) {
    at.push_back(albums.try_emplace(r).first);
    roots.insert(r);
  }
  const auto set_parent = [&](int child, int parent) {
    plain_entry& c = at[child]->second;
    if (c.parent)
      albums.find(*c.parent)->second.children.erase(at[child]->first);
    else
      roots.erase(at[child]->first);
    c.parent = &at[parent]->first;
    at[parent]->second.children.insert(at[child]->first);
  };
  for (std::size_t i = 0; i < w.parents.size(); ++i)
    if (w.parents[i] >= 0) set_parent(static_cast<int>(i), w.parents[i]);
  for (const auto& [child, parent] : w.moves) set_parent(child, parent);
  std::int64_t total = 0;
  std::vector<std::pair<const album_record*, std::int64_t>> stack;
  for (auto r = roots.rbegin(); r != roots.rend(); ++r) stack.emplace_back(&*r, 0);
  while (!stack.empty()) {
    const auto [record, depth] = stack.back();
    stack.pop_back();
    total += depth;
    const plain_entry& e = albums.find(*record)->second;
    for (auto c = e.children.rbegin(); c != e.children.rend(); ++c)
      stack.emplace_back(&*c, depth + 1);
  }
  return total;
}

const workload& albums_10k() {
  static const workload w = forest(10000, 8, 1000);
  return w;
}
const workload& chain_200() {
  static const workload w = chain(200);
  return w;
}

void BM_TreeMap_Albums10k(benchmark::State& state) {
  if (run_tree_map(albums_10k()) != run_std_map(albums_10k()))
    state.SkipWithError("the two walks disagree");
  for (auto _ : state) benchmark::DoNotOptimize(run_tree_map(albums_10k()));
  state.counters["paths"] = static_cast<double>(run_tree_map(albums_10k()));
}
BENCHMARK(BM_TreeMap_Albums10k)->Unit(benchmark::kMillisecond);

void BM_StdMapDfs_Albums10k(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_std_map(albums_10k()));
}
BENCHMARK(BM_StdMapDfs_Albums10k)->Unit(benchmark::kMillisecond);

void BM_TreeMap_Chain200(benchmark::State& state) {
  if (run_tree_map(chain_200()) != run_std_map(chain_200()))
    state.SkipWithError("the two walks disagree");
  for (auto _ : state) benchmark::DoNotOptimize(run_tree_map(chain_200()));
}
BENCHMARK(BM_TreeMap_Chain200)->Unit(benchmark::kMillisecond);

void BM_StdMapDfs_Chain200(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_std_map(chain_200()));
}
BENCHMARK(BM_StdMapDfs_Chain200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
