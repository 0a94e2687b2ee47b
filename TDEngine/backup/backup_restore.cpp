// The restore run: photos marked for restore come back from their encrypted fragments, one
// photo, one fragment and one chunk at a time, and are written under free names below the
// library's base folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "TDEngine/backup/backup_connection.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"

namespace Logic {

using Data::Lib::ImageId;

// Shared by the records and callbacks of one run. running_restore_ only watches it, so when the
// last of them lets go, the run counts as over and the hold is released with it.
struct BackupConnection::restore_task {
  hold_token hold;
};

// The state of one photo's download, handed from callback to callback and used under
// restore_lock_. fragments and sizes run in parallel, and current indexes both. request_piece
// resets the per-piece fields before each piece.
struct BackupConnection::download_struct {
  std::shared_ptr<restore_task> task;
  ImageId id;
  json::array_type restore_files;
  std::vector<json::value> fragments;  // {"plainhash", "cipherhash", "plaintext" once decrypted}
  std::uint32_t frag_size = 0;         // recorded plain size of the current piece (0: unknown)
  std::vector<std::uint32_t> sizes;
  std::size_t current = 0;
  // Null until the start reply is accepted; download_reply tells a start reply from a chunk reply
  // by this alone.
  json::value handle;
  // Ciphertext of the current piece received so far; its length is also the offset of the next
  // chunk to ask for.
  std::string data;
  std::uint32_t size = 0;
  // Decrypts `data` while chunks still arrive; null when the piece's plain hash is no string.
  std::unique_ptr<Data::Lib::fragment_decryptor> decryptor;
};

namespace backup_restore {
namespace {

// AES-CBC adds at most one block of padding; the server's size may not exceed the recorded
// plain size by more than this.
constexpr std::uint32_t size_slack = 64;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Whether anything (a symbolic link included, never followed) has the name.
bool taken(const std::string& path) {
  struct stat st;
  // Any failure of lstat reads as "free", not just a missing name; the mkdir or open that follows
  // then meets the error itself.
  return ::lstat(path.c_str(), &st) == 0;
}

// Uses lstat, so a symbolic link to a folder does not count as a folder; choose_folder then moves
// on to the next name instead of writing through the link.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder for `component` below `parent`: the first of component, component-0, ... that is
// a real folder or is free (then made).
std::string choose_folder(const std::string& parent, const std::string& component) {
  // n = -1 stands for the bare name. If "Trips" is a file and "Trips-0" a symbolic link, the loop
  // passes both and makes "Trips-1".
  for (int n = -1;; ++n) {
    const std::string candidate =
        parent + "/" + component + (n < 0 ? std::string() : "-" + std::to_string(n));
    if (is_directory(candidate)) return candidate;
    if (taken(candidate)) continue;
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    // Something took the name between the check and mkdir; the loop goes on to the next number
    // without looking at this one again.
    if (errno == EEXIST) continue;
    throw_errno("cannot create folder " + candidate);
  }
}

// Writes `pieces` to `path` (created, truncated) and flushes them to the disk.
void write_file(const std::string& path, const std::vector<json::value>& pieces) {
  // The caller picked a name that was free a moment ago; O_NOFOLLOW makes the open fail if a
  // symbolic link has appeared there since.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("file write error");
  for (const json::value& piece : pieces) {
    const std::string_view bytes = piece["plaintext"].get_binary().chars();
    // write may take fewer bytes than offered, so done advances by what was accepted. An
    // interrupted call is repeated; a result of zero counts as an error, as repeating it could
    // loop forever.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("file write error");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // The result of fsync is kept until after close, so the descriptor is released either way. Both
  // must succeed before the caller renames the file to its final name.
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) throw std::runtime_error("file write error");
}

}  // namespace
}  // namespace backup_restore

// ---- paths ----

std::string BackupConnection::json_to_path(const json::value& v) {
  // Accepts one string or an array of components. A slash goes between components unless the next
  // is empty or brings its own separator: "Photos", "2020", "\a.jpg" becomes "Photos/2020/a.jpg".
  std::string path;
  if (v.is_string()) {
    path = std::string(v.get_string().view());
  } else {
    bool first = true;
    for (const json::value& component : v.get_array()) {
      const std::string text(component.get_string().view());
      if (!first && !text.empty() && text[0] != '/' && text[0] != '\\') path += '/';
      path += text;
      first = false;
    }
  }
  // Must happen before relative_components, which splits at '/' alone: "..\x" would otherwise pass
  // as one harmless-looking name.
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Splits a path into names that stay below the base folder, or gives nullopt. "a//./b.jpg" yields
// "a" and "b.jpg"; "a/../b.jpg" is refused as a whole, since ".." is never resolved.
std::optional<std::vector<std::string>> BackupConnection::relative_components(
    const std::string& path) {
  // A NUL inside the text would end the name early in the system calls, which take c_str(), so the
  // path checked and the path opened would differ.
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  std::size_t from = 0;
  // The bound includes path.size() so that the text after a final slash is visited too: "a/" gives
  // "a" and then an empty component, which is dropped.
  while (from <= path.size()) {
    std::size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    const std::string component = path.substr(from, to - from);
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") out.push_back(component);
    from = to + 1;
  }
  // A path such as "./." passes the checks above but leaves no name to write to.
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- the run ----

void BackupConnection::start_restore(hold_token hold) {
  // Lock order: restore_lock_ first, then restore_left_lock_. The steps of the run nest them the
  // same way when they call set_restore_flag.
  std::unique_lock lock(restore_lock_);
  {
    // Whoever starts a restore may have just marked photos for it.
    std::lock_guard count(restore_left_lock_);
    restore_left_.reset();
  }
  // One run at a time. A live run reads the marked photos anew at each step, so a second one is
  // not needed, and the hold passed in is dropped on return.
  if (!running_restore_.expired()) return;
  auto task = std::make_shared<restore_task>();
  task->hold = std::move(hold);
  running_restore_ = task;
  restore_next_image(lock, task);
}

// Writes the photo's flag and the "ImagesToRestore" counter in one transaction. With
// only_if_requested the flag changes only while it is still 2, so a mark withdrawn during the
// download is not overwritten.
void BackupConnection::set_restore_flag(ImageId id, std::int32_t flag, bool only_if_requested) {
  std::lock_guard count(restore_left_lock_);
  Notifier transaction(library_db_);
  Data::Lib::Images rows(*library_db_);
  rows.restore_flag.set(Data::Lib::Images::restore_flag_type(flag));
  const int changed = rows.update(
      only_if_requested
          ? rows.imageid == id && rows.restore_flag == Data::Lib::Images::restore_flag_type(2)
          : rows.imageid == id);
  // Counting those left reads each of them: a step counts only when the run's own count cannot
  // be trusted, and otherwise takes its photo out of that count.
  std::optional<std::uint32_t> left = restore_left_;
  if (!left) {
    Data::Lib::Images pending(*library_db_);
    left = dba::select_set(pending.imageid)
               .count(pending.restore_flag == Data::Lib::Images::restore_flag_type(2) &&
                      dba::logical_not(pending.present));
  } else if (changed > 0 && flag != 2 && *left > 0) {
    // With 20 left and a row changed to flag 0 or 1, the counter becomes 19 without a query. The
    // test for zero keeps the unsigned count from wrapping.
    --*left;
  }
  transaction.queue_counter("ImagesToRestore", *left);
  transaction.commit();
  // Assigned after the commit, so an exception on the way leaves the remembered count as it was.
  restore_left_ = left;
}

// Sends the first request for one photo and returns; the replies carry the run on through
// download_reply. When no marked photo is left it sends nothing, so the task loses its last
// holders and the run ends.
void BackupConnection::restore_next_image(std::unique_lock<std::mutex>& lock,
                                          const std::shared_ptr<restore_task>& task) {
  (void)lock;  // restore_lock_ held
  if (shut_down_now()) return;
  // A step restores one photo: it reads the ids of a few of those left, not every row of
  // them; one without fragments drops out of the set (its flag is set to 1), so the next few
  // are read when a whole batch had none.
  constexpr std::int32_t batch = 16;
  for (;;) {
    std::vector<ImageId> wanted;
    {
      // The ids are copied out and this transaction closes with its block, before set_restore_flag
      // below opens one of its own.
      dba::upgrade_transaction transaction(*library_db_);
      Data::Lib::Images rows(*library_db_);
      for (dba::select_set(rows.imageid)
               .select(rows.restore_flag == Data::Lib::Images::restore_flag_type(2) &&
                           dba::logical_not(rows.present),
                       dba::sql_boolean::constant(true), {}, dba::select_limit{batch, 0});
           rows.current_row() < rows.row_count(); rows.next())
        wanted.push_back(rows.imageid.get());
    }
    // Few left: each step counts them again (cheap now), so that the last counts are exact
    // even when the set changed under the run.
    if (wanted.size() < static_cast<std::size_t>(batch)) {
      std::lock_guard count(restore_left_lock_);
      restore_left_.reset();
    }
    if (wanted.empty()) return;
    for (const ImageId id : wanted) {
      auto record = std::make_shared<download_struct>();
      {
        dba::shared_transaction transaction(*library_db_);
        Data::Lib::ImagesFragments rows(*library_db_);
        // The order by frag_num matters: write_file joins the pieces in the order of this vector.
        for (rows.select(rows.imageid == id, dba::order_by{{rows.frag_num, dba::ascending}});
             rows.current_row() < rows.row_count(); rows.next()) {
          json::value fragment = json::value::make_object();
          fragment["plainhash"] = json::value(rows.frag_hash.get());
          fragment["cipherhash"] = json::value(rows.enc_hash.get());
          record->fragments.push_back(std::move(fragment));
          record->sizes.push_back(rows.frag_size.get());
          // The list of target files comes from the first row that has a non-empty one; later rows
          // do not replace it.
          if (record->restore_files.empty() && !rows.restore_files.is_null())
            record->restore_files = rows.restore_files.get();
        }
      }
      if (record->fragments.empty()) {
        TD_LOG(applog::WARNING) << "backup: no fragments for image to restore: " << id.value;
        // Flag 1 takes the photo out of the selection above. Without it, the outer loop would read
        // the same batch of 16 again and never end.
        set_restore_flag(id, 1, false);
        continue;
      }
      record->task = task;
      record->id = id;
      // The other ids of the batch are dropped here; the next step selects again, so marks set or
      // cleared during this download are respected.
      request_piece(record);
      return;
    }
  }
}

// "startDownloadImage" for the record's current piece.
void BackupConnection::request_piece(const std::shared_ptr<download_struct>& record) {
  // Clearing the handle makes download_reply treat the next reply as the answer to a start call,
  // not as a chunk.
  record->handle = json::value();
  record->size = 0;
  record->data.clear();
  record->decryptor.reset();
  json::value args = json::value::make_object();
  args["hash"] = record->fragments[record->current]["cipherhash"];
  // The callback owns the record and through it the task, which keeps the run alive while a call
  // is out.
  call_bound("startDownloadImage", args, applog::INFO,
             [record](BackupConnection& self, const json::value& reply) {
               self.download_reply(reply, record, false);
             });
}

// Gives the photo up with flag 1 and goes on to the next. A caller that already holds
// restore_lock_ must pass its lock: with null, this method locks the mutex itself and would
// deadlock.
void BackupConnection::abandon(const std::shared_ptr<download_struct>& record,
                               std::unique_lock<std::mutex>* lock) {
  set_restore_flag(record->id, 1, true);
  // Declared outside the if so that a lock taken here lasts through restore_next_image.
  std::unique_lock<std::mutex> own;
  if (!lock) {
    own = std::unique_lock(restore_lock_);
    lock = &own;
  }
  restore_next_image(*lock, record->task);
}

// Handles start replies and chunk replies alike. complete is true when the call being answered
// asked for the last chunk. Each reply either sends the next request, finishes the piece or gives
// the photo up.
void BackupConnection::download_reply(const json::value& reply,
                                      const std::shared_ptr<download_struct>& record,
                                      bool complete) {
  if (call_failed("download", reply)) {
    // On shutdown the photo keeps flag 2, so a later run can still fetch it.
    if (!is_shut_down()) abandon(record, nullptr);
    return;
  }
  if (shut_down_now()) return;
  std::unique_lock lock(restore_lock_);
  const json::value& data = reply["data"];
  if (record->handle.is_null()) {
    const std::int64_t size = data.is_object() ? data["size"].get_integer_or(0) : 0;
    const std::uint32_t recorded = record->sizes[record->current];
    // With a recorded size of 1000, an announced size of 1064 is accepted and 1065 is refused.
    const bool size_ok = size > 0 && (recorded == 0 || size <= static_cast<std::int64_t>(recorded) +
                                                                   backup_restore::size_slack);
    if (data.is_object() && !data["handle"].is_null() && size_ok) {
      record->size = static_cast<std::uint32_t>(size);
      record->handle = data["handle"];
      record->data.reserve(record->size);
      const json::value& plain_hash = record->fragments[record->current]["plainhash"];
      if (plain_hash.is_string())
        record->decryptor = std::make_unique<Data::Lib::fragment_decryptor>(
            std::string(plain_hash.get_string().view()), record->size);
    } else if (data.is_object() && !data["handle"].is_null() && size > 0) {
      // Only a size above the limit ends here; a missing, zero or negative size takes the branch
      // below and is logged as a null handle, even when a handle came.
      TD_LOG(applog::WARNING) << "backup: bad download size";
      abandon(record, &lock);
      return;
    } else {
      TD_LOG(applog::WARNING) << "backup: download call returned null handle";
      abandon(record, &lock);
      return;
    }
  } else {
    const stdx::binary bytes = data.as_binary();
    // An empty chunk would leave the offset unchanged and the same request would repeat. With 90
    // of 100 bytes held, a chunk of 11 is refused, so data never outgrows the announced size.
    if (bytes.empty() || record->data.size() + bytes.size() > record->size) {
      TD_LOG(applog::WARNING) << "backup: bad chunk";
      abandon(record, &lock);
      return;
    }
    record->data.append(bytes.chars());
    // Together with the check above, this means that a piece passed on to decryption has exactly
    // the announced size.
    if (complete && record->data.size() < record->size) {
      TD_LOG(applog::WARNING) << "backup: bad chunk";
      abandon(record, &lock);
      return;
    }
  }
  if (!complete) {
    const std::size_t offset = record->data.size();
    // If chunks were 100 bytes and the piece 250, the offsets would be 0, 100 and 200, and only
    // the call at 200 would be marked complete.
    const bool last = offset + download_chunk >= record->size;
    json::value args = json::value::make_object();
    args["handle"] = record->handle;
    args["offset"] = static_cast<std::int64_t>(offset);
    args["size"] = static_cast<std::int64_t>(download_chunk);
    args["complete"] = last;
    call_bound("downloadChunk", args, last ? applog::INFO : applog::DEBUG,
               [record, last](BackupConnection& self, const json::value& reply) {
                 self.download_reply(reply, record, last);
               });
    if (record->decryptor && offset > 0) {
      // Runs later under its own lock, when the piece may be finished or the next one begun; hence
      // the test of the decryptor and of the captured index. feed gets all the data so far, not
      // just the newest chunk.
      after_calls([this, record, piece = record->current] {
        std::lock_guard later(restore_lock_);
        if (record->decryptor && record->current == piece) record->decryptor->feed(record->data);
      });
    }
    return;
  }
  // The piece has arrived.
  json::value& piece = record->fragments[record->current];
  std::string cipher;
  cipher.swap(record->data);
  // Taking the decryptor out of the record turns any feed job still waiting into a no-op.
  const std::unique_ptr<Data::Lib::fragment_decryptor> decryptor = std::move(record->decryptor);
  record->handle = json::value();
  try {
    // The plaintext decrypted on the way; any doubt about it is settled by decrypt_fragment,
    // which gives the errors.
    std::optional<stdx::binary> plain;
    if (decryptor) plain = decryptor->finish(cipher);
    piece["plaintext"] =
        plain ? std::move(*plain)
              : Data::Lib::decrypt_fragment(std::string(piece["plainhash"].get_string().view()),
                                            stdx::binary(std::move(cipher)));
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "backup: decrypt failed after fetching fragment: "
                            << record->id.value << " (" << e.what() << ")";
    // Released first because abandon, called with null, takes restore_lock_ again.
    lock.unlock();
    if (!is_shut_down()) abandon(record, nullptr);
    return;
  }
  // With three pieces, current becomes 1 and 2 and requests follow; at 3 all plaintexts are in
  // memory and the photo is written.
  if (++record->current < record->fragments.size()) {
    request_piece(record);
    return;
  }
  // The flag is cleared after the files are in place, so an exception while saving leaves the
  // photo marked for restore.
  save_downloaded_image(*record);
  set_restore_flag(record->id, 0, false);
  restore_next_image(lock, record->task);
}

// Writes the whole photo once for each entry of restore_files, each with its own path and date. An
// entry without a usable path gets the default name in the base folder.
void BackupConnection::save_downloaded_image(const download_struct& record) {
  TD_LOG(applog::DEBUG) << "backup: save_downloaded_image() start";
  const std::string base = library_db_->base_path();
  // Paths are built as folder + "/" + name, so an empty base would place the files at the root of
  // the file system.
  if (base.empty()) throw std::runtime_error("empty library base path");
  json::array_type entries = record.restore_files;
  // An empty entry has neither path, name nor date, so exactly one file is written, for instance
  // "restore_42.jpg" for id 42.
  if (entries.empty()) entries.push_back(json::value::make_object());
  const std::string default_name = "restore_" + std::to_string(record.id.value) + ".jpg";
  for (const json::value& entry : entries) {
    std::optional<std::vector<std::string>> components;
    const json::value& wanted = !entry["path"].is_null() ? entry["path"] : entry["name"];
    if (!wanted.is_null()) {
      const std::string path = json_to_path(wanted);
      components = relative_components(path);
      if (!components)
        TD_LOG(applog::WARNING) << "backup: restore path outside the library ignored: " << path;
    }
    if (!components) components = std::vector<std::string>{default_name};
    TD_LOG(applog::DEBUG) << "backup: restore image: " << components->back();
    std::string folder = base;
    // The last component is the file name, the others are folders. Each round continues from the
    // folder actually chosen, which may carry a number.
    for (std::size_t i = 0; i + 1 < components->size(); ++i)
      folder = backup_restore::choose_folder(folder, (*components)[i]);
    const std::string& last = components->back();
    // Splits at the last dot, so that a number goes before the extension: "a.b.jpg" can become
    // "a.b-0.jpg".
    const std::size_t dot = last.rfind('.');
    const std::string stem = dot == std::string::npos ? last : last.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : last.substr(dot);
    std::string final_path, temporary_path;
    // Both names must be free: the temporary one because write_file truncates, the final one
    // because rename replaces an existing file. If "IMG.jpg" exists, the pair is "IMG-0.tmp" and
    // "IMG-0.jpg".
    for (int n = -1;; ++n) {
      const std::string name =
          folder + "/" + stem + (n < 0 ? std::string() : "-" + std::to_string(n));
      if (!backup_restore::taken(name + extension) && !backup_restore::taken(name + ".tmp")) {
        final_path = name + extension;
        temporary_path = name + ".tmp";
        break;
      }
    }
    TD_LOG(applog::DEBUG) << "backup: writing to: " << temporary_path;
    backup_restore::write_file(temporary_path, record.fragments);
    // The time is set before the rename, so the file shows up under its final name with content
    // and date complete. Without a readable date it keeps the time of writing.
    if (auto date = stored_time(entry["date"])) {
      TD_LOG(applog::DEBUG) << "backup: set modifed time: "
                            << std::string(entry["date"].get_string().view());
      const time_t seconds = std::chrono::system_clock::to_time_t(*date);
      const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
      if (::utimes(temporary_path.c_str(), times) != 0)
        backup_restore::throw_errno("cannot set time of " + temporary_path);
    }
    TD_LOG(applog::DEBUG) << "backup: rename to: " << final_path;
    // Both names are in the same folder, so this is a plain rename within one file system, not a
    // copy.
    if (::rename(temporary_path.c_str(), final_path.c_str()) != 0)
      backup_restore::throw_errno("cannot rename " + temporary_path);
  }
  TD_LOG(applog::DEBUG) << "backup: save_downloaded_image() done";
}

}  // namespace Logic
