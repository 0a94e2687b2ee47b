#include "TDEngine/ui_library/ui_import.hpp"

#include <boost/thread/thread.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/library/library_access.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "dba/transaction.hpp"
#include "fsmon/listing.hpp"
#include "platform/files.hpp"

namespace Logic {
namespace {

namespace fs = std::filesystem;
using namespace Data::Lib;

constexpr const char* invalid_destination = "invalid DestinationFolder";
constexpr const char* never_read_folder = "the library never reads that folder";
constexpr const char* outside_folder = "that folder lies outside the library";

UI_Import::library_hooks& import_hooks() {
  static UI_Import::library_hooks h;
  return h;
}

UI_Import::clock& progress_clock() {
  static UI_Import::clock c;
  return c;
}

std::string library_path() {
  return import_hooks().path ? import_hooks().path() : library_access::path();
}
// The album checked by an import: its id, name and generation (library_access), read together.
struct checked_album {
  AlbumId id;
  std::string name;
  std::uint64_t generation = 0;
};
void put_in_album(const std::string& rel, const checked_album& album) {
  if (import_hooks().put_in_album)
    import_hooks().put_in_album(rel, album.id);
  else
    library_access::put_image_in_album(rel, album.id.value, album.generation);
}
std::uint64_t album_generation(AlbumId album) {
  return import_hooks().put_in_album ? 0 : library_access::album_generation(album.value);
}
void set_caption(const std::string& rel, const std::string& caption) {
  if (import_hooks().set_caption)
    import_hooks().set_caption(rel, caption);
  else
    library_access::set_image_caption(rel, caption);
}
std::int64_t utc_seconds() {
  if (progress_clock()) return progress_clock()();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file name's extension from its last ".", dot included ("" without one).
std::string extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The album's name with the characters no folder name should hold replaced by "_".
std::string folder_name_of(std::string name) {
  platform::refuse_nul(name, "album name");
  for (char& c : name)
    if (std::string_view("\\/:<>\"|?*.").find(c) != std::string_view::npos) c = '_';
  return name;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// The destination folder, absolute and relative to the base folder.
struct destination {
  fs::path absolute;
  std::string relative;

  std::string rel_of(const std::string& name) const {
    return relative.empty() ? name : relative + "/" + name;
  }
};

// The refusal of the destination `folder` as the caller gave it, and why.
[[noreturn]] void refuse_destination(const std::string& folder, const char* why) {
  throw std::invalid_argument(std::string(invalid_destination) + " '" + folder + "': " + why);
}

// Makes (or reuses) the folders of `folder` below `base`, component by component; a component
// held by something other than a folder gives way to the first free "<c>0", "<c>1" ...  Nothing
// outside the base folder is ever written: rooted paths, "." and ".." are refused before anything
// is made, and every folder chosen must resolve (links followed) to a place below the base.  A
// folder the library never reads (its data folder, a hidden name) is refused before anything is
// made too: the photos copied there would never be listed.
//
// The folder monitor follows no link to a folder: it meets the files a link leads to under the
// place they really lie.  So each folder chosen is taken as it resolves: the check of folders the
// library never reads applies to that place, and the files are registered under it.  A link
// checked here and swapped before the copy is not guarded against.
destination make_destination(const std::string& base, const std::string& folder) {
  if ((!folder.empty() && folder.front() == '/') || folder.find('\0') != std::string::npos)
    throw std::invalid_argument(invalid_destination);
  std::vector<std::string> components;
  for (std::size_t at = 0; at <= folder.size();) {
    const std::size_t end = std::min(folder.find('/', at), folder.size());
    std::string c = folder.substr(at, end - at);
    if (c == "." || c == "..") throw std::invalid_argument(invalid_destination);
    if (!c.empty()) components.push_back(std::move(c));
    at = end + 1;
  }
  // A free name "<c>0" of a component the library reads is one it reads too.
  if (library_access::never_read(folder)) refuse_destination(folder, never_read_folder);
  const fs::path root = fs::canonical(base);
  destination d{base, {}};
  for (const std::string& c : components) {
    for (std::int64_t n = -1;; ++n) {
      const std::string name = n < 0 ? c : c + std::to_string(n);
      const fs::path candidate = d.absolute / name;
      if (n >= platform::max_free_name_tries) platform::free_name_exhausted(candidate);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(candidate, ec))) {
        if (!fs::create_directory(candidate) && !fs::is_directory(candidate)) continue;
      } else if (!fs::is_directory(candidate, ec)) {
        continue;
      }
      const fs::path real = fs::canonical(candidate);
      if (!lies_within(real, root)) refuse_destination(folder, outside_folder);
      const std::string relative =
          real == root ? "" : real.lexically_relative(root).generic_string();
      if (library_access::never_read(relative)) refuse_destination(folder, never_read_folder);
      // Reached through a link: the files land where the link leads, and are named so.
      const std::string given = d.rel_of(name);
      d.absolute = relative == given ? candidate : relative.empty() ? root : root / relative;
      d.relative = relative;
      break;
    }
  }
  return d;
}

// Whether anything is at `p`, a dangling link too.  A name the file system cannot hold fails here
// with filesystem_error `operation` naming `p`, before any byte is copied.
bool taken(const fs::path& p, const char* operation) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(p, ec);
  if (ec == std::errc::filename_too_long) throw fs::filesystem_error(operation, p, ec);
  return fs::exists(status);
}

bool exists_error(const fs::filesystem_error& e) { return e.code() == std::errc::file_exists; }

// Progress of one import, reported through the running call's status channel.
class progress {
 public:
  progress(const char* action, bool moving, std::optional<std::size_t> total)
      : report_(json::value::make_object()) {
    report_["action"] = json::value(action);
    if (total) report_["total"] = json::value(static_cast<std::int64_t>(*total));
    report_["step"] = json::value(moving ? "moving photos" : "copying photos");
    report_["localizationId"] = json::value(std::int64_t{moving ? 124 : 125});
  }
  // Before the file at `position`: reports when the UTC second differs from the last report's.
  void at(std::size_t position) {
    report_["complete"] = json::value(static_cast<std::int64_t>(position));
    const std::int64_t now = utc_seconds();
    if (last_ && *last_ == now) return;
    last_ = now;
    send();
  }
  void complete(std::uint64_t handled) {
    report_["step"] = json::value("import complete");
    report_["localizationId"] = json::value(std::int64_t{126});
    report_["complete"] = json::value(static_cast<std::int64_t>(handled));
    send();
  }

