// The issuer and client certificates the registration server hands out, their checks, and the
// event that announces a new client certificate.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace Logic {

namespace {

const json::value& empty_arguments() {
  static const json::value empty = json::value::make_object();
  return empty;
}

// A validity bound ("YYYYMMDDHHMMSSZ" with a four-digit year) in the server date's form.
std::string as_server_form(const std::string& bound) {
  // "20261214120000Z" becomes "20261214T120000": eight date digits, a T, six time digits, and the
  // Z is dropped. Text too short to cut is passed on as it is, so parse_server_date rejects it and
  // the caller treats the certificate as outside its validity.
  if (bound.size() < 14) return bound;
  return bound.substr(0, 8) + "T" + bound.substr(8, 6);
}

// Base64 text and raw binary are both accepted, since the callers convert either form with
// as_string and as_binary. Other types, null included, are logged and the caller must stop.
bool usable_data(const char* what, const json::value& data) {
  if (data.is_string() || data.is_binary()) return true;
  TD_LOG(applog::WARNING) << "RegConnection: invalid reply from " << what
                          << " call: " << applog::lines{comm::log_text(data)};
  return false;
}

}  // namespace

// Returns the certificate only if it decodes and carries the public half of the engine's stored
// key. Both failures are logged here, so callers need only test for null.
comm::x509_certificate RegConnection::engine_certificate(const stdx::binary& der) {
  comm::x509_certificate certificate = comm::x509_read(der);
  if (!certificate) {
    TD_LOG(applog::ERROR) << "failed to decode certificate";
    return nullptr;
  }
  const comm::rsa_key key = load_or_create_key();
  // EVP_PKEY_eq gives 1 for equal keys and zero or a negative value otherwise, so testing for
  // anything but 1 also refuses keys of different types. The key from X509_get0_pubkey is borrowed
  // from the certificate and must not be freed.
  if (EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()) != 1) {
    TD_LOG(applog::ERROR) << "certificate does not match the engine's key";
    return nullptr;
  }
  return certificate;
}

// The token is accepted but not kept: the reply handler captures nothing, so a pending issuer call
// does not delay the idle close. That is why a null token is a valid argument.
void RegConnection::request_issuer_certificate(hold_token) {
  try {
    call("getIssuerCertificate", empty_arguments(), applog::DEBUG,
         [](const json::value& reply) { issuer_certificate_reply(reply); });
  } catch (const comm::connection_failure& e) {
    // The conversation is ending; the next session asks again.
    TD_LOG(applog::DEBUG) << "RegConnection: getIssuerCertificate not sent: " << e.what();
  }
}

// Both calls are answered through certificate_reply. A null name selects setUsername, which is
// also the state certificate_reply leaves behind when a new certificate does not name the stored
// user.
void RegConnection::request_client_certificate(hold_token hold) {
  const json::value name = Data::User::Config(*Data::UserDB::get()).get(config_keys::k_username);
  // The captured hold lives as long as the handler, so the idle timer cannot be started by its
  // release before the reply has been handled.
  auto handler = [hold](RegConnection& self, const json::value& reply) {
    self.certificate_reply(reply);
  };
  if (name.is_null()) {
    json::value args = json::value::make_object();
    args["Username"] = json::value();
    call_bound("setUsername", args, std::move(handler));
    TD_LOG(applog::DEBUG) << "RegConnection: setUsername call issued";
  } else {
    call_bound("getClientCertificate", empty_arguments(), std::move(handler));
    TD_LOG(applog::DEBUG) << "RegConnection: getClientCertificate call issued";
  }
}

void RegConnection::issuer_certificate_reply(const json::value& reply) {
  if (reg_call_failed("issuer certificate", reply)) return;
  const json::value& data = reply["data"];
  if (!usable_data("issuer certificate", data)) return;
  // Trusted for coming over the verified session, but stored only when it is a certificate.
  bool decoded = false;
  // Text that is not base64 makes as_binary throw; here that counts as an undecodable certificate,
  // whereas certificate_reply lets the same exception reach its caller.
  try {
    decoded = comm::x509_read(data.as_binary()) != nullptr;
  } catch (const json::invalid_base64&) {
    decoded = false;
  }
  if (!decoded) {
    TD_LOG(applog::ERROR) << "failed to decode issuer certificate";
    return;
  }
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  dba::unique_transaction transaction(*db);
  // as_string turns a binary reply into base64, so the stored form is the same for both kinds of
  // reply.
  Data::User::Config(*db).set(config_keys::k_issuer_certificate, json::value(data.as_string()));
  transaction.commit();
}

