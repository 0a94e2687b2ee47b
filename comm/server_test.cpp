#include "comm/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include "applog/testing.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/test_log.hpp"

namespace comm {
namespace {

using testing::accepted_connections;
using testing::guard;
using testing::loopback_client;

std::size_t count_of(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class ServerTest : public ::testing::Test {
 protected:
  // Opens `n` conversations on `server` and waits until each has echoed.
  std::vector<std::unique_ptr<loopback_client>> open(tcp_server& server, int n) {
    std::vector<std::unique_ptr<loopback_client>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<loopback_client>(server.local_port()));
      clients.back()->send("{x}");
      EXPECT_EQ(clients.back()->read(3), "{x}");
    }
    return clients;
  }

  testing::log_capture log_;
  testing::echo_registration echo_;
};

TEST_F(ServerTest, NamedAfterThePortTheSystemPicked) {
  auto server = tcp_server::create(1, std::nullopt);
  EXPECT_NE(server->local_port(), 0);
  EXPECT_EQ(server->name(), "TCP_SERVER[" + std::to_string(server->local_port()) + "] ");
  EXPECT_EQ(server->local_address(), "127.0.0.1");
  // A second server on a port in use cannot start.
  EXPECT_THROW(tcp_server::create(1, server->local_port()), boost::system::system_error);
  server->stop(0);
}

// A log sink that lets a test wait for a line containing a text.
class line_waiter : public applog::filter_sink {
 public:
  explicit line_waiter(std::string text) : filter_sink(applog::TRACE), text_(std::move(text)) {}
  void write(const std::string& line, bool, bool) override {
    if (line.find(text_) == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, guard, [&] { return seen_; });
  }

