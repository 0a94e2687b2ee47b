// Fuzz targets only: one conversation's incoming bytes, fed to an RPC protocol (JSON texts or
// AMF3 values) over a connection that never starts, so that whatever the processor sends goes
// nowhere.  Every chunk is decoded on the protocol's strand, in order; then the protocol closes
// and its strand drains, so nothing of one input is left running into the next.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "applog/ostream_sink.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/service_pool.hpp"
#include "comm/tcp_connection.hpp"

namespace comm::fuzzing {

// The one pool of the fuzz process; the console log goes (broken streams are expected by the
// thousand).
inline service_pool& pool() {
  static service_pool* p = [] {
    applog::remove_sink(applog::console_sink());
    register_rpc_protocols();
    return new service_pool(1, "FUZZ");
  }();
  return *p;
}

// Feeds `stream` to a protocol of `kind` (protocol::JSON or protocol::AMF3) whose processor is
// `processor`, cut into chunks of 1 to 23 bytes as `pattern` says (0: one chunk).  `prepare`
// runs on the caller's thread once the protocol exists; `first` on the strand before the bytes,
// `last` after them.
inline void feed_stream(int kind, const std::shared_ptr<message_processor>& processor,
                        const std::string& stream, unsigned pattern,
                        const std::function<void(protocol_rpc&)>& prepare = {},
                        const std::function<void()>& first = {},
                        const std::function<void()>& last = {}) {
  auto connection = tcp_connection::create(pool());
  // Open, so that a conversation's start can set its options, but never connected.
  connection->socket().open(boost::asio::ip::tcp::v4());
  auto strand = pool().make_strand();
  std::shared_ptr<protocol_rpc> rpc = protocol_rpc::make(kind, connection, processor, strand);
  processor->set_protocol(rpc);
  if (prepare) prepare(*rpc);
  std::promise<void> fed;
  strand->post([&] {
    try {
      if (first) first();
      std::shared_ptr<protocol> p = rpc;
      std::size_t at = 0;
      for (unsigned k = 0; at < stream.size(); ++k) {
        const std::size_t length = pattern == 0 ? stream.size() : 1 + (pattern * (k + 1) + k) % 23;
        std::string chunk = stream.substr(at, length);
        at += chunk.size();
        protocol::process_input(p, chunk);
      }
      if (last) last();
      fed.set_value();
    } catch (...) {
      // Raised again on the caller's thread: the fuzzer reports it with the input.
      fed.set_exception(std::current_exception());
    }
  });
  fed.get_future().get();
  // The close and any answers queued on the strand run before the next input; the connection,
  // never started, is stopped as a dropped one would be, which releases the protocol.
  rpc->close();
  std::promise<void> drained;
  strand->post([&] { drained.set_value(); });
  drained.get_future().wait();
  connection->stop();
}

}  // namespace comm::fuzzing
