// Counts the live objects of a few long-lived classes and reports, when the process's static
// objects are destroyed, how many of each were never destroyed:
//   "leak_detector: 2 objects of type comm::connection"   (at ERROR; nothing for a count of 0)
//
// A tracked class derives from (or holds) leak_counted<Self>:
//
//     class connection : private applog::leak_counted<connection> { … };
//
// Each tracked class has one process-wide detector, made on first use; it holds the logger
// core so that its report still reaches the sinks at exit.  Counts are exact under concurrent
// construction and destruction on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

namespace applog {

class detail;

class leak_detector {
 public:
  explicit leak_detector(const std::type_info& type);
  // Logs the report line when the count is not 0.
  ~leak_detector();
  leak_detector(const leak_detector&) = delete;
  leak_detector& operator=(const leak_detector&) = delete;

  void increment() { count_.fetch_add(1, std::memory_order_relaxed); }
  void decrement() { count_.fetch_sub(1, std::memory_order_relaxed); }
  std::uint32_t count() const { return count_.load(std::memory_order_relaxed); }

  // The tracked class's readable name, e.g. "comm::connection".
  const std::string& type_name() const { return type_name_; }

 private:
  std::shared_ptr<detail> core_;
  std::string type_name_;
  std::atomic<std::uint32_t> count_{0};
};

// The readable (demangled) name of a type.
std::string readable_type_name(const std::type_info& type);

template <class Tracked>
class leak_counted {
 public:
  static leak_detector& detector() {
    static leak_detector instance(typeid(Tracked));
    return instance;
  }

 protected:
  leak_counted() { detector().increment(); }
  leak_counted(const leak_counted&) { detector().increment(); }
  leak_counted& operator=(const leak_counted&) = default;
  ~leak_counted() { detector().decrement(); }
};

}  // namespace applog
