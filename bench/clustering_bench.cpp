// Clustering:
//  - Gallery::cluster(5) of 10,000 faces in 2,500 subjects with current scores (a scorer that
//    gives the faces of one subject high scores and 3% of other pairs a random score): the
//    subject matrix and the average-linkage run, ours alone (what a caller waits for);
//  - Gallery::cluster(5) of galleries of 3,000 and 10,000 faces (one subject each) scored by real
//    comparisons on a pool of 4 workers (bench_models::cascade_model): the comparisons
//    (update_scores) and the rest of the call timed apart, each with the process's CPU time over
//    its wall time ("compare_cpu_per_wall": 4 workers busy and the calling thread taking its
//    share give up to 5) and the calling thread's share of that CPU ("compare_caller_share":
//    0.2 when it works only beside the workers; above that it worked alone meanwhile);
//  - equal work on both sides: the whole merge tree (every merge, down to one cluster) of the
//    same subject matrix, made before the timing, by Clusterer::merges beside
//    alglib::clusterizerrunahc (unweighted average) on the distances 32 - score, which alglib
//    reads as a dense matrix also made before the timing;
//  - Cluster_List::merge_overlapping of 10,000 clusters chained through shared ids, and of
//    10,000 clusters that overlap nothing, beside boost::disjoint_sets doing the same job
//    (reading the same lists, making the same clusters up to order), and beside its joins alone
//    as they were first compared (no lists read, no clusters made).
#include <benchmark/benchmark.h>
#include <dataanalysis.h>

#include <algorithm>
#include <boost/pending/disjoint_sets.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bench/process_cpu.hpp"
#include "bench/recognition_bench_model.hpp"
#include "production/core/clustering/cluster_list.hpp"
#include "production/core/clustering/clusterer.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace {

constexpr int kSubjects = 2500;
constexpr int kFacesPerSubject = 4;

float bench_score(int a, int b) { return bench_models::subject_score(a, b, kFacesPerSubject); }

Object scorable_face() {
  Object f;
  f.templates.append(Recognition_Template());
  f.template_type = recognition::kFrontal22B;
  return f;
}

struct gallery_fixture_t {
  Recognizer recognizer{
      Recognition_Model_Group(Array<const Recognition_Model*>(0), recognition::kFrontal22B), 1,
      false};
  Gallery gallery{&recognizer};
  gallery_fixture_t() {
    // Faces of one subject come in apart, as a photo collection grows.
    for (int k = 0; k < kFacesPerSubject; ++k) {
      for (int s = 0; s < kSubjects; ++s) gallery.add_object(scorable_face(), s, s * 4 + k);
    }
    // Scores by face id (s * 4 + k), from the internal id (k * subjects + s).
    gallery.self_similarity_matrix().set_block_scorer_for_testing(
        [](const Recognizer&, const Array<const Object*>& rows, const Array<const Object*>& columns,
           Sparse_Matrix& block, bool symmetric) {
          for (int u = 0; u < rows.size(); ++u) {
            for (int w = symmetric ? u + 1 : 0; w < columns.size(); ++w) {
              const int a = rows[u]->id % kSubjects * 4 + rows[u]->id / kSubjects;
              const int b = columns[w]->id % kSubjects * 4 + columns[w]->id / kSubjects;
              block.set(u, w, bench_score(a, b));
            }
          }
        });
    gallery.self_similarity_matrix().update_scores();
  }
};

gallery_fixture_t& gallery_fixture() {
  static gallery_fixture_t f;
  return f;
}

void BM_GalleryCluster5(benchmark::State& state) {
  Gallery& gallery = gallery_fixture().gallery;
  int clusters = 0;
  for (auto _ : state) {
    gallery.set_subject_diff(0, 0);  // stores nothing, but the cached levels are stale
    clusters = gallery.cluster(5).size();
  }
  state.counters["clusters"] = clusters;
  state.SetItemsProcessed(state.iterations() * kSubjects);
}
BENCHMARK(BM_GalleryCluster5)->Unit(benchmark::kMillisecond);

