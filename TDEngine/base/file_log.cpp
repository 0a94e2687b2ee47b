#include "TDEngine/base/file_log.hpp"

#include "TDEngine/base/app_options.hpp"
#include "applog/file_sink.hpp"

namespace Logic {

void open_file_log(const std::filesystem::path& directory, bool debug) {
  // Every call logs several lines: the sink appends the lines of threads that log at the same
  // moment side by side, each before its statement returns, without one waiting for another.
  auto sink = applog::make_file_sink(directory, k_log_file_prefix, k_log_files_kept,
                                     debug ? applog::TRACE : applog::INFO);
  // The support-request methods hand out the files of this sink.
  app_options.insert_or_assign(k_file_logger,
                               boost::program_options::variable_value(boost::any(sink), false));
}

std::shared_ptr<applog::file_sink> file_logger() {
  const auto it = app_options.find(k_file_logger);
  if (it == app_options.end()) return nullptr;
  const auto* sink = boost::any_cast<std::shared_ptr<applog::file_sink>>(&it->second.value());
  return sink ? *sink : nullptr;
}

}  // namespace Logic
