// The local UI's photo sets on the sharing service: "hollisantUpload" chooses present photos
// (a query, image ids, the cover photos of albums) and uploads them as one set, reporting the
// uploader's progress as the call's status; "hollisantSave" and "hollisantCancel" confirm or
// withdraw a set by the hash the upload returned.  The conversation with the service is the
// uploader's (hollisant_uploader.hpp); each call makes its own.
//
// Thread-safety: the handlers keep nothing between calls; the library's read transaction ends
// before the upload starts.
#pragma once

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "dba/expression.hpp"
#include "json/value.hpp"

namespace Logic {

// The photos of `photos` (the library's images table) that any of the arguments' "Query",
// "ImageIds" and "AlbumIds" (the albums' cover photos) choose: FALSE when none is given.  An
// upload and an invitation's attached photos choose alike.  json::bad_get for a malformed one.
dba::sql_boolean chosen_photos_condition(Data::Lib::Images& photos, const json::value& args);

struct UI_UploadService {
  static json::value hollisantUpload(LocalUI& ui, const json::value& args);
  static json::value hollisantSave(LocalUI& ui, const json::value& args);
  static json::value hollisantCancel(LocalUI& ui, const json::value& args);
};

}  // namespace Logic
