// The peer monitor's downloads: which engine fetches what (thumbnails first, then photos, one
// transfer at a time per engine), the thumbnail call, and the photo downloader that fetches a
// file in blocks into the library's "transfer" folder, checks its hash and moves it into the
// library folder for the folder monitor to import.
//
// Lock order: the monitor's transfer mutex, a library transaction, a downloader's mutex; never
// backwards.  Every reply handler runs once (reply, connection failure or deadline) and holds
// the monitor, the downloader and its peer record only weakly: dropping one silences it.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_transfer_joins.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace peer_transfer_downloads {

using Data::Lib::ImageId;
using namespace peer_transfer_joins;

const Data::Lib::Transfers::transfer_state_type wanted_state{0};

bool succeeded(const json::value& reply) {
  return reply["code"].is_integer() && reply["code"].get_integer() == 0;
}

// The answer of the connection rather than of the engine, which says nothing of the photo: the
// engine could not be reached (the relay refused it as not online, or the session failed or
// ended), or it did not answer by the reply deadline.
bool unanswered(const json::value& reply) {
  if (!reply["code"].is_integer()) return false;
  const std::int64_t code = reply["code"].get_integer();
  return code == comm::exception::CONNECTION_FAILURE || code == comm::exception::CALL_TIMEOUT;
}

// The file stem of a hash: every character but an ASCII letter or digit becomes "x".
std::string stem_of(const std::string& hash) {
  std::string out = hash;
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = 'x';
  return out;
}

// How far a download moves between two stores of its progress.
constexpr std::uint32_t progress_step = 1u << 20;

json::value block_args(const std::string& hash, std::uint32_t offset) {
  json::value args = json::value::make_object();
  args["FileHash"] = hash;
  args["Offset"] = static_cast<std::int64_t>(offset);
  args["Size"] = static_cast<std::int64_t>(PeerMonitor::transfer_block_size);
  return args;
}

// The offers of `engine` still wanted: confirmed, of an image not present, asked for by a
// transfer of the offering account in state 0.  The transfers are joined, not looked up by a
// sub-select per offer.
dba::sql_boolean wanted_on(TransfersCurrentWithTransfersImages& rows, const std::string& engine) {
  return rows.engineid == engine && rows.available && dba::logical_not(rows.present) &&
         rows.transfer_state == wanted_state;
}

// The first offer meeting `where` in image order from `mark` on, else from the start up to
// `mark`: its image, size, hash and account, read through the (engine, image) index.  One row
// is read; the rows an engine finished lie before its mark.
bool first_from(TransfersCurrentWithTransfersImages& rows, const dba::sql_boolean& where,
                ImageId mark) {
  const auto first = [&](const dba::sql_boolean& condition) {
    return rows.select(
               dba::order_by(rows.imageid),
               dba::select_set(rows.imageid, rows.file_size, rows.file_hash, rows.accountid),
               condition, dba::sql_boolean::constant(true), dba::select_limit{1, 0}) > 0;
  };
  if (mark.is_null()) return first(where);
  return first(where && dba::greater_equal(rows.imageid, mark)) ||
         first(where && dba::less(rows.imageid, mark));
}

// The offer row of (image, engine).
dba::sql_boolean offer(Data::Lib::TransfersCurrent& current, ImageId image,
                       const std::string& engine) {
  return current.imageid == image && current.engineid == engine;
}

// An offer of `engine` is no longer confirmed: `available` 0, progress cleared.
void withdraw(const dba::db_sqlite& library, ImageId image, const std::string& engine,
              bool clear_progress) {
  dba::unique_transaction t(library);
  Data::Lib::TransfersCurrent current(library);
  current.available.set(false);
  if (clear_progress) {
    current.transfer_bytes.set_null();
    current.transfer_total.set_null();
  }
  current.update(offer(current, image, engine));
  t.commit();
}

void set_transfer_state(const dba::db_sqlite& library, ImageId image, int state) {
  Data::Lib::Transfers transfers(library);
  transfers.transfer_state.set(Data::Lib::Transfers::transfer_state_type(state));
  transfers.update(transfers.transfer_imageid == image);
}

