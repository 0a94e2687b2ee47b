// Photos and thumbnails as JPEG bytes for every UI, by RPC or by HTTP GET: "getPhotoThumbnail"
// (a photo's, an album's or a group's thumbnail, or that of a photo of a search), "getPhoto"
// (the photo rendered with its edits at the size asked, or its file unchanged, streamed from
// disk), and "duplicateImages", which only logs.
//
// Replies are HTTP-style objects: "Cache-Control", "Content-Type" "image/jpeg" (also for a
// PNG or TIFF file served unchanged), "Content-Length" and, last, "Content".  A large view of a
// photo that still waits for face detection moves it to the front of the detection queue.
//
// Thread-safety: the handlers keep no state; calls may run at once on any threads.  "getPhoto"
// opens its file before it returns, and the image cache replaces files by renaming them, so a
// rendering made again meanwhile never cuts a download short.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TDEngine/ui_core/photo_replies.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic {

struct UI_PhotoFiles {
  // The conversation name (or HTTP user agent) of the mobile companion, whose renderings get
  // JPEG quality 80 unless it asks for a quality itself.
  static constexpr const char* companion_agent = "kestrivane user agent";

  static json::value getPhotoThumbnail(UI& ui, const json::value& args);
  static json::value_puller getPhoto(UI& ui, const json::value& args);
  static json::value getDuplicateImages(UI& ui, const json::value& args);

  // The row a search shows: the middle row m = (n - 1) / 2, else the nearest visible one,
  // trying m, m + 1, m - 1, m + 2, ...; m itself when every row is hidden.  `hidden` holds one
  // entry per row (NULL counts as visible).  Requires: at least one row.
  static std::size_t shown_row(const std::vector<std::optional<bool>>& hidden);
};

}  // namespace Logic
