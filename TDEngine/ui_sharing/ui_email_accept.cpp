// "parcelynAcceptFiles": photos received by mail taken into the library.
//
// The destination stays inside the library folder whoever asks (a remote UI included): the
// folder given is refused when it could leave the folder or land where the folder monitor never
// looks, and every component is tested with lstat, so a symbolic link counts as something in
// the way and the folder gets the next number.  Copies never replace a file: each lands whole
// under the first free name (UI_Import::land_file).
//
// The call holds a level on the library only while it reads (the album and the files chosen)
// and while it writes the rows of a batch of files (each file's state change or new image in a
// UNIQUE level of its own, the batch committed once).  No level is held while a stored copy is
// read and hashed or a photo is written: the library thread, taking in the photos already
// written, waits for UNIQUE meanwhile, and every new reader of the library would wait behind it
// until the last photo was written.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/global_id.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_values.hpp"
#include "TDEngine/ui_library/ui_import.hpp"
#include "TDEngine/ui_library/ui_system.hpp"
#include "TDEngine/ui_sharing/ui_email.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/commit_group.hpp"
#include "dba/transaction.hpp"
#include "icache/cv_json.hpp"
#include "platform/files.hpp"

namespace Logic {
namespace ui_email_accept {
namespace {

namespace fs = std::filesystem;
using Data::Lib::EmailId;
using Data::Lib::ImageId;
using Data::Lib::ParcelynFiles;
using Data::Lib::PersonId;

constexpr const char* k_invalid_folder = "invalid destination folder";
// NUL included: the system would cut the name there.
constexpr std::string_view k_unsafe_in_names("\\/:<>\"|?*\0", 10);

// Whether the folder monitor passes over a folder of this name (`top`: right below the library).
bool skipped_by_monitor(const std::string& name, bool top) {
  return name.front() == '.' || (top && name == Data::LibDB::data_folder);
}

[[noreturn]] void throw_errno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The folder `component` inside `parent`: used when it is a folder, made when nothing is there;
// when something else holds the name (a file, a link), component0, component1, ... are tried.
// The name chosen.
std::string make_folder(const fs::path& parent, const std::string& component) {
  for (long n = -1;;) {
    const std::string name = n < 0 ? component : component + std::to_string(n);
    const fs::path path = parent / name;
    if (n >= platform::max_free_name_tries) platform::free_name_exhausted(path);
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) return name;
      ++n;
      continue;
    }
    if (errno != ENOENT) throw_errno("lstat", path);
    if (::mkdir(path.c_str(), 0777) == 0) return name;
    // Made by someone else meanwhile: looked at again.
    if (errno != EEXIST) throw_errno("mkdir", path);
  }
}

// A value of the sender's metadata, or the default when absent or of another kind.
std::string string_or_empty(const json::value& v) {
  return v.is_string() ? v.get_string().str() : std::string();
}
bool is_pair(const json::value& v) { return v.is_array() && v.get_array().size() == 2; }

// What the sender attached to one file, read before anything is written.
struct sender_metadata {
  std::optional<variable_precision_date> date;
  std::string caption;
  json::array_type manipulations;
  json::array_type faces;

  explicit sender_metadata(const json::value& meta, const std::string& file) {
    const std::string date_text = string_or_empty(meta["date"]);
    const std::int64_t precision = meta["date_precision"].get_integer_or(0);
    if (!date_text.empty() && precision > 0) {
      try {
        date = variable_precision_date::parse(date_text, precision);
      } catch (const std::exception& e) {
        // A sender's bad date costs the date, not the photo.
        TD_LOG(applog::WARNING) << "parcelyn: file " << file << ": date '" << date_text
                                << "' ignored (" << e.what() << ")";
      }
    }
    caption = string_or_empty(meta["caption"]);
    if (meta["manipulations"].is_array()) manipulations = meta["manipulations"].get_array();
    if (meta["faces"].is_array()) faces = meta["faces"].get_array();
  }
};

class accept_call {
 public:
  accept_call(const dba::db_sqlite& db, std::optional<Data::Lib::AlbumId> album)
      : db_(db), album_(album), received_(ParcelynFiles::stored_files_folder(db)) {}

