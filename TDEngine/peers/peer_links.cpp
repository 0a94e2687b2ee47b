// The peer monitor's handlers of "invite" and "online": invitations from other users are
// checked, then recorded, answered or linked; online notices complete links and record the
// sending engines of linked peers.
#include <optional>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "applog/logger.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace peer_links {

using Data::User::PeerId;
using Data::User::Peers;
using namespace peer_rows;

// Whether `address` is among the relay addresses; an element met that is not a string raises
// json::bad_get.
bool has_address(const json::array_type& ids, const std::string& address) {
  for (const json::value& id : ids) {
    if (id.get_string().view() == address) return true;
  }
  return false;
}

// The other rows than `keep` matching `where`.
auto others(PeerId keep, auto where) {
  return [keep, where](const Peers& p) { return where(p) && dba::not_equal(p.peerid, keep); };
}

// Sets the link columns of `edit`: the account, the link and their hash.
void link_row(Peers& edit, const std::string& account, const std::string& link,
              const std::string& hash) {
  edit.account_id.set(account);
  edit.link_id.set(link);
  // Set with the new account and link: the update hook would clear the hash otherwise.
  edit.link_hash.set(hash);
}

// What a message's link is known by here: the own account id and the link hash.
struct link_keys {
  std::string own;
  std::string hash;
};
// Nothing (logged) when the own account id is unknown.
std::optional<link_keys> keys_of(const dba::db_sqlite& db, const std::string& link,
                                 const std::string& account) {
  const std::string own = text_of(Data::User::Config(db).get("reg/user/AccountId"));
  if (own.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: my account id unknown";
    return std::nullopt;
  }
  return link_keys{own, Peers::link_hash_of(link, account, own)};
}

// The rows holding the message's link or account.
auto same_link_or_account(const std::string& link, const std::string& account) {
  return [&link, &account](const Peers& p) { return p.link_id == link || p.account_id == account; };
}

void clear_invitation(Peers& edit) {
  edit.peer_email.set_null();
  edit.invite_message.set_null();
  edit.invite_images.set_null();
}

// Makes `id` the linked row of the message with a new serial: the other rows holding its link
// or account retired, the other rows of its hash deleted, its invitation cleared; `name` (when
// given) becomes its peer_name.  Requires the thread's UNIQUE level.
void activate(const dba::db_sqlite& db, PeerId id, const std::string& link,
              const std::string& account, const std::string& hash,
              const std::optional<std::string>* name) {
  retire(db, others(id, same_link_or_account(link, account)));
  // Read before the deletion: the new serial outranks the rows it replaces.
  const std::int64_t serial = next_peer_sn(db);
  Peers edit(db);
  edit.deleteWhere(edit.link_hash == hash && dba::not_equal(edit.peerid, id));
  link_row(edit, account, link, hash);
  if (name) set_nullable(edit.peer_name, *name);
  clear_invitation(edit);
  edit.peer_state.set(state_of(ACTIVE));
  edit.peer_sn.set(serial);
  edit.update(edit.peerid == id);
}

}  // namespace peer_links

void PeerMonitor::refresh_links(Data::User::PeerId peer) {
  if (options_.refresh_links) options_.refresh_links(peer);
}

