// The peer monitor's profile exchange: "profile_request" is answered with the own profile or
// with the requester's profile as stored here; "profile_reply" about this user is verified by
// its signature, one about a peer is stored with its signature as received.
#include <openssl/crypto.h>

#include <optional>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"
#include "json/encode_json.hpp"

namespace Logic {
namespace peer_profiles {

using Data::User::PeerId;
using Data::User::Peers;
using namespace peer_rows;

// Both handlers first resolve the sending engine to a peer and read under an upgrade transaction.
// on_profile_request then builds a reply and passes it to send: the own profile gets a fresh
// signature, while another account's profile goes back with the signature on_profile_reply stored
// earlier. on_profile_reply restores the own profile when its signature matches, then goes on to
// the sender's peer rows, which change only if that peer holds the named account. In both cases a
// received profile is applied only when its serial is higher than the one held.
constexpr std::size_t signature_size = 16;

// The sending engine's peer: the lowest peerid among its online records; nothing when the
// engine is not online.  dba::logic_error "attempt to get NULL value" for a record without
// peer.
std::optional<PeerId> engine_peer(const dba::db_sqlite& db, const std::string& engine) {
  Data::User::PeersEngines engines(db);
  // SQLite sorts NULL before numbers, so one record without peer is enough to make the read below
  // raise, even when another record has peer 4. With peers 4 and 7 the result is 4.
  if (engines.select(engines.engineid == engine, dba::order_by{{engines.peerid, dba::ascending}}) ==
      0)
    return std::nullopt;
  return engines.peerid.get();
}

// A photo member's bytes: none for null, a binary as it is, text decoded from base64;
// json::bad_get for another kind.
std::optional<stdx::binary> photo_bytes(const json::value& photo) {
  if (photo.is_null()) return std::nullopt;
  // The call is made only for its exception; past this line the value is a binary or a string.
  if (!photo.is_binary() && !photo.is_string()) photo.get_binary();  // raises json::bad_get
  return photo.as_binary();
}

// The account a profile message is about; empty (logged) when missing, empty or not a string.
std::string account_of(const json::value& message) {
  std::string account = text_of(message["account"]);
  if (account.empty()) TD_LOG(applog::WARNING) << "PeerMonitor: invalid account id";
  return account;
}

bool same_signature(const json::value& received, const std::string& computed) {
  // The sizes must agree first, because CRYPTO_memcmp reads computed.size() bytes from both sides.
  // A null signature also ends here as a mismatch.
  if (!received.is_string() || received.get_string().size() != computed.size()) return false;
  return CRYPTO_memcmp(received.get_string().data(), computed.data(), computed.size()) == 0;
}

}  // namespace peer_profiles

// Hashes the secret and three members as JSON text joined by single spaces, for example the secret
// followed by 7 "Ann" null. Member order, separators and encoding must stay fixed, or signatures
// that peers already hold stop matching. The email is not covered.
std::string PeerMonitor::profile_signature(const json::value& profile) {
  std::string text;
  json::encode_json(text, Data::User::Config(users_).get("reg/user/AccountSecret"));
  for (const char* member : {"sn", "name", "photo"}) {
    text += ' ';
    json::encode_json(text, profile[member]);
  }
  const stdx::binary digest = comm::md5_binary(text.data(), text.size());
  std::string out;
  json::detail::base64_append(out, digest.data(), digest.size());
  // The 16 MD5 bytes give 24 base64 characters; the first 16 are kept, which carry the first 12
  // bytes of the digest.
  out.resize(peer_profiles::signature_size);
  return out;
}

void PeerMonitor::on_profile_request(const json::array_type& ids,
                                     const json::object_type& message_object) {
  using namespace peer_profiles;
  const json::value message(message_object);
  const std::string account = account_of(message);
  if (account.empty()) return;
  if (ids.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid engine id";
    return;
  }
  const std::string engine = text_of(ids[0]);
  // Held until return, so the engine, config and profile lookups belong to one transaction.
  dba::upgrade_transaction hold(users_);
  Data::User::Config config(users_);
  const json::value own_id = config.get("reg/user/AccountId");
  // An engine of this account recovers the own profile without being a peer's engine.
  const bool own_engine = account == text_of(own_id) && ids.size() > 1 &&
                          text_of(ids[1]) == Data::User::at_wrapped_sha1_hex(account);
  const std::optional<PeerId> peer = engine_peer(users_, engine);
  if (!peer && !own_engine) {
    TD_LOG(applog::WARNING) << "PeerMonitor: engine not online";
    return;
  }
  const std::string own = own_id.get_string().str();
  const std::string own_address = Data::User::at_wrapped_sha1_hex(own);

  json::value reply = json::value::make_object();
  reply["type"] = "profile_reply";
  reply["account"] = account;
  json::value from = array_of({own_address});
  if (account == own) {
    reply["name"] = config.get("remote/display_name");
    const json::value email = config.get("remote/display_email");
    reply["email"] = email;
    reply["photo"] = config.get("remote/display_photo");
    reply["sn"] = config.get("remote/display_sn");
    // Must come after name, photo and sn are set, since the signature is computed from those
    // members of the reply.
    reply["signature"] = profile_signature(reply);
    // The receiver keeps an email only if its hash is among the ids, so the hash is sent along
    // with the own address.
    if (email.is_string() && !email.get_string().empty())
      from.push_back(Data::User::sha1_hex(email.get_string().str()));
  } else {
    Data::User::PeersProfileWithPeers stored(users_);
    Peers row(users_);
    // peer has a value here: own_engine requires account to equal the own id, which is the other
    // branch. Matching both account and peerid limits an engine to the profile of its own peer.
    if (stored.select(stored.account_id == account && stored.peerid == *peer) > 0) {
      reply["name"] = nullable(stored.peer_name);
      reply["photo"] = nullable(stored.profile_photo);
      reply["sn"] = stored.Data::User::PeersProfile::profile_sn.get();
      reply["signature"] = stored.profile_sig.get();
    } else {
      TD_LOG(applog::WARNING) << "PeerMonitor: profile not found";
      if (row.select(row.account_id == account && row.peerid == *peer) == 0) {
        TD_LOG(applog::WARNING) << "PeerMonitor: peer not found";
        return;
      }
      reply["name"] = nullable(row.peer_name);
      reply["sn"] = nullable(row.profile_sn);
      // A null signature fails same_signature at the receiver, so this reply cannot restore a
      // profile there; its sn can still raise remote/display_sn_next.
      reply["signature"] = json::value();
    }
  }
  json::value args = json::value::make_object();
  args["ids"] = json::value(ids);
  args["from"] = std::move(from);
  args["message"] = std::move(reply);
  send("notify_once", args);
}

void PeerMonitor::on_profile_reply(const json::object_type& message_object,
                                   const json::array_type& ids) {
  using namespace peer_profiles;
  const json::value message(message_object);
  const std::string account = account_of(message);
  if (account.empty()) return;
  bool about_me = false;
  {
    Data::User::Config config(users_);
    const json::value own = config.get("reg/user/AccountId");
    about_me = message["account"] == own;
    if (about_me) {
      // Only the account's own engines and linked peers' engines may raise the own serials.
      const bool own_engine =
          ids.size() > 1 && text_of(ids[1]) == Data::User::at_wrapped_sha1_hex(text_of(own));
      // Ends with this block, before the peer part below opens its own transaction.
      dba::upgrade_transaction t(users_);
      if (!own_engine && (ids.empty() || !engine_peer(users_, text_of(ids[0])))) {
        TD_LOG(applog::WARNING) << "PeerMonitor: engine not online";
        return;
      }
      const std::int64_t sn = message["sn"].get_integer();
      const std::int64_t current = config.get("remote/display_sn").get_integer_or(0);
      if (!same_signature(message["signature"], profile_signature(message))) {
        TD_LOG(applog::WARNING) << "PeerMonitor: invalid signature";
        // Only the serial is kept from an unverified profile, and only if it exceeds both values.
        // With current 5 and next 7, a received 9 is stored and a 6 is ignored.
        if (sn > current && sn > config.get("remote/display_sn_next").get_integer_or(0)) {
          dba::unique_transaction u(users_);
          config.set("remote/display_sn_next", sn);
          u.commit();
        }
        return;
      }
      if (sn > current) {
        // Both checks run before the write transaction opens, so a member of the wrong kind raises
        // with nothing changed.
        nullable_text(message["name"]);  // a name of another kind raises json::bad_get
        photo_bytes(message["photo"]);   // and so does a photo
        dba::unique_transaction u(users_);
        config.set("remote/display_name", message["name"]);
        config.set("remote/display_photo", message["photo"]);
        config.set("remote/display_sn", sn);
        u.commit();
      }
    }
  }
  if (ids.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid engine id";
    return;
  }
  const std::string engine = text_of(ids[0]);
  dba::upgrade_transaction hold(users_);
  const std::optional<PeerId> peer = engine_peer(users_, engine);
  if (!peer) {
    TD_LOG(applog::WARNING) << "PeerMonitor: engine not online";
    return;
  }
  Peers row(users_);
  if (row.select(row.account_id == account && row.peerid == *peer) == 0) {
    // A verified own profile sent by a linked peer normally ends here, as that peer's row has
    // another account; hence no warning.
    if (!about_me) TD_LOG(applog::WARNING) << "PeerMonitor: attempt to set other's profile";
    return;
  }
  const std::int64_t sn = message["sn"].get_integer();
  Data::User::PeersProfile stored(users_);
  const bool known = stored.select(stored.peerid == *peer) > 0;
  // An equal serial counts as stale too: with 5 stored, 5 is dropped whole, email included, and 6
  // is applied.
  if (known && stored.profile_sn.get() >= sn) return;  // stale
  const auto name = nullable_text(message["name"]);
  const auto photo = photo_bytes(message["photo"]);

  dba::unique_transaction t(users_);
  Peers edit(users_);
  // Null is the default, so a reply whose email is missing, empty or unproven clears the stored
  // one.
  edit.peer_email.set_null();
  const json::value& email = message["email"];
  if (email.is_string() && !email.get_string().empty()) {
    const std::string address = Data::User::sha1_hex(email.get_string().str());
    bool proven = false;
    for (const json::value& id : ids) proven = proven || text_of(id) == address;
    if (proven) {
      const std::string text = email.get_string().str();
      Peers others(users_);
      others.peer_email.set_null();
      // The address moves to this peer: other ACTIVE rows holding it stay but lose it, and rows in
      // other states are deleted below.
      others.update(others.peer_email == text && others.peer_state == state_of(ACTIVE) &&
                    dba::not_equal(others.peerid, *peer));
      others.deleteWhere(others.peer_email == text &&
                         dba::not_equal(others.peer_state, state_of(ACTIVE)) &&
                         dba::not_equal(others.peerid, *peer));
      edit.peer_email.set(text);
    }
  }
  set_nullable(edit.peer_name, name);
  // The serial goes into the Peers row as well, where on_profile_request reads it when no profile
  // is stored.
  edit.profile_sn.set(sn);
  edit.update(edit.peerid == *peer);

  Data::User::PeersProfile profile(users_);
  profile.profile_sn.set(sn);
  if (photo)
    profile.profile_photo.set(*photo);
  else
    profile.profile_photo.set_null();
  // Not checked here, since computing it takes the peer's own AccountSecret; it is kept so that
  // the peer can verify it when asking for its profile back.
  profile.profile_sig.set(message["signature"]);
  if (known) {
    profile.update(profile.peerid == *peer);
  } else {
    // A first profile needs its key set before the insert; the update above finds its row by the
    // condition.
    profile.peerid.set(*peer);
    profile.insert();
  }
  // Email, name, serial and profile become visible together, including the changes to other peers'
  // rows.
  t.commit();
}

}  // namespace Logic
