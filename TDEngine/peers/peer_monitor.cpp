/*
 * Keeps the peers of a user's database in step with a relay: it announces the user to linked and
 * invited peers, trades peer states with the account's other engines, and resends library listings
 * after changes. Database commits call listeners that hand jobs to the scheduler, and relay
 * messages enter through notification(), which checks limits and dispatches by type. Presence
 * already announced is remembered in sets guarded by mutex_, while the library timers share
 * counters guarded by timer_mutex_. start() takes a weak pointer to the object, so the object must
 * come from create().
 */
#include "TDEngine/peers/peer_monitor.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/exceptions.hpp>
#include <optional>
#include <stdexcept>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "TDEngine/peers/reg_support.hpp"
#include "applog/logger.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace Logic {
namespace {

using Data::User::PeerId;
using Data::User::Peers;
using namespace peer_rows;

// Builds the wire form of a row as on_account_update() reads it back: "hash" finds the row on the
// other engine, and "sn" decides which side's "state" is newer.
json::value peer_entry(const Peers& row) {
  json::value e = json::value::make_object();
  e["hash"] = row.link_hash.get();
  e["state"] = static_cast<std::int64_t>(row.peer_state.get());
  e["sn"] = row.peer_sn.get();
  return e;
}

// The condition is a callable because it must be built from the columns of the same Peers object
// that runs the select. The ordered set matters: refresh_presence() feeds the result to
// set_difference, which needs sorted input.
template <class Condition>
std::set<PeerId> select_ids(const dba::db_sqlite& db, const Condition& where_of) {
  Peers peers(db);
  std::set<PeerId> out;
  for (peers.select(where_of(peers)); peers.current_row() < peers.row_count(); peers.next())
    out.insert(peers.peerid.get());
  return out;
}

bool is_serial_key(std::string_view key) {
  return key == "sn" || key == "profile_sn" || key == "caller_sn" || key == "callee_sn";
}

// Walks the value recursively and throws std::invalid_argument at the first breach, so a serial or
// photo is checked at whatever depth its key appears. A null serial passes; otherwise it must be
// an integer from 0 to max_serial inclusive.
void check_value(std::string_view key, const json::value& v) {
  if (is_serial_key(key) && !v.is_null()) {
    if (!v.is_integer() || v.get_integer() < 0 || v.get_integer() > PeerMonitor::max_serial)
      throw std::invalid_argument("invalid serial number in \"" + std::string(key) + "\"");
  }
  if (key == "photo") {
    std::size_t bytes = 0;
    if (v.is_binary()) bytes = v.get_binary().size();
    // Decoding bounds nothing by itself: refuse text that cannot fit before decoding it.
    if (v.is_string()) {
      // Four base64 characters carry at most three bytes, so this estimate can exceed the real
      // size by the padding: 8 characters ending in "==" give 6 here but decode to 4 bytes. The
      // slack of 3 lets a photo of exactly the maximum size through, and the exact test follows
      // after decoding.
      if (v.get_string().size() / 4 * 3 > PeerMonitor::max_photo_bytes + 3)
        throw std::invalid_argument("photo too large");
      try {
        bytes = json::detail::base64_decode(v.get_string().view()).size();
      } catch (const json::invalid_base64&) {
        throw std::invalid_argument("photo is not base64");
      }
    }
    if (bytes > PeerMonitor::max_photo_bytes) throw std::invalid_argument("photo too large");
  }
  if (v.is_object()) {
    for (const auto& [k, member] : v.get_object()) check_value(k.view(), member);
  } else if (v.is_array()) {
    // Elements have no key of their own, so they are checked under an empty one; objects inside
    // the array still have their members checked by name.
    for (const auto& element : v.get_array()) check_value({}, element);
  }
}

}  // namespace

PeerMonitorOptions::schedule_type PeerMonitorOptions::on_strand(
    std::shared_ptr<comm::service_pool::strand> strand) {
  return [strand](std::chrono::milliseconds delay, std::function<void()> job) {
    if (delay.count() <= 0) {
      // post() does not run the job inside this call, so a commit listener returns before the work
      // it asked for begins.
      boost::asio::post(*strand, std::move(job));
      return;
    }
    // The handler holds the timer's shared pointer. Without it the timer would be destroyed when
    // this function returns, which cancels the wait, and the job would be dropped by the error
    // test.
    auto timer = std::make_shared<boost::asio::steady_timer>(strand->context(), delay);
    timer->async_wait(boost::asio::bind_executor(
        *strand, [timer, job = std::move(job)](const boost::system::error_code& error) {
          if (!error) job();
        }));
  };
}