 private:
  void send() {
    boost::this_thread::interruption_point();
    comm::send_call_status(report_);
  }
  json::value report_;
  std::optional<std::int64_t> last_;
};

// The album and its name, read in the caller's shared transaction; comm::not_found_error.
std::string album_name(const dba::db_sqlite& db, AlbumId album) {
  Albums albums(db);
  if (dba::select_set(albums.album_name).select(albums.albumid == album) != 1)
    throw comm::not_found_error("album not found");
  const std::optional<std::string> name = albums.album_name;
  return name.value_or("");
}

destination destination_of(const json::value& args, const std::string& name) {
  const std::string base = library_path();
  if (base.empty()) throw comm::handle_error("library not open");
  return make_destination(base, given(args, "DestinationFolder")
                                    ? args["DestinationFolder"].get_string().str()
                                    : folder_name_of(name));
}

// The album, checked in a SHARED transaction on the library database that ends before any file
// is copied.  Held across the copies, it would keep the library thread from taking the files
// already landed, and the writer waiting for it would make every other read of the library
// wait behind it until the whole import returned.  The album may be deleted meanwhile: the
// library places each file when it takes it, into the album if it is still there or only
// marked deleted (its undo brings the photos back with it), else nowhere; the generation read
// here keeps a new album that is given the id of one removed for good from taking the photos.
checked_album check_album(AlbumId album) {
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  const dba::shared_transaction t(*db);
  std::string name = album_name(*db, album);
  return {album, std::move(name), album_generation(album)};
}

// What both imports begin with: the album, checked and named, and whether files move.
struct import_call {
  explicit import_call(const json::value& args)
      : album(check_album(Data::id_from_json<AlbumId>(args["AlbumId"]))),
        move(given(args, "MoveFiles") && args["MoveFiles"].get_boolean()) {}

  const checked_album album;
  const bool move;
};

// Moves or copies one file into the destination, registering it first.
void import_file(const char* method, bool move, const fs::path& source, const destination& to,
                 const checked_album& album, const std::string& caption) {
  UI_Import::land_file(source, to.absolute, source.filename().string(), move,
                       [&](const std::string& name) {
                         const std::string rel = to.rel_of(name);
                         put_in_album(rel, album);
                         if (!caption.empty()) set_caption(rel, caption);
                         TD_LOG(applog::INFO) << method << (move ? ": moving '" : ": copying '")
                                              << source.string() << "' to '" << rel << "'";
                       });
}

}  // namespace

void UI_Import::set_library(library_hooks h) { import_hooks() = std::move(h); }
void UI_Import::set_clock(clock now) { progress_clock() = std::move(now); }

