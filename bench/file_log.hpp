// Benchmarks only: the engine's file log at INFO for the length of a run, so that the per-call
// lines cost what they cost in the built program.
//   0  no sink takes INFO: the lines cost their level check only
//   1  the file sink written on the logging thread, as the engine opens its log
//      (TDEngine/base/file_log)
//   2  the file sink behind a queued_sink (group commit: each line waits for the thread writing
//      the lines of the others), as the engine opened its log before its lines were appended
//      side by side
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TDEngine/base/file_log.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "applog/queued_sink.hpp"

namespace bench {

class scoped_file_log {
 public:
  explicit scoped_file_log(long kind) {
    if (kind == 0) return;
    dir_ = std::filesystem::temp_directory_path() /
           ("bench_file_log_" + std::to_string(::getpid()) + "_" + std::to_string(++serial()));
    std::filesystem::create_directories(dir_);
    auto file = std::make_shared<applog::file_sink>(dir_, Logic::k_log_file_prefix,
                                                    Logic::k_log_files_kept, applog::INFO);
    sink_ = kind == 1 ? std::shared_ptr<applog::sink>(file)
                      : std::make_shared<applog::queued_sink>(file);
    applog::add_sink(sink_);
  }
  ~scoped_file_log() {
    if (!sink_) return;
    applog::remove_sink(sink_);
    sink_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  scoped_file_log(const scoped_file_log&) = delete;
  scoped_file_log& operator=(const scoped_file_log&) = delete;

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::shared_ptr<applog::sink> sink_;
};

}  // namespace bench
