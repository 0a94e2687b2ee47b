// Tests only: an echo protocol over the protocol seam, a recording message processor, a
// factory that keeps what it made, and a blocking loopback client.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/buffer.hpp"
#include "comm/connection.hpp"
#include "comm/protocol.hpp"
#include "json/amf3_decoder.hpp"
#include "json/decoder_input.hpp"

namespace comm::testing {

inline constexpr std::chrono::milliseconds guard{20000};

// Events recorded from any thread, and waits on them (each under the guard).
class event_record {
 public:
  void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits until `event` was recorded; returns whether it was.
  bool wait_event(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, guard, [&] {
      for (const std::string& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  // Waits until `n` events were recorded; returns all of them.
  std::vector<std::string> wait_events(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Records the hooks it sees; with close_on_interrupt, an interrupt closes the conversation.
class recording_processor : public message_processor {
 public:
  explicit recording_processor(bool close_on_interrupt = true)
      : close_on_interrupt_(close_on_interrupt) {}

  void set_protocol(const std::shared_ptr<protocol>& p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    protocol_ = p;
  }
  void connected() override { record("connected"); }
  void interrupt() override {
    record("interrupt");
    if (!close_on_interrupt_) return;
    std::shared_ptr<protocol> p;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      p = protocol_.lock();
    }
    if (p) p->close();
  }
  void connection_shutdown() override { record("shutdown"); }
  void call_arrived(const std::string& method, const json::object_pusher&,
                    const call_context&) override {
    record("call " + method);
  }
  void notification_arrived(const std::string& name, const json::value_pusher&) override {
    record("notification " + name);
  }

  // Bytes received by a recording (non-echo) protocol.
  void received(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ += bytes;
    changed_.notify_all();
  }
  // Waits until `n` bytes were received; returns them.
  std::string wait_data(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return data_.size() >= n; });
    return data_;
  }
  // Waits until `event` was recorded.
  bool wait_event(const std::string& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return has(event); });
  }
  // Waits until `done(events, data)` holds; returns whether it did.
  template <class Predicate>
  bool wait_until(Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return done(events_, data_); });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::shared_ptr<protocol> get_protocol() {
    std::lock_guard<std::mutex> lock(mutex_);
    return protocol_.lock();
  }

 protected:
  void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

 private:
  bool has(const std::string& event) const {
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    return false;
  }

  const bool close_on_interrupt_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<protocol> protocol_;
  std::vector<std::string> events_;
  std::string data_;
};

// Server side: writes every chunk back; a chunk with "BYE" then asks for the end of the stream,
// a chunk with "THROW" fails decoding.  Client side: hands the bytes to its processor.
class echo_protocol : public protocol {
 public:
  echo_protocol(int kind, const std::shared_ptr<comm::connection>& c,
                const std::shared_ptr<message_processor>& p,
                const std::shared_ptr<service_pool::strand>& strand, bool client_side)
      : protocol(c, p, kind == HTTP ? 2 : 4, strand), kind_(kind), client_side_(client_side) {}

  static protocol_maker maker(int kind) {
    return [kind](const std::shared_ptr<comm::connection>& c,
                  const std::shared_ptr<message_processor>& p,
                  const std::shared_ptr<service_pool::strand>& strand, bool client_side) {
      return std::make_shared<echo_protocol>(kind, c, p, strand, client_side);
    };
  }

  int kind() const override { return kind_; }
  bool notify(const std::string&, const json::value&, applog::log_level, bool) override {
    return false;
  }
  bool ping(bool) override { return false; }
  void send_call_raw(const json::value&, const std::string&, const json::value&, callback_ptr,
                     applog::log_level, bool) override {}
  void send_call(const std::string&, const json::value&, callback_ptr, applog::log_level) override {
  }

 protected:
  void receive(std::string& chunk) override {
    count_messages(1);
    if (client_side_) {
      static_cast<recording_processor&>(*processor()).received(chunk);
      return;
    }
    if (chunk.find("THROW") != std::string::npos) throw std::runtime_error("bad input");
    connection()->write(false, make_binary_writer(stdx::binary(chunk.data(), chunk.size())));
    if (chunk.find("BYE") != std::string::npos) close();
  }