// Moves `from` into `folder` as stem.jpg, else stem_0.jpg, stem_1.jpg ...: an existing file is
// never replaced.  The name taken.
std::filesystem::path claim_destination(const std::filesystem::path& from,
                                        const std::filesystem::path& folder,
                                        const std::string& stem) {
  for (long n = -1;; ++n) {
    const std::filesystem::path to =
        folder / (stem + (n < 0 ? std::string() : "_" + std::to_string(n)) + ".jpg");
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "rename " + to.string());
  }
}

}  // namespace peer_transfer_downloads

class PeerMonitor::photo_downloader : public std::enable_shared_from_this<photo_downloader> {
 public:
  struct peer_info {
    std::string account;
    std::string engine;
    PeerLink link;
    std::uint64_t seen = 0;  // the monitor's transfer_seen_ when the link was made
    bool answered = false;   // a block came on this attachment (under the downloader's mutex)
  };

  photo_downloader(std::weak_ptr<PeerMonitor> monitor, std::shared_ptr<Data::LibDB> library,
                   Data::Lib::ImageId image, std::string path, std::string hash,
                   std::uint32_t total)
      : monitor_(std::move(monitor)),
        library_(std::move(library)),
        image_(image),
        path_(std::move(path)),
        hash_(std::move(hash)),
        total_(total),
        file_(path_, std::ios::binary | std::ios::trunc) {
    if (!file_) throw std::runtime_error("failed to create destination file");
  }

  void attach(std::shared_ptr<peer_info> peer) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
    progress_due_ = true;
    request(peer_, peer_transfer_downloads::block_args(hash_, offset_));
  }
  void drop_peer() {
    std::lock_guard lock(mutex_);
    peer_.reset();
  }
  std::shared_ptr<peer_info> peer() {
    std::lock_guard lock(mutex_);
    return peer_;
  }
  void discard() {
    std::lock_guard lock(mutex_);
    assert(!peer_);
    if (file_.is_open()) file_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  const std::shared_ptr<Data::LibDB>& library() const { return library_; }
  Data::Lib::ImageId image() const { return image_; }
  const std::string& path() const { return path_; }
  const std::string& hash() const { return hash_; }

 private:
  // Sends a block request on `peer`; its reply runs on_block once, later.
  void request(const std::shared_ptr<peer_info>& peer, const json::value& args) {
    peer->link.call("getPhotoBlock", args,
                    [weak = weak_from_this(), held = std::weak_ptr<peer_info>(peer)](
                        const json::value& reply) { on_block(weak, held, reply); });
  }
  static void on_block(const std::weak_ptr<photo_downloader>& weak,
                       const std::weak_ptr<peer_info>& weak_peer, const json::value& reply);
  void progress(const std::string& engine, std::uint32_t offset) {
    dba::unique_transaction t(*library_);
    Data::Lib::TransfersCurrent current(*library_);
    current.transfer_bytes.set(offset);
    current.transfer_total.set(total_);
    current.update(peer_transfer_downloads::offer(current, image_, engine));
    t.commit();
  }

  std::weak_ptr<PeerMonitor> monitor_;
  std::shared_ptr<Data::LibDB> library_;
  Data::Lib::ImageId image_;
  std::string path_;
  std::string hash_;
  std::uint32_t total_;
  std::uint32_t offset_ = 0;
  // The offset last stored as progress; the first block of an attachment always is.
  std::uint32_t stored_ = 0;
  bool progress_due_ = true;
  std::ofstream file_;
  std::shared_ptr<peer_info> peer_;
  std::mutex mutex_;
};

