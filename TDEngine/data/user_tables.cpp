#include "TDEngine/data/user_tables.hpp"

#include <openssl/evp.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "dba/aggregate.hpp"

namespace Data::User {
namespace {

// SHA-1 of the bytes of `text` as 40 lower-case hex digits.
std::string sha1_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 digest failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Peers::email_digest() const { return sha1_hex(peer_email.get()); }

std::string Peers::account_digest() const { return sha1_hex("@" + account_id.get() + "@"); }

std::int64_t Peers::max_peer_sn(Peers& peers) {
  dba::aggregate<std::int64_t, dba::aggregate_max> max{peers.peer_sn};
  const std::set<std::int64_t> values =
      dba::select_distinct_values(max, dba::sql_boolean::constant(true));
  return values.empty() ? 0 : *values.begin();
}

void Peers::updatePreHook(const dba::sql_boolean&) {
  if (link_hash.value().is_set() || link_hash.value().has_expression()) return;
  const auto assigns_value = [](const auto& column) {
    return column.value().is_set() && !column.is_null();
  };
  if (assigns_value(account_id) || assigns_value(link_id)) link_hash.set_null();
}

}  // namespace Data::User
