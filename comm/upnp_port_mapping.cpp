/*
 * Keeps TCP ports forwarded on a UPnP router for as long as callers hold their mapping objects. A
 * UDP search leads, answer by answer, through the device description, the service description and
 * the router's external address to an AddPortMapping call for the mappings waiting on that
 * address. The device table, the router index and the mapping list tie these steps together, since
 * each one ends in a callback that finds its place again by LOCATION. The first map_port call
 * makes the engine; stop_instance ends it, and a later map_port makes a fresh one.
 */
#include "comm/upnp_port_mapping.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <list>
#include <mutex>
#include <sstream>
#include <vector>

#include "applog/logger.hpp"
#include "comm/http_client.hpp"
#include "comm/service_pool.hpp"
#include "json/text_form.hpp"
#include "platform/shell.hpp"

namespace comm {

using boost::asio::ip::udp;
using address = boost::asio::ip::address;

// Sent in this order, one datagram per target. A router that answers several of them with the same
// LOCATION still gets one device entry and one description query.
const char* const upnp_internal::search_targets[6] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "upnp:rootdevice"};
// Narrower than the search list: WANIPConnection:2 is searched for but is not among the accepted
// types.
const char* const upnp_internal::accepted_services[2] = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1"};

namespace {

// Larger than max_datagram so that an oversized datagram shows up as such instead of being cut to
// a size that passes. A 1600-byte datagram is received with n = 1600 and then ignored because 1600
// > 1536.
constexpr std::size_t ssdp_receive_size = 2048;
constexpr std::size_t max_datagram = 1536;

// Guards both `holder` and `next_settings`, so an engine is made from one consistent set of
// settings and two first callers cannot make two engines.
std::mutex holder_mutex;
std::shared_ptr<upnp_internal> holder;
upnp_settings next_settings;

using upnp_detail::body_text;
using upnp_detail::text_of;

// The reply reaches `done` even when its status is an error, so both callers pass it through
// `answered` before they read the body.
void get_url(const std::string& url, std::function<void(const http_reply&)> done) {
  const bool secure = is_https_url(url);
  http_request request(url);
  auto client = http_client::instance();
  http_client::request(secure, client, request, true, 0, std::move(done));
}

// An empty object is how soap_call reports failure. A failed deletion is logged and not retried.
void handle_delete_reply(const json::value& reply) {
  if (reply.get_object().empty()) TD_LOG(applog::WARNING) << "upnp: delete mapping failed";
}

// The reply handler captures nothing, because the mapping and the engine may both be gone by the
// time the router answers.
void delete_mapping(const std::string& control_url, const std::string& service_type,
                    const json::value& arguments) {
  upnp_internal::soap_call("DeletePortMapping", arguments, control_url, service_type,
                           &handle_delete_reply);
}

}  // namespace

// Sends nothing to the router: the deletion is done by the custom deleter that map_port attaches
// to its shared pointer.
upnp_port_mapping::~upnp_port_mapping() {
  TD_LOG(applog::TRACE) << "upnp_port_mapping: destructor";
}

// Takes the mapping's mutex, so it must not be called with that mutex held. Calling it under the
// engine mutex, as handle_external_address does, keeps the lock order.
std::uint16_t upnp_port_mapping::external_port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mapped_port_;
}

// The engine's shared state. `mutex` guards devices, routers, mappings, tick and stopping; after
// construction the socket, the timer and timer_stopped are touched on the strand, without that
// mutex. `settings` is not changed after construction and is read without a lock.
struct upnp_internal::internal {
  // What is known of one device, keyed by its LOCATION. It fills in stages: replies from SSDP,
  // then type, control URL and external address together once the router has reported that
  // address.
  struct device_entry {
    // Answer headers by their ST value; a repeated answer for the same target replaces the earlier
    // one.
    std::map<std::string, json::value> replies;
    std::string service_type;
    std::string control_url;
    std::optional<address> external_address;
    // Set when the description is first requested and not cleared afterwards, so later answers
    // with the same LOCATION start no second query.
    bool queried = false;
  };
  // A mapping to request once the engine's lock is released.
  struct pending_request {
    std::string service_type;
    std::string control_url;
    std::shared_ptr<upnp_port_mapping> mapping;
  };

