// Fuzz target of a certificate received from a server or a peer: read as DER (the registration
// server's and the relay's certificates) or as PEM text (a service's trusted issuer), then
// looked at as the engine looks at it (common name, the directory names of subjectAltName, the
// validity bounds) and written back.  A bad certificate reads as null; nothing else may happen.
//
// Byte 0 chooses the form (bit 0: PEM); the rest is the certificate.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "applog/ostream_sink.hpp"
#include "comm/certificates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    applog::remove_sink(applog::console_sink());  // refused certificates are expected
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const bool pem = (data[0] & 1) != 0;
  const comm::x509_certificate certificate =
      pem ? comm::x509_parse_pem(std::string(reinterpret_cast<const char*>(data) + 1, size - 1))
          : comm::x509_read(stdx::binary(data + 1, size - 1));
  if (!certificate) return 0;
  std::string subject;
  try {
    subject = comm::x509_subject_text(certificate);
    (void)comm::x509_alt_names(certificate);
  } catch (const std::runtime_error&) {
    // The one failure the name reader names.
  }
  (void)comm::x509_not_before_text(certificate);
  (void)comm::x509_not_after_text(certificate);
  // What was read is written as it is read: the copy names the same engine.
  const stdx::binary der = comm::x509_write(certificate);
  if (der.empty()) return 0;
  const comm::x509_certificate again = comm::x509_read(der);
  if (!again) __builtin_trap();
  try {
    if (comm::x509_subject_text(again) != subject) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
