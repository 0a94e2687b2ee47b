// Benchmarks only: `openssl s_server` on 127.0.0.1 in a process of its own, with a certificate
// and key in PEM files and further options (e.g. "-WWW" to serve the files of `folder`, its
// working folder).  Ready once it accepts; ended (SIGTERM) by the destructor.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class openssl_server {
 public:
  openssl_server(const std::string& cert, const std::string& key,
                 const std::vector<std::string>& options = {}, const std::string& folder = "") {
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
      port_ = a.local_endpoint().port();
    }
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept", accept,
                                  "-cert",   cert,       "-key",   key};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::freopen("/dev/null", "r", stdin);
      ::execvp("openssl", argv.data());
      ::_exit(127);
    }
    // Ready once it accepts (the guard bounds a server that never comes up).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    boost::asio::io_context io;
    while (std::chrono::steady_clock::now() < give_up) {
      boost::asio::ip::tcp::socket probe(io);
      boost::system::error_code error;
      probe.connect({boost::asio::ip::address_v4::loopback(), port_}, error);
      if (!error) break;
      std::this_thread::yield();
    }
  }
  ~openssl_server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  openssl_server(const openssl_server&) = delete;
  openssl_server& operator=(const openssl_server&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The bytes `openssl s_client` receives for "GET /<name>" from an `openssl s_server -WWW` on
// `port` of 127.0.0.1 (client start-up and handshake included); -1 when the client fails.
inline long fetched_over_tls(std::uint16_t port, const std::string& name) {
  const std::string command = "printf 'GET /" + name +
                              " HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -ign_eof "
                              "-connect 127.0.0.1:" +
                              std::to_string(port) + " 2>/dev/null | wc -c";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long received = -1;
  if (std::fscanf(out, "%ld", &received) != 1) received = -1;
  ::pclose(out);
  return received;
}

}  // namespace bench
