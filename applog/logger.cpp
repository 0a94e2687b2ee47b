#include "applog/logger.hpp"

#include <atomic>

#include "applog/assert.hpp"
#include "applog/detail.hpp"
#include "applog/module.hpp"
#include "applog/ostream_sink.hpp"

namespace applog {
namespace {

// What the process sets up before its entry runs: the console sink and the main thread's
// module "MAIN".  Destroyed at exit before the core, so the leave line still reaches the sinks.
struct process_logging {
  process_logging()
      : console(make_console_sink()), main_scope(module("MAIN", module::thread_module), INFO) {}
  ~process_logging();
  std::shared_ptr<ostream_sink> console;
  scoped_module main_scope;
};

constinit std::atomic<bool> process_logging_made{false};
constinit std::atomic<bool> process_logging_gone{false};

process_logging::~process_logging() { process_logging_gone.store(true); }

process_logging& process_logging_instance() {
  static process_logging instance;
  process_logging_made.store(true, std::memory_order_release);
  return instance;
}

// Whoever logs first makes the core; a statement run during another file's static
// initialisation therefore finds MAIN and the console sink in place too.
void ensure_started() {
  if (!process_logging_made.load(std::memory_order_acquire)) process_logging_instance();
}

// Static initialisation of this file, which every program that logs links: the console sink
// and MAIN exist before the process entry runs even when nothing logged earlier.
[[maybe_unused]] const bool started_before_main = (ensure_started(), true);

}  // namespace

log_record::log_record(log_level level) {
  // A record that no sink admits costs this one call.
  if (level < 0 || detail::live_core_rejects(level)) return;
  open(level);
}

void log_record::open(log_level level) {
  if (detail::live() == nullptr) {
    if (detail::ever_made()) return;
    ensure_started();
  }
  if (std::shared_ptr<detail> held = detail::reference()) entry_ = held->open(level);
}

std::ostream& log_record::stream() {
  TD_ASSERT(entry_ != nullptr);
  return entry_->stream;
}

void log_record::commit() {
  TD_ASSERT(entry_ != nullptr);
  entry* e = entry_;
  entry_ = nullptr;
  detail::commit(e);
}

void log_record::discard() {
  entry* e = entry_;
  entry_ = nullptr;
  detail::discard(e);
}

std::ostream& operator<<(std::ostream& out, const lines& own) {
  if (auto* buffer = dynamic_cast<line_buffer*>(out.rdbuf())) {
    buffer->append_own_lines(own.text);
  } else {
    out.write(own.text.data(), static_cast<std::streamsize>(own.text.size()));
  }
  return out;
}

void add_sink(const std::shared_ptr<sink>& s) {
  if (std::shared_ptr<detail> core = detail::reference()) core->add_sink(s);
}

void remove_sink(const std::shared_ptr<sink>& s) {
  if (std::shared_ptr<detail> core = detail::reference()) core->remove_sink(s);
}

std::string active_threads_text() {
  if (std::shared_ptr<detail> core = detail::reference()) return core->active_threads_text();
  return std::string();
}

std::shared_ptr<detail> logger_instance() {
  ensure_started();
  return detail::reference();
}

std::shared_ptr<ostream_sink> console_sink() {
  if (process_logging_gone.load()) return nullptr;
  ensure_started();
  return process_logging_instance().console;
}

}  // namespace applog
