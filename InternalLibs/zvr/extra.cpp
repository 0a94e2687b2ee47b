#include "zvr/extra.hpp"

#include <algorithm>
#include <bit>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/expm1.hpp>
#include <boost/math/special_functions/log1p.hpp>
#include <cmath>
#include <limits>

#include "applog/assert.hpp"
#include "applog/logger.hpp"

namespace zvr {

float correct_score(unsigned n, float raw) {
  TD_ASSERT(n > 0);
  constexpr double kSqrt2 = 1.4142135623730951;
  float mean = -2.95968f;
  float spread = 1.50834f;
  if (n > 1) {
    const auto n_145 = static_cast<float>(std::pow(static_cast<double>(n), double{1.45f}));
    const auto n_135 = static_cast<float>(std::pow(static_cast<double>(n), double{1.35f}));
    mean = -2.37587f - 1.9144f / n_145;
    spread = 1.43981f / n_135 + 0.841815f;
  }
  float z = (raw - mean) / spread;
  if (n > 1 && z < 10) {
    // The deviate whose upper tail is the chance that the best of n draws beats z.
    const auto q = static_cast<float>(0.5 * boost::math::erfc(z / kSqrt2));
    auto t = static_cast<float>(boost::math::log1p(-double{q}));
    t = t / static_cast<float>(n);
    const auto p = static_cast<float>(-boost::math::expm1(double{t}));
    z = static_cast<float>(boost::math::erfc_inv(2.0 * p) * kSqrt2);
    if (z > 10) z = 10;
  }
  const float result = z - 2.5f;
  TD_LOG(applog::TRACE) << "score correction: " << raw << "  ->  " << result;
  return result;
}

namespace {
constexpr const char* kLog = "zvr::cluster_and_trim_gallery: ";
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr float kAll = -std::numeric_limits<float>::infinity();
}  // namespace

// A maximum spanning forest of the faces over the scores at or above the threshold, and the
// clusters read off it. Nodes are the faces' indices; edge e has hooks 2e (its first end) and
// 2e + 1 (its second); a node's hooks form a list, newest first.
class cluster_builder {
  struct stack_frame {
    std::uint32_t node, parent, hook;
  };

 public:
  explicit cluster_builder(std::span<const int> ids)
      : ids_(ids), leader_(ids.size()), size_(ids.size(), 1), head_(ids.size(), kNone) {
    for (std::uint32_t i = 0; i < leader_.size(); ++i) leader_[i] = i;
    const std::size_t edges = ids.empty() ? 0 : ids.size() - 1;
    score_.reserve(edges);
    next_.reserve(2 * edges);
    end_.reserve(2 * edges);
  }

  // Links the trees of i and j unless they are one already; true when linked.
  bool link(float score, std::uint32_t i, std::uint32_t j) {
    const std::uint32_t li = leader_[i], lj = leader_[j];
    if (li == lj) return false;
    if (size_[li] < size_[lj]) {
      size_[lj] += size_[li];
      relabel(i, lj);
    } else {
      size_[li] += size_[lj];
      relabel(j, li);
    }
    const auto e = static_cast<std::uint32_t>(score_.size());
    score_.push_back(score);
    end_.push_back(i);
    next_.push_back(head_[i]);
    head_[i] = 2 * e;
    end_.push_back(j);
    next_.push_back(head_[j]);
    head_[j] = 2 * e + 1;
    return true;
  }

  trimmed_cluster_list_ptr assemble(std::uint32_t links) {
    const auto n = static_cast<std::uint32_t>(ids_.size());
    auto out = std::make_shared<trimmed_cluster_list_record>();
    out->num_clusters = static_cast<int>(n - links);
    out->ids_.assign(n, 0);
    out->full_.resize(out->num_clusters);
    out->trimmed_.resize(out->num_clusters);
    std::uint32_t cluster = 0, position = 0;
    for (std::uint32_t node = 0; node < n; ++node) {
      const std::uint32_t leader = leader_[node];
      const std::uint32_t size = size_[leader];
      if (size == 0) continue;
      TD_ASSERT(cluster < static_cast<std::uint32_t>(out->num_clusters));
      TD_ASSERT(position + size <= n);
      TD_LOG(applog::TRACE) << kLog << cluster + 1 << "/" << out->num_clusters
                            << "  size: " << size;
      int* run = out->ids_.data() + position;
      out->full_[cluster] = {static_cast<int>(size), run};
      out->trimmed_[cluster] = {static_cast<int>(std::min<std::uint32_t>(
                                    size, trimmed_cluster_list_record::kRepresentatives)),
                                run};
      int* end;
      if (size > trimmed_cluster_list_record::kRepresentatives) {
        end = representatives(node, run);
      } else {
        end = run;
        walk(
            node, kAll, [&](std::uint32_t v) { *end++ = ids_[v]; }, [](std::uint32_t) {});
      }
      TD_ASSERT(end == run + size);
      position += size;
      ++cluster;
      size_[leader] = 0;
    }
    TD_ASSERT(cluster == static_cast<std::uint32_t>(out->num_clusters));
    TD_ASSERT(position == n);
    return out;
  }