std::shared_ptr<PeerMonitor> PeerMonitor::create(std::weak_ptr<PeerRelay> relay,
                                                 dba::db_sqlite users, PeerMonitorOptions options) {
  return std::shared_ptr<PeerMonitor>(new PeerMonitor(std::move(relay), std::move(users), options));
}

PeerMonitor::PeerMonitor(std::weak_ptr<PeerRelay> relay, dba::db_sqlite users,
                         PeerMonitorOptions options)
    : relay_(std::move(relay)), users_(std::move(users)), options_(options) {}

// Without a scheduler, a job with zero delay runs at once in the caller and a job with a longer
// delay is dropped. The one-minute automatic accept therefore needs options_.schedule to be set.
void PeerMonitor::later(std::chrono::milliseconds delay, std::function<void()> job) {
  if (options_.schedule) return options_.schedule(delay, std::move(job));
  if (delay.count() == 0) job();
}

void PeerMonitor::start() {
  if (options_.auto_accept_invite)
    TD_LOG(applog::WARNING) << "PeerMonitor: auto-accept-invite is on";
  std::weak_ptr<PeerMonitor> weak = weak_from_this();
  // The listener is added before the first refresh, so a commit that lands between the two is not
  // missed. It holds only a weak pointer, which keeps the database from extending the monitor's
  // life, and it returns false once the monitor is gone.
  users_.add_commit_listener([weak](const dba::db_sqlite&, const std::set<std::string>& tables) {
    auto self = weak.lock();
    if (!self) return false;
    if (tables.count("main.peers")) {
      self->later(std::chrono::milliseconds(0), [weak] {
        // The weak pointer is locked a second time because the job may run well after the
        // listener, when the monitor may already have been destroyed.
        if (auto monitor = weak.lock()) monitor->refresh_presence();
      });
    }
    return true;
  });
  refresh_presence();
  sync_account();
}

void PeerMonitor::check_limits(const json::value& message) { check_value({}, message); }

// Entry point for relay events. Limits are checked before dispatch, so one bad serial or photo
// rejects the whole notification. Failures are logged and swallowed here rather than passed to the
// relay, and a name that matches no branch is ignored.
void PeerMonitor::notification(const std::shared_ptr<PeerMonitor>& monitor, const std::string& name,
                               const json::value& data) {
  if (!data.is_object()) {
    TD_LOG(applog::WARNING) << "invalid notification data: " << name << " " << data;
    return;
  }
  TD_LOG(applog::DEBUG) << "PeerMonitor: " << name << " " << data;
  try {
    check_limits(data);
    if (name == "peer_disconnect") {
      monitor->disconnect(data["ids"].get_array());
    } else if (name == "peer_connect") {
      monitor->on_connect(data["ids"].get_array(), data["message"].get_object());
    } else if (name == "peer_message") {
      monitor->on_message(data["ids"].get_array(), data["message"].get_object());
    }
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "PeerMonitor: exception: " << e.what();
  } catch (const boost::thread_interrupted&) {
    throw;  // the relay's pool is stopping: the job ends, as its worker does
  } catch (...) {
    TD_LOG(applog::ERROR) << "PeerMonitor: exception: unknown";
  }
}

// Handles messages that come with a new connection. "online" and "profile_reply" are accepted here
// and in on_message(), whereas "invite" and "parcelyn" are accepted only here.
void PeerMonitor::on_connect(const json::array_type& ids, const json::object_type& message) {
  const json::value m(message);
  const std::string type = text_of(m["type"]);
  if (type == "online") return on_online(ids, message);
  if (type == "invite") return on_invite(ids, message);
  if (type == "profile_reply") return on_profile_reply(message, ids);
  if (type == "parcelyn") {
    TD_LOG(applog::INFO) << "PeerMonitor: parcelyn available";
    return parcelyn_available(ids);
  }
  TD_LOG(applog::WARNING) << "PeerMonitor: invalid connect: " << type;
}

