// TLS to the maker's services (registration, notify page, relay): the one place where their
// client contexts are made, so every such connection trusts the same CA and checks the server
// the same way.
//
// The trusted CA is the file named by the option `service-ca` when it is given, otherwise the
// engine's built-in CA (the TD_EMBEDDED_CA_FILE build setting).  Contexts require TLS 1.2 or
// later and verify the server's chain; connect_service also checks that the certificate names
// the host (DNS name or address) it was asked to reach.  No option turns these checks off.
//
// Thread-safety: may be called from any thread once the command line has been parsed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comm/certificates.hpp"
#include "comm/tls_connection.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic {

inline constexpr const char* k_service_ca_option = "service-ca";

// A host under the reserved ".invalid" domain: the placeholder of a build without that service,
// never looked up.
bool under_invalid(const std::string& host);

// The PEM text of the CA the services' servers must chain to; empty when the build has no CA
// and the option is absent.  Throws std::runtime_error "cannot read service CA file: PATH"
// when the option names a file that cannot be read or holds no certificate.
std::string service_ca_pem();

// A client context trusting `ca_pem` only (PEM text); empty: service_ca_pem().
std::shared_ptr<comm::tls_context> make_service_tls_context(const std::string& ca_pem = {});

// The bytes of a stored certificate or key: binary as it is, text decoded from base64.  None,
// logged at ERROR as "<prefix>stored value is neither binary nor base64", for anything else.
std::optional<stdx::binary> stored_bytes(const json::value& v, std::string_view prefix);

// A stored certificate (DER, binary or base64 text); null when it does not decode.
comm::x509_certificate stored_certificate(const json::value& v, std::string_view prefix);

// The engine's client identity as stored ("remote/certificate", "reg/rsakey"), decoded.
struct client_identity {
  comm::x509_certificate certificate;
  comm::rsa_key key;
};
// Decodes a stored certificate and DER RSA key (each binary, or text in base64), logging
// "decoding certificate and private key" and then the certificate's subject and alternative
// names; none when either does not decode (`prefix` heads the log lines of stored_bytes).
std::optional<client_identity> decode_client_identity(const json::value& certificate,
                                                      const json::value& key,
                                                      std::string_view prefix);
// Presents `identity` on `context` (applog::assertion_failure when the key does not match).
void use_client_identity(comm::tls_context& context, const client_identity& identity);

// Starts an outgoing conversation with a service: comm::connect_client with the host check.
void connect_service(comm::connection& c, int kind,
                     const std::shared_ptr<comm::message_processor>& processor,
                     const std::string& host, const std::string& port);

}  // namespace Logic
