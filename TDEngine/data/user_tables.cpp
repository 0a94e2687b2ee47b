/*
 * Computes the hashes, random ids and highest serial that the peer and group tables need, and
 * keeps a peer's link hash in step with its ids on update. Texts pass through one SHA-1 helper and
 * come out as hex or, cut to 18 bytes, as base64. New ids come from OpenSSL's random generator,
 * and a failure there or in the digest throws.
 */
#include "TDEngine/data/user_tables.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "dba/aggregate.hpp"
#include "json/base64.hpp"

namespace Data::User {
namespace {

// The 20-byte SHA-1 digest of the bytes of `text`.
std::array<unsigned char, 20> sha1(const std::string& text) {
  std::array<unsigned char, 20> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size())
    throw std::runtime_error("SHA-1 digest failed");
  return digest;
}

}  // namespace

std::string sha1_hex(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (const unsigned char byte : sha1(text)) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

std::string at_wrapped_sha1_hex(const std::string& text) { return sha1_hex("@" + text + "@"); }

std::string Peers::link_hash_of(const std::string& link_id, const std::string& account_id,
                                const std::string& own_account_id) {
  const auto digest = sha1(own_account_id + " " + account_id + " " + link_id);
  std::string out;
  // 18 bytes are six groups of three, so the text is 24 characters with no "=" padding.
  json::detail::base64_append(out, digest.data(), 18);
  return out;
}

namespace {
// `n` random bytes as base64 text.  Link ids and group guids go to the server and to peers: a
// generator failure must not yield a guessable one.
std::string random_base64(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("ssl: random generator failed");
  std::string out;
  json::detail::base64_append(out, bytes.data(), n);
  return out;
}
}  // namespace

std::string Peers::new_link_id() { return random_base64(12); }

std::string Groups::make_group_guid() { return "#" + random_base64(18); }

std::string Peers::email_digest() const { return sha1_hex(peer_email.get()); }

std::string Peers::account_digest() const { return at_wrapped_sha1_hex(account_id.get()); }

std::int64_t Peers::max_peer_sn(Peers& peers) {
  dba::aggregate<std::int64_t, dba::aggregate_max> max{peers.peer_sn};
  const std::set<std::int64_t> values =
      dba::select_distinct_values(max, dba::sql_boolean::constant(true));
  // The aggregate gives at most one value, so the first element is the maximum.
  return values.empty() ? 0 : *values.begin();
}

void Peers::updatePreHook(const dba::sql_boolean&) {
  // An update that gives link_hash itself, as a value or as an SQL expression, keeps what it gave.
  if (link_hash.value().is_set() || link_hash.value().has_expression()) return;
  // Setting an id to NULL does not count as a new id: clearing account_id alone leaves the stored
  // hash, but a new link_id beside it still clears the hash.
  const auto assigns_value = [](const auto& column) {
    return column.value().is_set() && !column.is_null();
  };
  if (assigns_value(account_id) || assigns_value(link_id)) link_hash.set_null();
}

}  // namespace Data::User