void PeerMonitor::on_message(const json::array_type& ids, const json::object_type& message) {
  const json::value m(message);
  const std::string type = text_of(m["type"]);
  if (type == "account_update") return on_account_update(ids, message);
  if (type == "online") return on_online(ids, message);
  if (type == "library") return on_library(message, ids);
  if (type == "profile_request") return on_profile_request(ids, message);
  if (type == "profile_reply") return on_profile_reply(message, ids);
  if (type == "transfer_request") return on_transfer_request(ids, message);
  if (type == "transfer_reply") return on_transfer_reply(ids, message);
  TD_LOG(applog::WARNING) << "PeerMonitor: invalid message: " << type;
}

// Only the first id, the engine, is used. Its library rows and engine row go in one transaction,
// so a reader does not see one without the other. mutex_ is taken after that transaction has
// closed.
void PeerMonitor::disconnect(const json::array_type& ids) {
  TD_LOG(applog::DEBUG) << "PeerMonitor: disconnect " << ids;
  if (ids.empty()) return;
  const std::string engine = text_of(ids[0]);
  {
    dba::unique_transaction t(users_);
    Data::User::PeersLibraries libraries(users_);
    libraries.deleteWhere(libraries.engineid == engine);
    Data::User::PeersEngines engines(users_);
    engines.deleteWhere(engines.engineid == engine);
    t.commit();
  }
  std::lock_guard lock(mutex_);
  engines_.erase(engine);
}

// Forgetting what was sent makes the next refresh_presence() treat every linked or invited peer as
// new and announce it again.
void PeerMonitor::connection_shutdown() {
  std::lock_guard lock(mutex_);
  online_sent_.clear();
  invite_sent_.clear();
}

// The relay is held weakly, and a call made after it is gone is silently dropped.
// refresh_presence() and send_online() call this with mutex_ held, so it must not take that mutex.
void PeerMonitor::send(const std::string& method, const json::value& args) {
  auto relay = relay_.lock();
  if (!relay) return;
  TD_LOG(applog::INFO) << "PeerMonitor: call " << method;
  relay->call(method, args);
}

std::string PeerMonitor::own_account_id() {
  Data::User::Config config(users_);
  return text_of(config.get("reg/user/AccountId"));
}

// A configured display name wins, even an empty one. Otherwise first and last name are joined and
// trimmed, because a missing part leaves a stray space.
std::string PeerMonitor::display_name() {
  Data::User::Config config(users_);
  const json::value name = config.get("remote/display_name");
  if (!name.is_null()) return name.get_string().str();
  std::string full =
      text_of(config.get("reg/user/FirstName")) + " " + text_of(config.get("reg/user/LastName"));
  const auto first = full.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = full.find_last_not_of(" \t\r\n\f\v");
  // With " ab" first is 1 and last is 2, so two characters are kept. The npos test above has
  // already dealt with text that is blank throughout.
  return full.substr(first, last - first + 1);
}

