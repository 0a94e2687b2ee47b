// Tests and benchmarks only: a certificate authority made with the openssl tool (test_ca.sh),
// with a server certificate (localhost, 127.0.0.1), a client certificate, and a second,
// unrelated CA; and TLS contexts that use them (make() returns null when the tool is missing,
// and the callers skip).
#pragma once

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "cmake/test_tree.hpp"
#include "comm/tls_connection.hpp"
#include "comm/tool_runner.hpp"

namespace comm::testing {

class test_ca {
 public:
  static std::shared_ptr<test_ca> make() {
    static std::shared_ptr<test_ca> made = build();
    return made;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string pem(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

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
  explicit test_ca(std::string dir) : dir_(std::move(dir)) {}

  // Its RSA keys cost seconds of CPU, so the build makes the CA once for all tests
  // (comm_test_ca); a program of a tree built without it makes its own.
  static std::shared_ptr<test_ca> build() {
    const std::string made = td_tree::binary_dir() + "/comm/test_ca";
    if (std::filesystem::exists(made + "/wrong.pem")) {
      return std::shared_ptr<test_ca>(new test_ca(made));
    }
    if (!tool_folder::has("openssl version")) return nullptr;
    static tool_folder own("test_ca");
    const std::string script = td_tree::source_dir() + "/comm/test_ca.sh";
    if (tool_folder::run("bash '" + script + "' '" + own.path("ca") + "'") != 0) return nullptr;
    return std::shared_ptr<test_ca>(new test_ca(own.path("ca")));
  }

  std::string dir_;
};

}  // namespace comm::testing
