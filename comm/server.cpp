/*
 * Runs an accept loop in which a completed accept arms the next one, then filters, lists and
 * starts the connection it brought. Pool threads run the completions while shutdown() works on its
 * caller's thread, so two mutexes order them: one for the listing of connections, one for the
 * acceptor. Closing the acceptor breaks the loop; after that the listed connections are asked to
 * end, waited for and stopped. A server that owns its pool joins the threads last, once nothing
 * should keep them busy.
 */
#include "comm/server.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "applog/logger.hpp"
#include "comm/error_text.hpp"
#include "comm/tcp_connection.hpp"
#include "platform/shell.hpp"
#include "platform/socket_owner.hpp"

namespace comm {
namespace {

// Errors that say the process or system is short of descriptors or memory for the moment.
bool is_resource_shortage(const boost::system::error_code& error) {
  // The errno values below mean something only in the system category; an equal number from
  // another category is no shortage.
  if (error.category() != boost::system::system_category()) return false;
  const int e = error.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

server::server(service_pool pool, bool own_pool) : m_pool(std::move(pool)), m_own_pool(own_pool) {}

server::~server() { TD_LOG(applog::DEBUG) << m_name << "comm::server destructed"; }

// Both members are stored before the first accept, because its completion may already run on a
// pool thread and read them.
void server::set_factory(unsigned connection_threads, connection::factory_type factory) {
  m_connection_threads = connection_threads;
  m_factory = std::move(factory);
  start_accept();
  if (m_own_pool) m_pool.release_work();
}

void server::handle_accept(const boost::system::error_code& error,
                           const std::shared_ptr<connection>& accepted) {
  if (error) {
    if (is_resource_shortage(error)) {
      // exchange() returns the previous value, so only the first failure since a success is
      // logged: fail, fail, success, fail gives two warnings.
      if (!accept_failing_.exchange(true)) {
        TD_LOG(applog::WARNING) << m_name << "accept failed, retrying: " << error.message();
      }
      accept_later();
    } else if (error == boost::system::errc::operation_canceled) {
      TD_LOG(applog::INFO) << m_name << "acceptor shutdown: " << error.message();
    } else {
      TD_LOG(applog::WARNING) << m_name << "acceptor shutdown: " << error.message();
    }
    return;
  }
  accept_failing_ = false;
  // Armed before this connection is examined, so a refusal or a failing start below does not end
  // accepting.
  start_accept();
  if (m_loopback_only && !accepted->is_loopback()) {
    accepted->stop();
    return;
  }
  if (m_loopback_only && m_own_user_only && !from_own_user(*accepted)) {
    accepted->stop();
    return;
  }
  // Listed before it starts; when a shutdown has already walked the list, stopped here:
  // shutdown() must never miss a connection, or the pool it joins would wait for it for ever.
  bool missed_by_shutdown = false;
  try {
    {
      // Flag and list are handled under one lock: either the insertion comes first and the
      // shutdown walk finds the connection, or the flag is already set and this thread stops it.
      std::lock_guard<std::mutex> lock(shutdown_mutex_);
      missed_by_shutdown = shutting_down_;
      m_connections.insert(accepted);
    }
    accepted->start(connection::server_side, m_factory);
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << m_name << "accept exception: " << current_exception_text();
    accepted->stop();
    return;
  }
  if (missed_by_shutdown) accepted->stop();
}

bool server::from_own_user(connection& accepted) {
  std::optional<uid_t> owner;
  std::uint16_t port = 0;
  try {
    const connection::endpoint remote = accepted.remote_endpoint();
    const connection::endpoint local = accepted.local_endpoint();
    port = remote.port();
    // The remote end goes first: it is the client's own socket, whose owner is wanted. If an
    // endpoint call throws, the port stays 0 and the unknown owner is refused.
    owner = platform::tcp_socket_owner(remote.data(), local.data());
  } catch (const std::exception&) {
  }
  if (owner && *owner == ::geteuid()) return true;
  if (std::optional<std::string> line = refusals_.refused(owner, port, refusal_log::clock::now())) {
    TD_LOG(applog::WARNING) << m_name << *line;
  }
  return false;
}

void server::accept_later() {
  auto timer = m_pool.make_object<boost::asio::steady_timer>(accept_backoff_);
  // The handler holds the timer, whose destruction would cancel the wait, and the server. Firing
  // after a shutdown is harmless, since start_accept() does nothing on a closed acceptor.
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& error) {
    if (!error) self->start_accept();
  });
}

void server::shutdown(unsigned seconds) {
  {
    std::lock_guard<std::mutex> lock(shutdown_mutex_);
    shutting_down_ = true;
  }
  close_acceptor();
  TD_LOG(applog::DEBUG) << m_name << "requesting existing connection shutdown...";
  for (const std::shared_ptr<connection>& c : m_connections) c->request_shutdown();
  // With 0 seconds the wait is skipped and whatever is still listed is stopped at once.
  if (!m_connections.empty() && seconds > 0) {
    TD_LOG(applog::DEBUG) << m_name << "waiting up to " << seconds << " seconds";
    m_connections.wait_empty(std::chrono::seconds(seconds));
  }
  if (!m_connections.empty()) {
    TD_LOG(applog::DEBUG) << m_name << "terminating remaining connections";
    for (const std::shared_ptr<connection>& c : m_connections) c->stop();
  }
  TD_LOG(applog::DEBUG) << m_name << "connections terminated";
}

void server::stop(unsigned seconds) {
  shutdown(seconds);
  if (m_own_pool) {
    m_pool.interrupt();
    m_pool.join();
  }
}

acceptor_server::acceptor_server(service_pool pool, bool own_pool, const char* prefix,
                                 const boost::asio::ip::address& address,
                                 std::optional<std::uint16_t> port)
    : server(std::move(pool), own_pool), acceptor_(m_pool.get_io_service()) {
  const boost::asio::ip::tcp::endpoint where(address, port.value_or(0));
  acceptor_.open(where.protocol());
  // A program the engine starts must never keep its port listening after it quit.
  platform::close_on_exec(acceptor_.native_handle());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(where);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
  // Built after bind(), when a port picked by the system is known; a given port 8080 yields
  // "TCP_SERVER[8080] " for that prefix.
  m_name = std::string(prefix) + "[" + std::to_string(port ? *port : local_port()) + "] ";
}

acceptor_server::~acceptor_server() { close_acceptor(); }

// Throws once the acceptor is closed, as there is no endpoint left to ask.
std::uint16_t acceptor_server::local_port() {
  std::lock_guard<std::mutex> lock(acceptor_mutex_);
  return acceptor_.local_endpoint().port();
}

std::string acceptor_server::local_address() {
  std::lock_guard<std::mutex> lock(acceptor_mutex_);
  return acceptor_.local_endpoint().address().to_string();
}

void acceptor_server::close_acceptor() {
  std::lock_guard<std::mutex> lock(acceptor_mutex_);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

std::shared_ptr<tcp_server> tcp_server::create(unsigned threads, std::optional<std::uint16_t> port,
                                               boost::asio::ip::address address) {
  return std::make_shared<tcp_server>(passkey{}, threads, port, address);
}

tcp_server::tcp_server(passkey, unsigned threads, std::optional<std::uint16_t> port,
                       const boost::asio::ip::address& address)
    : acceptor_server(service_pool(threads, "COMM"), true, "TCP_SERVER", address, port) {
  m_loopback_only = !port || address.is_loopback();
  m_own_user_only = true;
}

void tcp_server::start_accept() { accept_into(next_connection<tcp_connection>()); }

}  // namespace comm