namespace {

// Read once per pass, so the messages built in that pass agree with each other. The two address
// fields are digests used for routing on the relay; account and email are the plain values placed
// inside messages.
struct OwnIdentity {
  std::string account;
  std::string account_address;
  std::string email_address;
  std::string email;
  std::string caller;
  json::value caller_sn;
};

json::value online_message(const OwnIdentity& me, const Peers& row) {
  return peer_rows::online_message(me.account, me.caller, me.caller_sn, row);
}

json::value invite_message(const OwnIdentity& me, const Peers& row) {
  json::value m = json::value::make_object();
  m["type"] = "invite";
  m["account"] = me.account;
  m["email"] = me.email;
  m["caller"] = me.caller;
  m["link"] = nullable(row.link_id);
  m["message"] = nullable(row.invite_message);
  return m;
}

// The user's own addresses and profile, or none (logged) when the account id or e-mail is unset.
std::optional<OwnIdentity> read_identity(const dba::db_sqlite& db,
                                         const std::function<std::string()>& display_name) {
  Data::User::Config config(db);
  const json::value account = config.get("reg/user/AccountId");
  const json::value email = config.get("reg/user/Email");
  if (account.is_null() || email.is_null()) {
    TD_LOG(applog::WARNING) << "PeerMontior: account id or email missing";
    return std::nullopt;
  }
  return OwnIdentity{text_of(account),
                     Data::User::at_wrapped_sha1_hex(text_of(account)),
                     Data::User::sha1_hex(text_of(email)),
                     text_of(email),
                     display_name(),
                     config.get("remote/display_sn")};
}

// Fills `map` with the "online" message of every selected row and records where each went;
// returns the addresses in row order.
json::array_type collect_online(Peers& rows, const OwnIdentity& me, json::value& map,
                                std::set<PeerId>& sent, std::map<PeerId, std::string>& addresses) {
  json::array_type out;
  for (; rows.current_row() < rows.row_count(); rows.next()) {
    const std::string a = rows.account_digest();
    out.push_back(a);
    map[a] = online_message(me, rows);
    // This record is what stops the next refresh_presence() from announcing the peer again, and
    // the stored address is what a later withdrawal uses. Both containers belong to the monitor,
    // so the caller must hold mutex_.
    sent.insert(rows.peerid.get());
    addresses[rows.peerid.get()] = a;
  }
  return out;
}

// Builds one call that serves many peers: message_map gives each address its own message. Both
// arguments are moved from.
json::value connect_args(json::value from, json::value map) {
  json::value on = json::value::make_object();
  on["from"] = std::move(from);
  on["include_online"] = true;
  on["message_map"] = std::move(map);
  return on;
}

}  // namespace

// Compares the peers that should know about the user with those already told, withdraws what no
// longer applies and announces what is new. Running it again without a change sends nothing, which
// lets the commit listener call it after any change to the peers table. The transaction is opened
// before mutex_, the same order as in send_online(); keep it so, to avoid a deadlock between the
// two.
void PeerMonitor::refresh_presence() {
  if (relay_.expired()) return;
  dba::shared_transaction t(users_);
  std::lock_guard lock(mutex_);
  const auto linked = select_ids(users_, [](const Peers& p) {
    return p.peer_state == state_of(ACTIVE) && dba::is_not_null(p.account_id);
  });
  const auto invited = select_ids(users_, [](const Peers& p) {
    return p.peer_state == state_of(INVITED) && dba::is_not_null(p.peer_email);
  });
  std::set<PeerId> new_a, gone_a, new_i, gone_i;
  // With linked {1,2,3} and online_sent_ {2,3,4}, new_a becomes {1} and gone_a becomes {4}; peers
  // 2 and 3 are left alone.
  std::ranges::set_difference(linked, online_sent_, std::inserter(new_a, new_a.end()));
  std::ranges::set_difference(online_sent_, linked, std::inserter(gone_a, gone_a.end()));
  std::ranges::set_difference(invited, invite_sent_, std::inserter(new_i, new_i.end()));
  std::ranges::set_difference(invite_sent_, invited, std::inserter(gone_i, gone_i.end()));

  json::array_type withdrawn;
  const auto withdraw = [&](const std::set<PeerId>& gone, std::set<PeerId>& sent) {
    for (const PeerId id : gone) {
      if (auto it = sent_address_.find(id); it != sent_address_.end())
        withdrawn.push_back(it->second);
      sent.erase(id);
    }
  };
  // Withdrawal must come before the announcements because sent_address_ keeps one address per
  // peer. When peer 7 goes from INVITED to ACTIVE it is in both gone_i and new_a: its e-mail
  // digest is withdrawn here, and only later is the entry overwritten with its account digest.
  withdraw(gone_a, online_sent_);
  withdraw(gone_i, invite_sent_);
  if (!withdrawn.empty()) {
    json::value args = json::value::make_object();
    args["ids"] = json::value(std::move(withdrawn));
    args["send_disconnect"] = true;
    send("notify_cancel", args);
  }

  if (options_.auto_accept_invite) {
    const auto requests =
        select_ids(users_, [](const Peers& p) { return p.peer_state == state_of(REQUEST); });
    if (!requests.empty()) {
      // The timer holds the database, not the monitor: accepting does not need it.
      later(std::chrono::minutes(1), [db = users_, requests] {
        dba::unique_transaction accept(db);
        Peers peers(db);
        peers.peer_email.set_null();
        peers.invite_message.set_null();
        peers.peer_state.set(state_of(ACTIVE));
        // The state is tested again because a minute has passed: a request answered otherwise in
        // the meantime must not be turned ACTIVE. The test also makes repeated timers harmless,
        // since each refresh during that minute starts another one for the same requests.
        peers.update(dba::in_values(peers.peerid, requests) &&
                     peers.peer_state == state_of(REQUEST));
        accept.commit();
      });
    }
  }

  if (new_a.empty() && new_i.empty()) return;
  const auto identity = read_identity(users_, [this] { return display_name(); });
  // Nothing has been added to the sent sets yet, so the same peers count as new on the next
  // refresh and are announced once the account id and e-mail are set.
  if (!identity) return;
  const OwnIdentity& me = *identity;

  if (!new_a.empty()) {
    Peers rows(users_);
    json::value map = json::value::make_object();
    rows.select(dba::in_values(rows.peerid, new_a));
    json::array_type addresses = collect_online(rows, me, map, online_sent_, sent_address_);
    if (!addresses.empty()) {
      json::value off = json::value::make_object();
      off["ids"] = json::value(std::move(addresses));
      off["from"] = array_of({me.account_address});
      off["message"] = json::value();
      // The disconnect goes out before the connect for the same addresses; in the opposite order
      // it would apply to the connection just requested.
      send("notify_disconnect", off);
      send("notify_connect", connect_args(array_of({me.account_address}), std::move(map)));
    }
  }
  if (!new_i.empty()) {
    Peers rows(users_);
    json::value map = json::value::make_object();
    bool any = false;
    for (rows.select(dba::in_values(rows.peerid, new_i)); rows.current_row() < rows.row_count();
         rows.next()) {
      // Invited peers are selected by their e-mail alone, so the e-mail digest is the address here
      // rather than the account digest used for linked peers.
      const std::string e = rows.email_digest();
      map[e] = invite_message(me, rows);
      invite_sent_.insert(rows.peerid.get());
      sent_address_[rows.peerid.get()] = e;
      any = true;
    }
    if (any) {
      // An invitation is sent from both the account address and the e-mail address, while an
      // online message uses only the account address.
      send("notify_connect",
           connect_args(array_of({me.account_address, me.email_address}), std::move(map)));
    }
  }
}

