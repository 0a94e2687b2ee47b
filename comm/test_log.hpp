// Tests only: records the log lines written while it exists.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "applog/testing.hpp"

namespace comm::testing {

class log_capture {
 public:
  explicit log_capture(applog::log_level threshold = applog::TRACE)
      : sink_(std::make_shared<notifying_sink>(threshold)), scoped_(sink_) {}

  // Waits until `count` lines contain `text`; false when the guard (30 s) ran out.  For what
  // happens on another thread and shows only in the log.
  bool wait_for(const std::string& text, std::size_t count = 1) const {
    return sink_->wait([&] {
      const auto lines = sink_->lines();
      return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
               return l.find(text) != std::string::npos;
             })) >= count;
    });
  }

  // The messages (text after "LEVEL: ", tabs skipped) of the lines at `level`.
  std::vector<std::string> messages(applog::log_level level) const {
    const std::string tag = std::string(" ") + applog::level_name(level) + ":";
    std::vector<std::string> out;
    for (const std::string& line : sink_->lines()) {
      const std::size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      std::size_t from = at + tag.size();
      while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
      std::string text = line.substr(from);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      out.push_back(text);
    }
    return out;
  }
  // Every line's message, at every level, each followed by a line feed.
  std::string all_messages() const {
    std::string all;
    for (applog::log_level level = applog::FATAL; level <= applog::TRACE; ++level) {
      for (const std::string& m : messages(level)) all += m + "\n";
    }
    return all;
  }
  // The thread label of every line whose message is `message`.
  std::vector<std::string> labels_of(const std::string& message) const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->lines()) {
      if (line.find(": " + message) == std::string::npos) continue;
      std::istringstream words(line);
      std::string dash, time, label;
      words >> dash >> time >> label;
      out.push_back(label);
    }
    return out;
  }

 private:
  class notifying_sink : public applog::testing::recording_sink {
   public:
    using recording_sink::recording_sink;
    void write(const std::string& text, bool date_line, bool new_day) override {
      recording_sink::write(text, date_line, new_day);
      std::lock_guard<std::mutex> lock(mutex_);
      written_.notify_all();
    }
    template <class Done>
    bool wait(Done done) {
      std::unique_lock<std::mutex> lock(mutex_);
      return written_.wait_for(lock, std::chrono::seconds(30), done);
    }

   private:
    std::mutex mutex_;
    std::condition_variable written_;
  };

  std::shared_ptr<notifying_sink> sink_;
  applog::testing::scoped_sink scoped_;
};

}  // namespace comm::testing
