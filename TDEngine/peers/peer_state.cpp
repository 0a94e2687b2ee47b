/*
 * Finds the handler for a peer's call and gives the data methods what they need first: who is
 * calling and what that peer may see. find_method looks the name up in a static table whose
 * lambdas cast the session back to PeerState and wrap finished values as pullers. read_library
 * goes from the recognised peer to the library database, a shared transaction and the permissions.
 * The context and permissions last read stay in cache_, valid only for the same connection and
 * change count. Thread-local guards limit how calls may run other calls.
 */
#include "TDEngine/peers/peer_state.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/ui_core/album_listing.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace peer_state {

// Nesting of the calls that run other calls, on this thread: "multiQuery", "arrayOpen" and
// "arrayCompare".  Sub-calls are counted from the outermost of them.
thread_local int nesting_depth = 0;
thread_local int sub_calls = 0;
// Whether an array method runs on this thread (it holds its store's lock).
thread_local bool in_array_method = false;

class nesting_level {
 public:
  // The limit is tested before the depth is raised, so a refused level leaves the count as it was;
  // its destructor does not run. With max_nesting 4, depths 0 to 3 may enter and a fifth level
  // throws.
  nesting_level() {
    if (nesting_depth == PeerState::max_nesting) throw std::logic_error("multiQuery too deep");
    // The old depth 0 marks the outermost call, the only one that resets the counter; nested calls
    // go on counting from there.
    if (nesting_depth++ == 0) sub_calls = 0;
  }
  // Runs on exceptions too, so a failed call does not leave its depth behind for the next session
  // served by this thread.
  ~nesting_level() { --nesting_depth; }
  nesting_level(const nesting_level&) = delete;
  nesting_level& operator=(const nesting_level&) = delete;
};

class array_method {
 public:
  explicit array_method(const char* name) {
    // Throwing before the flag is set matters: the refused guard is never destroyed, so the outer
    // array method's flag stays true until that method ends.
    if (in_array_method)
      throw std::logic_error(std::string("method '") + name + "' cannot run as an array");
    in_array_method = true;
  }
  ~array_method() { in_array_method = false; }
  array_method(const array_method&) = delete;
  array_method& operator=(const array_method&) = delete;
};

using handler = comm::state::handler;

// The cast is unchecked, so a handler from the table must only be run on a PeerState.
PeerState& peer_of(comm::state& s) { return static_cast<PeerState&>(s); }

// Adapts a method that returns a finished value. Methods that already return a puller, such as
// getPhoto and multiQuery, are entered in the table without it.
template <class F>
handler complete(F f) {
  return [f](comm::state& s, const json::value& args) {
    return json::value_puller(f(peer_of(s), args));
  };
}

const std::map<std::string, handler, std::less<>>& method_table() {
  // Built once (a function-local static), never changed afterwards.
  static const std::map<std::string, handler, std::less<>> table = [] {
    std::map<std::string, handler, std::less<>> t;
    t.emplace("version", complete([](PeerState& p, const json::value& a) {
                return static_cast<RemoteState&>(p).version(a);
              }));
    // The array guard comes first, so an array method inside another is refused as such before the
    // nesting limit is looked at.
    t.emplace("arrayOpen", [](comm::state& s, const json::value& a) {
      const array_method guard("arrayOpen");
      const nesting_level level;
      return peer_of(s).arrays().arrayOpen(a);
    });
    // Takes no nesting level because closing an array runs no other method; the array guard is
    // still needed for the store's lock.
    t.emplace("arrayClose", complete([](PeerState& p, const json::value& a) {
                const array_method guard("arrayClose");
                return p.arrays().arrayClose(a);
              }));
    t.emplace("arrayCompare", complete([](PeerState& p, const json::value& a) {
                const array_method guard("arrayCompare");
                const nesting_level level;
                return p.arrays().arrayCompare(a);
              }));
    t.emplace("arraySlice", [](comm::state& s, const json::value& a) {
      const array_method guard("arraySlice");
      return peer_of(s).arrays().arraySlice(a);
    });
    t.emplace("albumTypes",
              complete([](PeerState&, const json::value& a) { return PeerState::albumTypes(a); }));
    t.emplace("albums",
              complete([](const PeerState& p, const json::value& a) { return p.albums(a); }));
    t.emplace("photos",
              complete([](const PeerState& p, const json::value& a) { return p.photos(a); }));
    t.emplace("faces",
              complete([](const PeerState& p, const json::value& a) { return p.faces(a); }));
    t.emplace("people",
              complete([](const PeerState& p, const json::value& a) { return p.people(a); }));
    t.emplace("getThumbnail",
              complete([](const PeerState& p, const json::value& a) { return p.getThumbnail(a); }));
    t.emplace("getPhoto", [](comm::state& s, const json::value& a) {
      return static_cast<const PeerState&>(peer_of(s)).getPhoto(a);
    });
    t.emplace("getPhotoBlock", complete([](const PeerState& p, const json::value& a) {
                return p.getPhotoBlock(a);
              }));
    // multiQuery opens its nesting level itself, so no guard is needed here.
    t.emplace("multiQuery",
              [](comm::state& s, const json::value& a) { return peer_of(s).multiQuery(a); });
    return t;
  }();
  return table;
}

}  // namespace peer_state