  // The initialisers rely on the member order: the strand comes from the pool, the socket and
  // timer from the strand's context. Destruction runs the other way, so the socket and timer go
  // before the pool they use. Port 0 lets the system choose a free local port, and search answers
  // come back to it.
  explicit internal(const upnp_settings& s)
      : settings(s),
        pool("UPNP"),
        strand(pool.make_strand()),
        socket(strand->context(), udp::endpoint(udp::v4(), 0)),
        timer(strand->context()) {
    platform::close_on_exec(socket.native_handle());
    // Sending to a broadcast address, the default search destination, is refused by the system
    // without this option.
    socket.set_option(boost::asio::socket_base::broadcast(true));
  }

  upnp_settings settings;
  service_pool pool;
  std::shared_ptr<service_pool::strand> strand;
  udp::socket socket;
  boost::asio::steady_timer timer;
  std::mutex mutex;
  std::map<std::string, device_entry> devices;
  std::map<address, std::string> routers;  // external address -> device LOCATION
  // Weak, so the list does not keep a mapping alive after its caller lets go; live_mappings drops
  // the expired entries.
  std::list<std::weak_ptr<upnp_port_mapping>> mappings;
  // Counts check rounds. A mapping stores the value current at its last confirmation, and its age
  // is the difference.
  std::uint32_t tick = 0;
  // Set (under `mutex`) before the pool lets go of its work: a search posted before it still
  // runs before the pool's threads end; none is posted after it, so nobody waits on a search
  // that a stopped pool would never run.
  bool stopping = false;
  bool timer_stopped = false;  // on the strand only
};

upnp_internal::upnp_internal(const upnp_settings& s) : d_(std::make_shared<internal>(s)) {}
upnp_internal::~upnp_internal() { TD_LOG(applog::TRACE) << "upnp_internal: destructor"; }

// A running engine keeps the settings it was made with.
void upnp_internal::set_settings(const upnp_settings& s) {
  std::lock_guard<std::mutex> lock(holder_mutex);
  next_settings = s;
}

// The engine's steps, kept out of the header.
struct upnp_engine {
  using internal = upnp_internal::internal;

  // The mappings still held by their callers; the others leave the list.  Requires the lock.
  static std::vector<std::shared_ptr<upnp_port_mapping>> live_mappings(internal& d) {
    std::vector<std::shared_ptr<upnp_port_mapping>> live;
    for (auto it = d.mappings.begin(); it != d.mappings.end();) {
      if (auto m = it->lock()) {
        live.push_back(std::move(m));
        ++it;
      } else {
        it = d.mappings.erase(it);
      }
    }
    return live;
  }

  // Registers the engine for manual ticks, then arms the socket and timer from the strand. Called
  // once per engine, by map_port when it makes one.
  static void start(const std::shared_ptr<upnp_internal>& e) {
    if (const auto& ticks = e->d_->settings.manual_ticks) {
      std::lock_guard<std::mutex> lock(ticks->mutex_);
      ticks->engine_ = e;
    }
    boost::asio::post(*e->d_->strand, [e] {
      start_receive(e);
      arm_timer(e);
    });
  }

