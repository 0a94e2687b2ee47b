#include "comm/refusal_log.hpp"

namespace comm {
namespace {

constexpr const char* k_refused_one = "refused a connection of another user (";
constexpr const char* k_refused_many = " connections of another user (";
constexpr const char* k_since_last_line = ") since the last line about it, the latest from port ";

std::string owner_text(const std::optional<uid_t>& owner) {
  return owner ? "uid " + std::to_string(*owner) : std::string("owner unknown");
}

}  // namespace

std::optional<std::string> refusal_log::refused(std::optional<uid_t> owner, std::uint16_t port,
                                                clock::time_point now) {
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [at, first] = owners_.try_emplace(owner);
    entry& e = at->second;
    ++e.unwritten;
    if (!first && now - e.last_line < interval_) return std::nullopt;
    count = e.unwritten;
    e.unwritten = 0;
    e.last_line = now;
  }
  if (count == 1) return k_refused_one + owner_text(owner) + ", port " + std::to_string(port) + ")";
  return "refused " + std::to_string(count) + k_refused_many + owner_text(owner) +
         k_since_last_line + std::to_string(port);
}

}  // namespace comm
