// The UI methods on the open library's faces: the face listing with its orderings and cluster
// locks, the face counts, a face's or a person's picture, the persons suggested for review, the
// suspect threshold, and the local UI's face edits (drawing, moving, naming, ruling out).
//
// Each handler takes the call's object of named arguments and returns one JSON value.  Ids are
// written in the calling connection's form (`id_for_ui`), except cluster ids, which UIs read in
// the run's form on every connection.  The readers run in one shared transaction; the threshold
// and every edit in one unique transaction (a failure writes nothing).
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

#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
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

  // --- the local UI's face edits (ui_face_edits.cpp), each in one unique transaction --------

  // "newFace": a face drawn on "ImageId" ("Tag" and/or "Box" of the displayed photo) for
  // "PersonId", or for a person "newPerson" makes from the same arguments; {"FaceId"} and
  // "PersonId" when a person was made.
  static json::value newFace(UI& ui, const json::value& args);
  // "editFace": a new tag and/or box of "FaceId" (a detected face keeps its centre); the undo
  // record.
  static json::value editFace(UI& ui, const json::value& args);
  // "updateTagPosition": moves the tag ("Tag") and the box ("BBox", an axis-parallel box of the
  // displayed photo) of "FaceId" and cuts its crop again; null.
  static json::value updateTagPosition(UI& ui, const json::value& args);
  // "assignFaces": names "FaceIds" after "PersonId" (null: un-names detected faces; absent: a
  // person "newPerson" makes), or rules "NotPersonId" out of them; the undo record.
  static json::value assignFaces(UI& ui, const json::value& args);
  // "addPersonToPhoto": a face of "PersonId" (or of a new person) on "ImageId" from an optional
  // "Tag" and "BBox"; {"PersonId", "FaceId"}.
  static json::value addPersonToPhoto(UI& ui, const json::value& args);
  // "assignPersonToFaces": names "FaceIds" after "PersonId" (absent or null: un-names detected
  // faces) without undo; faces that had no person are announced after commit.  Null.
  static json::value assignPersonToFaces(UI& ui, const json::value& args);
  // "setNotPerson" / "unsetNotPerson": records or withdraws that the detected faces "FaceIds"
  // are not "PersonId" (un-naming them), and computes their suggestions again.  Null.
  static json::value setNotPerson(UI& ui, const json::value& args);
  static json::value unsetNotPerson(UI& ui, const json::value& args);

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
