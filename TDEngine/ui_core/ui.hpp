// The UI conversations: one Logic::UI per conversation with a user interface.  A LocalUI is made
// by the local UI server for each accepted connection; a RemoteUI by the relay for each remote
// session, bound under the relay's conversation.  Both answer through the UI method table
// (Logic::MethodTable::ui()); most methods are open to a LocalUI only.
//
// A UI owns its conversation's background calls, open arrays, undo records and cluster locks.
// Destruction order: live queries, undo records, open arrays, background calls, cluster locks.
//
// Thread-safety: calls of one conversation arrive one at a time; a local conversation's photo
// calls then go on on the photo pool, beside its later calls, and reach the UI only through
// parts that guard themselves, as background threads and open arrays do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/ui_core/active_query.hpp"
#include "TDEngine/ui_core/background_call.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/static_array.hpp"
#include "comm/state.hpp"
#include "dba/db_sqlite.hpp"

namespace comm {
class connection;
}

namespace Logic {

// The local UI's version text ("idString" of its "version" call), for the registration server.
void set_local_ui_string(const std::string& text);
std::string local_ui_string();

// A conversation whose "version" call negotiates and may name the peer.
class RemoteState : public comm::state {
 public:
  // The negotiation of comm::state; a LocalUI on a loopback connection also keeps a string
  // "idString" as the local UI's version text.
  json::value version(const json::value& args);
};

class UI : public RemoteState {
 public:
  // True for a LocalUI.
  const bool local;

  ~UI() override;

  // Makes the live query store of the connection.
  void connected() override;
  void interrupt() override;
  void connection_shutdown() override;
  handler find_method(const std::string& method) override;
  // A local conversation's photo calls run on the photo pool (photo_calls.hpp) and answer from
  // there, unless the connection has closed by the time a worker takes them; the others run
  // here, on the conversation's strand.
  void process_call(const std::string& method, const json::value& args,
                    const comm::call_context& context) override;
  // Whether the conversation's connection has closed (or its protocol gone): nothing sent on it
  // reaches the client any more.
  bool connection_closed() const;

  BackgroundCall& background_calls() { return background_calls_; }
  StaticArray& open_arrays() { return open_arrays_; }
  ActiveQuery& live_queries() { return live_queries_; }
  Data::undo_state& undo_state() { return undo_state_; }
  std::mutex& cluster_locks_mutex() { return cluster_locks_mutex_; }
  std::map<json::value, std::shared_ptr<void>>& cluster_locks() { return cluster_locks_; }
  // The serial of the last cluster-lock use; guarded by cluster_locks_mutex().
  std::uint32_t& cluster_lock_serial() { return cluster_lock_serial_; }

  // The open library's database; comm::handle_error "library not open" when none is open.
  static std::shared_ptr<dba::db_sqlite> library_db();

  json::value undo(const json::value& args);
  json::value ProcessingStatus(const json::value& args) const;
  json::value GetStatus(const json::value& args) const;

  // Binds the handlers of this part of the engine into the UI method table.
  static void register_methods(MethodTable& table);

 protected:
  explicit UI(bool is_local);

 private:
  std::mutex cluster_locks_mutex_;
  std::map<json::value, std::shared_ptr<void>> cluster_locks_;
  std::uint32_t cluster_lock_serial_ = 0;
  BackgroundCall background_calls_;
  StaticArray open_arrays_;
  Data::undo_state undo_state_;
  ActiveQuery live_queries_;
};

// The desktop UI's conversation.  Besides the UI methods it pauses and resumes face detection
// and keeps the engine state it last set (0 idle/paused, 1 monitoring, 2 processing), published
// as the status "EngineStatus"; it adds the "UsageReport" figures of the UI to the user
// configuration ("usage/ui_" + name, a real sum); and it tells the UI "ShutdownNow" when the
// engine closes the connection.  Its own members belong to its strand and take no lock.
class LocalUI : public UI {
 public:
  // The conversation of one accepted connection (the argument is not used).
  static std::shared_ptr<LocalUI> create(const std::shared_ptr<comm::connection>& ignored);

  // Releases a pause still held; "EngineStatus" then follows what detection really does.
  ~LocalUI() override;

  // Whether the peer is on this machine; a test double may answer otherwise.
  virtual bool peer_is_loopback();

  // Sends "ShutdownNow", then stops the conversation's live queries and background calls.
  void interrupt() override;
  void notification(const std::string& name, const json::value& value) override;

  json::value pausePhotoProcessing(const json::value& args);
  json::value resumePhotoProcessing(const json::value& args);
  std::int64_t getEngineStatus(const json::value& args);

  static void register_methods(MethodTable& table);

 protected:
  LocalUI() : UI(true) {}

  // The service pauses act on; a test double may give another.
  virtual std::shared_ptr<FaceDetection> face_detection();

 private:
  struct pause_hold {
    std::shared_ptr<FaceDetection> service;  // the one that issued the guard; empty: none held
    std::shared_ptr<void> guard;             // may own no pointer: only its release counts
  };

  pause_hold pause_;
  std::int32_t engine_state_ = 1;
};

class RemoteUI : public UI {
 public:
  // A conversation bound under `parent` (the relay's conversation).
  static std::shared_ptr<RemoteUI> create(const std::shared_ptr<comm::state>& parent);

 protected:
  RemoteUI() : UI(false) {}
};

}  // namespace Logic