void PeerMonitor::on_invite(const json::array_type& ids, const json::object_type& message_object) {
  using namespace peer_links;
  const json::value message(message_object);
  const std::string link = text_of(message["link"]);
  const std::string account = text_of(message["account"]);
  const std::string email = text_of(message["email"]);
  if (link.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid link id";
    return;
  }
  if (!has_address(ids, Data::User::at_wrapped_sha1_hex(account))) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid account id";
    return;
  }
  if (!has_address(ids, Data::User::sha1_hex(email))) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid email";
    return;
  }
  std::optional<PeerId> refresh;
  bool invited = false;
  {
    dba::upgrade_transaction hold(users_);
    const std::optional<link_keys> keys = keys_of(users_, link, account);
    if (!keys) return;
    const std::string& own = keys->own;
    const std::string& hash = keys->hash;
    Peers row(users_);

    // A. Already linked: answer, and drop what the new link replaces.
    if (select_first(row, row.account_id == account && row.peer_state == state_of(ACTIVE))) {
      const PeerId id = row.peerid.get();
      Data::User::Config config(users_);
      json::value online =
          online_message(own, display_name(), config.get("remote/display_sn"), row);
      online["invite"] = link;
      json::value args = json::value::make_object();
      args["ids"] = json::value(ids);
      args["from"] = array_of({Data::User::at_wrapped_sha1_hex(own)});
      args["message"] = std::move(online);
      send("notify_once", args);
      dba::unique_transaction t(users_);
      if (row.link_id.is_null() || row.link_id.get() != link)
        retire(users_, [&](const Peers& p) { return p.link_hash == hash; });
      Peers rows(users_);
      rows.deleteWhere(rows.peer_email == email && dba::not_equal(rows.peerid, id));
      t.commit();
      return;
    }

    // B. Linked on another engine of this account.
    if (select_first(row, row.link_hash == hash && row.peer_state == state_of(RECOVER))) {
      const PeerId id = row.peerid.get();
      dba::unique_transaction t(users_);
      retire(users_, others(id, same_link_or_account(link, account)));
      Peers edit(users_);
      link_row(edit, account, link, hash);
      set_nullable(edit.peer_name, nullable_text(message["caller"]));
      clear_invitation(edit);
      edit.peer_state.set(state_of(ACTIVE));
      edit.update(edit.peerid == id);
      edit.deleteWhere(edit.peer_email == email);
      t.commit();
      return;
    }

    // C. The user had invited the inviter's address: the link is complete.
    if (select_first(row, row.peer_email == email && row.peer_state == state_of(INVITED))) {
      const PeerId id = row.peerid.get();
      const auto caller = nullable_text(message["caller"]);
      dba::unique_transaction t(users_);
      activate(users_, id, link, account, hash, &caller);
      t.commit();
      refresh = id;
    } else if (select_first(row, row.peer_email == email && row.peer_state == state_of(REQUEST))) {
      // D.
      TD_LOG(applog::INFO) << "PeerMonitor: invite already pending";
      return;
    } else if (select_first(row, row.link_hash == hash && row.peer_state == state_of(IGNORED) &&
                                     (dba::is_null(row.link_id) || dba::is_null(row.account_id)))) {
      // E. Ignored before: the row learns who it was, and stays ignored.
      TD_LOG(applog::INFO) << "PeerMonitor: invite ignored";
      const PeerId id = row.peerid.get();
      const auto caller = nullable_text(message["caller"]);
      dba::unique_transaction t(users_);
      retire(users_, others(id, same_link_or_account(link, account)));
      Peers edit(users_);
      edit.deleteWhere(edit.peer_email == email && dba::not_equal(edit.peerid, id));
      link_row(edit, account, link, hash);
      set_nullable(edit.peer_name, caller);
      edit.peer_email.set(email);
      edit.update(edit.peerid == id);
      t.commit();
      return;
    } else if (select_first(row, row.peer_email == email || row.account_id == account ||
                                     row.link_id == link)) {
      // F.
      TD_LOG(applog::INFO) << "PeerMonitor: invite ignored";
      return;
    } else {
      // G. A new invitation for the user to answer.
      const auto caller = nullable_text(message["caller"]);
      const auto text = nullable_text(message["message"]);
      dba::unique_transaction t(users_);
      // Read before the deletion: the new serial outranks a tombstone of the same link, which
      // the account's other engines still hold.
      const std::int64_t serial = next_peer_sn(users_);
      Peers edit(users_);
      edit.deleteWhere(edit.link_hash == hash);
      link_row(edit, account, link, hash);
      set_nullable(edit.peer_name, caller);
      edit.peer_email.set(email);
      set_nullable(edit.invite_message, text);
      edit.peer_state.set(state_of(REQUEST));
      edit.peer_sn.set(serial);
      edit.insert(&edit.peerid);
      t.commit();
      invited = true;
    }
  }
  // Outside the user database: the registration manager takes its own lock first.
  if (refresh) refresh_links(*refresh);
  if (invited && options_.invitation_received) options_.invitation_received();
}

