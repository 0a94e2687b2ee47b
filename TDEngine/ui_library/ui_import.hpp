// The local UI's photo imports: "importPhotos" (a list of files) and
// "importPhotosFromDirectory" (a folder and everything below it) copy or move photo files into a
// folder under the open library's base folder, for one album.
//
// They write no rows: before a file appears under its library name, its album (and caption) is
// registered with the library object, which applies them when its folder monitor imports the
// file.  A file appears whole and never replaces one: a copy is written under a hidden name of
// the engine's own (library_access::unfinished_copy_name; the monitor ignores hidden names),
// synced and renamed without replacing; a move is that rename, or across file systems the copy
// and then the removal of the source.  Progress goes to the running call's status channel, at
// most once per UTC second and once at the end; each report is also where an interrupted call
// stops (files landed before it stay).
//
// A destination the library never reads (its data folder, a hidden name: the folder monitor's
// rule, library_access::never_read) is refused with std::invalid_argument "invalid
// DestinationFolder '<folder>': ..." before anything is made or copied.  A folder reached
// through a link is taken where the link leads, as the folder monitor meets it (it follows no
// link): it is checked there, refused the same way when the library never reads it or it lies
// outside the library, and its files are registered under that place.
//
// Thread-safety: the handlers keep no state; the hooks are set before calls run.  A handler
// holds a SHARED transaction on the library database only while it checks the album.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Import {
  // What the imports need of the open library (by default, or after empty members, the open
  // library's own operations).
  struct library_hooks {
    std::function<std::string()> path;  // the base folder; "" when none is open
    std::function<void(const std::string& rel, Data::Lib::AlbumId album)> put_in_album;
    std::function<void(const std::string& rel, const std::string& caption)> set_caption;
  };
  static void set_library(library_hooks hooks);
  // The UTC time in whole seconds that paces the progress reports.
  using clock = std::function<std::int64_t()>;
  static void set_clock(clock now);

  // Lands `source` in `folder` under the first free name of `file_name` ("IMG.JPG", then
  // "IMG0.JPG", "IMG1.JPG" ...), calling `claim` with each name just before the file can appear
  // under it.  Returns the name used.  The file-system errors leave the call; on a failure
  // neither a partial file nor a photo-named file is left behind by this call.  A free name the
  // file system cannot hold (too long) fails before anything is written or claimed, with an
  // error that names it in `folder`; every name it takes lands, by copy as by move.
  static std::string land_file(const std::filesystem::path& source,
                               const std::filesystem::path& folder, const std::string& file_name,
                               bool move, const std::function<void(const std::string&)>& claim);

  static json::value importPhotos(UI& ui, const json::value& args);
  static json::value importPhotosFromDirectory(UI& ui, const json::value& args);
};

}  // namespace Logic
