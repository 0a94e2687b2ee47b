// Tests only: a program in a process of its own that takes commands on its standard input and
// reports events as JSON lines on its standard output (the fake relay, the peer-monitor
// harness).  A reader thread collects the events, so a test waits on a condition for the one it
// expects.  Closing standard input ends such a program; the destructor does so and waits.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmake/test_child.hpp"
#include "json/decode_json.hpp"
#include "json/value.hpp"

namespace td_testing {

class event_process {
 public:
  // Only a guard: a wait that takes this long means the awaited event never comes.
  static constexpr std::chrono::seconds guard{60};

  // Runs `args` (args[0] found on PATH); its first output line, when not an event, is kept as
  // first_line().  Throws when the process cannot be started.
  explicit event_process(std::vector<std::string> args) {
    const td_tree::piped_child child = td_tree::start_piped(std::move(args), true);
    pid_ = child.pid;
    stdin_ = child.to_stdin;
    out_ = child.from_stdout;
    reader_ = std::thread([this] { read_events(); });
  }
  ~event_process() { finish(); }
  event_process(const event_process&) = delete;
  event_process& operator=(const event_process&) = delete;

  // Sends one command line.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; stdin_ >= 0 && done < text.size();) {
      const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Closes standard input and waits for the end of the process; its exit status.
  int finish() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (reader_.joinable()) reader_.join();
    if (out_) std::fclose(out_);
    out_ = nullptr;
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

  // The first line when it was not an event ("" until it came, or after the guard).
  std::string first_line() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return !first_line_.empty() || ended_; });
    return first_line_;
  }
  std::vector<json::value> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `count` events satisfy `match`; those events (fewer after the guard or the
  // process's end).
  std::vector<json::value> wait(const std::function<bool(const json::value&)>& match,
                                std::size_t count = 1) const {
    std::unique_lock lock(mutex_);
    std::vector<json::value> found;
    changed_.wait_for(lock, guard, [&] {
      found.clear();
      for (const json::value& e : events_)
        if (match(e)) found.push_back(e);
      return found.size() >= count || ended_;
    });
    return found;
  }
  // Waits for an output line, other than the first, that is not an event and contains `part`;
  // that line, or "" after the guard or the process's end.
  std::string wait_line(const std::string& part) const {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, guard, [&] {
      for (const std::string& line : lines_) {
        if (line.find(part) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // Events whose "event" is `kind`.
  std::vector<json::value> wait_event(const std::string& kind, std::size_t count = 1) const {
    return wait([&](const json::value& e) { return is(e, kind); }, count);
  }
  static bool is(const json::value& event, const std::string& kind) {
    return event.is_object() && event["event"].is_string() &&
           event["event"].get_string().view() == kind;
  }

 private:
  void read_events() {
    char* line = nullptr;
    std::size_t capacity = 0;
    bool first = true;
    for (ssize_t n; (n = ::getline(&line, &capacity, out_)) > 0; first = false) {
      std::string text(line, static_cast<std::size_t>(n));
      if (text.back() == '\n') text.pop_back();
      json::value event;
      try {
        event = json::decode_json(text);
      } catch (const std::exception&) {
      }
      std::lock_guard lock(mutex_);
      if (event.is_object()) {
        events_.push_back(event);
      } else if (first) {
        first_line_ = text;
      } else {
        lines_.push_back(text);
      }
      changed_.notify_all();
    }
    std::free(line);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  std::FILE* out_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<json::value> events_;
  std::string first_line_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace td_testing
