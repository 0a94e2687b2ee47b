// UPnP port mapping on the local router (Internet Gateway Device).
//
//   comm::upnp_internal       the process-wide engine: finds the router by SSDP searches, reads
//                             its device and service descriptions and its external address,
//                             sends the SOAP actions, checks every mapping periodically
//   comm::upnp_port_mapping   one forwarded TCP port, held by its caller; releasing it deletes
//                             the mapping on the router
//
// Only what the router says about itself on the local network is trusted, and only as far as
// it goes: an SSDP answer whose LOCATION names another host than its sender is ignored, a
// service whose description or control URL names another host than its device is unusable,
// requests follow no redirects, and bodies over 256 KiB or XML nested deeper than 64 levels
// fail to parse.  SOAP argument values are XML-escaped.
//
// Threads: the engine's socket and timer are used on its strand only (on the "UPNP" pool); SOAP
// replies arrive on the HTTP client's threads.  No SOAP call is queued while the engine mutex or
// a mapping mutex is held, so a failure reply delivered on the calling thread cannot deadlock.
// Lock order: engine mutex before a mapping's mutex.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace comm {

class upnp_internal;
struct upnp_engine;
class http_reply;

namespace upnp_detail {
// The received body of `r` as one text.
std::string body_text(const http_reply& r);
// The string member `key` of `object`, or the empty string.
std::string text_of(const json::value& object, const char* key);
}  // namespace upnp_detail

class upnp_port_mapping {
 public:
  upnp_port_mapping(const boost::asio::ip::address& external_address, std::uint16_t port)
      : external_address_(external_address), port_(port) {}
  ~upnp_port_mapping();
  upnp_port_mapping(const upnp_port_mapping&) = delete;
  upnp_port_mapping& operator=(const upnp_port_mapping&) = delete;

  // The external port mapped on the router; 0 while not (yet, or no longer) mapped.
  std::uint16_t external_port() const;

 private:
  friend class upnp_internal;
  friend struct upnp_engine;
  const boost::asio::ip::address external_address_;
  const std::uint16_t port_;
  mutable std::mutex mutex_;
  std::uint16_t mapped_port_ = 0;
  boost::asio::ip::address internal_client_ = boost::asio::ip::address_v4();
  std::uint32_t verified_tick_ = 0;
  // Written once when AddPortMapping is requested: what the release and the checks send.
  std::string control_url_;
  std::string service_type_;
  json::value delete_arguments_ = json::value::make_object();
};

// The engine's check ticks driven by hand instead of by its period timer (tests): an engine
// made with it arms no timer, and each `tick()` runs one check round on the engine's strand.
class upnp_manual_ticks {
 public:
  // Runs one round and returns how many mappings it sent a check for; 0 when no engine made
  // with this object runs.
  std::size_t tick();

 private:
  friend struct upnp_engine;
  std::mutex mutex_;
  std::weak_ptr<upnp_internal> engine_;
};

// Where the engine searches and how often it checks.  Tests send to 127.0.0.1.
struct upnp_settings {
  boost::asio::ip::udp::endpoint search_destination{boost::asio::ip::address_v4::broadcast(), 1900};
  std::chrono::milliseconds check_period{60000};
  std::shared_ptr<upnp_manual_ticks> manual_ticks;  // replaces the period when set
};

// One usable WAN connection service of a device description.
struct upnp_service_choice {
  std::string service_type;
  std::string scpd_url;
  std::string control_url;
};

class upnp_internal : public std::enable_shared_from_this<upnp_internal> {
 public:
  using soap_callback = std::function<void(const json::value& reply)>;

  static const char* const search_targets[6];
  static const char* const accepted_services[2];

  // A mapping of `port` on the router whose external address is `external_address`; the engine
  // is made and started on first use.  Throws when the engine cannot be made, the search cannot
  // be sent or the request cannot be prepared.
  static std::shared_ptr<upnp_port_mapping> map_port(
      const boost::asio::ip::address& external_address, std::uint16_t port);
  // Stops the process-wide engine: every live mapping is deleted on the router.
  static void stop_instance();
  // Settings of engines made from now on.
  static void set_settings(const upnp_settings& s);

  // Sends `action` to `control_url`; `done` gets the reply's values by element name, or the
  // empty object when the call failed.  Throws only when the URL cannot be parsed.
  static void soap_call(const std::string& action, const json::value& arguments,
                        const std::string& control_url, const std::string& service_type,
                        soap_callback done);
  static std::string make_envelope(const std::string& action, const json::value& arguments,
                                   const std::string& service_type);
  // The reply object of a 200 answer's body (parse failures keep what was collected).
  static json::value parse_soap_reply(const std::string& action, const std::string& body);

  // The headers of one SSDP datagram: upper-cased names, trimmed values, the last one wins.
  static json::value parse_headers(const std::string& text);
  // `u` made absolute against the service's URLBase, the description's, or the LOCATION's
  // folder; empty when it cannot be.
  static std::string resolve_url(const std::string& u, const std::string& service_base,
                                 const std::string& url_base, const std::string& location);
  // The preferred accepted service whose description and control URLs resolve to the host of
  // `location`.
  static std::optional<upnp_service_choice> choose_service(
      const std::map<std::string, json::value>& services, const std::string& url_base,
      const std::string& location);
  // The services of a device description (by type) and its URLBase; false on a parse failure
  // (what was read is kept).
  static bool parse_device_description(const std::string& body,
                                       std::map<std::string, json::value>& services,
                                       std::string& url_base, json::value* root = nullptr);
  // The action names of a service description.
  static bool parse_service_description(const std::string& body,
                                        std::map<std::string, json::value>& actions);

  struct internal;
  friend struct upnp_engine;
  explicit upnp_internal(const upnp_settings& s);
  ~upnp_internal();

 private:
  std::shared_ptr<internal> d_;
};

}  // namespace comm
