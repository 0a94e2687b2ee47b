// How often a server says that it refused a peer of another local user.  Every process of the
// machine can reach a loopback port, so a line per refused connection would let another user
// fill the owner's log at the speed of connect().  The first refusal of each owner is written
// at once; later ones are counted, and at most one line an interval (a minute) per owner gives
// the count refused since that owner's last line.  A count still open when the flood stops is
// written with the owner's next refusal.
//
// Owners are uids, or none when the kernel could not name one; the table holds one small entry
// per owner ever refused, which only root can make many of.
//
// Thread-safe (one mutex; held only to update the table).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace comm {

class refusal_log {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds default_interval{60};

  explicit refusal_log(clock::duration interval = default_interval) : interval_(interval) {}

  // One more refusal of `owner` (from `port`) at `now`: the line to log, or nothing when it is
  // only counted.
  std::optional<std::string> refused(std::optional<uid_t> owner, std::uint16_t port,
                                     clock::time_point now);

 private:
  struct entry {
    clock::time_point last_line;
    std::uint64_t unwritten = 0;  // refusals since last_line that no line has counted
  };

  const clock::duration interval_;
  std::mutex mutex_;
  std::map<std::optional<uid_t>, entry> owners_;
};

}  // namespace comm