// Announces the user to every linked ACTIVE peer, including those already in online_sent_, which
// refresh_presence() would skip. Invitations are not repeated. The peers are recorded as sent, so
// a following refresh does not announce them twice.
void PeerMonitor::send_online() {
  if (relay_.expired()) return;
  dba::shared_transaction t(users_);
  std::lock_guard lock(mutex_);
  const auto identity = read_identity(users_, [this] { return display_name(); });
  if (!identity) return;
  const OwnIdentity& me = *identity;
  Peers rows(users_);
  json::value map = json::value::make_object();
  rows.select(rows.peer_state == state_of(ACTIVE) && dba::is_not_null(rows.account_id));
  if (collect_online(rows, me, map, online_sent_, sent_address_).empty()) return;
  send("notify_connect", connect_args(array_of({me.account_address}), std::move(map)));
}

namespace {

// "sync" is written only when true, and on_account_update() reads a missing flag as false. The
// JSON arguments are taken by value and moved into the message.
void send_account_update(const std::function<void(const json::value&)>& send_once, json::value ids,
                         json::value from, json::array_type peers, json::value profile_sn,
                         bool sync) {
  json::value message = json::value::make_object();
  message["type"] = "account_update";
  if (sync) message["sync"] = true;
  message["peers"] = json::value(std::move(peers));
  message["profile_sn"] = std::move(profile_sn);
  json::value args = json::value::make_object();
  args["ids"] = std::move(ids);
  args["from"] = std::move(from);
  args["message"] = std::move(message);
  send_once(args);
}

}  // namespace

