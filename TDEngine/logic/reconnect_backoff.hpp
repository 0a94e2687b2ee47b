// The reconnect rule of the engine's sessions with the maker's servers (registration, remote-UI
// relay, proxy): a failure weight that doubles with every session that ended without
// completing its work, and after enough failures in a row sends the client back to the
// default endpoint (one given by a redirect or an option may have gone away for good).
//
// Thread-safety: none; the owner guards it with its own lock.
#pragma once

#include <string>

namespace Logic {

struct Endpoint {
  std::string host;
  std::string port;
  bool operator==(const Endpoint&) const = default;

  // Takes an option's "host[:port]", split at the last ':'; without one only the host changes.
  void set_from_option(const std::string& value) {
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) {
      host = value;
    } else {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
  }
};

class ReconnectBackoff {
 public:
  // The weight at which the endpoint returns to its default (the eleventh failure in a row).
  static constexpr unsigned limit = 2048;

  // A session completed its work, or the server redirected the client.
  void succeeded() { weight_ = 1; }
  // A session ended without completing its work; true when the endpoint is to return to its
  // default (the weight has reached the limit, where it stays).
  bool failed() {
    weight_ = weight_ >= limit / 2 ? limit : weight_ * 2;
    return weight_ >= limit;
  }
  unsigned weight() const { return weight_; }

 private:
  unsigned weight_ = 1;
};

}  // namespace Logic