 private:
  const std::string text_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool seen_ = false;
};

TEST_F(ServerTest, ShutdownWaitsForConversationsThatEnd) {
  // The conversations end only once the server is seen waiting for them, so the wait is certain.
  accepted_connections accepted(/*close_on_interrupt=*/false);
  auto server = tcp_server::create(2, std::nullopt);
  server->set_factory(0, accepted.factory());
  auto clients = open(*server, 3);
  EXPECT_EQ(server->connection_count(), 3u);
  const std::uint16_t port = server->local_port();
  auto waiting = std::make_shared<line_waiter>("waiting up to 5 seconds");
  applog::testing::scoped_sink wait_sink(waiting);
  std::thread ender([&] {
    if (!waiting->wait()) return;
    for (int i = 0; i < 3; ++i) {
      const auto processor = accepted.wait(i).processor;
      if (!processor->wait_event("interrupt")) continue;
      if (const auto p = processor->get_protocol()) p->close();
    }
  });

  server->stop(5);
  ender.join();
  EXPECT_EQ(server->connection_count(), 0u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(accepted.wait(i).processor->events(),
              (std::vector<std::string>{"connected", "interrupt", "shutdown"}));
  }
  const auto debug = log_.messages(applog::DEBUG);
  EXPECT_EQ(count_of(debug, "waiting up to 5 seconds"), 1u);
  EXPECT_EQ(count_of(debug, "connections terminated"), 1u);
  EXPECT_EQ(count_of(debug, "terminating remaining connections"), 0u);
  EXPECT_EQ(count_of(log_.messages(applog::INFO), "acceptor shutdown: "), 1u);
  EXPECT_THROW(loopback_client{port}, boost::system::system_error);  // nothing listens
}

TEST_F(ServerTest, ShutdownStopsConversationsThatIgnoreTheRequest) {
  for (unsigned seconds : {0u, 1u}) {
    accepted_connections accepted(/*close_on_interrupt=*/false);
    auto server = tcp_server::create(2, std::nullopt);
    server->set_factory(0, accepted.factory());
    auto clients = open(*server, 2);
    server->stop(seconds);
    EXPECT_EQ(server->connection_count(), 0u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(clients[i]->read_to_end(), "");
    const auto debug = log_.messages(applog::DEBUG);
    EXPECT_EQ(count_of(debug, "waiting up to 1 seconds"), seconds == 0 ? 0u : 1u);
    EXPECT_EQ(count_of(debug, "terminating remaining connections"), seconds == 0 ? 1u : 2u);
  }
}

// The connections' own pools let their threads end by themselves, also while the program exits.
// The threads of this process now.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

TEST_F(ServerTest, ConnectionsWithOwnPools) {
  const std::size_t threads_before = thread_count();
  {
    accepted_connections accepted;
    auto server = tcp_server::create(1, std::nullopt);
    server->set_factory(2, accepted.factory());
    auto clients = open(*server, 2);
    server->stop(5);
    EXPECT_EQ(server->connection_count(), 0u);
  }
  // The connections' own pools let their workers end by themselves, and nothing tells when.  A
  // worker still ending inside OpenSSL when the program exits keeps its error queue, which
  // OpenSSL no longer frees once its exit handler ran: the leak checker would report it.  (The
  // generator gate's tests cover such late workers.)
  const auto give_up = std::chrono::steady_clock::now() + guard;
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
}

TEST_F(ServerTest, AFullDescriptorTableBacksOffAndRecovers) {
  accepted_connections accepted;
  auto server = tcp_server::create(1, std::nullopt);
  server->set_accept_backoff(std::chrono::milliseconds(5));
  server->set_factory(0, accepted.factory());
  auto waiter = std::make_shared<line_waiter>("accept failed, retrying: ");
  applog::testing::scoped_sink wait_sink(waiter);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto client = std::make_unique<loopback_client>();  // its descriptors taken beforehand
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  bool sent = false;
  try {
    client->connect(server->local_port());  // completes in the backlog, before any accept
    client->send("{x}");
    sent = true;
  } catch (const std::exception&) {
  }
  const bool failed = sent && waiter->wait();  // the server cannot accept: no descriptor left
  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(failed);

  EXPECT_EQ(client->read(3), "{x}");  // accepted on a later attempt
  server->stop(5);
  EXPECT_EQ(count_of(log_.messages(applog::WARNING), "accept failed, retrying: "), 1u);
  EXPECT_EQ(count_of(log_.messages(applog::WARNING), "acceptor shutdown: "), 0u);
}

// What a client of another user met, told by the exit status of the forked child it ran in.
enum other_user_outcome { closed_unread = 0, echoed = 1, failed = 2 };

// In a forked child of this (threaded) process, so only async-signal-safe calls: becomes
// `uid`, connects to `port`, writes its own port to `report`, sends a message and reads the
// reply; exits with what it met.  alarm() bounds the child should the server never answer.
[[noreturn]] void other_user_client(uid_t uid, std::uint16_t port, int report) {
  ::alarm(static_cast<unsigned>(guard.count() / 1000));
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(failed);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    ::_exit(failed);
  sockaddr_in own{};
  socklen_t size = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) ::_exit(failed);
  const std::uint16_t own_port = ntohs(own.sin_port);
  if (::write(report, &own_port, sizeof own_port) != sizeof own_port) ::_exit(failed);
  // Refused before a byte is read, the write may meet the reset already.
  (void)!::write(fd, "{x}", 3);
  char reply[3];
  const ssize_t n = ::read(fd, reply, sizeof reply);
  ::_exit(n > 0 ? echoed : n == 0 || errno == ECONNRESET ? closed_unread : failed);
}

// The owner of a connection is that of its client's socket, not of the server's own end: a
// process of another user is closed before a byte of it is read, and the refusal names its uid.
TEST_F(ServerTest, AConnectionOfAnotherUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uid_t nobody = 65534;
  accepted_connections accepted;
  auto server = tcp_server::create(1, std::nullopt);
  server->set_factory(0, accepted.factory());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) other_user_client(nobody, server->local_port(), report[1]);
  ::close(report[1]);
  std::uint16_t client_port = 0;
  pollfd ready{report[0], POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(guard.count())) == 1)
    (void)!::read(report[0], &client_port, sizeof client_port);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // the child's alarm bounds it
  ASSERT_TRUE(WIFEXITED(status)) << "the client of uid " << nobody << " was killed (alarm)";
  ASSERT_NE(WEXITSTATUS(status), failed) << "the client of uid " << nobody << " failed to connect";
  ASSERT_EQ(WEXITSTATUS(status), closed_unread)
      << "the server echoed the bytes of a client of uid " << nobody;
  EXPECT_TRUE(log_.wait_for("refused a connection of another user (uid " + std::to_string(nobody) +
                            ", port " + std::to_string(client_port) + ")"))
      << log_.all_messages();
  // The server's own user is still served.
  EXPECT_EQ(open(*server, 1).size(), 1u);
  server->stop(0);
}

}  // namespace
}  // namespace comm
