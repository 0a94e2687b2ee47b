// One change of the library folder becomes rows of the library database.  A file is named by
// its path relative to the base folder and its content by the Tiger hash of its bytes: a known
// file whose size and time match the stored ones is not read at all, and content the library
// knows is linked to its image (faces, albums and edits stay) instead of becoming a new image.
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "TDEngine/library/library_detail.hpp"
#include "applog/logger.hpp"
#include "dba/expression.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"
#include "fsmon/rules.hpp"
#include "icache/tiger.hpp"

namespace Logic {
namespace {

std::atomic<std::uint64_t> hashed_count{0};

boost::posix_time::ptime time_of(std::int64_t seconds) {
  return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds));
}

bool rooted(const std::string& p) { return !p.empty() && p.front() == '/'; }

// Paths below the library's data folders, which hold no photos of the library.
bool in_data_folder(const std::string& p) {
  if (!p.empty() && p.front() == '.') return true;
  const std::string_view data = Data::LibDB::data_folder;
  return p.compare(0, data.size(), data) == 0 && (p.size() == data.size() || p[data.size()] == '/');
}

bool has_prefix(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// `full` relative to the folder `base`, when it lies below it.
std::string relative_to(const std::string& base, const std::string& full) {
  const std::string folder = base + "/";
  return has_prefix(full, folder) ? full.substr(folder.size()) : full;
}

// The file rows below `prefix` (a folder and "/"), by an escaped LIKE, in path order.
std::uint32_t select_below(Data::Lib::ImagesFiles& files, const std::string& prefix) {
  return files.select(dba::like_escaped(files.file_path, dba::like_escape(prefix) + "%"),
                      {{files.file_path}});
}

// The file rows whose path begins with `prefix` (a folder and "/") byte for byte, or equals
// `exactly` when given, in path order.  A key range of the path's index, so that a removal reads
// the rows it removes and not the library: the column compares bytes, and '0' follows '/', so
// the paths below the folder are those from `prefix` up to the folder followed by '0'.
std::uint32_t select_in_range(Data::Lib::ImagesFiles& files, const std::string& prefix,
                              const std::optional<std::string>& exactly = std::nullopt) {
  std::string end = prefix;
  end.back() = '/' + 1;
  dba::sql_boolean below = dba::greater_equal(files.file_path, std::filesystem::path(prefix)) &&
                           dba::less(files.file_path, std::filesystem::path(end));
  if (exactly) below = below || files.file_path == std::filesystem::path(*exactly);
  return files.select(below, {{files.file_path}});
}

}  // namespace

struct Library::detail::hashed_file {
  std::string hash;
  std::uint32_t size;
  boost::posix_time::ptime mtime;
};

std::uint64_t Library::detail::files_hashed() { return hashed_count.load(); }

std::string Library::detail::full_path(const std::string& p) const {
  return rooted(p) ? p : path_ + "/" + p;
}

// Hashes the file; nothing when it changed meanwhile (a later change item brings it back) or is
// 4 GiB or more (its size does not fit the library's 32-bit column).
std::optional<Library::detail::hashed_file> Library::detail::hash_stable(
    const std::string& full, const platform::file_status& status) const {
  if (status.size >= four_gib) return std::nullopt;
  icache::file_digest digest;
  try {
    digest = icache::read_file(full);
  } catch (const icache::file_error& e) {
    // The hash's own text ("file not found" also for a file it may not read) names no file.
    const std::string text = std::string(e.what()) + " '" + relative_to(path_, full) + "'";
    if (e.error() == 0) throw std::runtime_error(text);
    throw std::system_error(e.error(), std::generic_category(), text);
  }
  hashed_count.fetch_add(1);
  if (hashed_hook_) hashed_hook_(full);
  const auto after = platform::stat_file(full);
  if (!after || after->mtime != status.mtime || after->size != digest.length ||
      digest.length >= four_gib)
    return std::nullopt;
  return hashed_file{icache::hash_to_string(digest.digest),
                     static_cast<std::uint32_t>(digest.length), time_of(status.mtime)};
}

void Library::detail::process_file(const std::string& p) { process_file(p, true); }

void Library::detail::process_file(const std::string& p, bool queue) {
  if (stopping_) return;
  take_file(p, queue);
}

void Library::detail::take_file(const std::string& p, bool queue) {
  const std::string full = full_path(p);
  const auto status = platform::stat_file(full);
  // Only a file that is not there has gone: one in a folder this user may not enter (or
  // unreadable for another reason) keeps its rows, and the failure is told with its path.
  if (const int error = errno; !status && error != ENOENT && error != ENOTDIR)
    throw std::system_error(error, std::generic_category(), "cannot read '" + p + "'");
  if (!status || !status->regular || (!rooted(p) && fsmon::is_restricted_file(p, path_))) {
    vanished(p);
    return;
  }
  // The look-up and the write are apart (the file is hashed between them), and a detection
  // worker that failed to load a photo imports its files again on its own thread: a write that
  // finds the path's row changed since the look-up looks again, and sees the other's row.  The
  // last attempt writes as it finds.
  constexpr int attempts = 3;
  for (int attempt = 1;; ++attempt) {
    Data::Lib::ImagesWithFiles stored(db_);
    const bool recheck = attempt < attempts;
    const bool done = stored.select(stored.file_path == std::filesystem::path(p)) == 1
                          ? known_file(p, full, *status, stored, queue, recheck)
                          : new_file(p, full, *status, queue, recheck);
    if (done) break;
  }
  apply_registrations_left(p);
}

