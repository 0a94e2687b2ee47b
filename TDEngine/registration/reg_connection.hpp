// Logic::RegConnection: one conversation with the registration server over the TLS connection
// that Logic::RegManager opened.
//
// On connection it proves the engine's identity: it signs a challenge that both ends derive from
// the TLS session (never sent) with the engine's RSA key ("reg/rsakey" of the user
// configuration), then sends the stored registration and lets the reply drive the rest of the
// work (certificates; the version, link, invitation, outbox and statistics steps are hooks that
// their own code installs with set_work_steps).  The connection stays open while any copy of a
// hold token lives; when the last one goes the work counts as complete and an idle timer closes
// the connection.  The manager learns the outcome from the shared RegConnectionStatus.
//
// Secrets: the key, the signature, the account secret and certificates never reach the log
// (the RPC layer masks the arguments and replies of these calls; this code logs sizes only).
//
// Thread-safety: replies and the idle timer run on the REG pool; hold_connection_open,
// set_registration and email_status run on a caller's thread (the manager's lock held: lock
// order manager, then connection).  m_mutex is never held while a call is sent or awaited, nor
// while a hold token is dropped (its release takes m_mutex).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "TDEngine/data/events/user_events.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "comm/certificates.hpp"
#include "comm/state.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace dba {
class db_sqlite;
}

namespace Logic {

class PeerMonitor;
class deflate_file_reader;

// The name mixed into the session's keying material to make the authentication challenge; the
// registration server derives the same bytes.
inline constexpr const char* k_challenge_name = "registration authenticate";

// How a registration connection ended, written by the connection and read by the manager once
// the connection object is gone.
struct RegConnectionStatus {
  enum : int { CONNECTING = 0, REDIRECTED = 1, WORKING = 3, COMPLETE = 4 };
  std::mutex mutex;
  int kind = CONNECTING;
  json::value redirect;  // the "redirect" member of the authenticate reply
};

// Durations and the clock of a connection; tests shrink `second` and move the clock.
struct RegTiming {
  // The length of one nominal second of every wait below (log lines give nominal seconds).
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  int idle_for_caller = 300;
  int idle_for_timer = 30;
  int authentication_wait = 10;
  // The longest email_status waits for the connection's first registration reply.
  int registration_wait = 10;
  // Time-out of email_status's own calls (real seconds).
  int call_timeout = 5;
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };

  std::chrono::nanoseconds scaled(int seconds) const { return second * seconds; }
};

class RegConnection : public comm::state {
  struct passkey {};

 public:
  // While any copy lives the connection does not close for idleness.
  using hold_token = std::shared_ptr<void>;

  // The work steps of other parts of the session, run after a good registration reply, each
  // with a copy of the token; an empty step is skipped.
  struct work_steps {
    std::function<void(RegConnection&, const hold_token&)> link_get;
    std::function<void(RegConnection&, const hold_token&)> pending_invitations;
    std::function<void(RegConnection&, const hold_token&)> version_details;
    std::function<void(RegConnection&, const hold_token&)> outbox_upload;
    std::function<void(RegConnection&, const hold_token&)> statistics;
    // Announces presence again (the peer monitor's send_online).
    std::function<void(const std::shared_ptr<PeerMonitor>&)> send_online;
  };
  static void set_work_steps(work_steps steps);
  static work_steps installed_work_steps();

  // A managed object (so the manager's weak handle can watch it).  `io` runs its idle timer.
  static std::shared_ptr<RegConnection> create(std::shared_ptr<RegConnectionStatus> status,
                                               bool for_caller,
                                               std::shared_ptr<const RegTiming> timing,
                                               std::shared_ptr<boost::asio::io_context> io);
  RegConnection(passkey, std::shared_ptr<RegConnectionStatus> status, bool for_caller,
                std::shared_ptr<const RegTiming> timing,
                std::shared_ptr<boost::asio::io_context> io);
  ~RegConnection() override;

  // comm::state
  void connected() override;
  void connection_shutdown() override;
  handler find_method(const std::string&) override { return {}; }

  // A hold token, or null when the connection is closing or not authenticated in time.
  hold_token hold_connection_open();

  // Sends the stored registration again (the UI stored a new one); false when closing or the
  // call could not be made.
  bool set_registration(hold_token hold);
  // The account's e-mail and whether it is confirmed, asking the server when it was not yet;
  // (null, false) when the first registration reply did not come in time.  Raises the RPC
  // errors of its own calls.
  std::pair<json::value, bool> email_status(const std::shared_ptr<PeerMonitor>& monitor);

  // Sends the registration outbox, one item and one chunk at a time, unless a run is alive (the
  // live run reads the outbox again after each item, so it also takes rows queued meanwhile).
  // The run holds `hold` while it lives.  An item leaves the outbox when sent, declined, failed
  // or unreadable; rows stay when the connection goes first.
  void upload_outbox(hold_token hold);

  // Tells the server which software this is ("setVersionDetails"); the reply is only logged.
  void send_version_details(hold_token hold);
  // Its arguments: `build`'s version, the platform, `user_agent`, the "partner" option when
  // given, the local UI's identity text when not empty.
  static json::value version_details(const build_constants& build, const std::string& user_agent);

