// The library operations the UI's library methods call, behind a small header of their own.
// Libraries open here with the application's face detection (its stand-in until the workers
// run).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Logic::library_access {

// The user-database key of the base folder of the library opened at start-up.
inline constexpr const char* basepath_key = "library_basepath";

// The open library's base folder, or "".
std::string path();
// Opens (or creates) and starts the library under `path`; recorded as "library_basepath".
void open(const std::string& path, bool create);
// Opens (or creates) the library database under `path` without its services, then releases it.
void probe(const std::string& path, bool create);
// Opens the library "library_basepath" names, when none is open.
void start();
void backup_config_changed();
// The extensions (lower case) of the files the library imports as photos.
inline constexpr std::array<std::string_view, 5> image_extensions{".jpg", ".jpeg", ".tif", ".tiff",
                                                                  ".png"};
// Whether the extension of `file_name` (from its last ".", compared in lower case) is one of them.
bool has_image_extension(std::string_view file_name);
// A name a photo copied into the library is written under until it is whole and renamed to
// its own: hidden, so the folder monitor never sees it; of one length whatever the photo's
// name (".tandorelle-" + 16 hex digits + ".part"), so that every name the file system takes
// can be copied; and of this engine's own making, so that one a killed copy left can be
// removed at the next open without ever touching a file of another program (a browser's
// "<name>.part" download, say).  No two calls of one run return the same name; a file an
// earlier run left may hold it, so the caller creates it exclusively and asks again.
// Any thread.
std::string unfinished_copy_name();
// Whether `file_name` is an unfinished_copy_name, or the name an older build gave an
// unfinished copy (".tandorelle-<photo>.part", the photo's name with an image extension).
bool is_unfinished_copy(std::string_view file_name);
// Requests for the file at `rel` (relative to the base folder) that the open library applies
// when it imports the file; applog::assertion_failure without a library.
void put_image_in_album(const std::string& rel, std::int64_t album);
// For a caller that checked the album before: the generation read with that check
// (album_generation), so that an album removed for good since, and a new album given its id,
// take nothing of it.
void put_image_in_album(const std::string& rel, std::int64_t album, std::uint64_t generation);
std::uint64_t album_generation(std::int64_t album);
// Whether the library never reads what lies in the folder `rel` (relative to its base folder,
// "/" separators): a component that is its data folder or begins with ".", the rule by which
// its folder monitor skips folders.
bool never_read(std::string_view rel);
void set_image_caption(const std::string& rel, const std::string& caption);
// Puts `image` at the front of the open library's detection queue.
void process_image_now(std::int64_t image);

}  // namespace Logic::library_access
