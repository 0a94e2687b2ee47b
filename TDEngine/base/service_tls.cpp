/*
 * Builds TLS client contexts for service connections and turns stored certificates and keys into
 * handles those contexts can use. A context takes its CA text from the caller or, when that is
 * empty, from the option's file or the embedded PEM. A stored identity is turned into bytes, then
 * decoded, and is handed out only when both halves decoded; it is then put on a context before
 * connecting. Nothing is cached here: the options are looked up at each call, so they must be
 * parsed first.
 */
#include "TDEngine/base/service_tls.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "TDEngine/base/app_options.hpp"
#include "applog/logger.hpp"
#include "comm/certificates.hpp"
#include "json/base64.hpp"

namespace Logic {

// The dot is part of the suffix: "relay.example.invalid" matches and "notinvalid" does not. The
// size test must be strict, so ".invalid" with nothing before the dot is no match.
bool under_invalid(const std::string& host) {
  const std::string suffix = ".invalid";
  return host == "invalid" ||
         (host.size() > suffix.size() &&
          host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::string service_ca_pem() {
  if (app_options.count(k_service_ca_option) == 0) return comm::embedded_certificate_pem();
  const std::string path = app_options[k_service_ca_option].as<std::string>();
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that did not open leaves the stream neither good nor at its end. It is treated like an
  // empty file and ends in the exception below.
  if (!in.good() && !in.eof()) text.clear();
  // Parsing here lets the error name the path; the parsed certificate itself is dropped and the
  // text is returned.
  if (text.empty() || !comm::x509_parse_pem(text)) {
    throw std::runtime_error("cannot read service CA file: " + path);
  }
  return text;
}

std::shared_ptr<comm::tls_context> make_service_tls_context(const std::string& ca_pem) {
  auto context = comm::make_tls_context(false);
  const std::string pem = ca_pem.empty() ? service_ca_pem() : ca_pem;
  // In a build without a CA and without the option, the text is empty and no certificate is added
  // to the context.
  if (!pem.empty()) comm::add_verify_certificate_pem(*context, pem);
  return context;
}

// Both conversion errors fall through to the one log line; an exception of another type passes to
// the caller.
std::optional<stdx::binary> stored_bytes(const json::value& v, std::string_view prefix) {
  try {
    return v.as_binary();
  } catch (const json::bad_get&) {
  } catch (const json::invalid_base64&) {
  }
  TD_LOG(applog::ERROR) << prefix << "stored value is neither binary nor base64";
  return std::nullopt;
}

comm::x509_certificate stored_certificate(const json::value& v, std::string_view prefix) {
  const auto der = stored_bytes(v, prefix);
  return der ? comm::x509_read(*der) : comm::x509_certificate();
}

std::optional<client_identity> decode_client_identity(const json::value& certificate,
                                                      const json::value& key,
                                                      std::string_view prefix) {
  TD_LOG(applog::INFO) << "decoding certificate and private key";
  // Certificate and key are both tried before the test below, so two unusable values log two
  // errors in one call.
  client_identity identity{stored_certificate(certificate, prefix), nullptr};
  if (const auto key_der = stored_bytes(key, prefix))
    identity.key = comm::rsa_read_private_key(*key_der);
  if (!identity.certificate || !identity.key) return std::nullopt;
  TD_LOG(applog::INFO) << "common name: " << comm::x509_subject_text(identity.certificate);
  for (const std::string& name : comm::x509_alt_names(identity.certificate))
    TD_LOG(applog::INFO) << "alt name:    " << name;
  return identity;
}

void use_client_identity(comm::tls_context& context, const client_identity& identity) {
  comm::use_certificate(context, identity.certificate);
  comm::use_rsa_private_key(context, identity.key);
}

void connect_service(comm::connection& c, int kind,
                     const std::shared_ptr<comm::message_processor>& processor,
                     const std::string& host, const std::string& port) {
  comm::connect_client(c, kind, processor, host, port, true);
}

}  // namespace Logic