void BM_GalleryCluster5_Compared(benchmark::State& state) {
  constexpr int kMostFaces = 10000;
  constexpr int kWorkers = 4;
  // One fixture for every size: a smaller gallery is the first faces of the larger one.
  static bench_models::comparison_fixture_t f =
      bench_models::comparison_fixture(51, kMostFaces, kWorkers);
  const int faces = static_cast<int>(state.range(0));
  using clock_type = std::chrono::steady_clock;
  struct phase_t {
    double wall = 0.0, cpu = 0.0, caller_cpu = 0.0;
  };
  phase_t compare, rest;
  const auto timed = [](phase_t& phase, auto work) {
    const double cpu0 = bench::process_cpu_seconds();
    const double caller0 = bench::thread_cpu_seconds();
    const auto t0 = clock_type::now();
    work();
    phase.wall += std::chrono::duration<double>(clock_type::now() - t0).count();
    phase.cpu += bench::process_cpu_seconds() - cpu0;
    phase.caller_cpu += bench::thread_cpu_seconds() - caller0;
  };
  int clusters = 0;
  for (auto _ : state) {
    Gallery gallery(f.recognizer.get());
    for (int i = 0; i < faces; ++i) gallery.add_object(f.faces[i], i, i);
    timed(compare, [&] { gallery.self_similarity_matrix().update_scores(); });
    timed(rest, [&] { clusters = gallery.cluster(5).size(); });
  }
  const double n = static_cast<double>(state.iterations());
  // Load-independent figures beside CPU over wall: the share of the phase's CPU that the calling
  // thread spent (1 / (workers + 1) when it only takes its turn beside them).
  for (const auto& [name, phase] : {std::pair{"compare", compare}, std::pair{"rest", rest}}) {
    const std::string key(name);
    state.counters[key + "_s"] = phase.wall / n;
    state.counters[key + "_cpu_per_wall"] = phase.cpu / phase.wall;
    state.counters[key + "_caller_share"] = phase.caller_cpu / phase.cpu;
  }
  state.counters["clusters"] = clusters;
}
BENCHMARK(BM_GalleryCluster5_Compared)
    ->Arg(3000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const Sparse_Matrix& subject_matrix() {
  static const Sparse_Matrix subjects = [] {
    Gallery& gallery = gallery_fixture().gallery;
    return gallery.self_similarity_matrix().get_subject_similarity_matrix(
        gallery.get_subject_ids());
  }();
  return subjects;
}

// Below every score the matrix can hold: nothing stops the merging before one cluster is left.
constexpr float kWholeTree = -32.0f;

void BM_WholeTree_Ours(benchmark::State& state) {
  const Sparse_Matrix& subjects = subject_matrix();
  const Clusterer whole(10, kWholeTree);
  std::size_t merges = 0;
  for (auto _ : state) {
    merges = whole.merges(subjects).size();
    benchmark::DoNotOptimize(merges);
  }
  if (merges != kSubjects - 1) state.SkipWithError("the tree is not whole");
  state.SetItemsProcessed(state.iterations() * kSubjects);
}
// Ours is built to stop early: a whole tree takes it tens of seconds, so one pass is timed.
BENCHMARK(BM_WholeTree_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WholeTree_AlglibAverageLinkage(benchmark::State& state) {
  const Sparse_Matrix& subjects = subject_matrix();
  alglib::real_2d_array d;
  d.setlength(kSubjects, kSubjects);
  for (int i = 0; i < kSubjects; ++i) {
    for (int j = 0; j < kSubjects; ++j) d[i][j] = i == j ? 0.0 : 32.0 - subjects.get(i, j);
  }
  for (auto _ : state) {
    alglib::clusterizerstate s;
    alglib::clusterizercreate(s);
    alglib::clusterizersetdistances(s, d, kSubjects, true);
    alglib::clusterizersetahcalgo(s, 2);  // unweighted average
    alglib::ahcreport report;
    alglib::clusterizerrunahc(s, report);
    benchmark::DoNotOptimize(report.z[0][0]);
  }
  state.SetItemsProcessed(state.iterations() * kSubjects);
}
BENCHMARK(BM_WholeTree_AlglibAverageLinkage)->Unit(benchmark::kMillisecond);

// 10,000 clusters of two ids. Chained: cluster k holds the ids k and k + 1, one chain through
// every cluster. Apart: cluster k holds 2k and 2k + 1, so that no cluster overlaps another.
constexpr int kChained = 10000;

const Array<Cluster_List>& bench_sources(bool apart) {
  const auto make = [](bool apart) {
    Array<Array<int>> clusters(kChained);
    for (int k = 0; k < kChained; ++k) {
      clusters[k] = Array<int>(2);
      clusters[k][0] = apart ? 2 * k : k;
      clusters[k][1] = clusters[k][0] + 1;
    }
    Array<Cluster_List> lists(1);
    lists[0] = Cluster_List(clusters);
    return lists;
  };
  static const Array<Cluster_List> chained = make(false);
  static const Array<Cluster_List> separate = make(true);
  return apart ? separate : chained;
}

// The same job done with boost::disjoint_sets, so that both sides pay for what a caller needs:
// the ids are read out of the same lists of clusters (each cluster's ids joined with its first
// id) and every set comes out as a fresh cluster of ids, empty source clusters kept as empty
// clusters. Only the order differs: members come in set order, not in discovery order. Like
// ours it reads the sources once into one flat buffer and numbers ids by their distance from the
// smallest, which covers the bench's dense ids.
Cluster_List disjoint_sets_merge(const Array<Cluster_List>& lists) {
  std::size_t sources = 0;
  for (const Cluster_List& list : lists) sources += static_cast<std::size_t>(list.clusters.count());
  std::vector<int> first(sources + 1);
  std::vector<int> ids(4 * sources);
  int lo = std::numeric_limits<int>::max();
  int hi = std::numeric_limits<int>::min();
  std::size_t s = 0;
  std::size_t end = 0;
  for (const Cluster_List& list : lists) {
    for (const Array_List<int>& cluster : list.clusters) {
      const std::size_t n = static_cast<std::size_t>(cluster.count());
      if (ids.size() - end < n) ids.resize(std::max(2 * ids.size(), end + n));
      const int* in = cluster.begin();
      for (std::size_t k = 0; k < n; ++k) {
        ids[end + k] = in[k];
        lo = std::min(lo, in[k]);
        hi = std::max(hi, in[k]);
      }
      end += n;
      first[++s] = static_cast<int>(end);
    }
  }
  const std::size_t span = end == 0 ? 0 : static_cast<std::size_t>(hi - lo) + 1;
  std::vector<int> rank(span);
  std::vector<int> parent(span);
  std::vector<char> seen(span, 0);
  boost::disjoint_sets<int*, int*> sets(rank.data(), parent.data());
  for (s = 0; s < sources; ++s) {
    for (int i = first[s]; i < first[s + 1]; ++i) {
      const int x = ids[i] - lo;
      if (!seen[x]) {
        seen[x] = 1;
        sets.make_set(x);
      }
      if (i > first[s]) sets.union_set(ids[first[s]] - lo, x);
    }
  }
  // Sets numbered in order of first sight, each id once; empty sources take a number of their
  // own. Then one counting pass lays every set's ids out together.
  std::vector<int> set_of_root(span, -1);
  std::vector<int> set_of_member(end);
  std::vector<int> members(end);
  std::vector<int> sizes(sources);
  std::size_t distinct = 0;
  std::size_t set_count = 0;
  for (s = 0; s < sources; ++s) {
    if (first[s] == first[s + 1]) sizes[set_count++] = 0;
    for (int i = first[s]; i < first[s + 1]; ++i) {
      const int x = ids[i] - lo;
      if (seen[x] != 1) continue;
      seen[x] = 2;
      int& set = set_of_root[sets.find_set(x)];
      if (set < 0) {
        set = static_cast<int>(set_count);
        sizes[set_count++] = 0;
      }
      ++sizes[set];
      set_of_member[distinct] = set;
      members[distinct++] = ids[i];
    }
  }
  std::vector<int> at(set_count + 1, 0);
  for (std::size_t k = 0; k < set_count; ++k) at[k + 1] = at[k] + sizes[k];
  std::vector<int> laid_out(distinct);
  std::vector<int> next(at.begin(), at.end() - 1);
  for (std::size_t m = 0; m < distinct; ++m) laid_out[next[set_of_member[m]]++] = members[m];
  Cluster_List merged;
  for (std::size_t k = 0; k < set_count; ++k) {
    Array_List<int> cluster;
    cluster.append(laid_out.data() + at[k], sizes[k]);
    merged.clusters.append(std::move(cluster));
  }
  return merged;
}

// Each cluster's ids sorted, and the clusters sorted: the clusters as sets.
std::vector<std::vector<int>> as_sets(const Cluster_List& list) {
  std::vector<std::vector<int>> sets;
  for (const Array_List<int>& cluster : list.clusters) {
    sets.emplace_back(cluster.begin(), cluster.end());
    std::sort(sets.back().begin(), sets.back().end());
  }
  std::sort(sets.begin(), sets.end());
  return sets;
}

void BM_MergeOverlapping(benchmark::State& state) {
  const Array<Cluster_List>& sources = bench_sources(state.range(0) != 0);
  for (auto _ : state) {
    Cluster_List merged;
    merged.merge_overlapping(sources);
    benchmark::DoNotOptimize(merged.clusters[0].count());
  }
  state.SetItemsProcessed(state.iterations() * kChained);
}
BENCHMARK(BM_MergeOverlapping)->ArgName("apart")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DisjointSets(benchmark::State& state) {
  const Array<Cluster_List>& sources = bench_sources(state.range(0) != 0);
  Cluster_List ours;
  ours.merge_overlapping(sources);
  if (as_sets(disjoint_sets_merge(sources)) != as_sets(ours)) {
    state.SkipWithError("the disjoint sets differ from the merge");
    return;
  }
  for (auto _ : state) {
    Cluster_List merged = disjoint_sets_merge(sources);
    benchmark::DoNotOptimize(merged.clusters[0].count());
  }
  state.SetItemsProcessed(state.iterations() * kChained);
}
BENCHMARK(BM_DisjointSets)->ArgName("apart")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The joins alone of the chained ids, known beforehand: no lists read, no clusters made.
void BM_DisjointSets_UnionsOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int> rank(kChained + 1);
    std::vector<int> parent(kChained + 1);
    boost::disjoint_sets<int*, int*> sets(rank.data(), parent.data());
    for (int id = 0; id <= kChained; ++id) sets.make_set(id);
    for (int k = 0; k < kChained; ++k) sets.union_set(k, k + 1);
    benchmark::DoNotOptimize(sets.find_set(0));
  }
  state.SetItemsProcessed(state.iterations() * kChained);
}
BENCHMARK(BM_DisjointSets_UnionsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
