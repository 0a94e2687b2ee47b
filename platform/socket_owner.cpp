/*
 * Finds the uid that owns a TCP socket from its own address and its peer's. Both addresses are
 * first reduced to the kernel's form, then the kernel is asked over netlink. Only when that query
 * cannot be carried out is the table under /proc/net read instead; a clear answer that there is no
 * such socket ends the search. Both routes apply the same rule for a uid of 0 that names nobody.
 */
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

// For IPv4 only the first address word is filled and the other three stay zero.
struct endpoint {
  int family = 0;
  std::uint32_t address[4] = {};  // as the kernel keeps it: network order words
  std::uint16_t port = 0;         // network order
};

std::optional<endpoint> endpoint_of(const sockaddr* a) {
  if (a == nullptr) return std::nullopt;
  endpoint e;
  e.family = a->sa_family;
  if (a->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying avoids reading the caller's storage through a type it may not be aligned for. The
    // storage must hold the full structure for its family, since no length is passed.
    std::memcpy(&in, a, sizeof in);
    std::memcpy(e.address, &in.sin_addr, 4);
    e.port = in.sin_port;
  } else if (a->sa_family == AF_INET6) {
    sockaddr_in6 in;
    std::memcpy(&in, a, sizeof in);
    std::memcpy(e.address, &in.sin6_addr, 16);
    e.port = in.sin6_port;
  } else {
    return std::nullopt;
  }
  return e;
}

// Owns one descriptor and closes it on every way out of the look-up. Copying is deleted because
// two owners would close the same number twice; a negative number from a failed open is kept but
// not closed.
class socket_fd {
 public:
  explicit socket_fd(int fd) : fd_(fd) {}
  ~socket_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  socket_fd(const socket_fd&) = delete;
  socket_fd& operator=(const socket_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The difference between the last two steers the caller: absent is final, while unavailable means
// the question got no usable answer and leads to the /proc table.
enum class answer { found, absent, unavailable };

// A socket its process has closed has no file any more, so no inode.  The kernel then reports
// the uid it was made by where it keeps one, but 0 where it keeps none (TIME_WAIT, a FIN_WAIT2
// reduced to its time-wait form, and orphans on older kernels): that 0 names nobody.
bool names_its_owner(uid_t uid, unsigned long inode) { return inode != 0 || uid != 0; }

// One exact look-up through NETLINK_SOCK_DIAG (no dump: the kernel finds the socket by its
// four-tuple).
answer ask_netlink(const endpoint& src, const endpoint& dst, uid_t& uid) {
  socket_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return answer::unavailable;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(src.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request itself excludes no connection state.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = src.port;
  message.request.id.idiag_dport = dst.port;
  std::memcpy(message.request.id.idiag_src, src.address, sizeof src.address);
  std::memcpy(message.request.id.idiag_dst, dst.address, sizeof dst.address);
  // The caller has no kernel cookie for the socket, so this value asks for a match by addresses
  // and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return answer::unavailable;
  // Aligned because the bytes are read in place as message headers.
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer::unavailable;
    int left = static_cast<int>(n);
    // One datagram may carry several messages. If none of them settles the matter, the outer loop
    // receives again.
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        // Netlink carries errno values negated. ENOENT is the answer that no such socket exists;
        // another error, such as a refusal, says nothing about the socket and so allows the
        // fallback.
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return e->error == -ENOENT ? answer::absent : answer::unavailable;
      }
      if (h->nlmsg_type == NLMSG_DONE) return answer::absent;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The socket was found but its uid means nothing, so this counts as absent and the table
        // is not tried.
        if (!names_its_owner(found->idiag_uid, found->idiag_inode)) return answer::absent;
        uid = found->idiag_uid;
        return answer::found;
      }
    }
  }
}

// The /proc/net/tcp form of an address and port: each 32-bit word as the host reads it, then
// the port, in upper-case hex.
std::string proc_text(const endpoint& e) {
  const int words = e.family == AF_INET ? 1 : 4;
  std::string text;
  char buffer[16];
  for (int i = 0; i < words; ++i) {
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(e.address[i]));
    text += buffer;
  }
  std::snprintf(buffer, sizeof buffer, ":%04X", static_cast<unsigned>(ntohs(e.port)));
  return text + buffer;
}

std::optional<uid_t> read_proc_table(const endpoint& src, const endpoint& dst) {
  // Only the table of the given family is read. If it cannot be opened, the reads fail and the
  // result is empty.
  std::ifstream table(src.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string local = proc_text(src), remote = proc_text(dst);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, peer, state, queues, timer, retransmits, timeout;
    uid_t uid = 0;
    unsigned long inode = 0;
    // The uid is the eighth column and the inode the tenth. The columns before and between them
    // are read as text only to step over them, and a line that does not fit is skipped.
    if (!(fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    // The first line with both ends matching decides, even when its uid names nobody.
    if (own == local && peer == remote)
      return names_its_owner(uid, inode) ? std::optional<uid_t>(uid) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(const sockaddr* source, const sockaddr* destination) {
  const std::optional<endpoint> src = endpoint_of(source), dst = endpoint_of(destination);
  // Ends of different families cannot belong to one connection, so nothing is asked.
  if (!src || !dst || src->family != dst->family) return std::nullopt;
  uid_t uid = 0;
  switch (ask_netlink(*src, *dst, uid)) {
    case answer::found:
      return uid;
    case answer::absent:
      return std::nullopt;
    case answer::unavailable:
      break;
  }
  return read_proc_table(*src, *dst);
}

// Makes the same checks on the addresses but goes straight to the table, without netlink.
std::optional<uid_t> detail::tcp_socket_owner_from_proc(const sockaddr* source,
                                                        const sockaddr* destination) {
  const std::optional<endpoint> src = endpoint_of(source), dst = endpoint_of(destination);
  if (!src || !dst || src->family != dst->family) return std::nullopt;
  return read_proc_table(*src, *dst);
}

}  // namespace platform
