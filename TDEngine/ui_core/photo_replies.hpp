// What the UI methods and the peer server states answer about photos: a JPEG picture as an
// HTTP-style reply object ("Cache-Control", "Content-Type" "image/jpeg", "Content-Length" and,
// last, "Content"), and the error text of a photo id that names no photo.
//
// Thread-safety: no shared state.
#pragma once

#include <string>

#include "json/pull_types.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic {

inline constexpr const char* k_image_not_found = "image not found";

// The reply object of JPEG `bytes`, and the streamed one of the file at `path` (its "Content"
// read while the reply is written; "file not found" when it cannot be opened).
json::value jpeg_reply(stdx::binary bytes);
json::value_puller jpeg_file_reply(const std::string& path);

}  // namespace Logic
