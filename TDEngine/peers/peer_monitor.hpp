// The engine's end of presence messaging through the relay server: one monitor per relay
// registration announces this engine to linked peers and invitees, withdraws stale
// announcements as the peer table changes, dispatches the relay's notifications and keeps the
// peer lists of one account's engines in step by serial number.
//
// The monitor reaches the relay only through a weakly held `PeerRelay`; once it is gone nothing
// is sent.  Senders are proven only by the "ids" of a notification (the sending engine's id,
// then the addresses the relay granted it).
//
// Thread-safety: notifications run one at a time (the relay connection's strand);
// refresh_presence, send_online and the library resynchronisation may run on other threads
// (UI calls, timers) and are serialised by `mutex_`.  The library hook runs on the thread that
// commits a library transaction, while it still holds that library: it takes only
// `timer_mutex_`, never `mutex_`, since a resynchronisation holds `mutex_` while it reads the
// library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "TDEngine/base/reconnect_backoff.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/service_pool.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Data {
class LibDB;
}

namespace Logic {

class PeerConnection;

// A peer engine as the transfers call it: `call` runs its handler exactly once (the reply, code
// 10 when the connection fails, code 11 at a reply deadline); `send` makes a call whose reply
// nobody awaits (no deadline, the reply is dropped; empty: through `call`); `hold` keeps the
// connection open.
struct PeerLink {
  using reply_handler = std::function<void(const json::value& reply)>;
  std::function<void(const std::string& method, const json::value& args, reply_handler)> call;
  std::function<void(const std::string& method, const json::value& args)> send;
  std::shared_ptr<void> hold;
  explicit operator bool() const { return static_cast<bool>(call); }
};

// The relay calls of the monitor: queued without waiting; the answer is not read.
class PeerRelay {
 public:
  virtual ~PeerRelay() = default;
  virtual void call(const std::string& method, const json::value& args) = 0;
};

struct PeerMonitorOptions {
  // Accept received invitations one minute after they arrive.
  bool auto_accept_invite = false;
  // Runs `job` after `delay` on the relay connection's strand (the relay's timers and its
  // clock).  Empty: jobs without delay run at once and delayed ones are not armed.
  using schedule_type =
      std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;
  schedule_type schedule;
  // Asks the registration server to record one peer's link state (the registration manager's
  // refresh_links).  Called on the relay strand after the user database is released; empty:
  // nothing is asked.
  std::function<void(Data::User::PeerId)> refresh_links;
  // An invitation from another user was stored (the application's inviteReceived).
  std::function<void()> invitation_received;

