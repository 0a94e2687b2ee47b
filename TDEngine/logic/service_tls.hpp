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
#include <string>

#include "comm/tls_connection.hpp"

namespace Logic {

inline constexpr const char* k_service_ca_option = "service-ca";

// A host under the reserved ".invalid" domain: the placeholder of a build without that service,
// never looked up.
bool under_invalid(const std::string& host);

// The PEM text of the CA the services' servers must chain to; empty when the build has no CA
// and the option is absent.  Throws std::runtime_error "cannot read service CA file: PATH"
// when the option names a file that cannot be read or holds no certificate.
std::string service_ca_pem();

// A client context trusting service_ca_pem() only.
std::shared_ptr<comm::tls_context> make_service_tls_context();

// Starts an outgoing conversation with a service: comm::connect_client with the host check.
void connect_service(comm::connection& c, int kind,
                     const std::shared_ptr<comm::message_processor>& processor,
                     const std::string& host, const std::string& port);

}  // namespace Logic