void PeerMonitor::on_online(const json::array_type& ids, const json::object_type& message_object) {
  using namespace peer_links;
  const json::value message(message_object);
  const std::string account = text_of(message["account"]);
  const std::string link = text_of(message["link"]);
  const std::string invite = text_of(message["invite"]);
  if (ids.size() < 2 || text_of(ids[1]) != Data::User::at_wrapped_sha1_hex(account)) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid account id";
    return;
  }
  if (link.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid link id";
    return;
  }
  std::optional<PeerId> refresh;
  std::optional<PeerId> linked;
  std::string announced;  // the linked peer's engine
  {
    dba::upgrade_transaction hold(users_);
    const std::optional<link_keys> keys = keys_of(users_, link, account);
    if (!keys) return;
    const std::string& own = keys->own;
    const std::string& hash = keys->hash;
    // Completes an invitation of this user on `id` (steps 1 and 2).
    const auto complete = [&](PeerId id) {
      dba::unique_transaction t(users_);
      activate(users_, id, link, account, hash, nullptr);
      t.commit();
      refresh_presence();
      refresh = id;
    };
    Peers row(users_);

    // 1. The answer to an invitation of this user made under another link id.
    if (!invite.empty() && invite != link &&
        select_first(row, row.link_id == invite && row.peer_state == state_of(INVITED))) {
      const PeerId id = row.peerid.get();
      Peers existing(users_);
      if (select_first(existing,
                       (existing.link_hash == hash ||
                        (existing.link_id == link && existing.account_id == account)) &&
                           dba::in_values(existing.peer_state,
                                          std::set{state_of(RECOVER), state_of(ACTIVE)}))) {
        dba::unique_transaction t(users_);
        existing.deleteWhere(existing.peerid == id);
        t.commit();
      } else {
        complete(id);
      }
    }
    // 2. The invitation confirmed under its own link id.
    if (select_first(row, row.link_id == link && row.peer_state == state_of(INVITED)))
      complete(row.peerid.get());
    // 3. Linked on another engine of this account.
    if (select_first(row, row.link_hash == hash && row.peer_state == state_of(RECOVER))) {
      const PeerId id = row.peerid.get();
      const auto caller = nullable_text(message["caller"]);
      dba::unique_transaction t(users_);
      Peers edit(users_);
      edit.deleteWhere(
          (edit.link_hash == hash || edit.link_id == link || edit.account_id == account) &&
          dba::not_equal(edit.peerid, id));
      link_row(edit, account, link, hash);
      set_nullable(edit.peer_name, caller);
      edit.peer_state.set(state_of(ACTIVE));
      edit.update(edit.peerid == id);
      t.commit();
      refresh_presence();
    }

    if (select_first(row, row.link_id == link && row.account_id == account &&
                              row.peer_state == state_of(ACTIVE))) {
      // 4. A linked peer's engine.
      const std::string engine = text_of(ids[0]);
      if (engine.empty()) {
        TD_LOG(applog::WARNING) << "PeerMonitor: invalid engine id";
      } else {
        const PeerId id = row.peerid.get();
        const auto request_profile = [&](const std::string& whose) {
          json::value request = json::value::make_object();
          request["type"] = "profile_request";
          request["account"] = whose;
          json::value args = json::value::make_object();
          args["ids"] = array_of({engine});
          args["message"] = std::move(request);
          send("notify_once", args);
        };
        const json::value& caller_sn = message["caller_sn"];
        if (row.profile_sn.is_null() ||
            (caller_sn.is_integer() && caller_sn.get_integer() > row.profile_sn.get()))
          request_profile(account);
        Data::User::Config config(users_);
        const json::value& callee_sn = message["callee_sn"];
        std::optional<std::int64_t> newer_own;
        if (callee_sn.is_integer()) {
          const json::value mine = config.get("remote/display_sn");
          if (mine.is_null() || mine < callee_sn) {
            request_profile(own);
            newer_own = callee_sn.get_integer();
          }
        }
        dba::unique_transaction t(users_);
        if (newer_own && config.get("remote/display_sn_next").get_integer_or(0) < *newer_own)
          config.set("remote/display_sn_next", *newer_own);
        Data::User::PeersEngines engines(users_);
        engines.engineid.set(engine);
        engines.peerid.set(id);
        engines.insert_or_ignore();
        t.commit();
        linked = id;
        announced = engine;
      }
    } else if (select_first(row, row.link_hash == hash && row.peer_state == state_of(IGNORED) &&
                                     (dba::is_null(row.account_id) || dba::is_null(row.link_id)))) {
      // 5. An ignored peer: the row learns who it is, and stays ignored.
      const PeerId id = row.peerid.get();
      const auto caller = nullable_text(message["caller"]);
      dba::unique_transaction t(users_);
      retire(users_, others(id, same_link_or_account(link, account)));
      Peers edit(users_);
      link_row(edit, account, link, hash);
      set_nullable(edit.peer_name, caller);
      edit.update(edit.peerid == id);
      t.commit();
    }
  }
  if (refresh) refresh_links(*refresh);
  if (linked) {
    // An engine announced online gets the listing again, changed or not: what was sent to it
    // may have gone nowhere (the relay keeps an engine's announcement after it went away, and
    // an engine that started again has forgotten what it received).
    {
      std::lock_guard lock(mutex_);
      engines_.erase(announced);
    }
    send_library(*linked);
  }
}

}  // namespace Logic