  // Steps 4 and 5: the destination's folders, made below the library folder.
  void make_destination(const json::value& folder_arg) {
    std::vector<std::string> components;
    const bool named = !folder_arg.is_null();
    if (named) components = UI_Email::destination_components(folder_arg.get_string().str());
    if (album_) {
      Data::Lib::Albums albums(db_);
      if (dba::select_set(albums.album_name).select(albums.albumid == *album_) != 1)
        throw comm::not_found_error("album not found");
      if (!named) components.push_back(UI_Email::album_folder_name(albums.album_name.get()));
    }
    full_ = Library::getLibraryPath();
    if (full_.empty()) throw comm::handle_error("library not open");
    for (const std::string& component : components) {
      const std::string made = make_folder(full_, component);
      full_ /= made;
      relative_ = relative_.empty() ? made : relative_ + "/" + made;
    }
  }

  // Steps 6 and 7, a batch of files at a time: each file of the batch is read and checked with
  // no level held, the rows of the whole batch are then written as one group of changes (one
  // COMMIT, where a COMMIT per file cost the disk's syncs each time), and only then are the
  // batch's copies landed: the library's import of a copy finds the image its row made.
  void accept(const std::map<std::string, json::value>& chosen) {
    std::vector<checked> files;
    {
      const dba::upgrade_transaction reading(db_);
      std::set<std::string> hashes;
      for (const auto& [hash, email] : chosen) hashes.insert(hash);
      ParcelynFiles rows(db_);
      Data::Lib::Images images(db_);
      const std::uint32_t n =
          dba::select_set(rows.file_hash, rows.file_size)
              .select(dba::in_values(rows.file_hash, hashes) &&
                      rows.file_state == ParcelynFiles::state_enum(1) &&
                      dba::not_in_subquery(
                          rows.file_hash,
                          dba::select_set(images.file_hash)
                              .sql(images.present && dba::in_values(images.file_hash, hashes))));
      for (std::uint32_t i = 0; i < n; ++i, rows.next())
        files.push_back({rows.file_hash.get(), rows.file_size.get(),
                         ParcelynFiles::stored_file_name(rows.file_hash.get())});
    }
    // A batch is bounded as a group of changes is: by its files and by the time spent reading.
    const dba::commit_group::limits bounds;
    for (auto next = files.begin(); next != files.end();) {
      const auto batch = next;
      const auto began = dba::commit_group::clock::now();
      do {
        check(*next);
      } while (++next != files.end() && static_cast<std::size_t>(next - batch) < bounds.changes &&
               dba::commit_group::clock::now() - began < bounds.longest);
      write_rows(batch, next, chosen);
    }
  }

 private:
  // What the check of a stored copy found.
  enum class outcome { unread, missing, corrupted, intact };
  struct checked {
    std::string hash;
    std::uint32_t size = 0;
    std::string name;  // of the stored copy
    outcome found = outcome::unread;
  };
  using checked_iterator = std::vector<checked>::iterator;

  void check(checked& file) {
    const stdx::binary bytes = read_file_to_string((received_ / file.name).string());
    if (bytes.empty()) {
      TD_LOG(applog::WARNING) << "parcelyn: file " << file.name << " not found";
      file.found = outcome::missing;
      return;
    }
    const std::string computed = Data::Lib::tiger_hash(bytes.data(), bytes.size());
    if (computed != file.hash) {
      TD_LOG(applog::WARNING) << "parcelyn: file " << file.name << " corrupted"
                              << applog::line_break << "\thash " << computed << " expected "
                              << file.hash << applog::line_break << "\tsize " << bytes.size()
                              << " expected " << file.size;
      file.found = outcome::corrupted;
      return;
    }
    file.found = outcome::intact;
  }

  // The rows of the files [first, last), each file in a level of its own in one group, then the
  // copies of the intact ones.  A file whose rows fail ends the call with its failure, as it did
  // when each file committed alone: the files before it keep their rows and get their copies,
  // those after it are left waiting.  A failure that took the group with it (SQLite rolled the
  // whole transaction back: a full disk) leaves the files of the group waiting too.
  void write_rows(checked_iterator first, checked_iterator last,
                  const std::map<std::string, json::value>& chosen) {
    dba::commit_group group(db_);
    auto written = first, committed = first;
    std::exception_ptr failure;
    try {
      for (; written != last; ++written) {
        group.run([&] { write_row(*written, chosen.at(written->hash)); });
        if (group.due()) {
          group.commit();
          committed = written + 1;
        }
      }
      group.commit();
      committed = last;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && group.open()) {
      try {
        group.commit();
        committed = written;
      } catch (const std::exception& e) {
        TD_LOG(applog::ERROR) << "parcelyn: accepted files not committed: " << e.what();
      }
    }
    for (auto file = first; file != committed; ++file)
      if (file->found == outcome::intact) write_copy(received_ / file->name, file->name);
    if (failure) std::rethrow_exception(failure);
  }

