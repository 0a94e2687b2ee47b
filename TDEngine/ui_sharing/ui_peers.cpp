/*
 * Lists the libraries announced by online peers and passes browsing calls on to the engine that
 * owns a library. A forwarded call comes in through a lambda bound for its row of k_forwarded and
 * runs through forward and peerCall, which finds the connection, to call_and_wait, which turns the
 * asynchronous reply into a return value or an exception. peerLibraries takes another path: it
 * reads the user database alone and contacts no peer.
 */
#include "TDEngine/ui_sharing/ui_peers.hpp"

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/logger.hpp"
#include "comm/cross_thread_copy.hpp"
#include "comm/exception.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_peers {

constexpr const char* k_library_id = "LibraryId";
constexpr const char* k_peer_id = "PeerId";
constexpr const char* k_peer_ids = "PeerIds";
constexpr const char* k_connection_failed = "connection to peer failed";

// The UI's browsing methods and the engine methods they call.
struct forwarded {
  const char* name;
  const char* remote;
};

// The bound lambdas keep references to these rows, so the array must outlive every method table;
// at namespace scope it does.
constexpr forwarded k_forwarded[] = {
    {"peerAlbumTypes", "albumTypes"},
    {"peerAlbums", "albums"},
    {"peerPhotos", "photos"},
    {"peerFaces", "faces"},
    {"peerPeople", "people"},
    {"peerGetThumbnail", "getThumbnail"},
    {"peerGetPhoto", "getPhoto"},
    {"peerArrayOpen", "arrayOpen"},
    {"peerArrayClose", "arrayClose"},
    {"peerArraySlice", "arraySlice"},
    {"peerArrayCompare", "arrayCompare"},
};

// A connection may lack either session, so a null pointer counts as not connected.
bool connected(const std::shared_ptr<PeerConnection::remote_state>& session) {
  return session && session->state() == PeerConnection::session_connected;
}

// The "data" of a reply message, or its error thrown as its own kind.
json::value reply_data(const json::value& reply) {
  const std::int64_t code = reply["code"].get_integer();
  if (code != 0) {
    comm::throw_error(reply["error"].get_string().str(), static_cast<std::int32_t>(code));
  }
  return reply["data"];
}

// One call on `connection`, waited for on the calling thread (an interruption point).  The
// connection answers every call once: its reply, the deadline's time-out or its shutdown error.
json::value call_and_wait(PeerConnection& connection, const std::string& method,
                          const json::value& args) {
  // One live session of either kind is enough.
  if (!connected(connection.local_session()) && !connected(connection.proxy_session())) {
    throw comm::connection_failure();
  }
  boostx::cross_thread_copy<json::value> copy;
  auto store = copy.callback();
  // The reply is a reference handed to the callback, so it is copied to the heap before it crosses
  // to the waiting thread.
  connection.call(
      method, args,
      [store](const json::value& reply) { store(std::make_shared<json::value>(reply)); },
      peer_call_timeout);
  store = decltype(store)(nullptr);  // only the connection's copy may keep us waiting
  const std::shared_ptr<json::value> reply = copy.wait();
  if (!reply) throw comm::connection_failure();  // dropped unanswered
  return reply_data(*reply);
}

json::value forward(const forwarded& method, const json::value& args) {
  TD_LOG(applog::DEBUG) << "Start/End UI::" << method.name << "()";
  // peerCall returns a reference to this local; returning by value copies it out before it is
  // destroyed.
  json::value result;
  return UI_Peers::peerCall(method.remote, args, result);
}

}  // namespace ui_peers

void throw_not_implemented() { throw std::runtime_error("not implemented"); }

UI_Peers::library_id UI_Peers::read_library_id(const json::value& args) {
  const json::array_type& pair = args[ui_peers::k_library_id].get_array();
  if (pair.size() != 2) throw std::invalid_argument("invalid library id");
  // The handle may be any JSON value, null included; only the engine id must be a string.
  return {pair[0].get_string().str(), pair[1]};
}