// `peer` is a reference, so `who` must outlive this object. `config` is declared before `table`
// and must stay so, since reading the table name uses it.
PeerState::permission_context::permission_context(const peer_context& who, const dba::db_sqlite& db)
    : peer(who), config(db), table(config.get_table_permissions(who.own_account)) {
  const json::value sharing =
      Data::Lib::Config::get_account(who.own_account, "/sharing/enable", config);
  // Sharing needs a real boolean: a missing key, the number 1 or the string "true" leaves
  // `permissions` null, and then no album or photo matches.
  if (sharing.is_boolean() && sharing.get_boolean() && !table.empty())
    permissions = std::make_unique<Data::Lib::AlbumsPermissions>(db, table);
}

// The declaration order does the work here: `who` is held before `seen` refers to it, and the
// transaction is open before `seen` reads the permissions. Destruction runs the other way round.
PeerState::library_read::library_read(std::shared_ptr<const peer_context> caller)
    : who(std::move(caller)), db(UI::library_db()), tr(*db), seen(*who, *db) {}

std::shared_ptr<PeerState> PeerState::create(Data::User::PeerId peer,
                                             const std::shared_ptr<comm::state>& parent) {
  std::shared_ptr<PeerState> state = boostx::make_managed<PeerState>(peer, private_tag{});
  if (parent) comm::state::set_parent(state, parent);
  return state;
}

PeerState::PeerState(Data::User::PeerId id, private_tag) : peer(id), arrays_(*this) {}

PeerState::~PeerState() = default;

comm::state::handler PeerState::find_method(const std::string& method) {
  const auto& table = peer_state::method_table();
  const auto found = table.find(MethodTable::resolve_name(method));
  return found == table.end() ? handler() : found->second;
}

// All reads share one transaction, so account, peer row and groups belong to the same state. An
// early return leaves the later members empty: without an own account nothing is filled, and
// without an active peer row only own_account is.
PeerState::peer_context PeerState::read_peer_context() const {
  peer_context c;
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::shared_transaction tr(*users);
  const json::value account = Data::User::Config(*users).get("reg/user/AccountId");
  if (account.is_null()) return c;
  c.own_account = account.get_string().str();
  // MIN returns one row even when nothing matches, with NULL in it, hence the null test in the
  // callback.
  each_row(*users,
           "SELECT MIN(account_id) FROM main.peers WHERE peer_state = 0 AND peerid = ? AND "
           "account_id IS NOT NULL;",
           {peer.value}, [&](sqlite::statement& s) {
             if (!is_null_at(s, 0)) c.peer_account = text_at(s, 0);
           });
  if (c.peer_account.empty()) return c;
  each_row(*users,
           "SELECT DISTINCT g.group_guid FROM main.peers_in_groups l JOIN main.peer_groups g "
           "ON g.groupid = l.groupid WHERE l.peerid = ? AND g._df IS NULL;",
           {peer.value}, [&](sqlite::statement& s) { c.peer_groups.insert(text_at(s, 0)); });
  return c;
}