  void write_row(const checked& file, const json::value& email) {
    if (file.found == outcome::missing) return set_state(file.hash, ParcelynFiles::not_found);
    if (file.found == outcome::corrupted) return set_state(file.hash, ParcelynFiles::corrupted);
    const dba::upgrade_transaction reading(db_);
    Data::Lib::Images images(db_);
    if (dba::select_set(images.imageid).count(images.file_hash == file.hash) == 0)
      create_image(file.hash, received_ / file.name, json_to_id<EmailId>(email));
  }

  void set_state(const std::string& hash, ParcelynFiles::state_enum state) {
    dba::unique_transaction t(db_);
    ParcelynFiles files(db_);
    files.file_state.set(state);
    files.update(files.file_hash == hash);
    t.commit();
  }

  void create_image(const std::string& hash, const fs::path& stored, EmailId email) {
    Data::Lib::ParcelynEmailsFiles email_files(db_);
    if (email_files.select(email_files.emailid == email && email_files.file_hash == hash) == 0)
      applog::assertion_failed("email_files.numRows() > 0", __FILE__, __PRETTY_FUNCTION__,
                               __LINE__);
    if (email_files.file_metadata.is_null() || email_files.file_metadata.get().empty()) return;
    const sender_metadata meta(json::value(email_files.file_metadata.get()),
                               stored.filename().string());

    dba::unique_transaction t(db_);
    const ImageId image = Library::createImageRecord(t, stored.string(), hash);
    Data::Lib::Images update(db_);
    bool changed = false;
    if (meta.date) {
      Data::Lib::Images taken(db_);
      dba::select_set(taken.image_date).select(taken.imageid == image);
      update.image_date_orig.set(taken.image_date.get());
      update.image_date.set(meta.date->time);
      update.image_date_precision.set(static_cast<std::uint32_t>(meta.date->precision));
      changed = true;
    }
    if (!meta.caption.empty()) {
      update.caption.set(meta.caption);
      changed = true;
    }
    if (!meta.manipulations.empty()) {
      update.manipulations.set(meta.manipulations);
      changed = true;
    }
    if (changed) update.update(update.imageid == image);
    if (!meta.faces.empty()) {
      for (const json::value& face : meta.faces) add_face(image, face);
      Data::Lib::Images processed(db_);
      processed.processed.set(Data::Lib::Images::processed_flag(1));
      processed.update(processed.imageid == image);
    }
    t.commit();
  }

  PersonId person_of(const json::value& face) {
    std::set<std::string> ids;
    if (const json::value& list = face["ids"]; list.is_array())
      for (const json::value& id : list.get_array()) ids.insert(id.get_string().str());
    if (const auto cached = persons_.find(ids); cached != persons_.end()) return cached->second;

    Data::Lib::ExternalPersons external(db_);
    const std::set<PersonId> known =
        dba::select_distinct_values(external.personid, dba::in_values(external.externalid, ids));
    if (known.size() == 1) return persons_[ids] = *known.begin();

    Data::Lib::Persons persons(db_);
    std::string first, last;
    if (const json::value& name = face["name"]; name.is_array()) {
      const json::array_type& parts = name.get_array();
      if (parts.size() > 0 && parts[0].is_string())
        first = UI_Values::trim_name(parts[0].get_string().view());
      if (parts.size() > 1 && parts[1].is_string())
        last = UI_Values::trim_name(parts[1].get_string().view());
    }
    if (!first.empty()) persons.first_name.set(first);
    if (!last.empty()) persons.last_name.set(last);
    if (first.empty() && last.empty()) persons.last_name.set(std::string("Unknown"));
    persons.insert_local_external(Data::Lib::make_guid());
    const PersonId person = persons.personid.get();
    // Ids that two persons hold already stay theirs.
    if (known.empty()) {
      for (const std::string& id : ids) {
        Data::Lib::ExternalPersons row(db_);
        row.externalid.set(id);
        row.personid.set(person);
        row.insert();
      }
    }
    return persons_[ids] = person;
  }