  // The usage and library report, at most every 12 hours of server time ("reg/last_stats_date");
  // the date is stored once both calls went out.  ERROR when the server date is unknown.
  void report_stats(hold_token hold);
  // Whether a report is due: `last` is not a server date, or lies 12 hours or more from
  // `server_date` either way.
  static bool report_due(std::chrono::system_clock::time_point server_date, const json::value& last);
  // "setUsageData" with the "usage/" entries (prefix stripped), unless there are none.
  void send_usage_data(hold_token hold);
  static json::value usage_record();
  // "setLibraryStats" with the open library's sixteen counts; WARNING and nothing sent when no
  // library is open.  Database errors propagate.
  void send_library_stats(hold_token hold);
  // The sixteen counts of `library`, in the caller's SHARED (or stronger) level.
  static json::value library_stats(const dba::db_sqlite& library);

  // Has the server deliver the pending invitations (state INVITED with an e-mail), all of them
  // or those of `peers`; the photos go through the sharing service's uploader when it takes
  // them, inline as thumbnails otherwise.  Peer rows are not changed.
  void send_invites(const std::set<Data::User::PeerId>& peers, hold_token hold);
  void send_pending_invites(hold_token hold);

  // Reports the link state of `peers` ("linkSet").  dba::logic_error "attempt to get NULL value"
  // at a peer without link hash (the calls already made stand).
  void link_set(const std::set<Data::User::PeerId>& peers, hold_token hold);
  // Fetches the server's link list and reconciles the peer table with it (one UNIQUE
  // transaction), then confirms the links that agree ("linkRefresh").
  void link_get(hold_token hold);
  void link_get_reply(const json::value& reply);

  // Certificate requests (issued on this conversation).
  void request_issuer_certificate(hold_token hold);
  void request_client_certificate(hold_token hold);
  // Reply handlers (public for the certificate tests, which feed replies directly).
  static void issuer_certificate_reply(const json::value& reply);
  void certificate_reply(const json::value& reply);
  void registration_reply(const json::value& reply, const hold_token& hold);

  // The server's clock ("ServerDate"), null until a reply carried it.
  json::value server_date() const;
  void set_server_date(const json::value& date);  // tests
  int status_kind() const;
  bool closing() const;

  // The stored registration as sent: "reg/user/" entries without "Email" and
  // "RequestConfirmationEmail".
  static json::value stored_registration();
  // The engine's key from "reg/rsakey", or a new one stored there.  Throws std::runtime_error
  // "key generation failed".
  static comm::rsa_key load_or_create_key();
  // Has `monitor` (when not null) announce this engine again, through the installed step.
  static void announce_presence(const std::shared_ptr<PeerMonitor>& monitor);
  // Whether `der` is a DER X.509 certificate for the engine's key; ERROR logged when not.
  static bool is_engine_certificate(const stdx::binary& der) {
    return static_cast<bool>(engine_certificate(der));
  }

 private:
  // The authentication wait condition: authenticated or closing (m_mutex held).
  bool authenticated_or_closing() const { return m_authenticated || m_closing; }
  void authenticate();
  void authenticate_reply(const json::value& reply);
  void start_work(hold_token hold);
  hold_token make_token();  // m_mutex held
  void start_timer();       // the last token went
  void idle_timeout(const boost::system::error_code& error);
  void close_protocol();
  // Sends a call whose handler needs this object: runs `f(*this, reply)` while it lives, else
  // logs "RegConnection: object gone".
  void call_bound(const std::string& method, const json::value& args,
                  std::function<void(RegConnection&, const json::value&)> f);
  void continue_work(const hold_token& hold);
  void send_invitations(const std::set<Data::User::PeerId>* peers, const hold_token& hold);
  struct upload_context;
  // Issues the first call of the next outbox item, dropping the items that cannot be sent
  // (m_upload_mutex held through `lock`).
  void start_file_upload(std::unique_lock<std::mutex>& lock,
                         const std::shared_ptr<upload_context>& context);
  void file_upload_reply(const std::shared_ptr<upload_context>& context, json::value handle,
                         const std::shared_ptr<deflate_file_reader>& reader,
                         const json::value& reply);
  void upload_next(const std::shared_ptr<upload_context>& context, const std::string& done);
  // The client certificate in `data` (a string or a binary) when it is a DER X.509 certificate
  // for the engine's key; logs ERROR and gives null otherwise.
  static comm::x509_certificate engine_certificate(const stdx::binary& der);

  std::shared_ptr<RegConnectionStatus> m_status;
  std::shared_ptr<const RegTiming> m_timing;
  std::shared_ptr<boost::asio::io_context> m_io;

  mutable std::mutex m_mutex;
  std::condition_variable m_auth_cond;
  std::condition_variable m_registration_cond;
  bool m_authenticated = false;
  json::value m_server_date;
  std::weak_ptr<void> m_hold;
  int m_idle_seconds;
  bool m_closing = false;
  std::unique_ptr<boost::asio::steady_timer> m_timer;
  json::value m_email;
  json::value m_email_confirmed;

  std::mutex m_upload_mutex;  // before the user database's transactions
  std::weak_ptr<upload_context> m_upload;
};

// Logs the usual failure line of a registration call and returns true when `reply`'s "code"
// is not 0: WARNING "RegConnection: " + what + " call failed (" + code + ") " + "error".
bool reg_call_failed(const std::string& what, const json::value& reply);

// The server date form "YYYYMMDDTHHMMSS" as a UTC time; std::invalid_argument otherwise.
std::chrono::system_clock::time_point parse_server_date(const std::string& text);
// A UTC time as "YYYY-MM-DDTHH:MM:SS".
std::string local_date_text(std::chrono::system_clock::time_point t);
// The date-time text of log lines: "2026-Dec-14 16:58:46".
std::string log_date_text(std::chrono::system_clock::time_point t);

}  // namespace Logic
