#include "comm/service_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"

namespace comm {

namespace {
using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

constexpr const char* exception_prefix = "service_pool exception: ";

// The body of every worker thread.  It keeps its own reference to the io_context, so a worker
// outlives the pool state it was started from.
struct thread_method {
  const char* name;
  bool numbered;
  std::shared_ptr<boost::asio::io_context> service;

  void operator()() {
    {
      const unsigned flags =
          applog::module::thread_module | (numbered ? applog::module::numbered : 0u);
      applog::scoped_module scope(applog::module(name, flags), applog::INFO);
      for (;;) {
        try {
          service->run();
          break;
        } catch (const boost::thread_interrupted&) {
          TD_LOG(applog::INFO) << "thread interrupted";
          // What the handler left to this thread (a strand's next handler) has just moved to the
          // shared queue without waking anyone: a worker asleep in its wait would sleep through
          // it, and a join would wait for it for good.  A posted no-op wakes one.
          boost::asio::post(*service, [] {});
          break;
        } catch (const boost::exception& e) {
          TD_LOG(applog::ERROR) << exception_prefix << boost::diagnostic_information(e);
        } catch (const std::exception& e) {
          TD_LOG(applog::ERROR) << exception_prefix << e.what();
        }
      }
    }
    service.reset();
  }
};
// The pool's io_context, which its drain can empty: a handler still queued once every worker
// has returned will never run, and as it may own the very objects that keep the io_context
// alive (a connection waiting for its last read holds its pool), only destroying it breaks that
// cycle.  Destruction of the io_context would do the same, later than never.
class drainable_io_context : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void destroy_queued_handlers() { shutdown(); }
};

}  // namespace

struct service_pool::internal {
  internal(const char* n, bool numbered_pool, int concurrency_hint)
      : name(n),
        numbered(numbered_pool),
        io_service(std::make_shared<drainable_io_context>(concurrency_hint)),
        work(std::in_place, io_service->get_executor()) {}

  ~internal() {
    TD_LOG(applog::DEBUG) << "service_pool destructed";
    work.reset();
    io_service.reset();
    // The threads are left to end by themselves; their objects are released without joining.
    for (auto& t : threads) t->detach();
  }

  // Takes the io_context reference under the mutex; asserts that the pool was not torn down.
  std::shared_ptr<boost::asio::io_context> service() {
    std::lock_guard<std::mutex> lock(mutex);
    const internal* state = this;
    TD_ASSERT(state->io_service);
    return io_service;
  }

  void drop_work() {
    std::lock_guard<std::mutex> lock(mutex);
    work.reset();
  }

  // Requires `mutex` held.
  void add_threads(std::size_t count) {
    const internal* state = this;
    TD_ASSERT(state->io_service);
    for (std::size_t i = 0; i < count; ++i) {
      auto t = std::make_unique<boost::thread>(thread_method{name, numbered, io_service});
      boost::unique_lock<boost::shared_mutex> group_lock(threads_mutex);
      threads.push_back(std::move(t));
    }
  }

  const char* const name;
  const bool numbered;
  // The thread group: added to under its exclusive lock, interrupted and joined under its
  // shared lock.
  boost::shared_mutex threads_mutex;
  std::vector<std::unique_ptr<boost::thread>> threads;
  std::shared_ptr<boost::asio::io_context> io_service;
  std::optional<work_guard> work;
  std::mutex mutex;
};

service_pool::service_pool(const char* name)
    : state_(std::make_shared<internal>(name, false, BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->add_threads(1);
}

// A hint of 1 would make asio assume a single thread and stop waking idle workers, which is
// wrong for a pool that is started later with more; such pools get the default hint.
service_pool::service_pool(std::size_t threads, const char* name)
    : state_(std::make_shared<internal>(
          name, true,
          threads > 1 ? static_cast<int>(threads) : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->add_threads(threads);
}

void service_pool::start(std::size_t count) const {
  internal* state = state_.get();
  std::lock_guard<std::mutex> lock(state->mutex);
  TD_ASSERT(state->numbered);
  state->add_threads(count);
}

boost::asio::io_context& service_pool::get_io_service() const { return *state_->service(); }

std::shared_ptr<boost::asio::io_context> service_pool::get_io_service_ptr() const {
  return state_->service();
}

void service_pool::release_work() const { state_->drop_work(); }

void service_pool::interrupt() const {
  state_->drop_work();
  TD_LOG(applog::DEBUG) << "service_pool interrupt";
  {
    boost::shared_lock<boost::shared_mutex> group_lock(state_->threads_mutex);
    for (auto& t : state_->threads) t->interrupt();
  }
  boost::this_thread::yield();
}

void service_pool::join() const {
  state_->drop_work();
  TD_LOG(applog::DEBUG) << "service_pool join";
  {
    boost::shared_lock<boost::shared_mutex> group_lock(state_->threads_mutex);
    for (auto& t : state_->threads)
      if (t->joinable()) t->join();
  }
  std::static_pointer_cast<drainable_io_context>(state_->service())->destroy_queued_handlers();
  TD_LOG(applog::DEBUG) << "service_pool done";
}

}  // namespace comm
