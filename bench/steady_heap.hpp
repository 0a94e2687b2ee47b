// The main of a bench whose figures must not depend on the benches before it.
//
// glibc moves its mmap and trim thresholds after each large free, so a bench's figures would
// depend on which large blocks earlier benches happened to free (a heap trimmed after every
// iteration pays page faults in the next, whichever side it times).  Fixed thresholds give both
// sides the steady heap of a long-running process.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

inline int run_benchmarks_on_a_steady_heap(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