  void add_face(ImageId image, const json::value& face) {
    face.get_object();  // every face is an object
    const PersonId person = person_of(face);
    Data::Lib::Faces faces(db_);
    faces.imageid.set(image);
    faces.personid.set(person);
    if (is_pair(face["eye_left"]) && is_pair(face["eye_right"])) {
      const cv::Point2f left = json::to_CvPoint2D32f(face["eye_left"]);
      const cv::Point2f right = json::to_CvPoint2D32f(face["eye_right"]);
      faces.left_eye_x.set(left.x);
      faces.left_eye_y.set(left.y);
      faces.right_eye_x.set(right.x);
      faces.right_eye_y.set(right.y);
    } else if (is_pair(face["point"])) {
      const cv::Point point = json::to_CvPoint(face["point"]);
      if (is_pair(face["size"])) {
        const cv::Size size = json::to_CvSize(face["size"]);
        const json::value& angle = face["angle"];
        faces.bbox_x.set(point.x);
        faces.bbox_y.set(point.y);
        faces.bbox_w.set(size.width);
        faces.bbox_h.set(size.height);
        // Any number: a pushed box keeps its rotation, fractions included.
        faces.bbox_rotate.set(
            angle.is_integer() || angle.is_real() ? static_cast<float>(angle.as_real()) : 0.0f);
      } else {
        faces.tag_x.set(point.x);
        faces.tag_y.set(point.y);
      }
    }
    faces.insert(&faces.faceid);
  }

  void write_copy(const fs::path& stored, const std::string& name) {
    try {
      UI_Import::land_file(stored, full_, name + ".jpg", false, [&](const std::string& landed) {
        if (album_) Library::putImageInAlbum(relative_of(landed), *album_);
      });
    } catch (const fs::filesystem_error& e) {
      TD_LOG(applog::WARNING) << "parcelyn: error while writing to: " << (full_ / name).string()
                              << ".jpg (" << e.code().message() << ")";
    }
  }

  std::string relative_of(const std::string& name) const {
    return relative_.empty() ? name : relative_ + "/" + name;
  }

  const dba::db_sqlite& db_;
  const std::optional<Data::Lib::AlbumId> album_;
  const fs::path received_;
  fs::path full_;
  std::string relative_;
  std::map<std::set<std::string>, PersonId> persons_;
};

}  // namespace
}  // namespace ui_email_accept

std::vector<std::string> UI_Email::destination_components(const std::string& folder) {
  using ui_email_accept::k_invalid_folder;
  if (folder.find('\0') != std::string::npos || (!folder.empty() && folder.front() == '/'))
    throw std::invalid_argument(k_invalid_folder);
  std::vector<std::string> components;
  std::string_view rest(folder);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string component(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty()) continue;
    if (ui_email_accept::skipped_by_monitor(component, components.empty()))
      throw std::invalid_argument(k_invalid_folder);  // ".", ".." and hidden names among them
    components.push_back(component);
  }
  return components;
}

std::string UI_Email::album_folder_name(const std::string& album_name) {
  std::string name = album_name;
  for (char& c : name)
    if (ui_email_accept::k_unsafe_in_names.find(c) != std::string_view::npos) c = '_';
  if (name.empty() || name == "." || name == "..") return "_";
  if (ui_email_accept::skipped_by_monitor(name, true)) return "_" + name;
  return name;
}

json::value UI_Email::parcelynAcceptFiles(UI&, const json::value& args) {
  const handler_log log("parcelynAcceptFiles");
  const std::optional<Data::Lib::AlbumId> album =
      json_to_optional_id<Data::Lib::AlbumId>(args["AlbumId"]);
  // File hash -> the e-mail id given with it; a hash given twice keeps its first.
  std::map<std::string, json::value> chosen;
  for (const json::value& element : array_elements(args["FileIds"])) {
    const json::array_type& pair = element.get_array();
    if (pair.size() < 2) throw comm::not_found_error("file not found");
    chosen.emplace(pair[0].get_string().str(), pair[1]);
  }
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  ui_email_accept::accept_call call(*db, album);
  {
    const dba::upgrade_transaction reading(*db);
    call.make_destination(args["DestinationFolder"]);
  }
  call.accept(chosen);
  log.end();
  return {};
}

}  // namespace Logic