// Sends this engine's full peer list to the account's own address and asks for an answer. IGNORED
// and REMOVED rows are included so that those decisions also reach the other engines; INVITED and
// REQUEST rows stay local. The read transaction closes before anything is sent.
void PeerMonitor::sync_account() {
  const std::string account = own_account_id();
  if (account.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: my account id unknown";
    return;
  }
  Data::User::Config config(users_);
  const json::value my_sn = config.get("remote/display_sn");
  json::array_type entries;
  {
    dba::shared_transaction t(users_);
    Peers rows(users_);
    for (rows.select(dba::in_values(
             rows.peer_state, std::set{state_of(ACTIVE), state_of(IGNORED), state_of(REMOVED)}));
         rows.current_row() < rows.row_count(); rows.next())
      entries.push_back(peer_entry(rows));
  }
  const std::string address = Data::User::at_wrapped_sha1_hex(account);
  send_account_update([this](const json::value& a) { send("notify_once", a); }, array_of({address}),
                      array_of({address}), std::move(entries), my_sn, true);
}

// Tells the account's other engines about the given peers only. Without the sync flag, an engine
// answers only when it holds a newer serial for one of them. Ids that match no row are skipped,
// and if none match nothing is sent.
void PeerMonitor::update_peers(const std::set<Data::User::PeerId>& peers) {
  json::array_type entries;
  {
    dba::shared_transaction t(users_);
    Peers rows(users_);
    for (rows.select(dba::in_values(rows.peerid, peers)); rows.current_row() < rows.row_count();
         rows.next())
      entries.push_back(peer_entry(rows));
  }
  if (entries.empty()) return;
  const std::string account = own_account_id();
  if (account.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: my account id unknown";
    return;
  }
  Data::User::Config config(users_);
  const std::string address = Data::User::at_wrapped_sha1_hex(account);
  send_account_update([this](const json::value& a) { send("notify_once", a); }, array_of({address}),
                      array_of({address}), std::move(entries), config.get("remote/display_sn"),
                      false);
}

