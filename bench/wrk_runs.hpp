// Benchmarks only: HTTP load from wrk (on the PATH, scripts/install-bench-deps.sh), run as a
// benchmark's body, and the figures read from its report.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Runs the wrk command line `command` once per iteration of `state`; returns everything it
// printed, or "" after marking the benchmark skipped when wrk is missing or saw errors.
inline std::string run_wrk(benchmark::State& state, const std::string& command) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    state.SkipWithError("wrk missing");
    return {};
  }
  std::string out;
  for (auto _ : state) {
    FILE* wrk = ::popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, wrk)) != 0;) out.append(buf, n);
    ::pclose(wrk);
  }
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    state.SkipWithError(("wrk saw errors: " + out).c_str());
    return {};
  }
  return out;
}

// The number after `label` in wrk's report, or 0; a size per second ("Transfer/sec:") in MB.
inline double wrk_figure(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return 0;
  char* unit = nullptr;
  const double v = std::strtod(out.c_str() + at + label.size(), &unit);
  if (unit[0] == 'K') return v / 1024;
  if (unit[0] == 'G') return v * 1024;
  return v;
}

}  // namespace bench
