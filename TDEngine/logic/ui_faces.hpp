// The UI methods on the open library's faces: the face listing with its orderings and cluster
// locks, the face counts, a face's or a person's picture, the persons suggested for review, and
// the suspect threshold.
//
// Each handler takes the call's object of named arguments and returns one JSON value.  Ids are
// written in the calling connection's form (`id_for_ui`), except cluster ids, which UIs read in
// the run's form on every connection.  The readers run in one shared transaction; the threshold
// is set in one unique transaction.
//
// Cluster locks: "getFaceDetails" with a "ClusterLock" key keeps, per connection and key, the
// positions at which clusters of unnamed faces were listed, so that paging through a listing
// while recognition regroups faces keeps the clusters in place.  At most ten keys are kept per
// connection; the least recently used goes first.
//
// Thread-safety: the handlers keep no state but the cluster locks of the calling connection,
// read and written under its cluster-lock mutex (a background call may run beside a direct call
// of the same connection); everything else runs on the calling thread in its own transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TDEngine/logic/ui.hpp"
#include "TDEngine/logic/ui_methods.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Faces {
  // "getFaceDetails": the faces of a scope ("FaceIds", else "PersonIds", else "Query", else all)
  // and of the kinds of "FaceTypes", with the geometry "Details" asks for, in the order of the
  // chain "Order", clusters kept in place by the lock "ClusterLock".
  static json::value getFaceDetails(UI& ui, const json::value& args);
  // "facesCounts": per element of "Items" the number of faces of that kind (the "Hidden" flag
  // filters the photos), or null for a name of no kind.
  static json::value facesCounts(UI& ui, const json::value& args);
  // "getFace": the JPEG crop of "FaceId", or the thumbnail of "PersonId", as an HTTP reply
  // object; "Width", "Height", "MaxWidth", "MaxHeight" scale a crop.
  static json::value getFace(UI& ui, const json::value& args);
  // "getUnreviewedIdentities": the persons suggested for at least one live face, ascending.
  static json::value getUnreviewedIdentities(UI& ui, const json::value& args);
  // "setEyeCoordinates": refuses every call (the face library places the eyes itself).
  static json::value setEyeCoordinates(UI& ui, const json::value& args);
  // "setRecognitionParameters": stores "SuspectThreshold" and re-derives the suggestions.
  static json::value setRecognitionParameters(UI& ui, const json::value& args);
  // "getRecognitionStatus": the threshold with its bounds and default.
  static json::value getRecognitionStatus(UI& ui, const json::value& args);

  // The orderings of "getFaceDetails", as parsed from "Order".
  enum class ordering { type, confidence, personid, firstname, lastname, imagedate, cluster };
  struct order_step {
    ordering by;
    bool descending;
    friend bool operator==(const order_step&, const order_step&) = default;
  };
  // The chain of an "Order" array: a leading "-" is descending; an unknown name is logged at
  // WARNING and skipped, and so is a name already in the chain (it could never decide).
  // json::bad_get when `order` is not an array of strings.
  static std::vector<order_step> parse_order(const json::value& order);
};

}  // namespace Logic