// Merges a peer list from another engine of the same account. ids[0] is the sending engine and
// ids[1] must be this account's address, or the message is refused. For each hash the higher
// serial wins: newer remote entries are stored, newer local ones are sent back, and unknown hashes
// may become placeholder rows.
void PeerMonitor::on_account_update(const json::array_type& ids,
                                    const json::object_type& message_object) {
  const json::value message(message_object);
  const std::string account = own_account_id();
  if (account.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: my account id unknown";
    return;
  }
  const std::string address = Data::User::at_wrapped_sha1_hex(account);
  if (ids.size() < 2 || text_of(ids[1]) != address) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid account id (not my account)";
    return;
  }
  const std::string engine = text_of(ids[0]);
  if (engine.empty()) {
    TD_LOG(applog::WARNING) << "PeerMonitor: invalid engine id";
    return;
  }
  json::value my_sn;
  {
    Data::User::Config config(users_);
    my_sn = config.get("remote/display_sn");
  }
  const json::value& their_sn = message["profile_sn"];
  // The profile is requested only when the sender's serial is higher: with 3 here and 5 there a
  // request goes out, with 5 on both sides none does. A null serial here counts as older than any
  // serial received.
  if (!their_sn.is_null() && (my_sn.is_null() || my_sn < their_sn)) {
    json::value request = json::value::make_object();
    request["type"] = "profile_request";
    request["account"] = account;
    json::value args = json::value::make_object();
    args["ids"] = array_of({engine});
    args["message"] = std::move(request);
    send("notify_once", args);
  }
  const bool sync = message["sync"].is_boolean() && message["sync"].get_boolean();
  const json::value& peers = message["peers"];
  if (!peers.is_array() || peers.get_array().empty()) return;

  std::set<std::string> hashes;
  std::map<std::string, json::value> pending;
  for (const auto& e : peers.get_array()) {
    const json::value& h = e.get_object().empty() ? json::value() : e["hash"];
    if (h.is_string() && !h.get_string().empty()) {
      hashes.insert(h.get_string().str());
      // The two containers start with the same hashes but serve different ends: pending shrinks as
      // rows are matched, while hashes stays complete for the not-in query below. If a hash is
      // listed twice, the last entry counts.
      pending[h.get_string().str()] = e;
    }
  }

  json::array_type answer;
  {
    // Reading the serials, comparing them and writing the result share one write transaction, so a
    // local change cannot slip in between and be overwritten by an older state.
    dba::unique_transaction t(users_);
    Peers rows(users_);
    std::vector<std::pair<PeerId, json::value>> applied;
    for (rows.select(dba::in_values(rows.link_hash, hashes)); rows.current_row() < rows.row_count();
         rows.next()) {
      const std::string h = rows.link_hash.get();
      auto it = pending.find(h);
      // The entry is erased at its first match, so a second row with the same hash is left
      // untouched.
      if (it == pending.end()) continue;
      const json::value e = it->second;
      pending.erase(it);
      const std::int64_t remote_sn = e["sn"].get_integer_or(0);
      const std::int64_t local_sn = rows.peer_sn.get();
      // With 5 received and 7 here, the local entry goes into the answer and the row stays. With 9
      // received, the row takes the remote state and serial below. Equal serials mean both sides
      // already agree.
      if (remote_sn < local_sn) {
        answer.push_back(peer_entry(rows));
        continue;
      }
      if (remote_sn == local_sn) continue;
      const std::int64_t st = e["state"].get_integer_or(-1);
      // A separate Peers object carries the update, so the columns set for writing do not mix with
      // the row the loop is reading.
      Peers update(users_);
      const bool linked = !rows.account_id.is_null() && !rows.link_id.is_null();
      // When the state is not adopted, the serial is not stored either, so the row does not claim
      // a version it never took over.
      if (!adopt_link_state(update, st, linked, h)) continue;
      // Storing the sender's serial, not a fresh one, leaves both engines equal, so the next
      // exchange of this entry causes no further traffic.
      update.peer_sn.set(remote_sn);
      update.update(update.peerid == rows.peerid.get());
    }
    if (sync) {
      // A sync request lists the sender's peers, so rows here whose hash it did not mention are
      // added to the answer. The states match those that sync_account() sends.
      Peers rest(users_);
      for (rest.select(dba::in_values(rest.peer_state, std::set{state_of(ACTIVE), state_of(IGNORED),
                                                                state_of(REMOVED)}) &&
                       dba::not_in_values(rest.link_hash, hashes));
           rest.current_row() < rest.row_count(); rest.next())
        answer.push_back(peer_entry(rest));
    }
    Peers table(users_);
    const std::int64_t max_sn = Peers::max_peer_sn(table);
    // Only hashes without a local row are left in pending. An entry that placeholder_state() turns
    // down is skipped; the others become rows holding just hash, serial and state.
    for (const auto& [h, e] : pending) {
      const std::int64_t st = e["state"].get_integer_or(-1);
      const std::int64_t sn = e["sn"].get_integer_or(0);
      const std::optional<std::int32_t> state = placeholder_state(st, sn, max_sn);
      if (!state) continue;
      Peers row(users_);
      row.link_hash.set(h);
      row.peer_sn.set(sn);
      row.peer_state.set(state_of(*state));
      row.insert(&row.peerid);
    }
    t.commit();
  }
  // The answer is sent after the commit, so a failed transaction sends none. A sync is answered
  // even with an empty list, which still carries the profile serial. The answer goes to the one
  // engine that asked and has sync off, so two engines do not keep asking each other for full
  // lists.
  if (sync || !answer.empty()) {
    send_account_update([this](const json::value& a) { send("notify_once", a); },
                        array_of({engine}), array_of({address}), std::move(answer), my_sn, false);
  }
}

// If sync_library() throws, the waiting mail is still handled, but the exception goes on to the
// caller and the transfers are not scheduled.
void PeerMonitor::library_status_changed() {
  TD_LOG(applog::DEBUG) << "PeerMonitor::library_status_changed()";
  // Mail that waited for a library is fetched also when a listing failed.
  try {
    sync_library();
  } catch (...) {
    parcelyn_library_status_changed();
    throw;
  }
  parcelyn_library_status_changed();
  schedule_sync_transfers();
}

void PeerMonitor::sync_library() {
  TD_LOG(applog::INFO) << "PeerMonitor: sync_library";
  // The ids are collected first so that the read transaction is closed before send_library() runs
  // for each of them.
  std::vector<PeerId> online;
  {
    dba::shared_transaction t(users_);
    Data::User::PeersEngines engines(users_);
    for (engines.select(dba::is_not_null(engines.peerid));
         engines.current_row() < engines.row_count(); engines.next())
      online.push_back(engines.peerid.get());
  }
  // One call per engine row: a peer's later engines find their listing unchanged.
  for (const PeerId peer : online) send_library(peer);
}

