// The engine's logger beside spdlog, doing the same work in the same run:
//  - a TRACE statement that no sink admits (a file sink at INFO and the console at ERROR are
//    registered), so nothing is formatted;
//  - an INFO line written to a file and flushed at once (spdlog is set to flush every line too),
//    of ASCII text, and one naming a file whose name is not (the escaping's slower look);
//  - the escaping of those two texts alone, beside appending them as they are.
// Each runs on 1 and 8 threads; the time is wall-clock per statement and thread.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>

#include "applog/file_sink.hpp"
#include "applog/line_format.hpp"
#include "applog/logger.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("applog_bench_" + std::to_string(::getpid()));
  return dir;
}

std::shared_ptr<spdlog::logger>& peer() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::basic_logger_mt("peer", (bench_dir() / "spdlog.log").string(), true);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

void BM_applog_disabled_trace(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    TD_LOG(applog::TRACE) << "disabled " << ++i;
  }
}

void BM_spdlog_disabled_trace(benchmark::State& state) {
  spdlog::logger& logger = *peer();
  long i = 0;
  for (auto _ : state) {
    logger.trace("disabled {}", ++i);
  }
}

void BM_applog_info_to_file(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    TD_LOG(applog::INFO) << "a line of ordinary length for the log file, number " << ++i;
  }
}

void BM_spdlog_info_to_file(benchmark::State& state) {
  spdlog::logger& logger = *peer();
  long i = 0;
  for (auto _ : state) {
    logger.info("a line of ordinary length for the log file, number {}", ++i);
  }
}

void BM_applog_info_name_to_file(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    TD_LOG(applog::INFO) << "CREATE_FILE 'Sète, Île de Ré, \u6771\u4eac " << ++i << ".jpg'";
  }
}

void BM_spdlog_info_name_to_file(benchmark::State& state) {
  spdlog::logger& logger = *peer();
  long i = 0;
  for (auto _ : state) {
    logger.info("CREATE_FILE 'Sète, Île de Ré, \u6771\u4eac {}.jpg'", ++i);
  }
}

constexpr std::string_view ascii_text = "a line of ordinary length for the log file, number 42";
constexpr std::string_view name_text = "CREATE_FILE 'Sète, Île de Ré, \u6771\u4eac 42.jpg'";

void BM_applog_escape(benchmark::State& state, std::string_view text) {
  std::string line;
  for (auto _ : state) {
    line.clear();
    applog::append_escaped(line, text, false);
    benchmark::DoNotOptimize(line.data());
  }
}

void BM_append_as_is(benchmark::State& state, std::string_view text) {
  std::string line;
  for (auto _ : state) {
    line.clear();
    line.append(text);
    benchmark::DoNotOptimize(line.data());
  }
}

BENCHMARK(BM_applog_disabled_trace)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_spdlog_disabled_trace)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_applog_info_to_file)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_spdlog_info_to_file)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_applog_info_name_to_file)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_spdlog_info_name_to_file)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_applog_escape, ascii, ascii_text);
BENCHMARK_CAPTURE(BM_append_as_is, ascii, ascii_text);
BENCHMARK_CAPTURE(BM_applog_escape, name, name_text);
BENCHMARK_CAPTURE(BM_append_as_is, name, name_text);

}  // namespace

int main(int argc, char** argv) {
  fs::create_directories(bench_dir());
  auto file = applog::make_file_sink(bench_dir(), "tdq", 10, applog::INFO);
  peer();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  applog::remove_sink(file);
  file.reset();
  spdlog::drop_all();
  std::error_code ignored;
  fs::remove_all(bench_dir(), ignored);
  return 0;
}
