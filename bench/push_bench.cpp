// Push framework throughput: every element of a tree of nested arrays passes through range
// handlers (the way the encoders driven by pushers consume values), measured beside a direct
// recursive walk of the same json::value doing the same work (count elements, sum integers).
// The consumer walks elements that a run holds as stored values directly, as the encoders do;
// one that reads every element as a pusher (the framework's cost per element) and one that takes
// a complete value whole at the top are measured too.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "json/value.hpp"
#include "json/value_pusher.hpp"

namespace {

// fanout^levels integer leaves under arrays nested `levels` deep.
json::value nested_arrays(int levels, int fanout, std::int64_t& next) {
  json::array_type a;
  auto& v = a.detach();
  v.reserve(fanout);
  for (int i = 0; i < fanout; ++i) {
    if (levels == 1) {
      v.emplace_back(next++);
    } else {
      v.push_back(nested_arrays(levels - 1, fanout, next));
    }
  }
  return json::value(std::move(a));
}

struct tally {
  std::int64_t elements = 0;
  std::int64_t sum = 0;
};

void walk(const json::value& v, tally& t) {
  for (const json::value& e : v.get_array()) {
    ++t.elements;
    if (e.is_array()) {
      walk(e, t);
    } else {
      t.sum += e.get_integer();
    }
  }
}

// The consumer: a range handler per array, attached to each nested array as it is handed over.
// With `take_stored`, an element the run holds as a stored value is walked as it is, as the
// encoders do; otherwise every element is read as a pusher (the framework's cost per element).
template <bool take_stored>
void consume(const json::array_pusher& a, tally& t) {
  a.set_range_handler([&t](json::array_pusher::iterator it, json::array_pusher::iterator last) {
    for (; !(it == last); ++it) {
      ++t.elements;
      const json::value* stored = take_stored ? json::array_pusher::stored_element(it) : nullptr;
      if (stored != nullptr) {
        if (stored->is_array()) {
          walk(*stored, t);
        } else {
          t.sum += stored->get_integer();
        }
        continue;
      }
      const json::value_pusher e = *it;
      if (e.is_array()) {
        consume<take_stored>(e.get_array_pusher(), t);
      } else {
        t.sum += e.get_integer();
      }
    }
  });
}

// The producer side of a decoder: a new pusher per array, elements pushed one by one.
void produce(const json::value& v, const json::array_pusher& into) {
  for (const json::value& e : v.get_array()) {
    if (e.is_array()) {
      json::array_pusher child;
      into(json::value_pusher(child));
      produce(e, child);
    } else {
      into(json::value_pusher(e.get_integer()));
    }
  }
  into();
}

struct shape {
  int levels;
  int fanout;
};
const shape shapes[] = {{2, 100}, {3, 22}, {5, 6}};

json::value tree_for(const benchmark::State& state, std::int64_t& count) {
  const shape s = shapes[state.range(0)];
  std::int64_t next = 0;
  json::value v = nested_arrays(s.levels, s.fanout, next);
  tally t;
  walk(v, t);
  count = t.elements;
  return v;
}

void BM_DirectWalk(benchmark::State& state) {
  std::int64_t count;
  const json::value v = tree_for(state, count);
  for (auto _ : state) {
    tally t;
    walk(v, t);
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

template <bool take_stored>
void push_complete_value(benchmark::State& state) {
  std::int64_t count;
  const json::value v = tree_for(state, count);
  for (auto _ : state) {
    tally t;
    consume<take_stored>(json::value_pusher(v).get_array_pusher(), t);
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_PushCompleteValue(benchmark::State& state) { push_complete_value<true>(state); }
void BM_PushCompleteValueEveryElementAPusher(benchmark::State& state) {
  push_complete_value<false>(state);
}

// A consumer that takes a complete value whole when the pusher gives it up, else attaches its
// handlers.
void BM_PushCompleteValueTakenWhole(benchmark::State& state) {
  std::int64_t count;
  const json::value v = tree_for(state, count);
  for (auto _ : state) {
    tally t;
    const json::value_pusher p(v);
    json::value whole;
    if (p.take_whole(whole)) {
      walk(whole, t);
    } else {
      consume<true>(p.get_array_pusher(), t);
    }
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_PushStreamed(benchmark::State& state) {
  std::int64_t count;
  const json::value v = tree_for(state, count);
  for (auto _ : state) {
    tally t;
    json::array_pusher top;
    consume<true>(top, t);
    produce(v, top);
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_DirectWalk)->DenseRange(0, 2)->ArgName("shape");
BENCHMARK(BM_PushCompleteValue)->DenseRange(0, 2)->ArgName("shape");
BENCHMARK(BM_PushCompleteValueEveryElementAPusher)->DenseRange(0, 2)->ArgName("shape");
BENCHMARK(BM_PushCompleteValueTakenWhole)->DenseRange(0, 2)->ArgName("shape");
BENCHMARK(BM_PushStreamed)->DenseRange(0, 2)->ArgName("shape");

}  // namespace

BENCHMARK_MAIN();