std::string UI_Import::land_file(const fs::path& source, const fs::path& folder,
                                 const std::string& file_name, bool move,
                                 const std::function<void(const std::string&)>& claim) {
  platform::refuse_nul(file_name, "file name");
  const std::string ext = extension_of(file_name);
  const std::string stem = file_name.substr(0, file_name.size() - ext.size());
  std::int64_t n = -1;
  const auto next_free = [&] {
    for (;; ++n) {
      std::string name = n < 0 ? file_name : stem + std::to_string(n) + ext;
      if (n >= platform::max_free_name_tries) platform::free_name_exhausted(folder / name);
      if (!taken(folder / name, move ? "rename_no_replace" : "copy_file")) {
        ++n;
        return name;
      }
    }
  };
  // Publishes `from` under the first free name.
  const auto publish = [&](const fs::path& from, std::string name) {
    for (;; name = next_free()) {
      claim(name);
      try {
        platform::rename_no_replace(from, folder / name);
        return name;
      } catch (const fs::filesystem_error& e) {
        if (!exists_error(e)) throw;
      }
    }
  };
  if (move) {
    try {
      return publish(source, next_free());
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::cross_device_link) throw;
    }
    n = -1;
  }
  std::string name = next_free();
  fs::path part;
  for (long tries = 0;; ++tries) {
    part = folder / library_access::unfinished_copy_name();
    if (tries >= platform::max_free_name_tries) platform::free_name_exhausted(part);
    try {
      platform::copy_to_new_file(source, part);
      break;
    } catch (const fs::filesystem_error& e) {
      if (!exists_error(e)) throw;
    }
  }
  try {
    name = publish(part, std::move(name));
  } catch (...) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw;
  }
  if (move) fs::remove(source);
  return name;
}

json::value UI_Import::importPhotos(UI&, const json::value& args) {
  scoped_handler_log log("importPhotos");
  const import_call call(args);
  const bool move = call.move;
  std::vector<fs::path> sources;
  for (const json::value& p : args["SourcePaths"].get_array())
    sources.emplace_back(platform::refuse_nul(p.get_string().str(), "source path"));
  // Read before anything is written: a caption of the wrong kind fails the call, not a file.
  std::vector<std::string> captions(sources.size());
  if (given(args, "Captions")) {
    const json::array_type& list = args["Captions"].get_array();
    for (std::size_t i = 0; i < list.size() && i < sources.size(); ++i)
      if (!list[i].is_null()) captions[i] = list[i].get_string().str();
  }

  for (const fs::path& source : sources) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
      TD_LOG(applog::WARNING) << "importPhotos: source '" << source.string() << "' does not exist";
      throw std::domain_error("source file does not exist");
    }
    if (!library_access::has_image_extension(source.filename().string())) {
      TD_LOG(applog::WARNING) << "importPhotos: source '" << source.string()
                              << "' does not have valid extension";
      throw std::domain_error("source file has invalid extension");
    }
  }
  const destination to = destination_of(args, call.album.name);
  TD_LOG(applog::INFO) << "importPhotos: to folder '" << to.absolute.string() << "'";

  progress report("ImportPhotos", move, sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    report.at(i);
    import_file("importPhotos", move, sources[i], to, call.album, captions[i]);
  }
  report.complete(sources.size());
  return {};
}

json::value UI_Import::importPhotosFromDirectory(UI&, const json::value& args) {
  scoped_handler_log log("importPhotosFromDirectory");
  const import_call call(args);
  const bool move = call.move;
  const fs::path source(
      platform::refuse_nul(args["SourcePaths"].get_string().str(), "source path"));
  std::error_code ec;
  if (!fs::is_directory(source, ec)) throw comm::not_found_error("Source is not a directory");
  const destination to = destination_of(args, call.album.name);
  TD_LOG(applog::INFO) << "importPhotosFromDirectory: to folder '" << to.absolute.string() << "'";
  progress report("ImportPhotosFromDirectory", move, std::nullopt);

  // The whole tree is listed first, so that files landing in the destination (which may lie
  // below the source) are never met again; links to folders are not followed.
  // The listing's own error names no folder: the one it failed to read is the folder it was
  // about to enter, or else the one it was reading.
  std::vector<fs::path> files;
  fs::path reading = source;
  std::error_code listing;
  for (fs::recursive_directory_iterator it(source, listing);; it.increment(listing)) {
    if (listing) fsmon::throw_listing_error(reading.string(), listing.value());
    if (it == fs::recursive_directory_iterator()) break;
    const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
    reading = folder ? it->path() : it->path().parent_path();
    if (folder && fs::equivalent(it->path(), to.absolute, ec)) {
      it.disable_recursion_pending();
      reading = it->path().parent_path();
      continue;
    }
    if (it->is_regular_file(ec) &&
        library_access::has_image_extension(it->path().filename().string()))
      files.push_back(it->path());
  }
  // No report goes out before the end, so a quit or the UI's interruption is met before each
  // file instead: a card of many GB would otherwise hold the stop until its last file.
  for (const fs::path& file : files) {
    boost::this_thread::interruption_point();
    import_file("importPhotosFromDirectory", move, file, to, call.album, {});
  }
  report.complete(files.size());
  return {};
}

void register_import_methods(MethodTable& table) {
  using handler = json::value (*)(UI&, const json::value&);
  const auto local = [&](const char* name, handler h) {
    table.bind<LocalUI>(name, [h](LocalUI& ui, const json::value& a) { return h(ui, a); });
  };
  local("importPhotos", &UI_Import::importPhotos);
  local("importPhotosFromDirectory", &UI_Import::importPhotosFromDirectory);
}

}  // namespace Logic
