// Fuzz target of the peer transfer downloads: what another engine answers to "getThumbnail" and
// "getPhotoBlock" while two photos are copied out of its library into the open one (the
// transfers' test library, peer_monitor_fixture.hpp).  Each input wants the same two photos
// (one of two blocks and a bit, one of a few bytes) from engine e1, which confirms both; then
// every call the downloads make is answered from the input, one line per call
// (scripted_replies.hpp; "S" serves the photo's bytes at the asked offset, or a thumbnail).
// What must hold: no reply crashes the monitor, and a photo marked received (transfer state 4)
// lies in the library folder with exactly its bytes.  Every input starts from the same tables and
// folders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "TDEngine/peers/scripted_replies.hpp"
#include "applog/ostream_sink.hpp"

namespace {

using Logic::PeerLink;
using Logic::PeerMonitor;

// More answers than any honest pair of downloads needs: a loop of retries ends here.
constexpr int max_answers = 64;

struct wanted_photo {
  int image;
  std::string bytes;
  std::string hash;
};

class transfer_world : public Logic::peer_monitor_fixture::library_monitor_test {
 public:
  void TestBody() override {}
  void open() {
    SetUp();
    share("Me", "(NULL,3,'peer-a',1)");
    applog::remove_sink(sink_);  // refused replies are expected by the thousand
    listing("e1");
    photos_ = {made(11, 16384 * 2 + 100, 'a'), made(12, 7, 'b')};
  }
  void close() { TearDown(); }

  void run(const std::string& input) {
    Logic::PeerMonitorOptions options;
    options.schedule = [this](std::chrono::milliseconds, std::function<void()> job) {
      jobs_.push_back(std::move(job));
    };
    options.peer_link = [this](const std::string&) {
      return Logic::scripted_replies::queueing_link(calls_);
    };
    monitor_ = PeerMonitor::create(relay_, *users_, options);
    std::string offered;
    for (const wanted_photo& p : photos_) {
      want(p.image, p.hash, "peer-a", 0, p.bytes.size());
      offered += std::string(offered.empty() ? "" : ",") + "\"" + p.hash + "\"";
    }
    monitor_->schedule_sync_transfers();
    run_jobs();
    PeerMonitor::notification(
        monitor_, "peer_message",
        json::decode_json(R"({"ids":["e1"],"message":{"type":"transfer_reply","hashes":[)" +
                          offered + "]}}"));
    Logic::scripted_replies::answer(
        calls_, input, max_answers,
        [this](const call& c, const std::string& line) { return reply_to(c, line); },
        [this] { run_jobs(); });
    check_received();
    reset();
  }

 private:
  using call = Logic::scripted_replies::call;

  wanted_photo made(int image, std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 13 % 251);
    const std::string file = path("made.bin");
    std::ofstream(file, std::ios::binary) << bytes;
    return {image, bytes, Data::Lib::file_hash(file)};
  }
  void run_jobs() {
    while (!jobs_.empty()) std::exchange(jobs_, {}).front()();
  }

  // A right answer: the photo's bytes at the asked offset (a block), or a thumbnail.
  json::value reply_to(const call& c, const std::string& line) const {
    return Logic::scripted_replies::reply_of(c, line, [this](const call& asked, json::value& r) {
      const std::string hash = asked.args.member_or_null("FileHash").is_string()
                                   ? std::string(asked.args["FileHash"].get_string().view())
                                   : std::string();
      for (const wanted_photo& p : photos_) {
        if (p.hash != hash) continue;
        if (asked.method == "getThumbnail") {
          r["data"] = json::value::make_object();
          r["data"]["Content"] = stdx::binary(std::string("thumb of ") + hash);
        } else {
          const auto offset = static_cast<std::size_t>(asked.args["Offset"].get_integer());
          r["data"] = stdx::binary(
              p.bytes.substr(std::min(offset, p.bytes.size()), PeerMonitor::transfer_block_size));
        }
      }
    });
  }

  void check_received() {
    for (const wanted_photo& p : photos_) {
      if (rows("SELECT transfer_state FROM transfers WHERE transfer_imageid = " +
               std::to_string(p.image)) != "4")
        continue;
      if (library_file(stem(p.hash) + ".jpg") != p.bytes) __builtin_trap();
    }
  }

  // Back to the tables and folders every input starts from; the monitor and its downloads go.
  // Nothing may pile up from input to input: libFuzzer looks for leaks (a heap scan as long as a
  // run) after every input that allocated more than it freed.
  void reset() {
    calls_.clear();
    jobs_.clear();
    monitor_.reset();
    take_calls();
    exec(
        "DELETE FROM transfers; DELETE FROM temp.transfers_current; DELETE FROM images WHERE "
        "imageid > 10; DELETE FROM image_thumbnails WHERE imageid > 10;");
    std::error_code ignored;
    std::filesystem::remove_all(transfer_folder(), ignored);
    for (const wanted_photo& p : photos_)
      for (const auto& entry : std::filesystem::directory_iterator(base_))
        if (entry.path().filename().string().rfind(stem(p.hash), 0) == 0)
          std::filesystem::remove(entry.path(), ignored);
  }

  std::vector<wanted_photo> photos_;
  std::vector<std::function<void()>> jobs_;
  std::deque<call> calls_;
};

transfer_world* world = nullptr;

void close_world() {
  if (world) world->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!world) {
    applog::remove_sink(applog::console_sink());
    // In memory where there is such a file system: every input commits many times.
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    world = new transfer_world;
    world->open();
    std::atexit(close_world);
  }
  world->run(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
