// The RPC framings' output sizes, seen through a transport that records every batch the
// connection hands it: no socket, so a peer on another machine can be stood in for.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>

#include "comm/echo_protocol.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/message_keys.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/state.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/whole_value.hpp"

namespace comm {
namespace {

using testing::guard;

// A transport whose peer address is chosen by the test: reads are fed by the test, writes are
// recorded batch by batch and complete at once.
class recording_connection final : public connection {
 public:
  recording_connection(unsigned threads, std::string remote)
      : connection(threads), remote_(std::move(remote)) {}

  void set_keep_alive(bool) override {}
  bool transport_compressed() const override { return false; }

  // Feeds `bytes` (at most one read buffer) as the next read.
  void feed(const std::string& bytes) {
    std::shared_ptr<std::string> buf;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, guard, [&] { return read_buffer_ != nullptr; });
      buf = std::exchange(read_buffer_, nullptr);
    }
    ASSERT_TRUE(buf);
    ASSERT_LE(bytes.size(), buf->size());
    buf->replace(0, bytes.size(), bytes);
    handle_read_some({}, buf, bytes.size());
  }
  // Waits until the bytes written so far satisfy `done` (called under the lock); returns the
  // batch sizes.
  template <class Done>
  std::vector<std::size_t> wait_written(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return done(written_); });
    return batches_;
  }

 private:
  void async_connect(resolver_iterator) override {}
  void update_endpoints(const scoped_lock& lock) override {
    store_endpoint(lock, true, endpoint(boost::asio::ip::make_address("127.0.0.1"), 1));
    store_endpoint(lock, false, endpoint(boost::asio::ip::make_address(remote_), 2));
  }
  void async_write(const batch& b, writer w) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t n = 0;
      for (const stdx::binary& chunk : b) {
        n += chunk.size();
        if (chunk.size() != 0) written_.append(chunk.begin(), chunk.end());
      }
      batches_.push_back(n);
      changed_.notify_all();
    }
    boost::asio::post(io_service(),
                      [self = shared_from_this(), w] { self->handle_write_done({}, w); });
  }
  void async_read_some(const std::shared_ptr<std::string>& buf) override {
    std::lock_guard<std::mutex> lock(mutex_);
    read_buffer_ = buf;
    changed_.notify_all();
  }
  void close_socket() override {}

  const std::string remote_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<std::string> read_buffer_;
  std::string written_;
  std::vector<std::size_t> batches_;
};

// "text" answers one string of 10 KiB, "list" 1280 strings of 8 bytes (about 12 KiB in pieces).
class big_state : public state {
 public:
  static json::value result(const std::string& method) {
    if (method == "text") return json::value(std::string(10 * 1024, 'b'));
    json::value list = json::value::make_array();
    for (int i = 0; i < 1280; ++i) list.push_back(json::value("abcdefgh"));
    return list;
  }
  handler find_method(const std::string& method) override {
    if (method != "text" && method != "list") return state::find_method(method);
    return [method](state&, const json::value&) { return json::value_puller(result(method)); };
  }
};