void RegConnection::certificate_reply(const json::value& reply) {
  if (reg_call_failed("certificate", reply)) return;
  const json::value& data = reply["data"];
  if (!usable_data("certificate", data)) return;

  // A null or malformed server date throws in these two lines, before the database is opened.
  const std::string server_text(server_date().get_string().view());
  const auto server = parse_server_date(server_text);
  const auto local = std::chrono::floor<std::chrono::seconds>(m_timing->clock());
  // Two one-sided tests form an absolute difference with an inclusive limit: exactly 48 hours
  // passes, one second more logs an error. Processing goes on either way, because validity is
  // judged by the server date below.
  if (server - local <= std::chrono::hours(48) && local - server <= std::chrono::hours(48)) {
    TD_LOG(applog::DEBUG) << "local clock:  " << log_date_text(local);
    TD_LOG(applog::DEBUG) << "server clock: " << log_date_text(server);
  } else {
    TD_LOG(applog::ERROR) << "invalid local clock" << applog::line_break
                          << "\tlocal:  " << log_date_text(local) << applog::line_break
                          << "\tserver: " << log_date_text(server);
  }

  const std::string text(data.as_string().view());
  comm::x509_certificate certificate;
  stdx::binary der;
  {
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    // The comparison with the stored text and the later write share one transaction, upgraded in
    // between, so the value compared is the value replaced.
    dba::upgrade_transaction read(*db);
    Data::User::Config config(*db);
    const json::value stored = config.get(config_keys::k_certificate);
    // Unchanged text ends here without a write or an event; the issuer certificate is requested
    // only if none is stored.
    if (stored.is_string() && stored.get_string().view() == text) {
      TD_LOG(applog::INFO) << "certificate has not changed";
      if (config.get(config_keys::k_issuer_certificate).is_null())
        request_issuer_certificate(nullptr);
      return;
    }
    der = json::value(text).as_binary();
    certificate = engine_certificate(der);
    if (!certificate) return;

    const std::string begin = as_server_form(comm::x509_not_before_text(certificate));
    const std::string expire = as_server_form(comm::x509_not_after_text(certificate));
    bool valid = false;
    try {
      // Both bounds are inclusive: with the server at 12:00:00, a start of 12:00:00 is valid and
      // an end of 11:59:59 is not. The result only selects what is logged; the certificate is
      // stored regardless.
      valid = !(server < parse_server_date(begin)) && !(parse_server_date(expire) < server);
    } catch (const std::invalid_argument&) {
      valid = false;
    }
    if (!valid) {
      TD_LOG(applog::ERROR) << "invalid certificate" << applog::line_break
                            << "\tserver: " << server_text << applog::line_break
                            << "\tbegin:  " << begin << applog::line_break
                            << "\texpire: " << expire;
    } else {
      TD_LOG(applog::DEBUG) << "certificiate start: " << begin;
      TD_LOG(applog::DEBUG) << "certificiate end:   " << expire;
    }

    dba::unique_transaction write(read);
    const json::value name = config.get(config_keys::k_username);
    const std::string user = name.is_string() ? std::string(name.get_string().view()) : "";
    // The certificate names its user by the SHA-1 hex digest among its alternative names. Without
    // a match the name is cleared in the same transaction that stores the certificate, so the two
    // change together.
    if (!user.empty()) {
      const std::string digest = comm::sha1_hex(user.data(), user.size());
      bool found = false;
      for (const std::string& alt : comm::x509_alt_names(certificate)) found |= alt == digest;
      if (!found) {
        TD_LOG(applog::WARNING) << "username '" << user << "' not found in new certificate";
        config.set(config_keys::k_username, json::value());
      }
    }
    config.set(config_keys::k_certificate, json::value(text));
    write.commit();
  }
  // Posted after the transaction's scope has closed, so a handler reading the database finds the
  // new certificate there.
  comm::global_event_pool().post(Data::User::NewCertificate{der});
  request_issuer_certificate(nullptr);
}

}  // namespace Logic
