// The local UI's transfers: copying a selection of a peer's shared library into the open
// library ("transferStart", run as the background call "transfer.start"), listing the
// transfer rows and the starts still running ("transferGet", "transferAll"), and pausing,
// resuming and removing rows ("transferChangeState", "transferRemove").
//
// A start asks the peer for the photo and face records of the selection ("multiQuery") and for
// the people named on those faces ("people"), then creates, in one UNIQUE transaction on the
// library, the photos not yet in it (matched by file hash), their faces, the people, the albums
// that hold them and one transfer row per photo: state 0 (to be downloaded) or 4 (already
// present).  The peer-transfer downloader fetches the files of the state-0 rows later.
//
// Record ids of "RecordIds" select transfer rows: [transfer], [transfer, album or null] or
// [transfer, album or null, photo].
//
// Thread-safety: the handlers keep no state between calls.  A start blocks its thread on the
// peer before it opens its transaction; the peer-call function is process-wide and is set
// once at start-up (and by tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "dba/transaction.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Transfers {
  // Sends `method` with `args` (which hold "LibraryId" as the UI gave it) to the peer library
  // of "LibraryId" and returns the reply's data, or throws the peer's error.
  using peer_call_function =
      std::function<json::value(UI& ui, const std::string& method, const json::value& args)>;
  // The function every start uses from now on (tests); an empty one restores the peer
  // library's engine reached through UI_Peers::peerCall.
  static void set_peer_call(peer_call_function call);

  // Peer photo id -> peer face id -> face record, both in JSON value order.
  using face_index = std::map<json::value, std::map<json::value, json::value>>;

  // What the start hands its record creation.
  struct start_records {
    const json::value& args;  // the call's arguments (target album or type, conflict policy)
    std::string peer_account;
    Data::Lib::TransferId transfer;
    std::vector<json::value> photos;  // photo records in the peer's order, repeats kept
    std::vector<json::value> faces;   // face records in the peer's order
    face_index faces_by_photo;
    std::vector<json::value> persons;  // person records of "people"
  };

  // Creates the photos, faces, people, albums and transfer rows of `in` inside `tr` (the UI's
  // library, UNIQUE), recording the undo operations in `undo`; sets "ImagesNotCopied" in
  // `result` when the arguments name a target.  Every error is thrown; the caller's rollback
  // then leaves nothing.
  static void create_records(UI& ui, dba::unique_transaction& tr, Data::undo_state::record& undo,
                             const start_records& in, json::value& result);

  // The stored box of a face from its four corners (unedited photo coordinates mapped through
  // the edit list `edits` of a photo of `width` x `height`).
  struct face_box {
    std::int32_t x, y, w, h;
    float rotate;
    float top, bottom, left, right;  // the edge angles, degrees in [-180, 180]
  };
  struct point {
    double x, y;
  };
  static face_box box_from_corners(point tl, point tr, point bl, point br, const json::value& edits,
                                   std::int32_t width, std::int32_t height);

  // {"TransferId", "ImagesNotCopied" (with a target), "undo"}, or null when the peer had
  // nothing for the selection.
  static json::value transferStart(UI& ui, const json::value& args);
  static json::value transferGet(UI& ui, const json::value& args);
  static json::value transferAll(UI& ui, const json::value& args);
  static json::value transferChangeState(UI& ui, const json::value& args);
  static json::value transferRemove(UI& ui, const json::value& args);
};

}  // namespace Logic