 private:
  const int kind_;
  const bool client_side_;
};

// Installs the echo protocol for the three kinds while it lives.
class echo_registration {
 public:
  echo_registration() {
    for (int kind = 1; kind <= 3; ++kind) {
      previous_[kind - 1] = register_protocol_maker(kind, echo_protocol::maker(kind));
    }
  }
  ~echo_registration() {
    for (int kind = 1; kind <= 3; ++kind) register_protocol_maker(kind, previous_[kind - 1]);
  }
  echo_registration(const echo_registration&) = delete;
  echo_registration& operator=(const echo_registration&) = delete;

 private:
  protocol_maker previous_[3];
};

// A factory of recording processors that remembers the connections it served (weakly) and the
// processors it made.
class accepted_connections {
 public:
  // With `keep`, the connections are also held strongly (they outlive their end, to be looked
  // at).
  explicit accepted_connections(bool close_on_interrupt = true, bool keep = false)
      : close_on_interrupt_(close_on_interrupt), keep_(keep) {}

  connection::factory_type factory() {
    return [this](const std::shared_ptr<connection>& c, int kind) {
      auto p = std::make_shared<recording_processor>(close_on_interrupt_);
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({c, keep_ ? c : nullptr, p, kind});
      made_.notify_all();
      return p;
    };
  }

  struct entry {
    std::weak_ptr<comm::connection> connection;
    std::shared_ptr<comm::connection> held;
    std::shared_ptr<recording_processor> processor;
    int kind = 0;
  };
  // Waits for the i-th conversation.
  entry wait(std::size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!made_.wait_for(lock, guard, [&] { return entries_.size() > i; })) {
      throw std::runtime_error("no conversation");
    }
    return entries_[i];
  }

 private:
  const bool close_on_interrupt_;
  const bool keep_;
  std::mutex mutex_;
  std::condition_variable made_;
  std::vector<entry> entries_;
};

// A blocking client on 127.0.0.1 whose reads give up after the guard time.
class loopback_client {
 public:
  // Opened, not yet connected.
  explicit loopback_client(const char* from = nullptr) : socket_(io_) {
    using boost::asio::ip::tcp;
    socket_.open(tcp::v4());
    if (from != nullptr) socket_.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    const timeval tv{static_cast<time_t>(guard.count() / 1000), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  explicit loopback_client(std::uint16_t port, const char* from = nullptr) : loopback_client(from) {
    connect(port);
  }

  void connect(std::uint16_t port) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  }

  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    boost::asio::read(socket_, boost::asio::buffer(out));
    return out;
  }
  // Everything up to the peer's end of stream.
  std::string read_to_end() {
    std::string out;
    boost::system::error_code error;
    char buf[4096];
    for (;;) {
      const std::size_t n = socket_.read_some(boost::asio::buffer(buf), error);
      if (error) break;
      out.append(buf, n);
    }
    return out;
  }
  // Whether bytes (or the end of the stream) arrive within `wait`: a read after true does not
  // block.  The socket's own timeout is no deadline: a blocking read waits on for good.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) > 0;
  }
  void close() { socket_.close(); }
  // Closes with a reset (RST) instead of a clean end.
  void reset() {
    socket_.set_option(boost::asio::socket_base::linger(true, 0));
    socket_.close();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// The next line (up to and with its line feed).
inline std::string read_line(loopback_client& c) {
  std::string line;
  while (line.empty() || line.back() != '\n') line += c.read(1);
  return line;
}

// One AMF3 value, fed to a decoder byte by byte until it is complete.
inline json::value read_amf3(loopback_client& c) {
  json::value_pusher top;
  json::decoder_input_fn decoder =
      json::make_amf3_push_decoder(true, [&](json::value_pusher v) { top = v; });
  for (;;) {
    std::string byte = c.read(1);
    json::decoder_input_type input{&byte, byte.begin()};
    decoder(input);
    if (input.data) return top.final_value();
  }
}

}  // namespace comm::testing
