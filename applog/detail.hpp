// The logger core: the sink table, the per-thread records and the active-thread list.
//
// Internal to applog; other folders use logger.hpp, module.hpp and the sink headers.
//
// Thread-safety: every member function may be called from any thread.  Opening a record takes
// the sink-table lock in shared mode (add_sink/remove_sink take it exclusively); a record that
// no sink admits is refused before that, from data of the calling thread alone (quick_reject).
// Per-thread data (thread_record) is used by its own thread only, without locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "applog/clock.hpp"
#include "applog/line_format.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"

namespace applog {

// A stream buffer that appends to a string whose capacity is kept between records, with the
// control characters and the bytes that are not UTF-8 of what it is given escaped
// (append_escaped); the line's end goes through finish_escaped.
class line_buffer : public std::streambuf {
 public:
  std::string text;

  // Text of the record's own lines (applog::lines): its line breaks stay.
  void append_own_lines(std::string_view lines) { append_escaped(text, lines, true); }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char ch = traits_type::to_char_type(c);
      // Numbers come here a character at a time: a printable ASCII one needs no look, unless
      // it follows the first bytes of a character that the text before cut short.
      if (ch >= 0x20 && ch < 0x7F &&
          (text.empty() || static_cast<unsigned char>(text.back()) < 0x80))
        text.push_back(ch);
      else
        append_escaped(text, std::string_view(&ch, 1), false);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append_escaped(text, std::string_view(s, static_cast<std::size_t>(n)), false);
    return n;
  }
};

struct log_record::entry {
  entry() : stream(&buffer) {}
  std::vector<std::shared_ptr<sink>> sinks;
  line_buffer buffer;
  std::ostream stream;
};

class detail : public std::enable_shared_from_this<detail> {
 public:
  class thread_record;

  detail();
  ~detail();
  detail(const detail&) = delete;
  detail& operator=(const detail&) = delete;

  // True when a record at `level` would surely be empty and no date line is due: decided from
  // the calling thread's cached state, one atomic load and a coarse clock reading.
  bool quick_reject(log_level level) const;
  // quick_reject on the live core, in one call (false when there is none).
  static bool live_core_rejects(log_level level);
  // Opens a record (date lines, admission, prefix); null when no sink admits `level`.
  log_record::entry* open(log_level level);
  // Hands the finished line to the entry's sinks and recycles the entry.
  static void commit(log_record::entry* e);
  static void discard(log_record::entry* e);

  void add_sink(const std::shared_ptr<sink>& s);
  void remove_sink(const std::shared_ptr<sink>& s);
  std::string active_threads_text() const;

  // Enters `m` on the calling thread (see scoped_module); returns "thread" for a named thread
  // module, else "".
  std::string enter_module(const module& m, log_level level);

  // The core while it exists, for the quick path (no reference is taken).
  static detail* live();
  // A reference to the core, which is made on first use; null once the process released it.
  static std::shared_ptr<detail> reference();
  // True once the core has been made (it may be gone again).
  static bool ever_made();

 private:
  struct sink_state {
    std::shared_ptr<sink> target;
    std::uint64_t serial = 0;  // names this registration in the threads' level stacks
    std::mutex date_mutex;
    std::atomic<unsigned> last_date{0};  // local day number + 1; 0 before the first date line
  };

  void write_date_line(sink_state& state, std::chrono::sys_days day);
  // The calling thread's record, made on first use; left modules are dropped from its stack.
  thread_record& this_thread();

  friend class thread_record;

  const module root_;

  mutable std::mutex threads_mutex_;
  std::list<std::string> threads_;

  mutable std::shared_mutex table_mutex_;
  std::map<const sink*, std::unique_ptr<sink_state>> table_;
  std::uint64_t next_serial_ = 1;
  // Changes whenever the table changes, so threads know their cached admission is stale.
  std::atomic<std::uint64_t> table_version_{1};
};

}  // namespace applog
