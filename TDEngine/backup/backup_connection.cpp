// The backup conversation: authentication, hold tokens and the idle shutdown.
#include "TDEngine/backup/backup_connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <utility>
#include <vector>

#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/conversation_hold.hpp"
#include "comm/exception.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/protocol.hpp"
#include "dba/time_text.hpp"

namespace Logic {

namespace backup_connection {
namespace {

// The default idle timer: a steady timer on the pool.
BackupConnectionSettings::schedule_type pool_scheduler(comm::service_pool pool) {
  // The pool is captured by value, since the returned function is kept in the settings and
  // outlives this call.
  return [pool](std::chrono::seconds delay, BackupConnectionSettings::timer_job job) {
    auto timer = pool.make_object<boost::asio::steady_timer>(delay);
    // The handler owns the timer, which so lives until the job has run. The cancel function holds
    // it weakly, so cancelling after that does nothing.
    timer->async_wait(
        [timer, job = std::move(job)](const boost::system::error_code& error) { job(error); });
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    return std::function<void()>([pool, weak] {
      // A steady_timer must not be used from two threads at once, so the cancel is posted to the
      // pool. It can therefore arrive after the timer has expired, and the job then runs without
      // an error; idle_timeout checks for a hold because of this.
      boost::asio::post(pool.get_io_service(), [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  };
}

}  // namespace
}  // namespace backup_connection

// Hands the object out under shared ownership from the start, which call_bound, make_hold and
// hold_released need for shared_from_this.
std::shared_ptr<BackupConnection> BackupConnection::create(
    std::shared_ptr<Data::LibDB> library_db, std::shared_ptr<BackupConnectionStatus> status,
    bool for_caller, comm::service_pool pool, BackupConnectionSettings settings) {
  return boostx::make_managed<BackupConnection>(passkey{}, std::move(library_db), std::move(status),
                                                for_caller, std::move(pool), std::move(settings));
}

BackupConnection::BackupConnection(passkey, std::shared_ptr<Data::LibDB> library_db,
                                   std::shared_ptr<BackupConnectionStatus> status,
                                   bool for_caller, comm::service_pool pool,
                                   BackupConnectionSettings settings)
    : library_db_(std::move(library_db)),
      status_(std::move(status)),
      pool_(pool),
      settings_(settings.schedule
                    ? std::move(settings)
                    : [&] {
                        // settings_ is const, so a missing scheduler is filled in before it is
                        // initialised; the constructor body would be too late.
                        settings.schedule = backup_connection::pool_scheduler(pool);
                        return std::move(settings);
                      }()),
      idle_seconds_(for_caller ? idle_for_caller : idle_for_timer) {}

BackupConnection::~BackupConnection() {
  // The timer's job holds only a weak pointer, so the conversation can go while a timer is still
  // armed. Cancelling lets that timer end now instead of running out its delay.
  if (idle_cancel_) idle_cancel_();
  TD_LOG(applog::DEBUG) << "backup: destructed";
}

BackupConnectionSettings::clock::time_point BackupConnection::utc_now() const {
  return settings_.now ? settings_.now() : BackupConnectionSettings::clock::now();
}

// A "-" anywhere selects the ISO extended form; other text is read in the library's basic form.
// The result counts whole seconds from 1970: "1970-01-02T00:00:10" gives 86400 + 10 = 86410. Text
// that fails to parse throws inside and comes back as nullopt.
std::optional<std::chrono::system_clock::time_point> BackupConnection::stored_time(
    const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string text(v.get_string().view());
  try {
    const boost::posix_time::ptime t = text.find('-') != std::string::npos
                                           ? boost::posix_time::from_iso_extended_string(text)
                                           : dba::from_iso_basic_text(text);
    // Special values such as not_a_date_time parse without an exception but have no second count.
    if (t.is_special()) return std::nullopt;
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return std::chrono::system_clock::time_point(std::chrono::seconds((t - epoch).total_seconds()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool BackupConnection::is_shut_down() const {
  std::lock_guard lock(state_lock_);
  return shut_down_;
}

unsigned BackupConnection::idle_seconds() const {
  std::lock_guard lock(state_lock_);
  return idle_seconds_;
}

// Takes state_lock_ through is_shut_down, so it must not be called with that lock held.
bool BackupConnection::shut_down_now() const {
  if (!is_shut_down()) return false;
  TD_LOG(applog::INFO) << "backup: connection shutdown";
  return true;
}

// Call it without state_lock_: connection_shutdown takes that lock, and the callers here release
// it first.
void BackupConnection::close_protocol() {
  if (std::shared_ptr<comm::protocol> p = try_protocol()) p->close();
}

namespace backup_connection {
namespace {

// The work after_calls() collects for the reply handler running on this thread, if any.
thread_local std::vector<std::function<void()>>* later_work = nullptr;

// Points later_work at `work` for its lifetime.
class collecting_later_work {
 public:
  // The previous target is kept and put back at the end, so a nested collection does not lose the
  // outer one.
  explicit collecting_later_work(std::vector<std::function<void()>>& work)
      : outer_(std::exchange(later_work, &work)) {}
  ~collecting_later_work() { later_work = outer_; }
  collecting_later_work(const collecting_later_work&) = delete;
  collecting_later_work& operator=(const collecting_later_work&) = delete;

 private:
  std::vector<std::function<void()>>* const outer_;
};

}  // namespace
}  // namespace backup_connection

void BackupConnection::after_calls(std::function<void()> work) {
  if (backup_connection::later_work) backup_connection::later_work->push_back(std::move(work));
}

// The reply is handled in a fixed order: run the step while its writes and later work are
// collected, start the writes, then post the later work. An exception from the step is logged and
// goes no further, and the writes it had already queued are still started.
void BackupConnection::call_bound(const std::string& method, const json::value& args,
                                  applog::log_level level,
                                  std::function<void(BackupConnection&, const json::value&)> f) {
  // The strong pointer in the reply handler keeps the conversation alive until the reply has been
  // handled.
  auto self = std::static_pointer_cast<BackupConnection>(shared_from_this());
  call(method, args, level, [self, f = std::move(f)](const json::value& reply) {
    // A step ends in the calls it sends on (the next chunks, the next photo): they leave from
    // this thread once it has returned and let go of its locks, rather than from a worker woken
    // for each.
    comm::connection::inline_writes writes;
    std::vector<std::function<void()>> later;
    {
      const backup_connection::collecting_later_work collecting(later);
      // A step that fails (a database write, a file that cannot be written) ends its run; the
      // conversation stays.
      try {
        f(*self, reply);
      } catch (const std::exception& e) {
        TD_LOG(applog::WARNING) << "backup: " << e.what();
      }
    }
    writes.run();
    // What can wait (decrypting the chunks that have arrived) is queued behind the writes just
    // started, so that it overlaps their round trip instead of delaying them; its result is
    // reached without it too, so a failure costs only time.
    for (std::function<void()>& work : later) {
      // Each job holds the conversation too, and swallows its exceptions, which would otherwise
      // escape into the pool thread that runs it.
      boost::asio::post(self->pool_.get_io_service(), [self, work = std::move(work)] {
        try {
          work();
        } catch (const std::exception&) {
        }
      });
    }
  });
}

// ---- authentication ----

void BackupConnection::connected() {
  std::shared_ptr<comm::protocol> p = try_protocol();
  std::shared_ptr<comm::connection> c = p ? p->try_connection() : nullptr;
  if (!c) return;
  if (!c->is_compressed()) c->start_compression();
  json::value args = p->get_parameters();
  // Parameters that are not an object are replaced by an empty one, so that idString can be added.
  if (!args.is_object()) args = json::value(json::object_type());
  args["idString"] = comm::engine_id_string();
  try {
    call_bound(
        "authenticate", args, applog::INFO,
        [](BackupConnection& self, const json::value& reply) { self.authenticate_reply(reply); });
  } catch (const comm::exception& e) {
    // With no call sent no reply will come, so a thread in hold_connection_open gets null once its
    // wait runs out.
    TD_LOG(applog::WARNING) << "backup: authenticate call not sent: " << e.what();
    return;
  }
  TD_LOG(applog::DEBUG) << "backup: authenticate call issued";
}

bool BackupConnection::call_failed(const char* what, const json::value& reply) {
  // A code that is not an integer reads as -1 and so counts as a failure; only an explicit 0 is
  // success.
  const std::int64_t code = reply["code"].get_integer_or(-1);
  if (code == 0) return false;
  TD_LOG(applog::WARNING) << "backup: " << what << " call failed (" << code << ") "
                          << (reply["error"].is_string() ? reply["error"].get_string().view() : "");
  return true;
}

void BackupConnection::authenticate_reply(const json::value& reply) {
  if (call_failed("authenticate", reply)) {
    close_protocol();
    return;
  }
  if (std::shared_ptr<comm::protocol> p = try_protocol()) p->set_parameters(reply["data"]);
  TD_LOG(applog::INFO) << "backup: authenticated -- starting work";
  // Declared outside the locked block because dropping the last copy runs hold_released, which
  // takes state_lock_. This copy also spans both starts below, so a restore with nothing to do
  // cannot arm the idle timer before the backup has its token.
  hold_token token;
  {
    std::unique_lock lock(state_lock_);
    if (authenticated_) {
      // The work starts once per conversation.
      TD_LOG(applog::WARNING) << "backup: second authenticate reply ignored";
      return;
    }
    status_->status = BackupConnectionStatus::AUTHENTICATED;
    authenticated_ = true;
    authenticated_signal_.notify_all();
    // A caller waiting in hold_connection_open may already have made the token; sharing it keeps
    // one release for all holders.
    token = hold_.lock();
    if (!token) token = make_hold(lock);
  }
  start_restore(token);
  start_backup(token);
}

// ---- holds and the idle shutdown ----

BackupConnection::hold_token BackupConnection::make_hold(const std::unique_lock<std::mutex>& lock) {
  (void)lock;  // state_lock_ held
  // The token keeps the conversation alive: a run in flight must find it.
  auto self = std::static_pointer_cast<BackupConnection>(shared_from_this());
  // The token owns the conversation while hold_ only watches the token, so the two form no cycle.
  hold_token token = boostx::make_hold_token([self] { self->hold_released(); });
  hold_ = token;
  return token;
}

// The hold is taken before the wait, so the idle timer cannot close the conversation under a
// waiting caller. The wait ends on authentication, on shutdown or at the time limit; only the
// first yields a token.
BackupConnection::hold_token BackupConnection::hold_connection_open() {
  hold_token token;  // declared first: released after the lock, since its release takes it
  std::unique_lock lock(state_lock_);
  token = comm::take_conversation_hold(
      "backup", hold_, [&] { return make_hold(lock); }, idle_cancel_ != nullptr,
      [this] { std::exchange(idle_cancel_, nullptr)(); });
  if (!comm::wait_conversation_authenticated("backup", lock, authenticated_, authenticated_signal_,
                                             settings_.authentication_wait,
                                             [this] { return authenticated_ || shut_down_; })) {
    TD_LOG(applog::WARNING) << "backup: authentication timed out";
    // Set before the lock goes, so that the release below cannot report the work as complete and
    // later callers get null.
    shut_down_ = true;
    // Closing the protocol and dropping the token can both lead back to state_lock_, which is not
    // recursive.
    lock.unlock();
    close_protocol();
    token.reset();
    return nullptr;
  }
  if (shut_down_) {
    TD_LOG(applog::DEBUG) << "backup: connection shutdown";
    lock.unlock();
    token.reset();
    return nullptr;
  }
  // Takes effect when the last hold goes: the timer is then armed for 180 seconds instead of 30,
  // for the rest of the conversation.
  idle_seconds_ = idle_for_caller;
  return token;
}

// Only notes the end of the run. The status becomes COMPLETE in hold_released, so a restore still
// holding the token delays it.
void BackupConnection::backup_finished() {
  std::lock_guard lock(state_lock_);
  backup_done_ = true;
}

// Runs on whichever thread drops the last token copy, so no holder may let go of its token under
// state_lock_. It settles the status, then replaces any armed timer, leaving at most one.
void BackupConnection::hold_released() {
  std::lock_guard lock(state_lock_);
  // Work complete only when the backup run reached its end: anything else is a failed attempt
  // for the manager, which then tries again.
  if (!shut_down_ && backup_done_ && status_->status != BackupConnectionStatus::COMPLETE) {
    status_->status = BackupConnectionStatus::COMPLETE;
    TD_LOG(applog::INFO) << "backup: work complete";
  }
  if (idle_cancel_) std::exchange(idle_cancel_, nullptr)();
  std::weak_ptr<BackupConnection> weak =
      std::static_pointer_cast<BackupConnection>(shared_from_this());
  // The scheduler is called with state_lock_ held and so must not run the job at once:
  // idle_timeout takes the same lock.
  idle_cancel_ = settings_.schedule(std::chrono::seconds(idle_seconds_),
                                    [weak](const boost::system::error_code& error) {
                                      if (auto self = weak.lock()) self->idle_timeout(error);
                                    });
  TD_LOG(applog::INFO) << "backup: idle connection shutdown in " << idle_seconds_ << " seconds";
}

void BackupConnection::idle_timeout(const boost::system::error_code& error) {
  // A cancelled timer ends here, before the lock is taken.
  if (error) {
    TD_LOG(applog::DEBUG) << "backup: timer error: " << error.message();
    return;
  }
  {
    std::lock_guard lock(state_lock_);
    // A new hold may have been taken while the expiry was on its way. Checking and setting
    // shut_down_ under one lock means a caller either keeps the conversation open or finds it shut
    // down.
    if (!hold_.expired()) {
      TD_LOG(applog::WARNING) << "backup: hold outstanding (no shutdown)";
      return;
    }
    TD_LOG(applog::INFO) << "backup: idle connection shutdown";
    shut_down_ = true;
  }
  close_protocol();
}

void BackupConnection::connection_shutdown() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(state_lock_);
    shut_down_ = true;
    // Wakes callers blocked in hold_connection_open, which then return null at once instead of
    // waiting out their limit.
    authenticated_signal_.notify_all();
    cancel = std::exchange(idle_cancel_, nullptr);
  }
  if (cancel) cancel();
}

}  // namespace Logic
