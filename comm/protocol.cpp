#include "comm/protocol.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/error_text.hpp"
#include "comm/exception.hpp"

namespace comm {
namespace {

struct maker_registry {
  std::mutex mutex;
  std::map<int, protocol_maker> makers;
};

maker_registry& registry() {
  static maker_registry r;
  return r;
}

const char* kind_name(int kind) {
  switch (kind) {
    case protocol::HTTP:
      return "HTTP";
    case protocol::JSON:
      return "JSON";
    case protocol::AMF3:
      return "AMF3";
    default:
      return nullptr;
  }
}

}  // namespace

protocol::protocol(const std::shared_ptr<comm::connection>& c,
                   std::shared_ptr<message_processor> processor,
                   std::shared_ptr<service_pool::strand> strand)
    : name_(c->name()),
      strand_(std::move(strand)),
      processor_(std::move(processor)),
      connection_(c) {
  const bool p = processor_ != nullptr;
  TD_ASSERT(p);
}

protocol::~protocol() {
  TD_LOG(applog::DEBUG) << name_ << "protocol destructor";
  if (processor_.use_count() != 1) {
    TD_LOG(applog::INFO) << name_ << "message_processor is not unique (" << processor_.use_count()
                         << ")";
  }
}

std::shared_ptr<comm::connection> protocol::connection() const {
  std::shared_ptr<comm::connection> c = connection_.lock();
  if (!c) throw connection_failure("connection not available");
  return c;
}

void protocol::close() {
  if (std::shared_ptr<comm::connection> c = connection_.lock()) close_connection(*c);
}

void protocol::close_connection(comm::connection& c) { c.write(false, writer()); }

void protocol::disconnected() { processor_->connection_shutdown(); }

void protocol::notify_connected() { processor_->connected(); }

void protocol::interrupt() { processor_->interrupt(); }

void protocol::count_messages(unsigned count) {
  if (std::shared_ptr<comm::connection> c = connection_.lock()) c->add_bytes(count);
}

void protocol::process_input(const std::shared_ptr<protocol>& self, std::string& chunk) {
  // Inline only on the strand itself: asio's dispatch would also run it inline on any idle
  // worker, and the connection calls this with its state lock held.
  if (self->strand_->running_in_this_thread()) {
    std::string taken = std::move(chunk);
    chunk.clear();
    self->process_some(taken);
    return;
  }
  self->strand_->post([self, taken = std::move(chunk)]() mutable { self->process_some(taken); });
  chunk.clear();
}

void protocol::process_some(std::string& chunk) {
  if (failed_) {
    TD_LOG(applog::INFO) << name_ << "read data discarded due to previous error";
    return;
  }
  try {
    receive(chunk);
  } catch (const std::exception&) {
    TD_LOG(applog::WARNING) << name_
                            << "exception during process_some: " << current_exception_text();
    failed_ = true;
    close();
  }
}

int detect_protocol(const std::string& first_chunk) {
  if (first_chunk.empty()) return protocol::UNKNOWN;
  const char c = first_chunk[0];
  if (c >= 'A' && c <= 'Z') return protocol::HTTP;
  if (c == '\n') return protocol::AMF3;
  if (c == '{' || c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
    return protocol::JSON;
  }
  return protocol::UNKNOWN;
}

protocol_maker register_protocol_maker(int kind, protocol_maker maker) {
  maker_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  protocol_maker previous = std::move(r.makers[kind]);
  if (maker) {
    r.makers[kind] = std::move(maker);
  } else {
    r.makers.erase(kind);
  }
  return previous;
}

std::shared_ptr<protocol> create_protocol(int kind, const std::shared_ptr<comm::connection>& c,
                                          const std::shared_ptr<message_processor>& p,
                                          const std::shared_ptr<service_pool::strand>& strand,
                                          bool client_side) {
  protocol_maker maker;
  if (const char* name = kind_name(kind)) {
    maker_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.makers.find(kind);
    if (it != r.makers.end()) maker = it->second;
    TD_LOG(applog::INFO) << c->name() << "setting protocol to " << name;
  }
  if (!maker) {
    TD_LOG(applog::ERROR) << c->name() << "unknown protocol";
    throw std::logic_error("unknown protocol");
  }
  std::shared_ptr<protocol> made = maker(c, p, strand, client_side);
  if (made) p->set_protocol(made);
  return made;
}

}  // namespace comm