 private:
  // Depth first from `start` over edges scoring at least `threshold`, in list order: on_node for
  // every node (start first), on_edge for every edge crossed. An explicit stack: long chains.
  template <class OnNode, class OnEdge>
  void walk(std::uint32_t start, float threshold, OnNode on_node, OnEdge on_edge) {
    stack_.clear();
    on_node(start);
    stack_.push_back({start, kNone, head_[start]});
    while (!stack_.empty()) {
      stack_frame& top = stack_.back();
      if (top.hook == kNone) {
        stack_.pop_back();
        continue;
      }
      const std::uint32_t hook = top.hook;
      top.hook = next_[hook];
      const std::uint32_t edge = hook / 2;
      const std::uint32_t neighbour = end_[hook ^ 1];
      if (!(score_[edge] >= threshold) || neighbour == top.parent) continue;
      const std::uint32_t from = top.node;
      on_edge(edge);
      on_node(neighbour);
      stack_.push_back({neighbour, from, head_[neighbour]});
    }
  }

  void relabel(std::uint32_t node, std::uint32_t leader) {
    walk(
        node, kAll, [&](std::uint32_t v) { leader_[v] = leader; }, [](std::uint32_t) {});
  }

  std::uint32_t count(std::uint32_t node, float threshold) {
    std::uint32_t c = 0;
    walk(
        node, threshold, [&](std::uint32_t) { ++c; }, [](std::uint32_t) {});
    return c;
  }

  // The tree of `node` as 20 representatives followed by its other faces, from `out` on.
  int* representatives(std::uint32_t node, int* out) {
    selection s{out, {}, 0, true};
    select(s, trimmed_cluster_list_record::kRepresentatives, node, kAll, 0.0f);
    TD_ASSERT(s.rest_written == s.rest.size());
    return std::copy(s.rest.begin(), s.rest.end(), s.representative);
  }

  struct selection {
    int* representative;    // where the next representative goes
    std::vector<int> rest;  // the other faces, sized at the first split
    std::size_t rest_written;
    bool first_split;
  };

  // Spreads k representatives over the tree of `node` (edges at or above `threshold`): cuts its
  // weakest edge and shares k between the two sides in proportion to their sizes, carrying the
  // rounding remainder to the next cut.
  void select(selection& s, std::uint32_t k, std::uint32_t node, float threshold, float carry) {
    while (k > 0) {
      std::uint32_t weakest = kNone;
      walk(
          node, threshold, [](std::uint32_t) {},
          [&](std::uint32_t e) {
            if (weakest == kNone || score_[e] < score_[weakest]) weakest = e;
          });
      if (weakest == kNone) {
        TD_ASSERT(k == 1);
        *s.representative++ = ids_[node];
        return;
      }
      const float b = score_[weakest];
      threshold = b - 1;
      score_[weakest] = b - 2;
      const std::uint32_t first = end_[2 * weakest], second = end_[2 * weakest + 1];
      const std::uint32_t c0 = count(first, threshold), c1 = count(second, threshold);
      TD_ASSERT(k <= c0 + c1);
      if (s.first_split) {
        s.rest.resize(c0 + c1 - k);
        s.first_split = false;
      }
      carry = std::clamp(carry, -0.5f, 0.5f);
      const bool first_smaller = c0 < c1;
      const std::uint32_t c = first_smaller ? c0 : c1;
      const float share = static_cast<float>(c * k) / static_cast<float>(c0 + c1);
      const auto h = std::min(static_cast<std::uint32_t>(carry + share + 0.5f), c);
      carry = share - static_cast<float>(h);
      select(s, h, first_smaller ? first : second, threshold, 0.0f);
      node = first_smaller ? second : first;
      k -= h;
    }
    walk(
        node, threshold,
        [&](std::uint32_t v) {
          TD_ASSERT(s.rest_written < s.rest.size());
          s.rest[s.rest_written++] = ids_[v];
        },
        [](std::uint32_t) {});
  }