  // Runs `f` on the engine's strand and returns its result; throws once the engine stops (a
  // stopped pool would never run it).
  template <class F>
  static auto on_strand(const std::shared_ptr<upnp_internal>& e, F f) {
    std::promise<decltype(f())> done;
    auto result = done.get_future();
    {
      // The stopping test and the post share one lock, so stop() cannot set the flag between them
      // and leave this caller waiting.
      std::lock_guard<std::mutex> lock(e->d_->mutex);
      if (e->d_->stopping) {
        throw boost::system::system_error(boost::asio::error::operation_aborted, "upnp stopped");
      }
      boost::asio::post(*e->d_->strand, [&done, &f] {
        try {
          done.set_value(f());
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
    }
    return result.get();
  }

  // One-shot: on_timer arms it again after each round. The handler holds a weak pointer, so a
  // pending timer does not keep the engine alive.
  static void arm_timer(const std::shared_ptr<upnp_internal>& e) {
    internal& d = *e->d_;
    if (d.settings.manual_ticks || d.timer_stopped) return;
    d.timer.expires_after(d.settings.check_period);
    d.timer.async_wait(boost::asio::bind_executor(
        *d.strand, [w = std::weak_ptr<upnp_internal>(e)](const boost::system::error_code& ec) {
          on_timer(w, ec);
        }));
  }

  // Sends every search on the strand and waits there for the outcome.
  static void send_search(const std::shared_ptr<upnp_internal>& e) {
    const boost::system::error_code error = on_strand(e, [&e] {
      boost::system::error_code error;
      for (const char* target : upnp_internal::search_targets) {
        TD_LOG(applog::INFO) << "upnp M-SEARCH: " << target;
        // In SSDP, MX is the longest delay in seconds a device may wait before it answers, so
        // answers are expected within about a second.
        const std::string text = std::string("M-SEARCH * HTTP/1.1\r\n") +
                                 "HOST: 239.255.255.250:1900\r\n" + "ST: " + target + "\r\n" +
                                 "MAN: \"ssdp:discover\"\r\n" + "MX: 1\r\n\r\n";
        e->d_->socket.send_to(boost::asio::buffer(text), e->d_->settings.search_destination, 0,
                              error);
        if (error) break;
      }
      return error;
    });
    if (error) throw boost::system::system_error(error, "");
  }

  // Keeps one receive outstanding: each handler path that goes on calls this once. A closed socket
  // ends the chain. Asio keeps only references to the buffer and the sender, so the handler owns
  // both through shared pointers, along with the engine itself.
  static void start_receive(const std::shared_ptr<upnp_internal>& e) {
    internal& d = *e->d_;
    if (!d.socket.is_open()) return;
    auto buffer = std::make_shared<std::string>(ssdp_receive_size, '\0');
    auto sender = std::make_shared<udp::endpoint>();
    d.socket.async_receive_from(
        boost::asio::buffer(*buffer), *sender,
        boost::asio::bind_executor(
            *d.strand, [e, buffer, sender](const boost::system::error_code& ec, std::size_t n) {
              handle_receive(e, ec, n, *buffer, *sender);
            }));
  }

  static void handle_receive(const std::shared_ptr<upnp_internal>& e,
                             const boost::system::error_code& ec, std::size_t n,
                             std::string& buffer, const udp::endpoint& sender) {
    // These two codes come from closing the socket, so the loop ends here; other errors are logged
    // and receiving continues.
    if (ec) {
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) {
        return;
      }
      TD_LOG(applog::WARNING) << "upnp receive: " << ec.message();
      return start_receive(e);  // one datagram's error: the socket is still good
    }
    if (n > max_datagram) {
      TD_LOG(applog::INFO) << "upnp: ignore packet of size " << n << " bytes from " << sender;
      return start_receive(e);
    }
    // Cuts off the zero fill beyond the received bytes, so that only the datagram is parsed.
    buffer.resize(n);
    TD_LOG(applog::DEBUG) << "upnp: received packet of size " << n << " bytes";
    const json::value headers = upnp_internal::parse_headers(buffer);
    TD_LOG(applog::INFO) << "upnp M-SEARCH reply: " << json::indent_unit("  ") << headers;
    std::string location = text_of(headers, "LOCATION");
    const std::string st = text_of(headers, "ST");
    std::string host;
    // A LOCATION that does not parse leaves `host` empty, which matches no sender address, so the
    // comparison below rejects it.
    try {
      if (!location.empty()) host = http_request::parse_url(location).first;
    } catch (const std::exception&) {
    }
    host = host.substr(0, host.find(':'));
    if (!location.empty() && host != sender.address().to_string()) {
      TD_LOG(applog::INFO) << "upnp: ignore answer from " << sender << " naming " << location;
      return start_receive(e);
    }
    if (!location.empty() && !st.empty()) {
      std::lock_guard<std::mutex> lock(e->d_->mutex);
      e->d_->devices[location].replies[st] = headers;
    }
    // Receiving resumes before the HTTP request starts, so answers from other devices are not held
    // up by it. The new receive has its own buffer.
    start_receive(e);
    query_device(e, location);
  }

  // The flag is tested and set under one lock, so of several answers with the same LOCATION
  // exactly one starts the query. The lock is dropped before the request is made.
  static void query_device(const std::shared_ptr<upnp_internal>& e, const std::string& location) {
    if (location.empty()) return;
    {
      std::lock_guard<std::mutex> lock(e->d_->mutex);
      auto& entry = e->d_->devices[location];
      if (entry.queried) return;
      entry.queried = true;
    }
    TD_LOG(applog::INFO) << "upnp: query device " << location;
    get_url(location, [w = std::weak_ptr<upnp_internal>(e), location](const http_reply& r) {
      handle_device_description(w, location, r);
    });
  }

  // The engine, when the description request succeeded and the engine still lives.
  static std::shared_ptr<upnp_internal> answered(const std::weak_ptr<upnp_internal>& w,
                                                 const http_reply& r) {
    if (r.status() != 200) {
      TD_LOG(applog::WARNING) << "upnp query failed " << r.status() << " " << r.reason();
      return nullptr;
    }
    auto e = w.lock();
    if (!e) TD_LOG(applog::DEBUG) << "upnp_internal: object gone";
    return e;
  }

  // A parse failure does not end the step: the services read so far are still offered to
  // choose_service, and the body is logged.
  static void handle_device_description(const std::weak_ptr<upnp_internal>& w,
                                        const std::string& location, const http_reply& r) {
    auto e = answered(w, r);
    if (!e) return;
    const std::string body = body_text(r);
    std::map<std::string, json::value> services;
    std::string url_base;
    json::value root;
    if (!upnp_internal::parse_device_description(body, services, url_base, &root)) {
      TD_LOG(applog::INFO) << body;
    }
    const auto choice = upnp_internal::choose_service(services, url_base, location);
    if (!choice) {
      TD_LOG(applog::WARNING) << "upnp: no suitable service found";
      TD_LOG(applog::INFO) << "upnp device data: " << json::indent_unit("  ") << root;
      return;
    }
    // The next request is started from the engine's pool rather than from inside the reply
    // callback. `choice` is copied because it is local to this call.
    boost::asio::post(e->d_->pool.get_io_service(),
                      [e, location, c = *choice] { query_service(e, location, c); });
  }

  static void query_service(const std::shared_ptr<upnp_internal>& e, const std::string& location,
                            const upnp_service_choice& c) {
    TD_LOG(applog::INFO) << "upnp: query service " << c.service_type << " at " << c.scpd_url;
    get_url(c.scpd_url, [w = std::weak_ptr<upnp_internal>(e), location, c](const http_reply& r) {
      auto e = answered(w, r);
      if (!e) return;
      std::map<std::string, json::value> actions;
      upnp_internal::parse_service_description(body_text(r), actions);
      // Without these two actions the address cannot be learnt or a port mapped, so the device
      // gets no control URL and its mappings stay waiting.
      if (!actions.count("GetExternalIPAddress") || !actions.count("AddPortMapping")) {
        TD_LOG(applog::WARNING) << "upnp: invalid service";
        return;
      }
      boost::asio::post(e->d_->pool.get_io_service(),
                        [e, location, c] { query_external_address(e, location, c); });
    });
  }

  static void query_external_address(const std::shared_ptr<upnp_internal>& e,
                                     const std::string& location, const upnp_service_choice& c) {
    TD_LOG(applog::INFO) << "upnp: query external address for router at " << location;
    upnp_internal::soap_call(
        "GetExternalIPAddress", json::value::make_object(), c.control_url, c.service_type,
        [w = std::weak_ptr<upnp_internal>(e), location, c](const json::value& reply) {
          handle_external_address(w, location, c, reply);
        });
  }

  // Records the router and requests the mappings that were waiting for its address. A failed call
  // arrives as an empty object and takes the same exit as a reply without the address.
  static void handle_external_address(const std::weak_ptr<upnp_internal>& w,
                                      const std::string& location, const upnp_service_choice& c,
                                      const json::value& reply) {
    const std::string text = text_of(reply, "NewExternalIPAddress");
    if (text.empty()) {
      TD_LOG(applog::WARNING) << "upnp: no NewExternalIPAddress in reply to GetExternalIPAddress";
      return;
    }
    boost::system::error_code ec;
    const address external = boost::asio::ip::make_address(text, ec);
    if (ec) {
      TD_LOG(applog::ERROR) << "upnp address error: " << ec.category().name() << ":" << ec.value()
                            << " from string '" << text << "'";
      return;
    }
    auto e = w.lock();
    if (!e) {
      TD_LOG(applog::DEBUG) << "upnp_internal: object gone";
      return;
    }
    std::vector<std::shared_ptr<upnp_port_mapping>> live;  // released after unlocking
    std::vector<internal::pending_request> requests;
    {
      std::lock_guard<std::mutex> lock(e->d_->mutex);
      auto found = e->d_->devices.find(location);
      if (found == e->d_->devices.end()) {
        TD_LOG(applog::ERROR) << "upnp: device not found";
        return;
      }
      TD_LOG(applog::INFO) << "upnp: router at " << location << " has external address "
                           << external;
      found->second.service_type = c.service_type;
      found->second.control_url = c.control_url;
      found->second.external_address = external;
      // emplace keeps the first entry: if two LOCATIONs report the same external address,
      // add_mapping goes on using the one that was recorded first.
      e->d_->routers.emplace(external, location);
      live = live_mappings(*e->d_);
      for (const auto& m : live) {
        // Picks mappings meant for this router that are not mapped yet. Requests are only
        // collected here, because request_mapping does network work and must run unlocked.
        if (m->external_address_ == external && m->external_port() == 0) {
          requests.push_back({c.service_type, c.control_url, m});
        }
      }
    }
    for (const auto& r : requests) {
      // Caught per mapping, so one request that cannot be prepared does not keep the others from
      // being sent.
      try {
        request_mapping(e, r.service_type, r.control_url, r.mapping);
      } catch (const std::exception& x) {
        TD_LOG(applog::WARNING) << "upnp: mapping request failed: " << x.what();
      }
    }
  }

  // Finds which local address reaches the router: connecting a UDP socket sends no packet but
  // makes the system choose a route and with it the local address. The control URL's host must be
  // a numeric address, as make_address throws on a name.
  static address engine_address(const std::shared_ptr<upnp_internal>& e,
                                const std::string& control_url) {
    std::string host = http_request::parse_url(control_url).first;
    host = host.substr(0, host.find(':'));
    const address router = boost::asio::ip::make_address(host);
    TD_LOG(applog::INFO) << "upnp router address: " << router;
    udp::socket probe(e->d_->pool.get_io_service(), udp::endpoint(udp::v4(), 0));
    platform::close_on_exec(probe.native_handle());
    boost::system::error_code ignored;
    probe.connect(udp::endpoint(router, 6666), ignored);
    const address local = probe.local_endpoint().address();
    TD_LOG(applog::INFO) << "upnp engine address: " << local;
    return local;
  }

  // Asks the router to forward the port to the same port on this machine. The mapping counts as
  // mapped only when the reply arrives; until then external_port() stays 0.
  static void request_mapping(const std::shared_ptr<upnp_internal>& e,
                              const std::string& service_type, const std::string& control_url,
                              const std::shared_ptr<upnp_port_mapping>& m) {
    const address local = engine_address(e, control_url);
    json::value args = json::value::make_object();
    args["NewRemoteHost"] = "";
    args["NewExternalPort"] = json::value(std::int64_t(m->port_));
    args["NewProtocol"] = "TCP";
    args["NewInternalPort"] = json::value(std::int64_t(m->port_));
    args["NewInternalClient"] = local.to_string();
    args["NewEnabled"] = json::value(std::int64_t(1));
    args["NewPortMappingDescription"] = "Tandorelle";
    // In the WANIPConnection service a lease of 0 means no expiry, so the entry stays until it is
    // deleted, which is why release and stop send a deletion.
    args["NewLeaseDuration"] = json::value(std::int64_t(0));
    // The three arguments that identify an entry on the router. The periodic check sends the same
    // three.
    json::value del = json::value::make_object();
    del["NewRemoteHost"] = "";
    del["NewExternalPort"] = json::value(std::int64_t(m->port_));
    del["NewProtocol"] = "TCP";
    {
      // Stored before the call, so that whoever later sees a nonzero mapped_port_ also finds the
      // data for the check and the deletion.
      std::lock_guard<std::mutex> lock(m->mutex_);
      m->control_url_ = control_url;
      m->service_type_ = service_type;
      m->delete_arguments_ = del;
    }
    upnp_internal::soap_call(
        "AddPortMapping", args, control_url, service_type,
        [w = std::weak_ptr<upnp_internal>(e), m, local](const json::value& reply) {
          auto e = w.lock();
          if (!e) {
            TD_LOG(applog::DEBUG) << "upnp_internal: object gone";
            return;
          }
          if (reply.get_object().empty()) {
            TD_LOG(applog::WARNING) << "upnp: mapping failed";
            return;
          }
          // The tick is copied out and the engine mutex released before the mapping's mutex is
          // taken, so the two are not nested here.
          std::uint32_t tick;
          {
            std::lock_guard<std::mutex> lock(e->d_->mutex);
            tick = e->d_->tick;
          }
          std::lock_guard<std::mutex> lock(m->mutex_);
          m->internal_client_ = local;
          m->mapped_port_ = m->port_;
          m->verified_tick_ = tick;
          TD_LOG(applog::INFO) << "upnp: mapping external port " << m->mapped_port_
                               << " to internal port " << m->port_;
        });
  }

  static void on_timer(const std::weak_ptr<upnp_internal>& w, const boost::system::error_code& ec) {
    auto e = w.lock();
    if (!e) {
      TD_LOG(applog::DEBUG) << "upnp timer: object gone";
      return;
    }
    if (ec) {
      TD_LOG(applog::INFO) << "upnp timer: " << ec.category().name() << ":" << ec.value();
      return;
    }
    // The timer is armed after the round, so the period runs from the end of one round to the
    // start of the next.
    run_tick(e);
    arm_timer(e);
  }

  // One check round, on the strand: the number of checks sent.
  static std::size_t run_tick(const std::shared_ptr<upnp_internal>& e) {
    // Declared before the lock: a mapping whose caller let go meanwhile is released (and its
    // deletion sent) after unlocking.
    std::vector<std::shared_ptr<upnp_port_mapping>> live;
    std::vector<std::shared_ptr<upnp_port_mapping>> checks;
    {
      std::lock_guard<std::mutex> lock(e->d_->mutex);
      const std::uint32_t tick = ++e->d_->tick;
      live = live_mappings(*e->d_);
      for (const auto& m : live) {
        std::lock_guard<std::mutex> mlock(m->mutex_);
        // A mapping is due on the fourth round after its last confirmation. Verified at tick 5, it
        // is skipped at 6, 7 and 8 (5 + 3 = 8 is not less than 8) and checked at 9. It stays due
        // in each further round until a reply renews verified_tick_ or drops the mapping.
        if (m->mapped_port_ != 0 && m->verified_tick_ + 3 < tick) checks.push_back(m);
      }
    }
    for (const auto& m : checks) verify_mapping(e, m);
    return checks.size();
  }

  // Copies the engine pointer and unlocks before waiting on the strand, so the ticks object is not
  // locked during the round. Returns 0 when the engine is gone or stopping.
  static std::size_t manual_tick(upnp_manual_ticks& ticks) {
    std::shared_ptr<upnp_internal> e;
    {
      std::lock_guard<std::mutex> lock(ticks.mutex_);
      e = ticks.engine_.lock();
    }
    if (!e) return 0;
    try {
      return on_strand(e, [&e] { return run_tick(e); });
    } catch (const boost::system::system_error&) {
      return 0;  // stopped meanwhile
    }
  }

  // Asks the router whether the entry still exists. Success renews verified_tick_; failure sets
  // mapped_port_ to 0, so external_port() reports 0, no more checks are sent and release sends no
  // deletion.
  static void verify_mapping(const std::shared_ptr<upnp_internal>& e,
                             const std::shared_ptr<upnp_port_mapping>& m) {
    // Copied under the mapping's mutex, so the call itself is made without it.
    std::string url, type;
    json::value args;
    {
      std::lock_guard<std::mutex> lock(m->mutex_);
      url = m->control_url_;
      type = m->service_type_;
      args = m->delete_arguments_;
    }
    upnp_internal::soap_call("GetSpecificPortMappingEntry", args, url, type,
                             [w = std::weak_ptr<upnp_internal>(e), m](const json::value& reply) {
                               if (reply.get_object().empty()) {
                                 TD_LOG(applog::WARNING) << "upnp: verify mapping failed";
                                 std::lock_guard<std::mutex> lock(m->mutex_);
                                 TD_LOG(applog::INFO)
                                     << "upnp: mapping " << m->mapped_port_ << " dropped";
                                 m->mapped_port_ = 0;
                                 return;
                               }
                               auto e = w.lock();
                               if (!e) return;
                               std::uint32_t tick;
                               {
                                 std::lock_guard<std::mutex> lock(e->d_->mutex);
                                 tick = e->d_->tick;
                               }
                               std::lock_guard<std::mutex> lock(m->mutex_);
                               m->verified_tick_ = tick;
                               TD_LOG(applog::INFO) << "upnp: mapping " << m->mapped_port_ << " -> "
                                                    << m->port_ << " still valid";
                             });
  }

  // Listing the mapping and looking up its router happen under one lock. Either the router is
  // already known and the request is sent here, or handle_external_address finds the mapping in
  // the list later; it cannot slip between the two.
  static void add_mapping(const std::shared_ptr<upnp_internal>& e,
                          const std::shared_ptr<upnp_port_mapping>& m) {
    std::string type, url;
    {
      std::lock_guard<std::mutex> lock(e->d_->mutex);
      e->d_->mappings.push_back(m);
      auto found = e->d_->routers.find(m->external_address_);
      if (found != e->d_->routers.end()) {
        const auto& entry = e->d_->devices[found->second];
        type = entry.service_type;
        url = entry.control_url;
      }
    }
    if (url.empty()) {
      TD_LOG(applog::INFO) << "upnp: router for external ip " << m->external_address_
                           << " not yet available";
      // The search only starts discovery. The mapping is returned unmapped and is requested once a
      // router reports its external address.
      send_search(e);
      return;
    }
    request_mapping(e, type, url, m);
  }

  // Shuts down in order: refuse new strand work, let the pool run out, close the socket and timer
  // on the strand, delete the remaining mappings, then join the threads. It waits for the strand
  // and the pool, so it must not run on a pool thread.
  static void stop(const std::shared_ptr<upnp_internal>& e) {
    internal& d = *e->d_;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.stopping = true;
    }
    d.pool.release_work();
    std::promise<void> stopped;
    boost::asio::post(*d.strand, [&d, &stopped] {
      // A receive or timer handler already queued finds the socket closed and the timer
      // stopped, and arms nothing again: the pool's threads can end.
      d.timer_stopped = true;
      d.timer.cancel();
      boost::system::error_code ignored;
      d.socket.close(ignored);
      stopped.set_value();
    });
    // The posted handler refers to `d` and `stopped`, so this wait also keeps both valid until it
    // has run.
    stopped.get_future().wait();
    std::list<std::weak_ptr<upnp_port_mapping>> mappings;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      // The list is taken out under the engine mutex and walked without it, since delete_mapping
      // queues a SOAP call.
      mappings.swap(d.mappings);
    }
    for (const auto& w : mappings) {
      auto m = w.lock();
      // An expired entry was released by its caller, whose deleter has already dealt with the
      // router.
      if (!m) continue;
      std::string url, type;
      json::value args;
      {
        std::lock_guard<std::mutex> lock(m->mutex_);
        if (m->mapped_port_ == 0) continue;
        url = m->control_url_;
        type = m->service_type_;
        args = m->delete_arguments_;
        // Cleared under the same lock that read the arguments, so the deleter does not send a
        // second deletion when the caller lets go later.
        m->mapped_port_ = 0;
      }
      delete_mapping(url, type, args);
    }
    d.pool.join();
  }
};