void Library::detail::apply_registrations_left(const std::string& p) {
  {
    std::lock_guard lock(mutex_);
    if (!pending_albums_.contains(p) && !pending_captions_.contains(p)) return;
  }
  {
    // A file the library did not take (not a photo, not readable) keeps its requests.
    Data::Lib::ImagesWithFiles stored(db_);
    if (stored.select(stored.file_path == std::filesystem::path(p)) != 1) return;
  }
  dba::unique_transaction t(db_);
  const std::optional<std::int64_t> image = image_of_file(t, p);
  if (!image) return;
  const Data::Lib::ImageId id(*image);
  if (auto caption = take_caption(p)) {
    Data::Lib::Images update(db_);
    update.caption.set(*caption);
    update.update(update.imageid == id);
  }
  place_in_albums(t, p, id);
  t.commit();
}

std::optional<std::int64_t> Library::detail::image_of_file(const dba::unique_transaction& t,
                                                           const std::string& p) const {
  // As the look-up joins it: a row whose image is missing counts as none.
  sqlite::statement stmt = t.read_handle()->prepare(
      "SELECT f.imageid FROM main.image_files AS f JOIN main.images AS i ON i.imageid = "
      "f.imageid WHERE f.file_path = ?");
  stmt.bind_text(1, p);
  if (!stmt.step()) return std::nullopt;
  std::int64_t id = 0;
  stmt.column_int64(0, id);
  return id;
}

bool Library::detail::known_file(const std::string& p, const std::string& full,
                                 const platform::file_status& status,
                                 Data::Lib::ImagesWithFiles& stored, bool queue, bool recheck) {
  const Data::Lib::ImageId old_id = stored.imageid.get();
  const std::optional<std::string> stored_hash = stored.file_hash;
  const std::optional<std::uint32_t> stored_size = stored.file_size;
  if (stored_hash && stored_size && !stored.file_date.is_null() && status.size < four_gib &&
      status.size == *stored_size && stored.file_date.get() == time_of(status.mtime))
    return true;
  const auto file = hash_stable(full, status);
  if (!file) return true;

  dba::unique_transaction t(db_);
  if (recheck && image_of_file(t, p) != old_id.value) return false;
  Data::Lib::ImagesFiles rows(db_);
  const auto set_date = [&](std::optional<Data::Lib::ImageId> image) {
    if (image) rows.imageid.set(*image);
    rows.file_date.set(file->mtime);
    rows.update(rows.file_path == std::filesystem::path(p));
  };
  if (stored_hash && stored_size && !stored_hash->empty() && *stored_hash == file->hash &&
      *stored_size == file->size) {
    set_date(std::nullopt);
    t.commit();
    return true;
  }
  Data::Lib::Images match(db_);
  if (match.select(match.file_hash == file->hash) > 0) {
    const Data::Lib::ImageId match_id = match.imageid.get();
    if (!match.present.get() && !image_dimensions(p)) {
      drop_file_row(t, p, old_id, stored);
      t.commit();
      return true;
    }
    set_date(match_id);
    Data::Lib::ImagesFiles left(db_);
    if (left.count(dba::select_set(left), left.imageid == old_id) == 0)
      last_file_deleted(t, stored);
    restore_match(t, p, match, queue);
    copy_parent_albums(t, old_id, match_id);
    t.commit();
    return true;
  }
  if (!stored_hash) {
    // The stored image had no hash yet: it is this content.  Both columns are written once
    // and so are closed to the table object's updates.
    Data::Lib::Images images(db_);
    images.exec("UPDATE " + images.full_name() +
                " SET file_hash = " + dba::type_ops<std::string>::to_sql(file->hash) +
                ", file_size = " + std::to_string(file->size) +
                " WHERE imageid = " + std::to_string(old_id.value));
    if (auto caption = take_caption(p)) {
      images.caption.set(*caption);
      images.update(images.imageid == old_id);
    }
    set_date(std::nullopt);
    t.commit();
    return true;
  }
  // New content under a known name: a new image, the old one its parent.
  drop_file_row(t, p, old_id, stored);
  if (is_image_file(p)) add_image(t, p, file->mtime, file->hash, file->size, old_id);
  t.commit();
  return true;
}

