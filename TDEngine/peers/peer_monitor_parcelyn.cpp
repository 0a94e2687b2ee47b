// Photo-by-mail: the receiver cycle of the peer monitor.  A notice from the mail service's engine
// starts a cycle that asks it for the waiting mail ("emailsAvailable"), decrypts the mails' file
// metadata, copies photos the library already holds, fetches the others block by block
// ("fileGetBlock"), stores files, thumbnails and mails in "parcelyn.db" and finally has the
// stored mail deleted at the service ("emailsDelete").
//
// A cycle keeps no list of work: after each file it asks for the list again and works the whole
// reply through against the database.  It has at most one call with a handler in flight, and
// that handler owns the cycle's downloader; when a handler returns without a further call the
// downloader goes and parcelyn_reconnect either logs the end or (the cycle broke off) starts a
// new one after a growing wait.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/peers/parcelyn_keys.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/commit_group.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"
#include "json/base64.hpp"

namespace Logic {

namespace peer_monitor_parcelyn {

constexpr std::int64_t block_size = 16384;
// A block larger than this ends the file for the cycle: the buffer stays bounded.
constexpr std::size_t largest_block = 65536;
constexpr int thumbnail_side = 200;
constexpr int thumbnail_quality = 70;

// One empty object for every "emailsAvailable".
const json::value& no_arguments() {
  static const json::value empty = json::value::make_object();
  return empty;
}

std::string string_member(const json::value& o, const char* key) {
  if (!o.is_object()) return {};
  const json::value& v = o.member_or_null(key);
  return v.is_string() ? std::string(v.get_string().view()) : std::string();
}

std::int64_t integer_member(const json::value& o, const char* key) {
  return o.is_object() ? o.member_or_null(key).get_integer_or(0) : 0;
}

// A hash text naming the 24 bytes of a digest: anything else names no file.
bool is_digest_text(const std::string& text) {
  try {
    return json::detail::base64_decode(text).size() == 24;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes `bytes` whole to `path`; false when the stream failed or the size on disk differs.
bool write_file(const std::filesystem::path& path, const stdx::binary& bytes) {
  bool good;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    good = out.good();
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return good && !ec && size == bytes.size();
}

// Where the file of a plain hash is stored (its folder made), and the temporary name it is
// written under first, so that a process killed while writing leaves no partial file behind
// the real name.
struct stored_file {
  std::filesystem::path path;
  std::filesystem::path temporary;

  stored_file(Data::LibDB& library, const std::string& hash) {
    const std::filesystem::path folder = Data::Lib::ParcelynFiles::stored_files_folder(library);
    std::filesystem::create_directory(folder);
    path = folder / Data::Lib::ParcelynFiles::stored_file_name(hash);
    temporary = path;
    temporary += ".tmp";
  }
  // Writes `bytes` anew under the temporary name; false when that failed.
  bool write_temporary(const stdx::binary& bytes) const {
    std::filesystem::remove(temporary);
    return write_file(temporary, bytes);
  }
};

// JPEG of the photo fitted into 200 x 200; empty (logged) when the file is no loadable image.
stdx::binary thumbnail_of(const std::filesystem::path& path) {
  try {
    XMPImage image = Image::Load(path.string());
    json::value box = json::value::make_object();
    box["MaxWidth"] = json::value(thumbnail_side);
    box["MaxHeight"] = json::value(thumbnail_side);
    image_transformation::scale_to_fit(image, box);
    return Image::SaveJPEGData(image, thumbnail_quality);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "parcelyn: failed to load image " << path.string() << ": "
                            << e.what();
    return {};
  }
}

// A photo of the library copied under its temporary name, waiting for its rows.
struct copied_photo {
  std::string hash;
  std::uint32_t size = 0;
  stdx::binary thumbnail;
  stored_file stored;
};

// What the mails of one reply offer: plain hash -> sent hash and sent size.
struct offered_file {
  std::string sent_hash;
  std::uint32_t size = 0;
};

}  // namespace peer_monitor_parcelyn

struct PeerMonitor::parcelyn_downloader {
  using pointer = std::shared_ptr<parcelyn_downloader>;
  using member = void (parcelyn_downloader::*)(const pointer&, const json::value&);

  std::weak_ptr<PeerMonitor> monitor;
  std::string sender;
  // The cycle's calls (the peer manager's connection, without a hold of its own).
  PeerLink link;
  std::set<std::string> requested;
  std::string meta_hash;
  std::string file_hash;
  std::uint32_t expected_size = 0;
  std::string buffer;
  PeerMonitorOptions::parcelyn_settings settings;

  void list_handler(const pointer& self, const json::value& reply);
  void block_handler(const pointer& self, const json::value& reply);

  // A reply handler owning the downloader.  What escapes it is logged; the cycle is then still
  // active, so the downloader's end restarts it.
  static PeerConnection::reply_handler bind(const pointer& self, member handler) {
    return [self, handler](const json::value& reply) {
      try {
        ((*self).*handler)(self, reply);
      } catch (const std::exception& e) {
        TD_LOG(applog::ERROR) << "parcelyn: exception: " << e.what();
      }
    };
  }
  void ask_list(const pointer& self) {
    link.call("emailsAvailable", peer_monitor_parcelyn::no_arguments(),
              bind(self, &parcelyn_downloader::list_handler));
  }
  void ask_block(const pointer& self) {
    json::value args = json::value::make_object();
    args["hash"] = file_hash;
    args["offset"] = json::value(static_cast<std::int64_t>(buffer.size()));
    args["size"] = json::value(peer_monitor_parcelyn::block_size);
    link.call("fileGetBlock", args, bind(self, &parcelyn_downloader::block_handler));
  }
  // Ends the cycle (the normal end also forgets a waiting sender), unless a notice came while it
  // ran: its mail may have reached the service after the last list, so the cycle lists again and
  // stays active.  Checked under the same lock the notice takes, so no notice falls between.
  void finish(const pointer& self, bool clear_pending) {
    const std::shared_ptr<PeerMonitor> m = monitor.lock();
    if (!m) return;
    {
      std::lock_guard lock(m->parcelyn_mutex_);
      if (!m->parcelyn_again_) {
        if (clear_pending) m->parcelyn_pending_.clear();
        m->parcelyn_active_ = false;
        return;
      }
      m->parcelyn_again_ = false;
    }
    // As the cycle that notice would have started: files that failed in this one are asked for
    // again.
    requested.clear();
    ask_list(self);
  }
  void wait_for_library(const std::exception& e) {
    TD_LOG(applog::INFO) << "parcelyn: library not open (" << e.what() << ")";
    const std::shared_ptr<PeerMonitor> m = monitor.lock();
    if (!m) return;
    std::lock_guard lock(m->parcelyn_mutex_);
    m->parcelyn_pending_ = sender;
    m->parcelyn_active_ = false;
    // The library's return lists for every notice meanwhile.
    m->parcelyn_again_ = false;
  }
  // The inventory of one file entry with its decrypted meta; false when it is skipped.
  bool offer(json::value& file, const json::object_type& meta_object,
             std::map<std::string, peer_monitor_parcelyn::offered_file>& offered) const;
  // Copies offered photos that the library holds; false after a failed write (cycle ended).
  bool copy_from_library(Data::LibDB& library,
                         const std::map<std::string, peer_monitor_parcelyn::offered_file>& offered);
  // The rows of photos copied from the library, and their copies put in place.
  static void store_copies(Data::LibDB& library,
                           const std::vector<peer_monitor_parcelyn::copied_photo>& photos);
  enum class pass_end { fetching, done, write_failed };
  // Asks for the first missing file not yet requested, else has the stored mail deleted.
  pass_end next_or_delete(const pointer& self, Data::LibDB& library,
                          const std::set<json::value>& listed,
                          const std::map<std::string, peer_monitor_parcelyn::offered_file>& offered,
                          const std::set<std::string>& present);
  static void store_mails(Data::LibDB& library, const json::array_type& data,
                          const std::set<json::value>& stored,
                          const std::set<std::string>& present);
};

std::string PeerMonitorOptions::default_parcelyn_engine() { return build_parcelyn_engine(); }

bool PeerMonitor::parcelyn_enabled() {
  json::value enabled;
  {
    dba::shared_transaction t(users_);
    Data::User::Config config(users_);
    enabled = config.get("remote/parcelyn/enabled");
  }
  if (enabled.is_boolean() && enabled.get_boolean_or(false)) return true;
  TD_LOG(applog::INFO) << "parcelyn: disabled by user setting";
  return false;
}

void PeerMonitor::parcelyn_available(const json::array_type& ids) {
  const std::string& engine = options_.parcelyn.engine_id;
  if (ids.empty() || !ids[0].is_string() || ids[0].get_string().view() != engine) {
    TD_LOG(applog::WARNING) << "parcelyn: received notification from unknown peer";
    return;
  }
  if (!parcelyn_enabled()) return;
  parcelyn_lock lock(parcelyn_mutex_);
  if (parcelyn_active_) {
    // The running cycle lists once more before it ends.
    TD_LOG(applog::DEBUG) << "parcelyn: already active";
    parcelyn_again_ = true;
    return;
  }
  parcelyn_connect(lock, engine);
}

void PeerMonitor::parcelyn_library_status_changed() {
  if (!parcelyn_enabled()) return;
  parcelyn_lock lock(parcelyn_mutex_);
  if (parcelyn_active_ || parcelyn_pending_.empty()) return;
  const std::string sender = parcelyn_pending_;
  parcelyn_connect(lock, sender);
}

bool PeerMonitor::parcelyn_active() {
  std::lock_guard lock(parcelyn_mutex_);
  return parcelyn_active_;
}

std::string PeerMonitor::parcelyn_pending() {
  std::lock_guard lock(parcelyn_mutex_);
  return parcelyn_pending_;
}

bool PeerMonitor::parcelyn_connect(parcelyn_lock& lock, const std::string& sender) {
  PeerLink link;
  if (options_.parcelyn_link) {
    link = options_.parcelyn_link(sender);
  } else if (options_.peer_connection) {
    link = PeerMonitorOptions::through(
        [this](const std::string& engine) {
          return std::pair(options_.peer_connection(engine), std::shared_ptr<void>());
        },
        options_.parcelyn.reply_deadline)(sender);
  }
  if (!link) {
    TD_LOG(applog::WARNING) << "parcelyn: failed to connect (is PeerManager running?)";
    return false;
  }
  auto downloader = boostx::make_managed<parcelyn_downloader>();
  downloader->monitor = weak_from_this();
  downloader->sender = sender;
  downloader->link = std::move(link);
  downloader->settings = options_.parcelyn;
  parcelyn_current_.reset(downloader, parcelyn_reconnect{weak_from_this(), sender});
  parcelyn_active_ = true;
  parcelyn_pending_.clear();
  // This list answers every notice so far.
  parcelyn_again_ = false;
  downloader->ask_list(downloader);
  // A reply that came already waits for this lock; the last reference may end the cycle, whose
  // callback takes the lock too.
  lock.unlock();
  downloader.reset();
  return true;
}

void PeerMonitor::parcelyn_reconnect::operator()() const noexcept {
  try {
    const std::shared_ptr<PeerMonitor> m = monitor.lock();
    if (!m) return;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(m->parcelyn_mutex_);
      if (!m->parcelyn_active_) {
        TD_LOG(applog::INFO) << "parcelyn: complete";
        m->parcelyn_retry_ = {};
        return;
      }
      const auto& s = m->options_.parcelyn;
      delay = m->parcelyn_retry_.count() == 0 ? s.retry_first
                                              : std::min(m->parcelyn_retry_ * 2, s.retry_longest);
      m->parcelyn_retry_ = delay;
    }
    // Never from here: this runs inside the release of the old downloader.
    m->later(delay, [weak = monitor, sender = sender] {
      if (const std::shared_ptr<PeerMonitor> again = weak.lock()) again->parcelyn_restart(sender);
    });
    TD_LOG(applog::INFO) << "parcelyn: restarting in " << delay.count() << " ms";
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << "parcelyn: restart failed: " << e.what();
  }
}

void PeerMonitor::parcelyn_restart(const std::string& sender) {
  parcelyn_lock lock(parcelyn_mutex_);
  if (!parcelyn_active_ || !parcelyn_current_.expired()) return;
  if (!parcelyn_connect(lock, sender)) {
    // No peer manager: the mail waits like mail without a library.
    parcelyn_active_ = false;
    parcelyn_again_ = false;
    parcelyn_pending_ = sender;
  }
}

bool PeerMonitor::parcelyn_downloader::offer(
    json::value& file, const json::object_type& meta_object,
    std::map<std::string, peer_monitor_parcelyn::offered_file>& offered) const {
  const json::value meta(meta_object);
  std::string plain = peer_monitor_parcelyn::string_member(meta, "hash");
  std::int64_t plain_size = peer_monitor_parcelyn::integer_member(meta, "size");
  if (plain.empty() || plain_size <= 0) {
    plain = peer_monitor_parcelyn::string_member(file, "hash");
    plain_size = peer_monitor_parcelyn::integer_member(file, "size");
  }
  const std::string sent = peer_monitor_parcelyn::string_member(file, "hash");
  const std::int64_t sent_size = peer_monitor_parcelyn::integer_member(file, "size");
  const auto usable = [this](const std::string& hash, std::int64_t size) {
    return peer_monitor_parcelyn::is_digest_text(hash) && size > 0 &&
           size <= settings.max_file_size;
  };
  if (!usable(plain, plain_size) || !usable(sent, sent_size)) {
    TD_LOG(applog::WARNING) << "parcelyn: invalid file entry";
    return false;
  }
  offered[plain] = {sent, static_cast<std::uint32_t>(sent_size)};
  if (!meta.member_or_null("hash").is_null()) file = meta;
  return true;
}

bool PeerMonitor::parcelyn_downloader::copy_from_library(
    Data::LibDB& library,
    const std::map<std::string, peer_monitor_parcelyn::offered_file>& offered) {
  struct held_photo {
    Data::Lib::ImageId id;
    std::string hash;
    std::uint32_t size;
  };
  std::set<std::string> hashes;
  for (const auto& [hash, file] : offered) hashes.insert(hash);
  std::vector<held_photo> held;
  {
    Data::Lib::Images images(library);
    Data::Lib::ParcelynFiles received(library);
    const dba::sql_query stored =
        dba::select_set(received.file_hash).sql(dba::sql_boolean::constant(true));
    for (images.select(images.present && dba::in_values(images.file_hash, hashes) &&
                       dba::not_in_subquery(images.file_hash, stored));
         images.current_row() < images.row_count(); images.next())
      held.push_back({images.imageid.get(), images.file_hash.get(), images.file_size.get()});
  }
  // A batch of photos at a time: each photo of the batch read and written under its temporary
  // name, then the rows of the whole batch written and its copies renamed as one group of
  // changes (one COMMIT for the batch, where one per photo cost the disk's syncs each time).  A
  // batch is bounded as a group of changes is: by its photos and by the time spent copying.  A
  // photo that fails ends the pass as before, the photos before it kept.
  const dba::commit_group::limits bounds;
  for (auto next = held.begin(); next != held.end();) {
    std::vector<peer_monitor_parcelyn::copied_photo> batch;
    bool written = true;
    std::exception_ptr failure;
    const auto began = dba::commit_group::clock::now();
    try {
      for (; next != held.end() && batch.size() < bounds.changes &&
             dba::commit_group::clock::now() - began < bounds.longest;
           ++next) {
        Data::Lib::ImagesFiles files(library);
        const stdx::binary bytes = Data::Lib::loadFile(next->hash, files, next->id, next->size);
        if (bytes.empty()) continue;
        Data::Lib::ImagesThumbnails thumbnails(library);
        stdx::binary thumbnail = thumbnails.get_thumbnail({}, next->id);
        if (thumbnail.empty()) continue;
        peer_monitor_parcelyn::stored_file stored(library, next->hash);
        if (!stored.write_temporary(bytes)) {
          TD_LOG(applog::WARNING) << "parcelyn: error while writing to: "
                                  << stored.temporary.string();
          written = false;
          break;
        }
        batch.push_back({next->hash, next->size, std::move(thumbnail), std::move(stored)});
      }
    } catch (...) {
      failure = std::current_exception();
    }
    store_copies(library, batch);
    if (failure) std::rethrow_exception(failure);
    if (!written) return false;
  }
  return true;
}

void PeerMonitor::parcelyn_downloader::store_copies(
    Data::LibDB& library, const std::vector<peer_monitor_parcelyn::copied_photo>& photos) {
  // A photo whose rows fail ends the group's changes; the group's end commits those before it.
  dba::commit_group group(library);
  for (const peer_monitor_parcelyn::copied_photo& photo : photos) {
    group.run([&] {
      Data::Lib::ParcelynFiles received(library);
      received.file_hash.set(photo.hash);
      received.file_size.set(photo.size);
      received.insert();
      Data::Lib::ParcelynThumbnails thumbs(library);
      thumbs.file_hash.set(photo.hash);
      thumbs.file_thumbnail.set(photo.thumbnail);
      thumbs.insert_or_ignore();
      TD_LOG(applog::DEBUG) << "parcelyn: image " << photo.hash << " copied from library to "
                            << photo.stored.path.string();
      std::filesystem::remove(photo.stored.path);
      std::filesystem::rename(photo.stored.temporary, photo.stored.path);
    });
    if (group.due()) group.commit();
  }
  group.commit();
}

void PeerMonitor::parcelyn_downloader::store_mails(Data::LibDB& library,
                                                   const json::array_type& data,
                                                   const std::set<json::value>& stored,
                                                   const std::set<std::string>& present) {
  // The new mails of a listing are stored as one group of changes, each mail in a level of its
  // own (rolled back alone when it cannot be stored): one COMMIT for the listing, where one per
  // mail cost the disk's syncs each time.  A failure that ends the loop leaves the mails stored
  // before it committed, as the group's end commits them.
  struct mail_skipped {};
  dba::commit_group group(library);
  for (const json::value& mail : data) {
    if (!parcelyn::is_new_mail(mail, stored)) continue;
    const json::value& listed = mail.member_or_null("files");
    const json::array_type files = listed.is_array() ? listed.get_array() : json::array_type{};
    bool complete = true;
    for (const json::value& file : files) {
      const std::string hash = peer_monitor_parcelyn::string_member(file, "hash");
      if (!hash.empty() && !present.contains(hash)) complete = false;
    }
    if (!complete) continue;
    const json::object_type header = parcelyn::mail_header(mail);
    const std::int64_t udate = json::value(header).member_or_null("udate").get_integer_or(0);
    const boost::posix_time::ptime date =
        udate > 0 ? boost::posix_time::from_time_t(static_cast<std::time_t>(udate))
                  : boost::posix_time::second_clock::universal_time();
    try {
      group.run([&] {
        Data::Lib::ParcelynEmails emails(library);
        try {
          emails.email_hash.set(mail.member_or_null("id"));
          emails.header.set(header);
          emails.date_received.set(date);
          emails.insert(&emails.emailid);
        } catch (const std::exception& e) {
          TD_LOG(applog::WARNING) << "parcelyn: exception while inserting email "
                                  << mail.member_or_null("id") << ": " << e.what()
                                  << " (ignored)";
          throw mail_skipped();
        }
        Data::Lib::ParcelynEmailsFiles links(library);
        for (const json::value& file : files) {
          const std::string hash = peer_monitor_parcelyn::string_member(file, "hash");
          if (hash.empty()) continue;
          links.emailid.set(emails.emailid.get());
          links.file_hash.set(hash);
          links.file_metadata.set(file.get_object());
          // A mail naming one photo twice links it once.
          links.insert_or_ignore();
        }
      });
    } catch (const mail_skipped&) {
      continue;
    }
    if (group.due()) group.commit();
  }
  group.commit();
}

void PeerMonitor::parcelyn_downloader::list_handler(const pointer& self, const json::value& reply) {
  const std::int64_t code = reply["code"].get_integer();
  if (code != 0) {
    TD_LOG(applog::WARNING) << "parcelyn: emailsAvailable returned " << code << " ("
                            << reply.member_or_null("error") << ")";
    // 10: the connection failed; the cycle stays active and starts again.
    if (code != 10) finish(self, false);
    return;
  }
  const std::shared_ptr<PeerMonitor> m = monitor.lock();
  if (!m) return;
  {
    std::lock_guard lock(m->parcelyn_mutex_);
    m->parcelyn_retry_ = {};
  }
  const json::value& listed_data = reply.member_or_null("data");
  json::array_type data = listed_data.is_array() ? listed_data.get_array() : json::array_type{};
  std::set<json::value> listed;
  for (const json::value& mail : data) {
    if (!mail.is_object()) continue;
    const json::value& id = mail.member_or_null("id");
    if (!id.is_null()) listed.insert(id);
  }
  if (listed.empty()) return finish(self, false);

  std::shared_ptr<Data::LibDB> library;
  try {
    library = Data::LibDB::db();
  } catch (const std::exception& e) {
    return wait_for_library(e);
  }
  // The transaction is released before the monitor's lock is taken.
  pass_end end;
  {
    dba::upgrade_transaction lt(*library);
    Data::Lib::ParcelynEmails emails(*library);
    const std::set<json::value> stored =
        dba::select_distinct_values(emails.email_hash, dba::in_values(emails.email_hash, listed));
    std::map<std::string, std::string> links;
    {
      dba::shared_transaction ut(m->users_);
      links = parcelyn::link_ids(m->users_, parcelyn::sender_accounts(data, stored));
    }
    std::map<std::string, peer_monitor_parcelyn::offered_file> offered;
    parcelyn::decrypt_mails(
        data, stored, links,
        [&](json::value& file, const json::object_type& meta) { offer(file, meta, offered); });
    TD_LOG(applog::DEBUG) << "files_available: " << offered.size();
    if (!copy_from_library(*library, offered)) {
      end = pass_end::write_failed;
    } else {
      // Only the files this reply names are looked up: every file ever received would be read
      // again after each file fetched, and the mail folder grows with every mail.
      std::set<std::string> named;
      for (const auto& [plain, file] : offered) named.insert(plain);
      for (const json::value& mail : data) {
        if (!mail.is_object()) continue;
        const json::value& files = mail.member_or_null("files");
        if (!files.is_array()) continue;
        for (const json::value& file : files.get_array()) {
          const std::string hash = peer_monitor_parcelyn::string_member(file, "hash");
          if (!hash.empty()) named.insert(hash);
        }
      }
      Data::Lib::ParcelynFiles received(*library);
      const std::set<std::string> present = dba::select_distinct_values(
          received.file_hash, dba::in_values(received.file_hash, named));
      store_mails(*library, data, stored, present);
      end = next_or_delete(self, *library, listed, offered, present);
    }
  }
  if (end != pass_end::fetching) finish(self, end == pass_end::done);
}

PeerMonitor::parcelyn_downloader::pass_end PeerMonitor::parcelyn_downloader::next_or_delete(
    const pointer& self, Data::LibDB& library, const std::set<json::value>& listed,
    const std::map<std::string, peer_monitor_parcelyn::offered_file>& offered,
    const std::set<std::string>& present) {
  for (const auto& [plain, file] : offered) {
    if (present.contains(plain) || !requested.insert(file.sent_hash).second) continue;
    meta_hash = plain;
    file_hash = file.sent_hash;
    expected_size = file.size;
    buffer.clear();
    ask_block(self);
    return pass_end::fetching;
  }
  Data::Lib::ParcelynEmails emails(library);
  json::array_type ids;
  for (const json::value& id :
       dba::select_distinct_values(emails.email_hash, dba::in_values(emails.email_hash, listed)))
    ids.push_back(id);
  json::value args = json::value::make_object();
  args["ids"] = json::value(std::move(ids));
  // Nobody waits for this reply: the cycle ends here.
  if (link.send)
    link.send("emailsDelete", args);
  else
    link.call("emailsDelete", args, [](const json::value&) {});
  return pass_end::done;
}

void PeerMonitor::parcelyn_downloader::block_handler(const pointer& self,
                                                     const json::value& reply) {
  const std::int64_t code = reply["code"].get_integer();
  if (code != 0) {
    TD_LOG(applog::WARNING) << "parcelyn: fileGetBlock returned " << code << " ("
                            << reply.member_or_null("error") << ")";
    buffer.clear();
    return ask_list(self);
  }
  const json::value& data = reply.member_or_null("data");
  const stdx::binary block =
      data.is_binary() || data.is_string() ? data.as_binary() : stdx::binary();
  if (block.empty()) {
    TD_LOG(applog::WARNING) << "parcelyn: fileGetBlock returned no data";
    buffer.clear();
    return ask_list(self);
  }
  if (block.size() > peer_monitor_parcelyn::largest_block) {
    TD_LOG(applog::WARNING) << "parcelyn: fileGetBlock returned " << block.size() << " bytes for "
                            << file_hash;
    buffer.clear();
    return ask_list(self);
  }
  buffer.append(reinterpret_cast<const char*>(block.data()), block.size());
  if (buffer.size() < expected_size) return ask_block(self);

  stdx::binary bytes(std::exchange(buffer, {}));
  if (Data::Lib::tiger_hash(bytes.data(), bytes.size()) != file_hash) {
    TD_LOG(applog::WARNING) << "parcelyn: incorrect hash: expected " << file_hash;
    return ask_list(self);
  }
  if (meta_hash != file_hash) {
    try {
      bytes = Data::Lib::decrypt_fragment(meta_hash, bytes);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "parcelyn: failed to decrypt file " << file_hash << " ("
                              << e.what() << ")";
      return ask_list(self);
    }
  }
  std::shared_ptr<Data::LibDB> library;
  try {
    library = Data::LibDB::db();
  } catch (const std::exception& e) {
    return wait_for_library(e);
  }
  const peer_monitor_parcelyn::stored_file stored(*library, meta_hash);
  TD_LOG(applog::DEBUG) << "parcelyn: writing " << stored.path.string();
  if (!stored.write_temporary(bytes)) {
    TD_LOG(applog::WARNING) << "parcelyn: error while writing to: " << stored.path.string();
    return ask_list(self);
  }
  std::filesystem::rename(stored.temporary, stored.path);
  const stdx::binary thumbnail = peer_monitor_parcelyn::thumbnail_of(stored.path);
  {
    dba::unique_transaction t(*library);
    Data::Lib::ParcelynFiles received(*library);
    received.file_hash.set(meta_hash);
    received.file_size.set(static_cast<std::uint32_t>(bytes.size()));
    // 2: kept without a thumbnail (not an image the engine can load).
    if (thumbnail.empty()) received.file_state.set(Data::Lib::ParcelynFiles::state_enum(2));
    received.insert();
    if (!thumbnail.empty()) {
      Data::Lib::ParcelynThumbnails thumbs(*library);
      thumbs.file_hash.set(meta_hash);
      thumbs.file_thumbnail.set(thumbnail);
      thumbs.insert_or_ignore();
    }
    t.commit();
  }
  ask_list(self);
}

}  // namespace Logic
