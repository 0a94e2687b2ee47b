// Tests only: call contexts that record the answers of calls handed to a ProxyDemux directly,
// as the relay would receive them.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "comm/call_context.hpp"
#include "comm/exception.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"

namespace proxy_demux_answers {

// One call's answer, as the relay would receive it.
struct answer {
  json::value id;
  bool error = false;
  std::int64_t code = 0;
  std::string text;  // the error's text
  json::value data;
};

// The answers of every call made through it, in the order they were sent.
class answers {
 public:
  class context : public comm::call_context::internal {
   public:
    context(answers& owner, json::value id) : owner_(owner), id_(std::move(id)) {}
    json::value id() const override { return id_; }
    bool send_call_status(const json::value_pusher&) override { return false; }
    bool send_call_status(const json::value_puller&) override { return false; }
    void send_reply(const json::value_pusher&) override { ADD_FAILURE() << "streamed reply"; }
    void send_reply(const json::value_puller& result) override {
      owner_.add({id_, false, 0, "", result.to_value()});
    }
    void send_error(const comm::exception& e) override {
      owner_.add({id_, true, e.code(), e.what(), {}});
    }

   private:
    answers& owner_;
    json::value id_;
  };

  comm::call_context make(json::value id) {
    return comm::call_context(std::make_shared<context>(*this, std::move(id)));
  }
  void add(answer a) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(a));
  }
  std::vector<answer> list() {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::vector<answer> list_;
};

inline json::value pair(const json::value& session, std::int64_t call) {
  json::value p = json::value::make_array();
  p.get_array().push_back(session);
  p.get_array().push_back(json::value(call));
  return p;
}

}  // namespace proxy_demux_answers
