// Test support: handlers the tests of this folder bind into the UI method table (once per test
// process, before its first lookup), and a recording parent for remote conversations.
//
//   "photos"    (any UI)   returns args "value"; with a string "fail", throws runtime_error
//   "getFace"   (any UI)   with "stuck" waits, not interruptibly, until stuck_gate is opened;
//                          then reports each element of args "reports" as progress; then
//                          with "wait" true waits (interruptibly) until test_gate is opened
//   "newAlbum"  (local UI) counts its runs in new_album_runs
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/state.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace Logic::testing {

// A gate threads wait at until a test opens it; counts who arrived.
template <class Mutex, class CondVar, class Lock, class Minutes>
struct basic_gate {
  Mutex mutex;
  CondVar changed;
  bool open_ = false;
  int arrived = 0;

  void open() {
    std::lock_guard<Mutex> lock(mutex);
    open_ = true;
    changed.notify_all();
  }
  void pass() {
    Lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait(lock, [&] { return open_; });
  }
  // Waits (with a guard of a minute) until `n` threads arrived.
  bool wait_arrived(int n) {
    Lock lock(mutex);
    return changed.wait_for(lock, Minutes(1), [&] { return arrived >= n; });
  }
};
// Interruptible: a boost wait is an interruption point.
using interruptible_gate = basic_gate<boost::mutex, boost::condition_variable,
                                      boost::unique_lock<boost::mutex>, boost::chrono::minutes>;
using stuck_gate_type = basic_gate<std::mutex, std::condition_variable,
                                   std::unique_lock<std::mutex>, std::chrono::minutes>;

inline interruptible_gate test_gate;
inline stuck_gate_type stuck_gate;
inline std::atomic<int> new_album_runs{0};

inline void bind_test_methods(MethodTable& table) {
  // "photos" answers with a puller, as the real listing does.
  table.bind<UI>("photos", [](UI&, const json::value& a) -> json::value_puller {
    if (a["fail"].is_string()) throw std::runtime_error(a["fail"].get_string().str());
    return json::value_puller(a["value"]);
  });
  table.bind<UI>("getFace", [](UI&, const json::value& a) -> json::value {
    if (a["stuck"].is_boolean()) stuck_gate.pass();
    if (a["reports"].is_array()) {
      for (const json::value& r : a["reports"].get_array()) comm::send_call_status(r);
    }
    if (a["wait"].is_boolean() && a["wait"].get_boolean()) test_gate.pass();
    return json::value("done");
  });
  table.bind<LocalUI>("newAlbum", [](LocalUI&, const json::value&) -> json::value {
    ++new_album_runs;
    return json::value();
  });
}

inline const bool test_methods_registered =
    (MethodTable::add_ui_registrar(&bind_test_methods), true);

inline std::string text(const json::value& v) { return json::encode_json(v); }

// The outcome of a handler call: its JSON text, or the error's text.
template <class F>
std::string outcome_of(F&& f) {
  try {
    return text(f());
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The cause of an error that dispatching wrapped ("runtime error (was: <cause>)"); other texts
// as they are.
inline std::string error_cause(std::string error) {
  if (const auto was = error.find(" (was: "); was != std::string::npos && error.ends_with(")"))
    error = error.substr(was + 7, error.size() - was - 8);
  return error;
}

// The outcome of one dispatched call: its value, or its error kind and text.
struct reply {
  json::value value;
  int code = 0;
  std::string error;
};

inline reply call(comm::state& s, const std::string& method,
                  const json::value& args = json::value::make_object()) {
  reply r;
  try {
    r.value = s.dispatch_call(method, args, comm::state::status_function()).to_value();
  } catch (const comm::exception& e) {
    r.code = e.kind();
    r.error = e.what();
  }
  return r;
}

// JSON text to a value.
inline json::value parse(const std::string& text) { return json::decode_json(text); }

// A parent conversation (the relay's side) that records what it is asked to pass on.
class recording_parent : public comm::state {
 public:
  void child_notification(const std::string& name, const json::value& value,
                          std::set<std::shared_ptr<comm::state>>& children) override {
    log_.record(name + " " + text(value) + " x" + std::to_string(children.size()));
  }
  // Waits (under the guard) for `n` events and returns all of them.
  std::vector<std::string> wait_events(std::size_t n) { return log_.wait_events(n); }
  std::vector<std::string> events() { return log_.events(); }

 private:
  comm::testing::event_record log_;
};

// A local conversation without a connection whose loopback check answers as told.
class test_local_ui : public LocalUI {
 public:
  explicit test_local_ui(bool loopback) : loopback_(loopback) {}
  bool peer_is_loopback() override { return loopback_; }

 private:
  bool loopback_;
};

// The local UI server on a port the system picks, serving until the object goes.
class ui_server {
 public:
  ui_server() : server_(make_comm_ui_server(2, std::nullopt)) { server_->set_factory({}); }
  ~ui_server() { server_->stop(std::chrono::seconds(0)); }
  std::uint16_t port() const { return server_->local_port(); }

 private:
  std::shared_ptr<UiServer> server_;
};

// A UI client speaking JSON text lines.  Every read has a deadline: a wait that ends without
// its message throws, naming the message it waited for.
class json_client {
 public:
  explicit json_client(std::uint16_t port) : c_(port) {}

  // Sends a call and returns its reply (other messages are kept).
  json::value call(const std::string& method, const std::string& args = "{}",
                   std::chrono::milliseconds within = comm::testing::guard) {
    const int id = ++last_id_;
    c_.send(R"({"type":1,"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" +
            args + "}\n");
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      json::value m = next_message(deadline, "reply to " + method, within);
      if (m["type"].get_integer() == 2 && m["id"] == json::value(id)) return m;
      pending_.push_back(m);
    }
  }
  // The next notification (type 3), as {"kind", "data"}: of `kind`, or the call throws, naming
  // `kind` and what came instead, or that nothing came within `within`.
  json::value notification(const std::string& kind,
                           std::chrono::milliseconds within = comm::testing::guard) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      json::value m;
      if (!pending_.empty()) {
        m = pending_.front();
        pending_.erase(pending_.begin());
      } else {
        m = next_message(deadline, kind + " notification", within);
      }
      if (m["type"].get_integer() != 3) continue;
      json::value n = json::value::make_object();
      n["kind"] = m["kind"];
      n["data"] = m["data"];
      if (m["kind"] != json::value(kind)) {
        throw std::runtime_error("waited for a " + kind + " notification, came " +
                                 json::encode_json(n));
      }
      return n;
    }
  }
  comm::testing::loopback_client& raw() { return c_; }

 private:
  json::value next_message(std::chrono::steady_clock::time_point deadline, const std::string& what,
                           std::chrono::milliseconds within) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (!c_.readable_within(left)) {
        throw std::runtime_error("no " + what + " within " + std::to_string(within.count()) +
                                 " ms" + (line.empty() ? "" : "; a message cut off: " + line));
      }
      line += c_.read(1);
    }
    return json::decode_json(line);
  }

  comm::testing::loopback_client c_;
  int last_id_ = 0;
  std::vector<json::value> pending_;
};

}  // namespace Logic::testing