json::value& UI_Peers::peerCall(const std::string& method, const json::value& args,
                                json::value& result) {
  TD_LOG(applog::DEBUG) << "Start UI::peerCall()";
  library_id library = read_library_id(args);
  // The change is made on a copy, so the caller's arguments keep the full pair. For example
  // ["0123", 7] is sent as 7.
  json::value remote_args = args;
  remote_args[ui_peers::k_library_id] = std::move(library.handle);
  // hold is not read again, but it lives until the function returns and so spans the whole wait
  // for the reply.
  const auto [connection, hold] = PeerManager::instance()->get_connection(library.engine);
  if (!connection) throw comm::connection_failure(ui_peers::k_connection_failed);
  // Logged before the wait, so this line does not show that a reply came.
  TD_LOG(applog::DEBUG) << "End UI::peerCall()";
  result = ui_peers::call_and_wait(*connection, method, remote_args);
  return result;
}

json::value UI_Peers::peerLibraries(LocalUI&, const json::value& args) {
  handler_log log("peerLibraries");
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  Data::User::PeersLibrariesWithPeerId rows(*db);
  // Held in an optional so that it can be ended before the function returns.
  std::optional<dba::shared_transaction> read(std::in_place, *db);
  // Without PeerIds, or with null, each row matches. A given list starts from false instead, so []
  // selects nothing, and [null, "r1"] becomes "peerid is null, or in (1)".
  dba::sql_boolean where = dba::sql_boolean::constant(true);
  if (const json::value& wanted = args[ui_peers::k_peer_ids]; !wanted.is_null()) {
    where = dba::sql_boolean::constant(false);
    std::set<Data::User::PeerId> ids;
    for (const json::value& element : wanted.get_array()) {
      if (element.is_null()) {
        where = dba::is_null(rows.peerid);
      } else {
        ids.insert(Data::id_from_json<Data::User::PeerId>(element));
      }
    }
    // One peer asked for by name must be online; a wider question may find nobody.
    if (ids.size() == 1) {
      // Null is not in the set, so [null, "r3"] is checked as well, and so is one peer named
      // twice. Presence is judged by the engines, so an online peer without libraries gives an
      // empty list and no error.
      Data::User::PeersEngines engines(*db);
      if (engines.count(dba::select_set(engines.peerid), dba::in_values(engines.peerid, ids)) ==
          0) {
        throw comm::not_found_error("peer not online");
      }
    }
    if (!ids.empty()) where = where || dba::in_values(rows.peerid, ids);
  }
  rows.select(where);
  read.reset();  // the rows are read: peers may come and go while the result is built
  json::value result = json::value::make_array();
  for (; rows.current_row() < rows.row_count(); rows.next()) {
    // The announced data is the base, and the two members set below replace any of the same name
    // that the peer sent.
    json::value library(rows.lib_data.get());
    library[ui_peers::k_peer_id] =
        rows.peerid.is_null() ? json::value() : Data::id_to_json(rows.peerid.get());
    json::value id = json::value::make_array();
    id.push_back(json::value(rows.engineid.get()));
    // A NULL handle column throws here and ends the whole listing, whereas a stored JSON null is
    // passed on.
    id.push_back(rows.lib_handle.get());
    library[ui_peers::k_library_id] = std::move(id);
    result.push_back(std::move(library));
  }
  // Reached on success only; a failed call leaves no end line.
  log.end();
  return result;
}

void register_peer_methods(MethodTable& table) {
  // Bound for LocalUI, so remote UIs are not served.
  table.bind<LocalUI>("peerLibraries", &UI_Peers::peerLibraries);
  for (const ui_peers::forwarded& method : ui_peers::k_forwarded) {
    table.bind<LocalUI>(method.name, [&method](LocalUI&, const json::value& args) {
      return ui_peers::forward(method, args);
    });
  }
  // The explicit return type is needed because the body has no return statement;
  // throw_not_implemented never returns.
  table.bind<LocalUI>("getZoneAds",
                      [](LocalUI&, const json::value&) -> json::value { throw_not_implemented(); });
}

}  // namespace Logic