TEST(RpcFraming, TenKilobyteRepliesLeaveInBatchesOfTheWriteChunkSize) {
  register_rpc_protocols();
  const struct {
    const char* remote;
    bool amf3;
    const char* method;
    std::size_t min_batch;
    std::size_t min_batches;  // for the reply in pieces
  } cases[] = {
      {"10.1.2.3", false, "text", 2048, 1},  {"10.1.2.3", true, "text", 2048, 1},
      {"10.1.2.3", false, "list", 2048, 3},  {"10.1.2.3", true, "list", 2048, 3},
      {"127.0.0.1", false, "text", 8192, 1}, {"127.0.0.1", true, "text", 8192, 1},
      {"127.0.0.1", false, "list", 8192, 1}, {"127.0.0.1", true, "list", 8192, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + (c.amf3 ? " AMF3 " : " JSON ") + c.method);
    json::value call = make_message_object();
    call["type"] = json::value(1);
    call["id"] = json::value(1);
    call["method"] = json::value(c.method);
    call["args"] = json::value::make_object();
    json::value reply = make_message_object();
    reply["type"] = json::value(2);
    reply["id"] = json::value(1);
    reply["code"] = json::value(0);
    reply["data"] = big_state::result(c.method);
    std::string call_bytes, expected;
    if (c.amf3) {
      const stdx::binary a = json::encode_amf3(call), b = json::encode_amf3(reply);
      call_bytes.assign(a.begin(), a.end());
      expected.assign(b.begin(), b.end());
    } else {
      json::encode_json(call_bytes, call);
      json::encode_json(expected, reply);
      call_bytes += "\n";
      expected += "\n";
    }

    auto connection = boostx::make_managed<recording_connection>(1, c.remote);
    connection->start(connection::server_side, [](const std::shared_ptr<comm::connection>&, int) {
      return std::make_shared<big_state>();
    });
    connection->feed(call_bytes);
    std::string written;
    const std::vector<std::size_t> batches = connection->wait_written([&](const std::string& w) {
      written = w;
      return w.size() >= expected.size();
    });
    EXPECT_TRUE(written == expected);
    for (std::size_t i = 0; i + 1 < batches.size(); ++i) EXPECT_GE(batches[i], c.min_batch) << i;
    if (std::string(c.method) == "list") {
      EXPECT_GE(batches.size(), c.min_batches);
      // Every batch but the last is cut near the write chunk size, not the encoder buffer.
      for (std::size_t i = 0; i + 1 < batches.size(); ++i) {
        EXPECT_LT(batches[i], 4 * c.min_batch) << i;
      }
    }
    connection->stop();
  }
  register_protocol_maker(protocol::JSON, {});
  register_protocol_maker(protocol::AMF3, {});
}

// "echo" answers its arguments.
class echo_state : public state {
 public:
  handler find_method(const std::string& method) override {
    if (method != "echo") return state::find_method(method);
    return [](state&, const json::value& args) { return json::value_puller(args); };
  }
};

// Every read is handed on with its own bytes only: a short read after a long one shows nothing
// of the long one, and a call cut between reads is put together again.
TEST(RpcFraming, ReadsOfEveryLengthReachTheDecoderWhole) {
  register_rpc_protocols();
  auto text_of = [](const json::value& v) {
    std::string out;
    json::encode_json(out, v);
    return out + "\n";
  };
  auto call_with = [&](int id, const std::string& word) {
    json::value call = make_message_object();
    call["type"] = json::value(1);
    call["id"] = json::value(id);
    call["method"] = json::value("echo");
    call["args"] = json::value::make_object();
    call["args"]["w"] = json::value(word);
    return call;
  };
  auto reply_to = [](const json::value& call) {
    json::value reply = make_message_object();
    reply["type"] = json::value(2);
    reply["id"] = call["id"];
    reply["code"] = json::value(0);
    reply["data"] = call["args"];
    return reply;
  };
  const std::string long_call = text_of(call_with(1, std::string(3000, 'x')));
  const std::string short_call = text_of(call_with(2, "y"));
  const std::string cut_call = text_of(call_with(3, std::string(500, 'z')));
  const std::vector<std::string> reads = {
      long_call, short_call, cut_call.substr(0, 200), cut_call.substr(200), "\n", short_call};
  std::string expected;
  for (const json::value& call : {call_with(1, std::string(3000, 'x')), call_with(2, "y"),
                                  call_with(3, std::string(500, 'z')), call_with(2, "y")}) {
    expected += text_of(reply_to(call));
  }

  auto connection = boostx::make_managed<recording_connection>(1, "10.1.2.3");
  connection->start(connection::server_side, [](const std::shared_ptr<comm::connection>&, int) {
    return std::make_shared<echo_state>();
  });
  for (const std::string& bytes : reads) connection->feed(bytes);
  std::string written;
  connection->wait_written([&](const std::string& w) {
    written = w;
    return w.size() >= expected.size();
  });
  EXPECT_EQ(written, expected);
  connection->stop();
  register_protocol_maker(protocol::JSON, {});
  register_protocol_maker(protocol::AMF3, {});
}

}  // namespace
}  // namespace comm
