// Benchmarks only: an in-process engine that peer connections reach as they reach another
// user's engine.  Its "connect" answers as the relay and as the engine would: the protocol's
// parameters, a session id, and this server (port `port`) as the direct endpoint; `serve`
// answers every other method.
#pragma once

#include <cstdint>
#include <string>

#include "comm/protocol.hpp"
#include "comm/state.hpp"
#include "json/value.hpp"

namespace bench {

class direct_engine : public comm::state {
 public:
  explicit direct_engine(std::uint16_t port) : port_(port) {}
  handler find_method(const std::string& method) override {
    if (method != "connect") return serve(method);
    return [port = port_](state& s, const json::value&) {
      json::value data = s.protocol()->get_parameters();
      data["SessionId"] = "bench";
      json::value direct = json::value::make_object();
      direct["address"] = "127.0.0.1";
      direct["port"] = port;
      data["EngineDirect"] = direct;
      return json::value_puller(data);
    };
  }

 protected:
  virtual handler serve(const std::string& method) = 0;

 private:
  std::uint16_t port_;
};

}  // namespace bench