void PeerMonitor::photo_downloader::on_block(const std::weak_ptr<photo_downloader>& weak,
                                             const std::weak_ptr<peer_info>& weak_peer,
                                             const json::value& reply) {
  const std::shared_ptr<photo_downloader> self = weak.lock();
  if (!self) {
    TD_LOG(applog::INFO) << "photo_downloader: object gone";
    return;
  }
  std::unique_lock lock(self->mutex_);
  const std::shared_ptr<peer_info> peer = weak_peer.lock();
  // The same record still attached: a reply of an earlier attachment is stale.
  if (!peer || peer != self->peer_) {
    TD_LOG(applog::INFO) << "photo_downloader: peer gone";
    return;
  }
  const std::shared_ptr<PeerMonitor> monitor = self->monitor_.lock();
  if (!monitor) {
    TD_LOG(applog::INFO) << "photo_downloader: monitor gone";
    return;
  }
  if (!peer_transfer_downloads::succeeded(reply)) {
    TD_LOG(applog::WARNING) << "photo_downloader: peer returned error (" << reply["code"] << ") "
                            << reply["error"];
    lock.unlock();
    // A failure of the connection pauses the download, its offer kept for the engine's retry.
    const bool unanswered = peer_transfer_downloads::unanswered(reply);
    if (unanswered) monitor->engine_unanswered(peer->engine, peer->seen);
    return monitor->photo_download_failed(self, !unanswered);
  }
  // Binary, or base64 text.
  stdx::binary bytes;
  try {
    bytes = reply["data"].as_binary();
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "photo_downloader: bad block (" << e.what() << ")";
    lock.unlock();
    return monitor->photo_download_failed(self, true);
  }
  // A peer that sends nothing while bytes remain, or more than was asked, is not trusted on:
  // asking again could go on for ever.
  const std::uint32_t remaining = self->total_ - std::min(self->offset_, self->total_);
  if ((bytes.empty() && remaining > 0) || bytes.size() > transfer_block_size ||
      bytes.size() > remaining) {
    TD_LOG(applog::WARNING) << "photo_downloader: bad block (" << bytes.size() << ")";
    lock.unlock();
    return monitor->photo_download_failed(self, true);
  }
  // A download paused after its last block was written but before it completed has its file
  // whole and closed: resumed, the peer answers its empty end and it completes now.
  if (!bytes.empty()) {
    self->file_.write(bytes.chars().data(), static_cast<std::streamsize>(bytes.size()));
    self->file_.flush();
    if (!self->file_) {
      lock.unlock();
      return monitor->photo_write_failed(self);
    }
  }
  self->offset_ += bytes.size();
  const std::uint32_t offset = self->offset_;
  const bool done = offset >= self->total_;
  bool closed = true;
  if (done && self->file_.is_open()) {
    self->file_.close();
    closed = !self->file_.fail();
  }
  // Each progress commit is a synced write of the library: stored for every block, they bound
  // a download to the disk's flush rate.  Stored at an attachment's first block, every MiB and
  // at the end.
  const bool store = self->progress_due_ || done ||
                     offset - self->stored_ >= peer_transfer_downloads::progress_step;
  if (store) {
    self->progress_due_ = false;
    self->stored_ = offset;
  }
  // The first block of an attachment says the engine answers: its next wait is the first.
  const bool first_answer = !std::exchange(peer->answered, true);
  // The library's transaction is never taken under the downloader's mutex.
  lock.unlock();
  if (first_answer) {
    std::unique_lock monitor_lock(monitor->transfer_mutex_);
    monitor->engine_answered(monitor_lock, peer->engine);
  }
  if (store) {
    try {
      self->progress(peer->engine, offset);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "photo_downloader: progress not stored: " << e.what();
    }
  }
  if (!done) {
    // The next request is the last thing this reply's handler does, with no lock held: it leaves
    // from this thread rather than from a worker woken for it.  A pause meanwhile leaves this
    // request's reply to be dropped.
    comm::connection::inline_writes writes;
    self->request(peer, peer_transfer_downloads::block_args(self->hash_, offset));
    writes.run();
    return;
  }
  if (!closed) return monitor->photo_write_failed(self);
  monitor->photo_download_complete(self);
}

std::function<PeerLink(const std::string& engine)> PeerMonitorOptions::through(
    std::function<std::pair<std::shared_ptr<PeerConnection>, std::shared_ptr<void>>(
        const std::string& engine)>
        get,
    std::chrono::milliseconds deadline) {
  return [get = std::move(get), deadline](const std::string& engine) {
    auto [connection, hold] = get(engine);
    PeerLink link;
    if (!connection) return link;
    link.hold = hold;
    link.call = [connection, deadline](const std::string& method, const json::value& args,
                                       PeerLink::reply_handler handler) {
      connection->call(method, args, std::move(handler), deadline);
    };
    link.send = [connection](const std::string& method, const json::value& args) {
      connection->call(method, args, [](const json::value&) {});
    };
    return link;
  };
}

