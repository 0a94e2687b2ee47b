// The main of a benchmark that runs libvips beside our image code: libvips caches no result (every
// call must do the work), its default worker count is read before anything changes it, and the
// XMP toolkit and OpenCV's error redirect are set up as the engine sets them up.
#pragma once

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "icache/cv_exception.hpp"
#include "icache/xmp.hpp"

// libvips' own choice of worker threads (one per core), read before anything changes it.
inline int g_vips_default_threads = 1;

inline int run_vips_benchmarks(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_cache_set_max(0);
  g_vips_default_threads = vips_concurrency_get();
  xmp_initialize();
  install_cv_error_redirect();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xmp_shutdown();
  vips_shutdown();
  return 0;
}