bool Library::detail::new_file(const std::string& p, const std::string& full,
                               const platform::file_status& status, bool queue, bool recheck) {
  if (!is_image_file(p)) return true;
  const auto file = hash_stable(full, status);
  if (!file) return true;
  dba::unique_transaction t(db_);
  if (recheck && image_of_file(t, p)) return false;
  Data::Lib::Images match(db_);
  if (match.select(match.file_hash == file->hash) == 0) {
    add_image(t, p, file->mtime, file->hash, file->size, Data::Lib::ImageId());
    t.commit();
    return true;
  }
  // A copy of a photo the library knows, or a move not reported as a rename.
  if (!match.present.get() && !image_dimensions(p)) return true;
  Data::Lib::ImagesFiles rows(db_);
  rows.file_path.set(p);
  rows.file_date.set(file->mtime);
  rows.imageid.set(match.imageid.get());
  rows.insert();
  const Data::Lib::ImageId match_id = match.imageid.get();
  restore_match(t, p, match, queue);
  place_in_albums(t, p, match_id);
  t.commit();
  return true;
}

void Library::detail::restore_match(dba::unique_transaction& t, const std::string& p,
                                    Data::Lib::Images& match, bool queue) {
  const Data::Lib::ImageId id = match.imageid.get();
  const bool was_absent = !match.present.get();
  // A NULL processed counts as not yet detected, as at the library's start.
  const bool detected = !match.processed.is_null() && match.processed.get() >= 2;
  Data::Lib::Images update(db_);
  update.add_date.set(boost::posix_time::microsec_clock::universal_time());
  update.present.set(true);
  update.restore_flag.set(Data::Lib::Images::restore_flag_type(0));
  if (auto caption = take_caption(p)) update.caption.set(*caption);
  update.update(update.imageid == id);
  if (!detected && queue) queue_for_detection(t, id);
  if (was_absent) mark_faces_dirty(t, match);
}

void Library::detail::drop_file_row(dba::unique_transaction& t, const std::string& p,
                                    Data::Lib::ImageId image, Data::Lib::ImagesFiles& row) {
  Data::Lib::ImagesFiles rows(db_);
  rows.deleteWhere(rows.file_path == std::filesystem::path(p));
  if (rows.count(dba::select_set(rows), rows.imageid == image) == 0) last_file_deleted(t, row);
}

void Library::detail::vanished(const std::string& p) {
  if (in_data_folder(p)) return;
  dba::unique_transaction t(db_);
  Data::Lib::ImagesFiles files(db_);
  if (files.select(files.file_path == std::filesystem::path(p)) == 0) return;
  drop_file_row(t, p, files.imageid.get(), files);
  t.commit();
}

void Library::detail::rename_file(const std::string& to, const std::string& from) {
  {
    dba::unique_transaction t(db_);
    Data::Lib::ImagesFiles files(db_);
    if (files.select(files.file_path == std::filesystem::path(from)) == 1) {
      Data::Lib::ImagesFiles moved(db_);
      moved.file_path.set(to);
      moved.imageid.set(files.imageid.get());
      if (files.file_date.is_null())
        moved.file_date.set_null();
      else
        moved.file_date.set(files.file_date.get());
      if (moved.insert_or_ignore() == 0) TD_LOG(applog::INFO) << "new path already in db: " << to;
    }
    t.commit();
  }
  process_file(to);
  process_file(from);
}

void Library::detail::remove_dir(const std::string& folder) {
  const std::string prefix = folder + "/";
  std::error_code ec;
  if (std::filesystem::is_directory(full_path(folder), ec) && fsmon::is_restricted(folder, path_)) {
    // Still there but excluded now: its rows go at once.
    dba::unique_transaction t(db_);
    Data::Lib::ImagesFiles files(db_);
    const std::uint32_t n = select_in_range(files, prefix);
    for (std::uint32_t row = 0; row < n; files.next(), ++row) {
      const std::string q = files.file_path.get().string();
      drop_file_row(t, q, files.imageid.get(), files);
    }
    t.commit();
    return;
  }
  // Removed (the monitor reports every removed name so, files included): each row is checked.
  std::vector<std::string> paths;
  {
    Data::Lib::ImagesFiles files(db_);
    const std::uint32_t n = select_in_range(files, prefix, folder);
    for (std::uint32_t row = 0; row < n; files.next(), ++row)
      paths.push_back(files.file_path.get().string());
  }
  for (const std::string& q : paths) process_file(q);
}

void Library::detail::rename_dir(const std::string& to, const std::string& from) {
  if (fsmon::is_restricted(to, path_)) {
    remove_dir(from);
    return;
  }
  const std::string prefix = from + "/";
  std::vector<std::string> paths;
  {
    Data::Lib::ImagesFiles files(db_);
    const std::uint32_t n = select_below(files, prefix);
    for (std::uint32_t row = 0; row < n; files.next(), ++row)
      paths.push_back(files.file_path.get().string());
  }
  for (const std::string& q : paths) {
    if (!has_prefix(q, prefix)) {
      TD_LOG(applog::WARNING) << prefix_ << "path '" << q << "'"
                              << " found in db does not have required base"
                              << " '" << prefix << "'";
      continue;
    }
    rename_file(to + "/" + q.substr(prefix.size()), q);
  }
}

}  // namespace Logic