void PeerMonitor::drop_transfers(const std::shared_ptr<Data::LibDB>& library) {
  std::lock_guard lock(transfer_mutex_);
  // A library stays watched while it lives: its listener is registered once.
  std::erase_if(transfer_libraries_, [](const auto& weak) { return weak.expired(); });
  // Downloads of a library no longer open go (their files stay): they would hold it open.
  for (auto it = m_transfer_downloaders.begin(); it != m_transfer_downloaders.end();) {
    if (it->second->library() == library) {
      ++it;
      continue;
    }
    it->second->drop_peer();
    if (const auto active = m_transfer_active.find(it->first); active != m_transfer_active.end()) {
      m_transfer_engines.erase(active->second);
      m_transfer_active.erase(active);
    }
    it = m_transfer_downloaders.erase(it);
  }
  if (!library) m_transfer_engines.clear();
  m_transfer_marks.clear();
}

void PeerMonitor::download_sync(const std::shared_ptr<Data::LibDB>& library) {
  using namespace peer_transfer_downloads;
  std::unique_lock lock(transfer_mutex_);
  dba::shared_transaction t(*library);
  TD_LOG(applog::DEBUG) << "pause or cancel existing downloads";
  {
    std::set<ImageId> running;
    for (const auto& [image, engine] : m_transfer_active) running.insert(image);
    TransfersCurrentWithTransfersImages rows(*library);
    std::vector<std::pair<ImageId, bool>> stop;  // image, present
    for (rows.select(dba::in_values(rows.imageid, running)); rows.current_row() < rows.row_count();
         rows.next()) {
      const auto active = m_transfer_active.find(rows.imageid.get());
      if (active == m_transfer_active.end() || active->second != rows.engineid.get()) continue;
      const bool present = rows.present.get();
      if (!present && rows.transfer_state.get() == wanted_state) continue;
      stop.emplace_back(rows.imageid.get(), present);
    }
    for (const auto& [image, present] : stop) {
      const auto active = m_transfer_active.find(image);
      if (active == m_transfer_active.end()) continue;
      const auto dt = m_transfer_downloaders.find(image);
      assert(dt != m_transfer_downloaders.end());
      dt->second->drop_peer();
      if (present) {
        dt->second->discard();
        m_transfer_downloaders.erase(dt);
      }
      m_transfer_engines.erase(active->second);
      m_transfer_active.erase(active);
    }
  }
  TD_LOG(applog::DEBUG) << "start transfers for idle engines";
  std::vector<std::string> idle;
  {
    // Each engine with offers once, in ascending order, by the (engine, image) index; an idle
    // one is asked for one wanted row.
    Data::Lib::TransfersCurrent engines(*library);
    TransfersCurrentWithTransfersImages rows(*library);
    const dba::select_limit one{1, 0};
    for (std::optional<std::string> after;;) {
      if (dba::select_set(engines.engineid)
              .select(
                  after ? dba::greater(engines.engineid, *after) : dba::sql_boolean::constant(true),
                  dba::sql_boolean::constant(true), dba::order_by(engines.engineid), one) == 0)
        break;
      after = engines.engineid.get();
      if (m_transfer_engines.count(*after) || engine_waits(*after)) continue;
      if (dba::select_set(rows.imageid)
              .select(wanted_on(rows, *after), dba::sql_boolean::constant(true), {}, one) > 0)
        idle.push_back(*after);
    }
  }
  for (const std::string& engine : idle) next_transfer(lock, library, engine);
  TD_LOG(applog::DEBUG) << "PeerMonitor::download_sync() done";
}

void PeerMonitor::next_transfer(std::unique_lock<std::mutex>& lock,
                                const std::shared_ptr<Data::LibDB>& library,
                                const std::string& engine) {
  try {
    start_engine_transfer(lock, library, engine);
  } catch (const std::exception& e) {
    // One engine's failure to start (the temporary file, the database) leaves it idle; the
    // others go on.
    TD_LOG(applog::WARNING) << "PeerMonitor: transfer not started on " << engine << ": "
                            << e.what();
    m_transfer_engines.erase(engine);
  }
}

