/*
 * Makes the TLS client contexts for service connections and starts those connections. The context
 * builder asks for the CA text and adds it to a fresh context, which the caller then uses for its
 * connection.
 */
#include "TDEngine/logic/service_tls.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "TDEngine/logic/app_options.hpp"
#include "comm/certificates.hpp"

namespace Logic {

bool under_invalid(const std::string& host) {
  const std::string suffix = ".invalid";
  // The strict size test leaves out a bare ".invalid"; "a.invalid" passes because 9 > 8 and the
  // compare starts at 1.
  return host == "invalid" ||
         (host.size() > suffix.size() &&
          host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
}

std::string service_ca_pem() {
  if (app_options.count(k_service_ca_option) == 0) return comm::embedded_certificate_pem();
  const std::string path = app_options[k_service_ca_option].as<std::string>();
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that failed to open gives empty text too, so it ends in the same throw as one without a
  // certificate.
  if (!in.good() && !in.eof()) text.clear();
  if (text.empty() || !comm::x509_parse_pem(text)) {
    throw std::runtime_error("cannot read service CA file: " + path);
  }
  return text;
}

std::shared_ptr<comm::tls_context> make_service_tls_context() {
  auto context = comm::make_tls_context(false);
  const std::string pem = service_ca_pem();
  if (!pem.empty()) comm::add_verify_certificate_pem(*context, pem);
  return context;
}

void connect_service(comm::connection& c, int kind,
                     const std::shared_ptr<comm::message_processor>& processor,
                     const std::string& host, const std::string& port) {
  comm::connect_client(c, kind, processor, host, port, true);
}

}  // namespace Logic
