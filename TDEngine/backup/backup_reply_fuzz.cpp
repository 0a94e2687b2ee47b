// Fuzz target of the backup server's replies: a backup conversation (authentication, then the
// backup run's calls: the library copy's upload with its missing pass, and the restore run) or
// the download of a library copy ("startDownloadLibrary", then "downloadChunk" until the
// announced size), each call answered by the next reply of the input.  A bad reply fails its run
// or the download with an exception; nothing else may happen, and no download keeps more than
// it announced and one chunk.
//
// Input: byte 0 chooses the work (bit 0: a download); the rest is a JSON text, the array of
// the replies in the order the calls go out, each an object of "code" and "data" or "error"
// (binaries as base64 texts).  A download starts at once (its conversation is taken as
// authenticated); a conversation starts with "authenticate".  Calls beyond the array are answered
// "connection closed", as a closing connection answers the calls it cancels.  The library is empty
// and made once; its backup is due at each input (the clock moves two hours each time).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "TDEngine/backup/backup_connection.hpp"
#include "TDEngine/backup/backup_download.hpp"
#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/registration/user_db_fuzzing.hpp"
#include "comm/message_keys.hpp"
#include "comm/rpc_stream_fuzzing.hpp"
#include "json/decode_json.hpp"

namespace {

// Answers every call with the next reply of its script, on the strand as a reply from the
// network would come.
class scripted_protocol : public comm::protocol {
 public:
  scripted_protocol(const std::shared_ptr<comm::connection>& c,
                    std::shared_ptr<comm::message_processor> p,
                    std::shared_ptr<comm::service_pool::strand> strand, json::array_type replies)
      : protocol(c, std::move(p), 4, std::move(strand)), replies_(replies.begin(), replies.end()) {}

  int kind() const override { return AMF3; }
  bool notify(const std::string&, const json::value&, applog::log_level, bool) override {
    return false;
  }
  bool ping(bool) override { return false; }
  void send_call(const std::string& method, const json::value& args, callback_ptr callback,
                 applog::log_level level) override {
    send_call_raw(json::value(++last_id_), method, args, std::move(callback), level, false);
  }
  void send_call_raw(const json::value& id, const std::string&, const json::value&,
                     callback_ptr callback, applog::log_level, bool) override {
    json::value message = json::value::make_object();
    {
      std::lock_guard lock(mutex_);
      if (replies_.empty()) {
        message[comm::keys::code.view()] = json::value(7);
        message[comm::keys::error.view()] = json::value("connection closed");
      } else {
        if (replies_.front().is_object()) message = replies_.front();
        replies_.pop_front();
      }
      ++in_flight_;
    }
    message[comm::keys::type.view()] = json::value(2);
    message[comm::keys::id.view()] = id;
    // The protocol outlives its replies: its owner waits for them (wait_idle).
    strand()->post([this, message, callback] {
      json::object_pusher reply(message.get_object());
      try {
        callback->call(true, reply);
      } catch (const std::exception&) {
        // "exception in reply handler", as the RPC protocols log it.
      }
      std::lock_guard lock(mutex_);
      --in_flight_;
      idle_.notify_all();
    });
  }
  // Waits until every reply sent has been handled.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

 protected:
  void receive(std::string&) override {}

 private:
  std::atomic<std::int64_t> last_id_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<json::value> replies_;
  int in_flight_ = 0;
};

struct fixture {
  std::filesystem::path dir;
  std::shared_ptr<Data::LibDB> library;
  std::atomic<int> runs{0};
};

fixture* made = nullptr;

void remove_library() {
  made->library->close();
  std::error_code ignored;
  std::filesystem::remove_all(made->dir, ignored);
}

fixture& library() {
  if (!made) {
    comm::fuzzing::pool();
    Logic::fuzzing::install_user_db();
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    made = new fixture;
    made->dir = Logic::fuzzing::user_db_folder().parent_path() /
                ("backup_reply_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(made->dir);
    made->library = Data::LibDB::make(made->dir.string());
    made->library->create();
    std::atexit(remove_library);
  }
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  fixture& f = library();
  const bool download = (data[0] & 1) != 0;
  json::value script;
  try {
    script = json::decode_json(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const std::exception&) {
    return 0;
  }
  if (!script.is_array()) return 0;

  Logic::BackupConnectionSettings settings;
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000) +
                   std::chrono::hours(2) * f.runs.fetch_add(1);
  settings.now = [now] { return now; };
  settings.schedule = [](std::chrono::seconds, Logic::BackupConnectionSettings::timer_job) {
    return std::function<void()>([] {});  // the idle timer never fires
  };
  const auto conversation =
      Logic::BackupConnection::create(f.library, std::make_shared<Logic::BackupConnectionStatus>(),
                                      true, comm::fuzzing::pool(), settings);
  const auto connection = comm::tcp_connection::create(comm::fuzzing::pool());
  const auto strand = comm::fuzzing::pool().make_strand();
  const auto protocol =
      std::make_shared<scripted_protocol>(connection, conversation, strand, script.get_array());
  conversation->set_protocol(protocol);
  if (download) {
    try {
      const stdx::binary copy = Logic::BackupDownload::download_library(*conversation, "copy");
      // The download ended, so the start reply was the first and announced the size.
      const auto announced = static_cast<std::uint64_t>(
          script.get_array()[0].member_or_null("data").member_or_null("size").get_integer());
      if (copy.size() < announced || copy.size() > announced + Logic::BackupDownload::chunk)
        __builtin_trap();
    } catch (const std::exception&) {
      // The server's failures and refused replies, as the UI call reports them.
    }
  } else {
    // The authentication's reply starts the restore and backup runs.
    std::promise<void> started;
    strand->post([&] {
      conversation->connected();
      started.set_value();
    });
    started.get_future().wait();
  }
  protocol->wait_idle();
  protocol->close();
  connection->stop();
  protocol->wait_idle();
  return 0;
}