void PeerMonitor::start_engine_transfer(std::unique_lock<std::mutex>& lock,
                                        const std::shared_ptr<Data::LibDB>& library,
                                        const std::string& engine) {
  using namespace peer_transfer_downloads;
  assert(lock.owns_lock() && lock.mutex() == &transfer_mutex_ && "lock");
  (void)lock;
  if (engine_waits(engine)) {
    m_transfer_engines.erase(engine);
    m_transfer_marks.erase(engine);
    return;
  }
  const auto connect = [&] { return options_.peer_link ? options_.peer_link(engine) : PeerLink{}; };
  if (!m_transfer_engines.count(engine)) m_transfer_marks.erase(engine);
  transfer_marks& marks = m_transfer_marks[engine];
  // Thumbnails first, at every step.  A look that finds none reads every wanted row of the
  // engine; it is not made again until the library commits a change that can make a row
  // wanted (a photo wanted again gets its thumbnail before any other photo).
  {
    std::optional<std::pair<ImageId, std::string>> thumb;
    {
      dba::shared_transaction t(*library);
      const std::uint64_t token = Data::Lib::Transfers::wanted_token(*library);
      TransfersCurrentWithTransfersImages rows(*library);
      Data::Lib::ImagesThumbnails thumbnails(*library);
      if (marks.thumbnails_done_at != token) {
        if (first_from(
                rows,
                wanted_on(rows, engine) &&
                    dba::not_in_subquery(
                        rows.imageid,
                        dba::select_set(thumbnails.imageid).sql(dba::sql_boolean::constant(true))),
                marks.thumbnail))
          thumb.emplace(rows.imageid.get(), rows.file_hash.get());
        marks.thumbnails_done_at = thumb ? std::nullopt : std::optional(token);
      }
    }
    if (thumb) {
      if (PeerLink link = connect()) {
        marks.thumbnail = thumb->first;
        m_transfer_engines.insert(engine);
        thumb_download(link, weak_from_this(), library, engine, thumb->first, thumb->second,
                       transfer_seen_);
        return;
      }
    }
  }
  // Photos: a paused download first (looked up by its image), else a new one of the first row.
  struct row_type {
    ImageId image;
    std::uint32_t size;
    std::string hash;
    std::string account;
  };
  std::optional<row_type> paused_row;
  std::optional<row_type> first_row;
  {
    dba::shared_transaction t(*library);
    std::set<ImageId> running;
    for (const auto& [image, e] : m_transfer_active) running.insert(image);
    std::set<ImageId> paused;
    for (const auto& [image, downloader] : m_transfer_downloaders)
      if (!running.count(image)) paused.insert(image);
    TransfersCurrentWithTransfersImages rows(*library);
    const auto row = [&] {
      return row_type{rows.imageid.get(), rows.file_size.get(), rows.file_hash.get(),
                      rows.accountid.get()};
    };
    if (!paused.empty() &&
        first_from(rows, wanted_on(rows, engine) && dba::in_values(rows.imageid, paused),
                   ImageId()))
      paused_row = row();
    if (first_from(rows, wanted_on(rows, engine) && dba::not_in_values(rows.imageid, running),
                   marks.photo))
      first_row = row();
  }
  if (!first_row) {
    m_transfer_engines.erase(engine);
    m_transfer_marks.erase(engine);
    return;
  }
  if (paused_row) {
    if (PeerLink link = connect()) {
      m_transfer_active[paused_row->image] = engine;
      m_transfer_engines.insert(engine);
      m_transfer_downloaders.at(paused_row->image)
          ->attach(std::make_shared<photo_downloader::peer_info>(photo_downloader::peer_info{
              paused_row->account, engine, std::move(link), transfer_seen_}));
      return;
    }
  }
  const row_type& row = *first_row;
  marks.photo = row.image;
  const std::filesystem::path folder =
      std::filesystem::path(library->base_path()) / Data::LibDB::data_folder / "transfer";
  std::filesystem::create_directory(folder);
  const auto downloader =
      std::make_shared<photo_downloader>(weak_from_this(), library, row.image,
                                         (folder / stem_of(row.hash)).string(), row.hash, row.size);
  if (const auto old = m_transfer_downloaders.find(row.image); old != m_transfer_downloaders.end())
    old->second->drop_peer();
  m_transfer_downloaders[row.image] = downloader;
  PeerLink link = connect();
  if (!link) {
    m_transfer_engines.erase(engine);
    return;
  }
  m_transfer_active[row.image] = engine;
  m_transfer_engines.insert(engine);
  downloader->attach(std::make_shared<photo_downloader::peer_info>(
      photo_downloader::peer_info{row.account, engine, std::move(link), transfer_seen_}));
}