  // A connection to a peer engine without waiting (the peer manager's get_connection_async);
  // an empty link when none can be had now.  Empty: no engine is ever reached.
  std::function<PeerLink(const std::string& engine)> peer_link;
  // Links through `get` (engine id -> connection and hold), each call with a reply deadline but
  // those sent without awaiting the reply.
  static std::function<PeerLink(const std::string& engine)> through(
      std::function<std::pair<std::shared_ptr<PeerConnection>, std::shared_ptr<void>>(
          const std::string& engine)>
          get,
      std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // The photo-by-mail receiver: the mail service's engine (the only sender it accepts and talks
  // to), the reply deadline of each of its calls, the wait before a cycle that broke off
  // starts again (doubling up to `retry_longest`), and the largest file it fetches.
  struct parcelyn_settings {
    std::string engine_id = default_parcelyn_engine();
    std::chrono::milliseconds reply_deadline{60'000};
    std::chrono::milliseconds retry_first{5'000};
    std::chrono::milliseconds retry_longest{300'000};
    std::int64_t max_file_size = std::int64_t{1} << 30;
  };
  parcelyn_settings parcelyn;
  // The downloads from a contact's engine whose call failed for want of the engine rather than
  // of the photo (the connection failed or ended, the reply deadline passed) try it again by
  // themselves after `retry_first`, the wait doubling up to `retry_longest` while the engine
  // stays silent; an answer of the engine, or its listing, starts the next wait from
  // `retry_first` again.
  struct transfer_settings {
    std::chrono::milliseconds retry_first{30'000};
    std::chrono::milliseconds retry_longest{480'000};
  };
  transfer_settings transfers;
  // The peer manager's connection to an engine without a hold (get_connection_async); empty, or
  // a null result: no peer manager is running.
  std::function<std::shared_ptr<PeerConnection>(const std::string& engine)> peer_connection;
  // The mail cycle's calls to the mail service's engine; empty: through `peer_connection`, each
  // call with the receiver's reply deadline.  An empty link: no peer manager is running.
  std::function<PeerLink(const std::string& engine)> parcelyn_link;
  // The build's mail service engine id.
  static std::string default_parcelyn_engine();

  // Jobs run on `strand`, delayed ones after a steady timer of its pool.
  static schedule_type on_strand(std::shared_ptr<comm::service_pool::strand> strand);
};

class PeerMonitor : public std::enable_shared_from_this<PeerMonitor> {
 public:
  // Largest serial number accepted from a peer: max + 1 stays representable.
  static constexpr std::int64_t max_serial = (std::int64_t{1} << 62) - 1;
  // Photo-by-mail: "remote/parcelyn/enabled" gets its mail engine's notice ("ids") handled.
  void parcelyn_available(const json::array_type& ids);
  // A library was opened or closed: mail that waited for one is fetched now.
  void parcelyn_library_status_changed();
  // The receiver's state, for the owner's diagnostics and tests.
  bool parcelyn_active();
  std::string parcelyn_pending();

  // Largest profile photo accepted, as bytes (binary, or decoded from base64 text).
  static constexpr std::size_t max_photo_bytes = 1 << 20;

  static std::shared_ptr<PeerMonitor> create(std::weak_ptr<PeerRelay> relay, dba::db_sqlite users,
                                             PeerMonitorOptions options = {});

  // Hooks the user database (a committed change of the peer table refreshes the presence),
  // then announces presence and the account's peer list.
  void start();

  // One relay notification ("peer_connect", "peer_message", "peer_disconnect").  What escapes
  // the dispatch is logged at ERROR, but for boost::thread_interrupted (the relay's pool
  // stops), which is passed on to end the job.
  static void notification(const std::shared_ptr<PeerMonitor>& monitor, const std::string& name,
                           const json::value& data);
  // Forgets what was registered at the relay, so the next refresh registers everything again.
  void connection_shutdown();

  // Brings the relay's registrations in line with the peer table.
  void refresh_presence();
  // Registers an "online" message for every linked peer again.
  void send_online();

  // Account synchronisation between the engines of one account.
  void sync_account();
  void update_peers(const std::set<Data::User::PeerId>& peers);
  void on_account_update(const json::array_type& ids, const json::object_type& message);

  // The UI opened, created or selected a library: tell the peers' online engines what it shares.
  void library_status_changed();
  // Sends the library listing to every online engine of a linked peer.  Stops at the first
  // exception, which it passes on.
  void sync_library();
  // The listing of the open library for one linked peer's online engines.  Watches the library
  // (a commit of its albums, images or permissions resynchronises 10 s after the last one, and
  // no later than `library_view_longest` after the first one still unsent).
  void send_library(Data::User::PeerId peer);

  // --- Transfers: copies of photos out of peers' shared libraries (peer_transfers.cpp).
  // Watches the open library's "main.transfers" and asks every engine of every peer with
  // wanted photos which of them it serves.  With no library open it drops the downloads (their
  // files stay) and logs "library not open".
  void schedule_sync_transfers();
  // Sends "transfer_request" to an engine whose listing was stored.
  void schedule_transfer_request(const std::string& engine);
  // Asks every engine of every peer with transfers for the hashes not yet asked of it.  After a
  // commit (`after_commit`) the wanted rows and the offers are read only when the library has
  // committed a change that can make rows wanted since the last reading, or the engines or
  // their peers' accounts differ from that reading's: else there is nothing new to ask.
  void sync_transfers(const std::shared_ptr<Data::LibDB>& library, bool after_commit = false);
  // Rebuilds one engine's offers and asks it for every wanted hash of its peer (also none).
  void send_transfer_request(const std::shared_ptr<Data::LibDB>& library,
                             const std::string& engine);
  // A peer engine asks which of its hashes this library serves it; a peer's engine answers.
  // A malformed "hashes" raises json::bad_get.
  void on_transfer_request(const json::array_type& from, const json::object_type& message);
  void on_transfer_reply(const json::array_type& from, const json::object_type& message);
  // Pauses or cancels downloads no longer wanted, then starts the next transfer of every idle
  // engine with confirmed work (peer_transfer_schedule.cpp).
  void download_sync(const std::shared_ptr<Data::LibDB>& library);

  // Blocks of a photo download.
  static constexpr std::uint32_t transfer_block_size = 16384;
  class photo_downloader;

  // How long the library view waits after the last library change, and at most after the first
  // change not yet sent: a library that keeps changing (an import, face processing, edits) still
  // reaches the peers.
  static constexpr std::chrono::seconds library_view_delay{10};
  static constexpr std::chrono::seconds library_view_longest{60};

  // "remote/display_name", else "FirstName LastName" trimmed.
  std::string display_name();

  // The signature of a profile object: the first 16 base64 characters of the MD5 of the JSON
  // texts of "reg/user/AccountSecret", "sn", "name" and "photo" joined by blanks (a missing
  // member counts as null).  Every engine of the account computes the same.
  std::string profile_signature(const json::value& profile);

  // Refused messages: the limits on serial numbers and photo sizes.  Throws
  // std::invalid_argument naming the first breach.
  static void check_limits(const json::value& message);

 private:
  PeerMonitor(std::weak_ptr<PeerRelay> relay, dba::db_sqlite users, PeerMonitorOptions options);

  void disconnect(const json::array_type& ids);
  void on_connect(const json::array_type& ids, const json::object_type& message);
  void on_message(const json::array_type& ids, const json::object_type& message);
  // The message handlers (relay strand, one at a time).  Refused messages are logged at
  // WARNING and change nothing; a malformed member raises json::bad_get, whose transaction
  // rolls back.
  void on_invite(const json::array_type& ids, const json::object_type& message);
  void on_online(const json::array_type& ids, const json::object_type& message);
  void on_profile_request(const json::array_type& ids, const json::object_type& message);
  void on_profile_reply(const json::object_type& message, const json::array_type& ids);
  void on_library(const json::object_type& message, const json::array_type& ids);
  void refresh_links(Data::User::PeerId peer);
  void later(std::chrono::milliseconds delay, std::function<void()> job);
  void send(const std::string& method, const json::value& args);
  std::string own_account_id();
  // Keeps `library` watched (weakly: a closed library is not held open) and hooked once.
  void watch_library(const std::shared_ptr<Data::LibDB>& library, const std::string& account);
  static bool lib_commit_perms(const std::weak_ptr<PeerMonitor>& weak, const std::string& account,
                               const std::set<std::string>& tables, const dba::db_sqlite& library);
  void arm_library_view();
  // The transfer listener on `library`, registered once per database object.
  void watch_transfers(const std::shared_ptr<Data::LibDB>& library);
  static bool transfers_changed(const std::weak_ptr<PeerMonitor>& weak,
                                const std::weak_ptr<Data::LibDB>& library,
                                const std::set<std::string>& tables);
  static void run_transfer_sync(const std::weak_ptr<PeerMonitor>& weak,
                                const std::shared_ptr<Data::LibDB>& library);
  void send_transfer_message(const json::value& ids, const std::string& type,
                             const std::set<std::string>& hashes);
  // Forgets the transfers of every library but `library` (none: all of them).
  void drop_transfers(const std::shared_ptr<Data::LibDB>& library);
  // Starts the next transfer of `engine`, or marks it idle.  `lock` owns transfer_mutex_.
  void start_engine_transfer(std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<Data::LibDB>& library,
                             const std::string& engine);
  // start_engine_transfer; what it throws is logged at WARNING and leaves the engine idle.
  void next_transfer(std::unique_lock<std::mutex>& lock,
                     const std::shared_ptr<Data::LibDB>& library, const std::string& engine);
  // The ends of a transfer; each hands the engine back to the scheduler.
  // `withdraw`: the engine answered that it does not serve the photo (else it did not answer).
  void thumbnail_failed(const std::shared_ptr<Data::LibDB>& library, const std::string& engine,
                        Data::Lib::ImageId image, bool withdraw);
  void thumbnail_stored(const std::shared_ptr<Data::LibDB>& library, const std::string& engine);
  void photo_download_complete(const std::shared_ptr<photo_downloader>& downloader);
  void photo_download_failed(const std::shared_ptr<photo_downloader>& downloader, bool withdraw);
  void photo_write_failed(const std::shared_ptr<photo_downloader>& downloader);
  // `seen`: transfer_seen_ when the call was started.
  static void thumb_download(const PeerLink& link, const std::weak_ptr<PeerMonitor>& weak,
                             const std::shared_ptr<Data::LibDB>& library, const std::string& engine,
                             Data::Lib::ImageId image, const std::string& hash, std::uint64_t seen);
  // A call to `engine`, started when transfer_seen_ was `seen`, failed for want of the engine
  // (the connection failed or ended, the reply deadline passed): no transfer starts on it until
  // it is seen online again or its wait ends, when its next transfer tries it again (one
  // WARNING for a run of such failures).  A call started before a later sighting stops
  // nothing: the engine may be back already.
  void engine_unanswered(const std::string& engine, std::uint64_t seen);
  // `engine` answered a call (`lock` owns transfer_mutex_): a later failure waits the first
  // wait again.
  void engine_answered(std::unique_lock<std::mutex>& lock, const std::string& engine);
  bool engine_waits(const std::string& engine) const;
  // The wait `generation` of `engine` ended: its downloads go on.
  void engine_wait_over(const std::string& engine, std::uint64_t generation);
  // `engine` is online (its listing came, or it answered a transfer request): its transfers
  // may start again.
  void engine_seen(const std::string& engine);
  // The end of the quiet wait `generation`, or of the longest wait of burst `burst`: the
  // first of them that comes sends the view, the other then finds nothing pending.
  void library_view_timer(std::uint64_t generation);
  void library_view_longest_timer(std::uint64_t burst);
  void library_view_due();

  // Photo-by-mail (peer_monitor_parcelyn.cpp).  One downloader per cycle, owned only by the
  // reply handler of the call in flight; when it goes, parcelyn_reconnect ends the cycle or
  // starts the next one.
  struct parcelyn_downloader;
  struct parcelyn_reconnect {
    std::weak_ptr<PeerMonitor> monitor;
    std::string sender;
    void operator()() const noexcept;
  };
  using parcelyn_lock = std::unique_lock<std::mutex>;
  // Starts a cycle with `lock` held on parcelyn_mutex_; releases it on success only.
  bool parcelyn_connect(parcelyn_lock& lock, const std::string& sender);
  bool parcelyn_enabled();
  void parcelyn_restart(const std::string& sender);

  std::weak_ptr<PeerRelay> relay_;
  dba::db_sqlite users_;
  PeerMonitorOptions options_;
  std::map<std::string, json::value> engines_;
  std::set<Data::User::PeerId> online_sent_;
  std::set<Data::User::PeerId> invite_sent_;
  std::map<Data::User::PeerId, std::string> sent_address_;
  std::set<std::weak_ptr<Data::LibDB>, std::owner_less<>> watched_libraries_;
  // The transfers' own lock, taken before a library transaction and before a downloader's
  // mutex, never after: downloads do not wait for presence work.  It guards the fields below.
  std::mutex transfer_mutex_;
  std::set<std::weak_ptr<Data::LibDB>, std::owner_less<>> transfer_libraries_;
  // Engines with a transfer in progress; every photo download, running or paused; the running
  // ones and the engine each runs on.
  std::set<std::string> m_transfer_engines;
  std::map<Data::Lib::ImageId, std::shared_ptr<photo_downloader>> m_transfer_downloaders;
  std::map<Data::Lib::ImageId, std::string> m_transfer_active;
  // Engines whose last call failed for want of the engine since they last answered: without a
  // wait every photo left would open a relay connection of its own only to be refused, and
  // without its end a copy would stop for good while the engine is online.  `waiting`: no
  // transfer starts on the engine until the wait `generation` ends or it is seen online; the
  // backoff's weight is the next wait in units of the first.  The count of sightings orders
  // the failures of calls in flight against them.
  struct engine_wait {
    ReconnectBackoff backoff;
    bool waiting = false;
    std::uint64_t generation = 0;
  };
  std::map<std::string, engine_wait> m_transfer_waits;
  std::uint64_t transfer_wait_generation_ = 0;
  std::uint64_t transfer_seen_ = 0;
  // Where a busy engine's next look resumes: the image of its last thumbnail and of its last
  // new photo download (rows are taken in image order from there, then from the start), and
  // the library's wanted token (Data::Lib::Transfers::wanted_token) when its thumbnails ran
  // out: only a commit that changes it can give the engine a row without a thumbnail.  A step
  // then reads the row it takes, not again every row that earlier steps finished.  An engine
  // starting from idle, or confirming new offers, looks at all its rows again.
  struct transfer_marks {
    Data::Lib::ImageId thumbnail;
    Data::Lib::ImageId photo;
    std::optional<std::uint64_t> thumbnails_done_at;
  };
  std::map<std::string, transfer_marks> m_transfer_marks;
  // The last complete reading of sync_transfers: the library's wanted token (unique to one
  // database connection) and the engines with their peers' accounts.  Its mutex is taken alone,
  // also inside a library transaction.
  struct transfer_reading {
    std::uint64_t wanted_token = 0;
    std::map<std::string, std::string> accounts;  // engine id -> peer account
  };
  std::mutex transfer_read_mutex_;
  std::optional<transfer_reading> transfer_read_;
  std::mutex mutex_;
  // The library-view timers: the generation of the one quiet wait that counts, the burst of
  // changes the longest wait belongs to, and whether a view is pending.
  std::mutex timer_mutex_;
  std::uint64_t view_generation_ = 0;
  std::uint64_t view_burst_ = 0;
  bool view_pending_ = false;
  // The receiver's state; parcelyn_retry_ is the wait before the next restart.  A notice that
  // comes while a cycle runs sets parcelyn_again_: the mail it announces may have reached the
  // service after the cycle's last list, so the cycle lists once more before it ends.
  std::mutex parcelyn_mutex_;
  boostx::managed_weak_ptr<parcelyn_downloader, parcelyn_reconnect> parcelyn_current_;
  std::string parcelyn_pending_;
  bool parcelyn_active_ = false;
  bool parcelyn_again_ = false;
  std::chrono::milliseconds parcelyn_retry_{0};
};

}  // namespace Logic
