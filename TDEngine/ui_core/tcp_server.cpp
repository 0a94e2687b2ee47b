#include "TDEngine/ui_core/tcp_server.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/ui_core/background_call.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/photo_calls.hpp"
#include "applog/logger.hpp"

namespace tcp_server {

namespace {

constexpr const char* k_log = "tcp_server: ";

dependencies& deps() {
  static dependencies current{Logic::make_comm_ui_server, {}, &Logic::BackgroundCall::stop_all};
  return current;
}

std::shared_ptr<Logic::UiServer>& server() {
  static std::shared_ptr<Logic::UiServer> instance;
  return instance;
}

bool unusable(std::uint16_t port) {
  return std::find(k_unusable_ports.begin(), k_unusable_ports.end(), port) !=
         k_unusable_ports.end();
}

unsigned thread_count() {
  if (app_options.count("comm_threads")) return app_options["comm_threads"].as<unsigned short>();
  return k_default_threads;
}

// Makes the server on a port the system picks; a refused port stays bound by a held server
// until the search ends, so the system offers another one.
void make_on_picked_port(unsigned threads) {
  std::vector<std::shared_ptr<Logic::UiServer>> held;
  for (;;) {
    server() = deps().make_server(threads, std::nullopt);
    const std::uint16_t port = server()->local_port();
    TD_LOG(applog::DEBUG) << k_log << "port " << port;
    if (!unusable(port)) break;
    TD_LOG(applog::WARNING) << k_log << "not using port " << port;
    held.push_back(std::move(server()));
  }
}

}  // namespace

void set_dependencies(dependencies d) {
  if (!d.make_server) d.make_server = Logic::make_comm_ui_server;
  if (!d.stop_background_calls) d.stop_background_calls = &Logic::BackgroundCall::stop_all;
  deps() = std::move(d);
}

bool running() { return server() != nullptr; }

std::pair<std::string, std::string> split_remote_ui(const std::string& remote_ui) {
  const auto first = remote_ui.find(':');
  if (first == std::string::npos) return {remote_ui, {}};
  const auto second = remote_ui.find(':', first + 1);
  return {remote_ui.substr(0, first),
          remote_ui.substr(first + 1,
                           second == std::string::npos ? std::string::npos : second - first - 1)};
}

Logic::RemoteUiRelay make_remote_ui_relay(const std::string& remote_ui) {
  if (!deps().make_relay_manager)
    throw std::runtime_error("remote UI relay is not available in this build");
  const auto [user, password] = split_remote_ui(remote_ui);
  Logic::RemoteUiRelay relay;
  relay.manager = deps().make_relay_manager(user, password);
  if (!relay.manager) throw std::runtime_error("remote UI relay could not be created");
  // Stops the manager when the last copy of the relay is released.
  relay.stop_guard = std::shared_ptr<void>(nullptr, [manager = relay.manager](void*) {
    try {
      manager->stop();
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << k_log << "while stopping relay: " << e.what();
    }
  });
  relay.manager->start();
  return relay;
}

std::uint16_t start(std::optional<std::uint16_t> port, std::optional<std::string> remote_ui) {
  if (server()) {
    TD_LOG(applog::WARNING) << k_log << "already running";
    return server()->local_port();
  }
  const unsigned threads = thread_count();
  try {
    if (port)
      server() = deps().make_server(threads, port);
    else
      make_on_picked_port(threads);

    Logic::ConversationFactory factory;
    if (remote_ui) factory.relay = make_remote_ui_relay(*remote_ui);
    server()->set_factory(std::move(factory));

    const std::uint16_t listening = server()->local_port();
    TD_LOG(applog::INFO) << k_log << "started on port " << listening;
    return listening;
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << k_log << "while starting: " << e.what();
  }
  // A server that was made but cannot serve is stopped at once: otherwise it would hold the
  // port (and its threads) for the rest of the run while the engine reports no port.
  if (auto failed = std::move(server())) {
    try {
      failed->stop(k_stop_grace);
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << k_log << "while stopping: " << e.what();
    }
  }
  return 0;
}

void stop() {
  if (!server()) {
    TD_LOG(applog::WARNING) << k_log << "not running";
    return;
  }
  try {
    TD_LOG(applog::INFO) << k_log << "stopping...";
    // Queued photo calls are answered as interrupted first: the server's grace would otherwise
    // go to working them, for clients told to go, and end with a reply cut off mid-way.
    Logic::photo_calls::interrupt();
    server()->stop(k_stop_grace);
    server().reset();
    Logic::photo_calls::stop();
    TD_LOG(applog::INFO) << k_log << "background tasks...";
    if (deps().stop_background_calls) deps().stop_background_calls();
    TD_LOG(applog::INFO) << k_log << "stopped";
  } catch (const std::exception& e) {
    TD_LOG(applog::ERROR) << k_log << "while stopping: " << e.what();
  }
}

}  // namespace tcp_server