void PeerMonitor::thumb_download(const PeerLink& link, const std::weak_ptr<PeerMonitor>& weak,
                                 const std::shared_ptr<Data::LibDB>& library,
                                 const std::string& engine, Data::Lib::ImageId image,
                                 const std::string& hash, std::uint64_t seen) {
  json::value args = json::value::make_object();
  args["FileHash"] = hash;
  // The link's hold lives as long as the call.
  link.call("getThumbnail", args,
            [weak, library, engine, image, seen, hold = link.hold](const json::value& reply) {
              using namespace peer_transfer_downloads;
              const std::shared_ptr<PeerMonitor> self = weak.lock();
              if (!self) {
                TD_LOG(applog::INFO) << "thumb_download: monitor gone";
                return;
              }
              try {
                if (!succeeded(reply)) {
                  TD_LOG(applog::WARNING) << "thumb_download: peer returned error ("
                                          << reply["code"] << ") " << reply["error"];
                  // A failure of the connection keeps the offer for the engine's retry.
                  const bool failed_link = unanswered(reply);
                  if (failed_link) self->engine_unanswered(engine, seen);
                  return self->thumbnail_failed(library, engine, image, !failed_link);
                }
                // Binary, or base64 text.
                const stdx::binary bytes = reply["data"]["Content"].as_binary();
                dba::unique_transaction t(*library);
                Data::Lib::Images images(*library);
                if (images.select(images.imageid == image) > 0) {
                  const std::uint32_t serial = images.serial_number.get() + 1;
                  Data::Lib::ImagesThumbnails thumbnails(*library);
                  thumbnails.imageid.set(image);
                  thumbnails.serial_number.set(serial);
                  thumbnails.image_thumbnail.set(bytes);
                  if (thumbnails.insert_or_ignore() > 0) {
                    Data::Lib::Images update(*library);
                    update.serial_number.set(serial);
                    update.update(update.imageid == image);
                  }
                }
                t.commit();
              } catch (const std::exception& e) {
                TD_LOG(applog::WARNING) << "thumb_download: " << e.what();
                return self->thumbnail_failed(library, engine, image, true);
              }
              self->thumbnail_stored(library, engine);
            });
}

void PeerMonitor::engine_unanswered(const std::string& engine, std::uint64_t seen) {
  std::chrono::milliseconds pause;
  std::uint64_t generation;
  {
    std::lock_guard lock(transfer_mutex_);
    if (seen != transfer_seen_) return;
    engine_wait& wait = m_transfer_waits[engine];
    if (wait.waiting) return;
    const PeerMonitorOptions::transfer_settings& s = options_.transfers;
    pause = std::min(s.retry_first * wait.backoff.weight(), s.retry_longest);
    // Said once while the engine stays away, not at each try.
    if (wait.backoff.weight() == 1)
      TD_LOG(applog::WARNING) << "PeerMonitor: downloads from " << engine
                              << " wait until it is online";
    wait.backoff.failed();
    wait.waiting = true;
    generation = wait.generation = ++transfer_wait_generation_;
  }
  later(pause, [weak = weak_from_this(), engine, generation] {
    if (const std::shared_ptr<PeerMonitor> self = weak.lock())
      self->engine_wait_over(engine, generation);
  });
}

void PeerMonitor::engine_answered(std::unique_lock<std::mutex>& lock, const std::string& engine) {
  assert(lock.owns_lock() && lock.mutex() == &transfer_mutex_ && "lock");
  (void)lock;
  const auto wait = m_transfer_waits.find(engine);
  if (wait != m_transfer_waits.end() && !wait->second.waiting) m_transfer_waits.erase(wait);
}

bool PeerMonitor::engine_waits(const std::string& engine) const {
  const auto wait = m_transfer_waits.find(engine);
  return wait != m_transfer_waits.end() && wait->second.waiting;
}

