#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

namespace {

// A listening socket, one client connected to it and the accepted end.
struct loopback_pair {
  int listener = -1, client = -1, accepted = -1;
  sockaddr_storage server_address{}, client_address{};

  explicit loopback_pair(int family) {
    listener = ::socket(family, SOCK_STREAM, 0);
    if (listener < 0) return;
    sockaddr_storage any{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&any);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* in = reinterpret_cast<sockaddr_in6*>(&any);
      in->sin6_family = AF_INET6;
      in->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&any), length) != 0 ||
        ::listen(listener, 4) != 0) {
      close_all();
      return;
    }
    socklen_t size = sizeof server_address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&server_address), &size);
  }
  bool listening() const { return listener >= 0; }
  void connect_client() {
    client = ::socket(server_address.ss_family, SOCK_STREAM, 0);
    ASSERT_EQ(
        ::connect(client, reinterpret_cast<const sockaddr*>(&server_address),
                  server_address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
        0);
  }
  void accept_client() {
    socklen_t size = sizeof client_address;
    accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&client_address), &size);
    ASSERT_GE(accepted, 0);
  }
  std::optional<uid_t> owner_of_client() const {
    const auto* source = reinterpret_cast<const sockaddr*>(&client_address);
    const auto* destination = reinterpret_cast<const sockaddr*>(&server_address);
    const std::optional<uid_t> owner = platform::tcp_socket_owner(source, destination);
    // Both ways of looking agree.
    EXPECT_EQ(platform::detail::tcp_socket_owner_from_proc(source, destination), owner);
    return owner;
  }
  void close_all() {
    for (int* fd : {&listener, &client, &accepted})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
  ~loopback_pair() { close_all(); }
};

// The owner of our own client end is us, on both address families; the accepted end is a
// different socket, and a four-tuple that names no socket has no owner.
TEST(SocketOwner, FindsTheOwnerOfTheConnectingEnd) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    loopback_pair pair(family);
    if (!pair.listening()) {
      EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;
    }
    pair.connect_client();
    pair.accept_client();
    EXPECT_EQ(pair.owner_of_client(), ::geteuid());

    sockaddr_storage elsewhere = pair.client_address;
    auto* port = family == AF_INET ? &reinterpret_cast<sockaddr_in*>(&elsewhere)->sin_port
                                   : &reinterpret_cast<sockaddr_in6*>(&elsewhere)->sin6_port;
    *port = htons(static_cast<std::uint16_t>(ntohs(*port) == 1 ? 2 : 1));
    for (const auto lookup :
         {&platform::tcp_socket_owner, &platform::detail::tcp_socket_owner_from_proc})
      EXPECT_EQ(lookup(reinterpret_cast<const sockaddr*>(&elsewhere),
                       reinterpret_cast<const sockaddr*>(&pair.server_address)),
                std::nullopt);
  }
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  EXPECT_EQ(platform::tcp_socket_owner(&unix_address, &unix_address), std::nullopt);
  EXPECT_EQ(platform::tcp_socket_owner(nullptr, nullptr), std::nullopt);
}

// Once the connecting process has closed its end, the kernel still lists the socket (in its
// time-wait form, waiting for the other end's FIN, then in TIME_WAIT) with uid 0: no owner.
TEST(SocketOwner, AClosedConnectingEndHasNoOwner) {
  loopback_pair pair(AF_INET);
  ASSERT_TRUE(pair.listening());
  pair.connect_client();
  pair.accept_client();
  ::close(std::exchange(pair.client, -1));
  EXPECT_EQ(pair.owner_of_client(), std::nullopt);
  ::close(std::exchange(pair.accepted, -1));  // the closed end goes on to TIME_WAIT
  EXPECT_EQ(pair.owner_of_client(), std::nullopt);
}

// A process of another user connecting is seen as that user (needs root to become another).
TEST(SocketOwner, FindsAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t nobody = 65534;
  loopback_pair pair(AF_INET);
  ASSERT_TRUE(pair.listening());
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[1]);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&pair.server_address),
                  sizeof(sockaddr_in)) != 0)
      ::_exit(3);
    char byte;
    (void)::read(done[0], &byte, 1);  // stays connected until the parent has looked
    ::_exit(0);
  }
  ::close(done[0]);
  pair.accept_client();
  EXPECT_EQ(pair.owner_of_client(), nobody);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
