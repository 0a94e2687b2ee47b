// The local UI's edits of the open library's photos: the edit list (rotation, rotated crop and
// other named edits), dates, captions, visibility, and moving photos to the front of the face
// detection queue.
//
// Each handler takes the call's object of named arguments and returns one JSON value; the edits
// run in one UNIQUE transaction each, so a call changes everything or nothing.
//
// Thread-safety: the handlers keep no state; the detection hook is set before calls run.
#pragma once

#include <functional>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/photo_replies.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Photos {
  // Puts an image at the front of the detection queue (by default, or after an empty hook, the
  // open library's).
  using process_now_hook = std::function<void(Data::Lib::ImageId)>;
  static void set_process_now(process_now_hook hook);
  // Moves `id` to the front of the detection queue through that hook.
  static void queue_for_detection(Data::Lib::ImageId id);

  // The edit list as "setPhotoManipulation" stores it, from the stored list and the call's
  // arguments ("Manipulation", "Parameters", "Rotate").  Sets `rotation_changed` when the bulk
  // rotation differs from the stored one.  std::logic_error "invalid Rotate argument".
  static json::value edit_manipulations(const json::value& stored, const json::value& args,
                                        bool& rotation_changed);

  static json::value setPhotoManipulation(UI& ui, const json::value& args);
  static json::value setPhotoDate(UI& ui, const json::value& args);
  static json::value editPhotoCaption(UI& ui, const json::value& args);
  static json::value setHidden(UI& ui, const json::value& args);
  static json::value queuePhotosForDetection(UI& ui, const json::value& args);
};

}  // namespace Logic