std::shared_ptr<const PeerState::peer_context> PeerState::session_peer_context() const {
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  // Counted before reading: a change made meanwhile makes the next call read again.
  const std::uint64_t changes = users->change_count();
  std::shared_ptr<const peer_context> kept;
  {
    std::lock_guard lock(cache_.mutex);
    kept = cache_.who;
    // A change count means something only for the connection it was read from, so both must match.
    // If the kept connection is gone, lock() gives null and the context is read again.
    if (kept && cache_.users_changes == changes && cache_.users.lock() == users->state())
      return kept;
  }
  auto fresh = std::make_shared<const peer_context>(read_peer_context());
  // An unchanged context keeps its identity, and with it the permissions read for it.
  if (kept && *kept == *fresh) fresh = kept;
  // The lock is taken a second time because the database was read without it. Connection, count
  // and context are replaced together, so they always describe one reading.
  std::lock_guard lock(cache_.mutex);
  cache_.users = users->state();
  cache_.users_changes = changes;
  cache_.who = fresh;
  return fresh;
}

std::shared_ptr<const PeerState::peer_context> PeerState::recognised_peer() const {
  std::shared_ptr<const peer_context> who = session_peer_context();
  if (who->peer_account.empty()) return nullptr;
  return who;
}

std::unique_ptr<const PeerState::library_read> PeerState::read_library() const {
  std::shared_ptr<const peer_context> who = recognised_peer();
  if (!who) return nullptr;
  return std::make_unique<const library_read>(std::move(who));
}

// Requires a non-null `who`. It is compared by address, not by content, which works because
// session_peer_context hands out the same object while the context is unchanged.
Data::Lib::AlbumsPermissions::result_ptr PeerState::session_permissions(
    const std::shared_ptr<const peer_context>& who, const dba::db_sqlite& library) const {
  const std::uint64_t changes = library.change_count();
  {
    std::lock_guard lock(cache_.mutex);
    // A null result is kept as well: `seen_by` records that the question was answered, so an
    // unshared library is not examined again on every call.
    if (cache_.seen_by == who && cache_.library_changes == changes &&
        cache_.library.lock() == library.state())
      return cache_.seen;
  }
  const permission_context context(*who, library);
  Data::Lib::AlbumsPermissions::result_ptr seen;
  if (context.permissions)
    seen = context.permissions->get_permissions(who->peer_account, who->peer_groups);
  std::lock_guard lock(cache_.mutex);
  cache_.library = library.state();
  cache_.library_changes = changes;
  cache_.seen_by = who;
  cache_.seen = seen;
  return seen;
}

// Reads no peer context, so it also answers a peer that is not recognised.
json::value PeerState::albumTypes(const json::value&) {
  json::value result = json::value::make_array();
  for (const auto* root = Data::Lib::Albums::roots(); root != Data::Lib::Albums::roots_end();
       ++root)
    result.push_back(album_type_object(*root));
  return result;
}

// Runs the queries in order and collects their replies in the same order. An exception from one of
// them ends the whole call, so no partial array is returned.
json::value_puller PeerState::multiQuery(const json::value& args) {
  const peer_state::nesting_level level;
  // Every sub-call reads the same state of both databases.
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::shared_transaction user_tr(*users);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction library_tr(*db);
  json::array_puller reply;
  for (const json::value& query : args["queries"].get_array()) {
    // The result is unused; the call is there to throw when the entry is not an object, before its
    // members are read. The same check follows for "args".
    query.get_object();
    const std::string method = query["method"].get_string().str();
    const json::value& call_args = query["args"];
    call_args.get_object();
    // Counts before running, so the 256th sub-call still runs and the 257th throws. A nested
    // multiQuery counts itself and its own queries: two outer queries, one of them a multiQuery of
    // three, make five.
    if (++peer_state::sub_calls > max_sub_calls) throw std::logic_error("too many queries");
    reply.push_back(dispatch_call(method, call_args, status_function()));
  }
  reply.push_back(std::nullopt);
  return json::value_puller(reply);
}

}  // namespace Logic
