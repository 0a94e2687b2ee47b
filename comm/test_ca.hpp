// Tests and benchmarks only: a certificate authority made with the openssl tool, with a server
// certificate (localhost, 127.0.0.1), a client certificate, and a second, unrelated CA; and
// TLS contexts that use them.  Made once per process (make() returns null when the tool is
// missing, and the callers skip).
#pragma once

#include <openssl/pem.h>

#include <memory>
#include <string>

#include "comm/tls_connection.hpp"
#include "comm/tool_runner.hpp"

namespace comm::testing {

class test_ca {
 public:
  static std::shared_ptr<test_ca> make() {
    static std::shared_ptr<test_ca> made = build();
    return made;
  }

  std::string path(const std::string& name) const { return folder_.path(name); }
  std::string pem(const std::string& name) const { return folder_.read(name); }

  // A context that trusts `ca` ("ca" or "other") and presents `who`'s certificate ("server",
  // "client", "wrong" (signed by the other CA) or "" for none).
  std::shared_ptr<tls_context> context(const std::string& who, const std::string& ca = "ca") const {
    auto ctx = make_tls_context(false);
    add_verify_certificate_pem(*ctx, pem(ca + ".pem"));
    if (!who.empty()) {
      use_certificate(*ctx, x509_parse_pem(pem(who + ".pem")));
      use_rsa_private_key(*ctx, key(who));
    }
    return ctx;
  }

  rsa_key key(const std::string& who) const {
    const std::string text = pem(who + ".key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                  BIO_free);
    return rsa_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  }

 private:
  test_ca() : folder_("test_ca") {}

  static std::shared_ptr<test_ca> build() {
    if (!tool_folder::has("openssl version")) return nullptr;
    std::shared_ptr<test_ca> ca(new test_ca());
    const auto& f = ca->folder_;
    const std::string quiet = " >/dev/null 2>&1";
    auto make_ca = [&](const std::string& name) {
      return tool_folder::run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" +
                              name + " test CA' -keyout " + f.path(name + ".key") + " -out " +
                              f.path(name + ".pem") + quiet) == 0;
    };
    auto make_leaf = [&](const std::string& name, const std::string& ca_name, const std::string& cn,
                         const std::string& san) {
      f.write(name + ".ext", "subjectAltName=" + san + "\n");
      return tool_folder::run("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + cn +
                              "' -keyout " + f.path(name + ".key") + " -out " +
                              f.path(name + ".csr") + quiet) == 0 &&
             tool_folder::run("openssl x509 -req -days 30 -in " + f.path(name + ".csr") + " -CA " +
                              f.path(ca_name + ".pem") + " -CAkey " + f.path(ca_name + ".key") +
                              " -CAcreateserial -extfile " + f.path(name + ".ext") + " -out " +
                              f.path(name + ".pem") + quiet) == 0;
    };
    const bool ok = make_ca("ca") && make_ca("other") &&
                    make_leaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1") &&
                    make_leaf("client", "ca", "test client", "DNS:client.invalid") &&
                    make_leaf("elsewhere", "ca", "elsewhere", "DNS:elsewhere.invalid") &&
                    make_leaf("wrong", "other", "localhost", "DNS:localhost,IP:127.0.0.1");
    return ok ? ca : nullptr;
  }

  tool_folder folder_;
};

}  // namespace comm::testing
