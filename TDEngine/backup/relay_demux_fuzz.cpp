// Fuzz target of the relay connection's incoming calls: what the relay server hands the
// engine's relay demux for the remote sessions ("connect" of remote UIs and of peers with their
// certificates, "login", the calls of open sessions, keyed by [session, call] id pairs),
// decoded by the RPC protocol and split into sessions by the demux.  A bad message fails its
// call or ends the connection; nothing else may happen.
//
// Input: byte 0 chooses the framing (bit 0: AMF3, as the relay speaks; else JSON texts); byte 1
// the chunk lengths (0: one chunk); the rest is the stream.  The connection never starts, so
// what the demux sends goes nowhere: its own calls (registration, ping requests) and the
// notifications the protocol takes only once a call was answered are left to the unit tests.
// Remote access is on with a password and an issuer certificate (the test issuer of the seeds'
// peer certificate).  Timers run once the stream has been read: a login penalty ends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/backup/proxy_demux.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/registration/user_db_fuzzing.hpp"
#include "comm/rpc_stream_fuzzing.hpp"

namespace {

// The issuer of the peer certificate in the seeds (DER, base64).
constexpr const char* k_issuer =
    "MIICEjCCAXugAwIBAgIUaQ8WlNB05sE1LTf+"
    "HGKJZZnAIHcwDQYJKoZIhvcNAQELBQAwJTEUMBIGA1UEAwwLVGVzdCBJc3N1ZXIxDTALBgNVBAoMBFRlc3QwHhcNMjYxMj"
    "E2MTUwMjUwWhcNMjcwMTE1MTUwMjUwWjAlMRQwEgYDVQQDDAtUZXN0IElzc3VlcjENMAsGA1UECgwEVGVzdDCBnzANBgkq"
    "hkiG9w0BAQEFAAOBjQAwgYkCgYEAxDB0L31dp4m0NYCcGIrHmXzAzOJfGCt5mSSDC/"
    "bUpVnF8BXXCpF0CUjoYCtwWSy6xjUPMqj1CBPOrufq/"
    "4Y2gmajN2kCd4M5SPnJuH5iu3O4VIwy+udPCBHsd98uRMxwkhptyT2tq5+4cAPMLeZb/"
    "a5lexTJVA3Zo0oXlmhOQ4sCAwEAAaM/MD0wDwYDVR0TAQH/BAUwAwEB/"
    "zALBgNVHQ8EBAMCAQYwHQYDVR0OBBYEFIaQm7dJqDcbThtlf1zgVDGPaRawMA0GCSqGSIb3DQEBCwUAA4GBAMIqviQk/"
    "VdHa1jAEonXgCGtOMqMqhOSUDxS8WBCYLopacrokvHDewlw8svPfN+"
    "6r6S0HMQexKv5kHiuManUYjnoCerOLCBsgaIraPUo04TZCTfpOpqLMd6EbrMxgVmLD9Mox5Br45g+"
    "Pj7FJw8Wf1Ipf4zJWA/EcZLcuzofq/SY";

struct timers {
  std::mutex mutex;
  std::vector<std::function<void()>> due;
};

void setup() {
  static const bool done = [] {
    comm::fuzzing::pool();
    Logic::fuzzing::install_user_db();
    Logic::fuzzing::set_user_config(
        {{Logic::config_keys::k_enabled, json::value(true)},
         {Logic::config_keys::k_password, json::value("pass word")},
         {Logic::config_keys::k_issuer_certificate, json::value(k_issuer)}});
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  setup();
  const int kind = (data[0] & 1) ? comm::protocol::AMF3 : comm::protocol::JSON;
  const unsigned pattern = data[1];
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto pending = std::make_shared<timers>();
  Logic::ProxyDemuxOptions options;
  options.idle_seconds = [](comm::connection&) { return 100'000u; };
  options.schedule = [pending](std::chrono::seconds, std::function<void()> fire) {
    std::lock_guard lock(pending->mutex);
    pending->due.push_back(std::move(fire));
  };
  options.map_port = [](const boost::asio::ip::address&, std::uint16_t) {
    return std::shared_ptr<comm::upnp_port_mapping>();  // no router is asked
  };
  options.monitor_hooks = [](Logic::PeerMonitorOptions&) {};
  auto endpoints = std::make_shared<Logic::DirectConnectParameters>();
  endpoints->direct_port = 4000;
  endpoints->finder_port = 4001;
  endpoints->finder_key = "finder";
  const auto demux =
      Logic::ProxyDemux::make(std::make_shared<Logic::ProxySessionManager>(),
                              std::make_shared<Logic::ProxyDemuxStatus>(), endpoints, options);
  comm::fuzzing::feed_stream(kind, demux, stream, pattern, {}, {}, [&] {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(pending->mutex);
      due.swap(pending->due);
    }
    for (const auto& fire : due) fire();
  });
  return 0;
}