std::shared_ptr<upnp_port_mapping> upnp_internal::map_port(const address& external_address,
                                                           std::uint16_t port) {
  std::shared_ptr<upnp_internal> engine;
  {
    // Engine creation and start stay under the lock; the local copy then keeps the engine alive if
    // stop_instance clears the holder meanwhile.
    std::lock_guard<std::mutex> lock(holder_mutex);
    if (!holder) {
      holder = std::make_shared<upnp_internal>(next_settings);
      upnp_engine::start(holder);
    }
    engine = holder;
  }
  // The deleter ties the router's entry to the last reference. It sends a deletion only if the
  // port is mapped at that moment, and it catches exceptions because a shared_ptr deleter must not
  // throw.
  std::shared_ptr<upnp_port_mapping> mapping(
      new upnp_port_mapping(external_address, port), [](upnp_port_mapping* m) {
        // No other reference exists now: the fields are read without the lock.
        if (m->mapped_port_ != 0) {
          try {
            delete_mapping(m->control_url_, m->service_type_, m->delete_arguments_);
          } catch (const std::exception& x) {
            TD_LOG(applog::WARNING) << "upnp: delete mapping failed: " << x.what();
          }
        }
        delete m;
      });
  // If this throws, the engine keeps running and the mapping is released; its list entry expires
  // and is dropped by the next live_mappings call.
  upnp_engine::add_mapping(engine, mapping);
  return mapping;
}

std::size_t upnp_manual_ticks::tick() { return upnp_engine::manual_tick(*this); }

void upnp_internal::stop_instance() {
  std::shared_ptr<upnp_internal> engine;
  {
    std::lock_guard<std::mutex> lock(holder_mutex);
    // Swapped out under the lock and stopped outside it, so map_port is not blocked during the
    // shutdown and may already make a new engine. With no engine running this does nothing.
    engine.swap(holder);
  }
  if (engine) upnp_engine::stop(engine);
}

}  // namespace comm
