// Tests only: runs fake_igd.py in a process of its own and follows the events it reports.
//
// The fake prints each event as it records it; a reader thread collects them, so a test waits
// on a condition for the event it expects instead of asking the fake again and again.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmake/test_child.hpp"

namespace td_testing {

class fake_igd {
 public:
  // Only a guard: a wait that takes this long means the awaited event never comes.
  static constexpr std::chrono::seconds guard{30};

  // `source_dir`: the source tree (td_tree::source_dir()); `extra`: fake_igd.py's options.
  // Throws when the fake does not start.
  explicit fake_igd(const std::string& source_dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"python3", source_dir + "/TDEngine/testing/fake_igd.py"};
    args.insert(args.end(), extra.begin(), extra.end());
    const td_tree::piped_child child = td_tree::start_piped(std::move(args), true);
    pid_ = child.pid;
    stdin_ = child.to_stdin;
    out_ = child.from_stdout;
    char first[64] = {};
    if (!std::fgets(first, sizeof first, out_) ||
        std::sscanf(first, "%hu %hu", &ssdp_port, &http_port) != 2) {
      stop();
      throw std::runtime_error("fake_igd: did not start");
    }
    reader_ = std::thread([this] { read_events(); });
  }
  ~fake_igd() { stop(); }
  fake_igd(const fake_igd&) = delete;
  fake_igd& operator=(const fake_igd&) = delete;

  // A GET to the fake's control paths ("/drop", "/release", "/send?size=N"); returns once
  // answered.
  void get(const std::string& path) const {
    boost::asio::ip::tcp::iostream s("127.0.0.1", std::to_string(http_port));
    s << "GET " << path << " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" << std::flush;
    std::string ignored((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
  }

  // The events so far that start with `prefix`.
  std::vector<std::string> events(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matching(prefix);
  }
  // Waits until `count` events start with `prefix`; false when the guard ran out.
  bool wait_for(const std::string& prefix, std::size_t count = 1) const {
    return wait_until(
        [&](const std::vector<std::string>&) { return matching(prefix).size() >= count; });
  }
  // Waits until `done(events)` holds; false when the guard ran out.
  template <class Done>
  bool wait_until(Done done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return done(events_); });
  }

  std::uint16_t ssdp_port = 0;
  std::uint16_t http_port = 0;

 private:
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                 [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    return out;
  }
  void read_events() {
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t n; (n = ::getline(&line, &capacity, out_)) > 0;) {
      std::string text(line, n);
      if (text.back() == '\n') text.pop_back();
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(text));
      changed_.notify_all();
    }
    std::free(line);
  }
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);  // the fake ends when its stdin closes
    stdin_ = -1;
    if (reader_.joinable()) reader_.join();
    if (out_) std::fclose(out_);
    out_ = nullptr;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* out_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace td_testing