void PeerMonitor::watch_library(const std::shared_ptr<Data::LibDB>& library,
                                const std::string& account) {
  std::erase_if(watched_libraries_, [](const auto& weak) { return weak.expired(); });
  // A library gets one listener however often this is called; a later call for the same library
  // returns here, even with a different account. Expired entries are removed first so the set does
  // not grow with closed libraries.
  if (!watched_libraries_.insert(library).second) return;
  library->add_commit_listener([weak = weak_from_this(), account](
                                   const dba::db_sqlite& db, const std::set<std::string>& tables) {
    return lib_commit_perms(weak, account, tables, db);
  });
}

bool PeerMonitor::lib_commit_perms(const std::weak_ptr<PeerMonitor>& weak,
                                   const std::string& account, const std::set<std::string>& tables,
                                   const dba::db_sqlite& library) {
  const std::shared_ptr<PeerMonitor> self = weak.lock();
  if (!self) return false;
  Data::Lib::Config config(library);
  // The table name is looked up at each commit, so permissions set after the listener was added
  // take effect. If it is "p1", a commit touching "main.p1" arms the view, as do changes to
  // albums, album images or images.
  const std::string permissions = config.get_table_permissions(account);
  if (permissions.empty()) {
    TD_LOG(applog::DEBUG) << "no permissions set";
    return true;
  }
  if (tables.count("main." + permissions) || tables.count("main.albums") ||
      tables.count("main.album_images") || tables.count("main.images")) {
    TD_LOG(applog::INFO) << "update peer library view in 10 seconds";
    self->arm_library_view();
  }
  return true;
}

// Groups a burst of commits into one resync. Three quick commits give generations 1, 2 and 3
// within one burst; timers 1 and 2 still fire but find a newer generation and do nothing, and
// timer 3 sends the view. Only the first commit of a burst starts the longest wait, so steady
// commits cannot postpone the view forever.
void PeerMonitor::arm_library_view() {
  std::uint64_t generation;
  std::optional<std::uint64_t> burst;
  {
    std::lock_guard lock(timer_mutex_);
    // A new expiry cancels the quiet wait still pending: only the last of a burst
    // resynchronises, unless the burst outlasts the longest wait of its first change.
    if (view_pending_) {
      TD_LOG(applog::DEBUG)
          << "timer: "
          << boost::system::error_code(boost::asio::error::operation_aborted).message();
    } else {
      burst = ++view_burst_;
    }
    generation = ++view_generation_;
    view_pending_ = true;
  }
  // The timers are started after timer_mutex_ is released, because their jobs take the same mutex
  // and a scheduler might run them straight away.
  if (burst) {
    later(library_view_longest, [weak = weak_from_this(), burst = *burst] {
      if (auto self = weak.lock()) self->library_view_longest_timer(burst);
    });
  }
  later(library_view_delay, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->library_view_timer(generation);
  });
}

void PeerMonitor::library_view_timer(std::uint64_t generation) {
  {
    std::lock_guard lock(timer_mutex_);
    // Cancelled (and logged then), or the longest wait sent the view already.
    if (generation != view_generation_ || !view_pending_) return;
    // Clearing the flag under the lock lets only one of the two timers send a given burst, and
    // makes the next commit open a new one. The lock is dropped before the sync, so commits during
    // it can arm the next view.
    view_pending_ = false;
  }
  library_view_due();
}

void PeerMonitor::library_view_longest_timer(std::uint64_t burst) {
  {
    // If burst 1 ended quietly and burst 2 is now waiting, the timer of burst 1 sees 1 against 2
    // and leaves the newer wait alone.
    std::lock_guard lock(timer_mutex_);
    // The burst ended quietly already, or a later one began.
    if (burst != view_burst_ || !view_pending_) return;
    view_pending_ = false;
  }
  library_view_due();
}

// Runs from a timer with no caller to report to, so a standard exception is logged here instead of
// escaping into the scheduler. The next relevant commit arms a new attempt.
void PeerMonitor::library_view_due() {
  try {
    sync_library();
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "PeerMonitor: exception: " << e.what();
  }
}

}  // namespace Logic
