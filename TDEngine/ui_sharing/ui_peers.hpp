// The desktop UI's view of other users' shared libraries: "peerLibraries" lists the libraries
// that the engines of online peers announced (the peer monitor keeps them in the user database's
// temp.peer_engines and temp.peer_libraries), and eleven browsing methods ("peerAlbumTypes" ...
// "peerArrayCompare") pass one call on to the engine that owns the chosen library and return its
// reply unchanged.  A library is named by its "LibraryId" [engine id, handle]; the engine gets
// the handle alone.
//
// Also the handler of the table's methods that this engine does not implement
// (throw_not_implemented).
//
// Thread-safety: the handlers keep no state; a peer call blocks its (UI) thread while the peer
// manager connects and until the reply or the time-out, and is an interruption point.
#pragma once

#include <chrono>
#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

// std::runtime_error "not implemented".
[[noreturn]] void throw_not_implemented();

struct UI_Peers {
  // The handle of a library as the UI names it: "LibraryId" [engine id, handle].
  struct library_id {
    std::string engine;
    json::value handle;
  };
  // Reads args["LibraryId"]: json::bad_get when it is not an array or element 0 is not a
  // string, std::invalid_argument "invalid library id" unless it has two elements.
  static library_id read_library_id(const json::value& args);

  // Sends `method` to the engine of args["LibraryId"] with a copy of `args` whose "LibraryId"
  // is the library's handle alone, and waits at most peer_call_timeout() for the reply, whose
  // "data" is stored in `result` and returned.  Failures:
  //   read_library_id's errors;
  //   comm::connection_failure "connection to peer failed": the peer manager is not running or
  //     no session to the engine came up;
  //   comm::connection_failure "connection failed": the session was gone when the call was made;
  //   the peer's error reply as its own comm::exception kind and text;
  //   comm::call_timeout "call timed out" after the time-out (on the peer connection's timer,
  //     which tests inject through the peer manager's settings).
  static json::value& peerCall(const std::string& method, const json::value& args,
                               json::value& result);

  // Handler of "peerLibraries".
  static json::value peerLibraries(LocalUI& ui, const json::value& args);
};

// The time-out of UI_Peers::peerCall (60 s).
constexpr std::chrono::seconds peer_call_timeout{60};

}  // namespace Logic