void PeerMonitor::engine_wait_over(const std::string& engine, std::uint64_t generation) {
  {
    std::lock_guard lock(transfer_mutex_);
    const auto wait = m_transfer_waits.find(engine);
    // Seen online meanwhile (its downloads went on then), or a later wait armed.
    if (wait == m_transfer_waits.end() || !wait->second.waiting ||
        wait->second.generation != generation)
      return;
    wait->second.waiting = false;
  }
  std::shared_ptr<Data::LibDB> library;
  try {
    library = Data::LibDB::db();
  } catch (const std::exception&) {
    return;  // the next library's sync starts the engine's transfers
  }
  // Idle again, the engine's next transfer is the one call that tries it.
  try {
    download_sync(library);
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "PeerMonitor: exception: " << e.what();
  }
}

void PeerMonitor::engine_seen(const std::string& engine) {
  std::lock_guard lock(transfer_mutex_);
  ++transfer_seen_;
  m_transfer_waits.erase(engine);
}

void PeerMonitor::thumbnail_stored(const std::shared_ptr<Data::LibDB>& library,
                                   const std::string& engine) {
  std::unique_lock lock(transfer_mutex_);
  engine_answered(lock, engine);
  next_transfer(lock, library, engine);
}

void PeerMonitor::thumbnail_failed(const std::shared_ptr<Data::LibDB>& library,
                                   const std::string& engine, Data::Lib::ImageId image,
                                   bool withdraw) {
  if (withdraw) peer_transfer_downloads::withdraw(*library, image, engine, false);
  std::unique_lock lock(transfer_mutex_);
  if (withdraw) engine_answered(lock, engine);
  next_transfer(lock, library, engine);
}

void PeerMonitor::photo_download_complete(const std::shared_ptr<photo_downloader>& downloader) {
  using namespace peer_transfer_downloads;
  const std::shared_ptr<photo_downloader::peer_info> peer = downloader->peer();
  if (!peer) return;
  const std::shared_ptr<Data::LibDB>& library = downloader->library();
  std::unique_lock lock(transfer_mutex_);
  engine_answered(lock, peer->engine);
  if (Data::Lib::file_hash(downloader->path()) != downloader->hash()) {
    // Kept: the next download of the same hash truncates it.
    withdraw(*library, downloader->image(), peer->engine, true);
  } else {
    try {
      dba::unique_transaction t(*library);
      claim_destination(downloader->path(), library->base_path(), stem_of(downloader->hash()));
      set_transfer_state(*library, downloader->image(), 4);
      t.commit();
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "photo_downloader: " << e.what();
      withdraw(*library, downloader->image(), peer->engine, true);
    }
  }
  downloader->drop_peer();
  m_transfer_downloaders.erase(downloader->image());
  m_transfer_active.erase(downloader->image());
  next_transfer(lock, library, peer->engine);
}

void PeerMonitor::photo_download_failed(const std::shared_ptr<photo_downloader>& downloader,
                                        bool withdraw) {
  const std::shared_ptr<photo_downloader::peer_info> peer = downloader->peer();
  downloader->drop_peer();
  if (!peer) return;
  const std::shared_ptr<Data::LibDB>& library = downloader->library();
  {
    std::unique_lock lock(transfer_mutex_);
    // Not withdrawn, the photo stays the engine's to resume at its offset once it is tried
    // again.
    if (withdraw) {
      peer_transfer_downloads::withdraw(*library, downloader->image(), peer->engine, true);
      engine_answered(lock, peer->engine);
    }
    m_transfer_active.erase(downloader->image());
    // Released, so the next pass may give it other work: no engine stays busy for ever.
    m_transfer_engines.erase(peer->engine);
  }
  download_sync(library);
}

void PeerMonitor::photo_write_failed(const std::shared_ptr<photo_downloader>& downloader) {
  const std::shared_ptr<photo_downloader::peer_info> peer = downloader->peer();
  downloader->drop_peer();
  if (!peer) return;
  const std::shared_ptr<Data::LibDB>& library = downloader->library();
  std::unique_lock lock(transfer_mutex_);
  downloader->discard();
  {
    dba::unique_transaction t(*library);
    peer_transfer_downloads::set_transfer_state(*library, downloader->image(), 3);
    t.commit();
  }
  m_transfer_downloaders.erase(downloader->image());
  m_transfer_active.erase(downloader->image());
  next_transfer(lock, library, peer->engine);
}

}  // namespace Logic