  std::span<const int> ids_;
  std::vector<std::uint32_t> leader_;
  std::vector<std::uint32_t> size_;  // meaningful at leaders; 0 once the cluster is written
  std::vector<std::uint32_t> head_;  // first hook of each node's list
  std::vector<float> score_;         // per edge
  std::vector<std::uint32_t> next_;  // per hook: the next hook of its node's list
  std::vector<std::uint32_t> end_;   // per hook: its node
  std::vector<stack_frame> stack_;
};

trimmed_cluster_list_ptr cluster_and_trim(std::span<const int> face_ids, const row_scores& scores,
                                          float threshold) {
  TD_LOG(applog::DEBUG) << kLog << "start";
  TD_ASSERT(face_ids.size() < kNone);
  const auto n = static_cast<std::uint32_t>(face_ids.size());
  cluster_builder builder(face_ids);

  TD_LOG(applog::DEBUG) << kLog << "sort scores";
  // A pair and its sort key: the score's bits made to order as unsigned numbers, highest score
  // first, then the pair's place among the pairs kept (pairs of equal score keep the reading
  // order, as a stable sort would).
  struct pair {
    std::uint64_t key;
    std::uint32_t i, j;
    float score() const {
      const auto bits = static_cast<std::uint32_t>(~key >> 32);
      const std::uint32_t raw = (bits & 0x80000000u) ? bits & 0x7fffffffu : ~bits;
      return std::bit_cast<float>(raw);
    }
  };
  const auto descending = [](float s) {
    const auto raw = std::bit_cast<std::uint32_t>(s + 0.0f);  // -0 orders as 0
    const std::uint32_t ascending = (raw & 0x80000000u) ? ~raw : raw | 0x80000000u;
    return static_cast<std::uint64_t>(~ascending) << 32;
  };
  // Pairs below the threshold never link: they are dropped before the sort.
  std::vector<pair> pairs;
  std::vector<float> row(n);
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const std::span<float> out(row.data(), n - 1 - i);
    scores(i, out);
    for (std::uint32_t k = 0; k < out.size(); ++k)
      if (out[k] >= threshold) pairs.push_back({descending(out[k]) | pairs.size(), i, i + 1 + k});
  }
  TD_ASSERT(pairs.size() <= 0xffffffffu);
  std::sort(pairs.begin(), pairs.end(), [](const pair& a, const pair& b) { return a.key < b.key; });

  TD_LOG(applog::DEBUG) << kLog << "create edges";
  std::uint32_t links = 0;
  for (const pair& p : pairs) {
    if (links + 1 >= n) break;
    if (builder.link(p.score(), p.i, p.j)) ++links;
  }
  std::vector<pair>().swap(pairs);

  TD_LOG(applog::DEBUG) << kLog << "assemble clusters";
  trimmed_cluster_list_ptr out = builder.assemble(links);
  TD_LOG(applog::DEBUG) << kLog << "done";
  return out;
}

trimmed_cluster_list_ptr cluster_and_trim_gallery(const context_ptr& context,
                                                  const gallery_ptr& gallery, float threshold) {
  const id_list_ptr list = get_face_id_list(context, gallery);
  const std::span<const int> ids(list->ids, static_cast<std::size_t>(std::max(list->length, 0)));
  if (ids.empty()) return cluster_and_trim(ids, {}, threshold);
  return locked_call([&] {
    zvr_similarity_matrix_reference_type reference = nullptr;
    int code = zvr_get_self_similarity_matrix_reference(context.get(), gallery.get(), &reference);
    if (code != 0) throw error(code);
    const std::unique_ptr<zvr_similarity_matrix_reference_struct,
                          void (*)(zvr_similarity_matrix_reference_type)>
        release(reference, zvr_release_similarity_matrix_reference);
    return cluster_and_trim(
        ids,
        [&](std::uint32_t i, std::span<float> out) {
          for (std::size_t k = 0; k < out.size(); ++k) {
            code = zvr_get_face_similarity_score(context.get(), reference->matrix, ids[i],
                                                 ids[i + 1 + k], &out[k]);
            if (code != 0) throw error(code);
          }
        },
        threshold);
  });
}

}  // namespace zvr
