// Photo transfers from a contact's engines over real peer connections: the fake relay
// (TDEngine/testing/fake_relay.py with fake_transfers.py) stands in for one or two engines that
// serve files, or fail as scripted.  The monitor's jobs run on a strand as on the relay
// connection; reply deadlines fall due on a manual clock.  Waits are on the relay's events and
// on the library's commits.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_connection_clock.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "applog/testing.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace Logic {
namespace peer_transfers_loopback_test {

using Logic::testing::fake_python;
using Logic::testing::manual_clock;
using Logic::testing::test_pki;
using Logic::testing::waiting_log;
using td_testing::event_process;
using td_testing::fake_relay_process;
using namespace std::chrono_literals;

// A served_photo an engine serves: its bytes, hash and file.
struct served_photo {
  std::string bytes;
  std::string hash;
  std::string file;
};

// The fixture's library (ui_fixture.hpp) is "Me"'s; the test wants photos of peer 1 ("peer-a"),
// whose engines e1 and e2 the relay stands in for.
class PeerTransfersLoopbackTest : public peer_monitor_fixture::library_monitor_test {
 protected:
  void SetUp() override {
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    ui_library_test::SetUp();
    share("Me", "(NULL,3,'peer-a',1)");
    // The monitor logs from the pool's threads: a sink that waits, in place of the stream.
    applog::remove_sink(sink_);
    sink_.reset();
    trace_ = std::make_shared<waiting_log>();
    waiting_sink_ = std::make_unique<applog::testing::scoped_sink>(trace_);
    comm::register_rpc_protocols();
    pool_.start(2);
    strand_ = pool_.make_strand();
    library_->add_commit_listener(
        [this](const dba::db_sqlite&, const std::set<std::string>& tables) {
          if (tables.count("main.transfers")) {
            std::lock_guard lock(commits_mutex_);
            ++commits_;
            committed_.notify_all();
          }
          return true;
        });
  }
  void TearDown() override {
    if (!trace_) return;
    monitor_.reset();
    for (auto& [engine, c] : connections_) c->stop();
    connections_.clear();
    relay_process_.reset();
    pool_.join();
    waiting_sink_.reset();
    library_monitor_test::TearDown();
  }

  // `size` bytes of a served_photo in a file of its own; `with_plus_or_slash` looks for a seed
  // whose hash has a "+" or "/".
  served_photo make_photo(std::size_t size, int seed, bool with_plus_or_slash = false) {
    for (;; ++seed) {
      served_photo p;
      p.bytes.resize(size);
      for (std::size_t i = 0; i < size; ++i)
        p.bytes[i] =
            static_cast<char>(((i + 7919u * static_cast<unsigned>(seed)) * 2654435761u) >> 11);
      p.file = path("served-" + std::to_string(size) + "-" + std::to_string(seed));
      std::ofstream(p.file, std::ios::binary) << p.bytes;
      p.hash = Data::Lib::file_hash(p.file);
      if (!with_plus_or_slash || p.hash.find_first_of("+/") != std::string::npos) return p;
    }
  }

  // The relay serving `photos` (and thumbnails of those in `thumbnails`), failing as `faults`
  // ({engine: {hash: fault}}) says, and a monitor whose peer links connect through it.
  void start(const std::vector<served_photo>& photos,
             const std::vector<served_photo>& thumbnails = {},
             json::value faults = json::value::make_object()) {
    json::value files = json::value::make_object();
    for (const served_photo& p : photos) files[p.hash] = json::decode_json("{}");
    for (const served_photo& p : photos) files[p.hash]["path"] = p.file;
    json::value thumbs = json::value::make_object();
    for (const served_photo& p : thumbnails)
      thumbs[p.hash] = json::decode_json(R"({"$binary": "7468"})");
    json::value script = json::value::make_object();
    script["transfers"] = json::value::make_object();
    script["transfers"]["files"] = std::move(files);
    script["transfers"]["thumbnails"] = std::move(thumbs);
    script["transfers"]["faults"] = std::move(faults);
    std::string text;
    json::encode_json(text, script);
    relay_process_ = std::make_unique<fake_relay_process>(fake_python(), td_tree::source_dir(),
                                                          test_pki::folder(), text);
    PeerMonitorOptions options;
    options.schedule = PeerMonitorOptions::on_strand(strand_);
    options.peer_link = PeerMonitorOptions::through(
        [this](const std::string& engine) { return connection(engine)->get_connection_async(); });
    monitor_ = PeerMonitor::create(relay_, *users_, options);
  }
  std::shared_ptr<PeerConnection> connection(const std::string& engine) {
    std::lock_guard lock(connections_mutex_);
    auto& c = connections_[engine];
    if (!c) {
      const auto context = [](const std::string& ca) {
        return td_testing::engine_tls_context(test_pki::folder(), "engine-a", ca);
      };
      c = PeerConnection::create(engine, "127.0.0.1", relay_process_->port(), context("service-ca"),
                                 context("issuer-ca"), pool_, clock_.settings());
    }
    return c;
  }

  // Runs `job` on the monitor's strand, as the relay connection runs notifications; returns
  // when it ran.
  void on_strand(std::function<void()> job) {
    std::promise<void> ran;
    boost::asio::post(*strand_, [&] {
      job();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  // The contact's engines are asked, then `engine` offers `photos`.
  void ask() {
    on_strand([this] { monitor_->schedule_sync_transfers(); });
  }
  void offer(const std::string& engine, const std::vector<served_photo>& photos) {
    std::string hashes;
    for (const served_photo& p : photos) hashes += (hashes.empty() ? "\"" : ",\"") + p.hash + "\"";
    const json::value data = json::decode_json(R"({"ids":[")" + engine +
                                               R"("],"message":{"type":"transfer_reply",)"
                                               R"("hashes":[)" +
                                               hashes + "]}}");
    on_strand([&] { PeerMonitor::notification(monitor_, "peer_message", data); });
  }

  // Between the rows of a table: no monitor, connection or relay; a new log; no transfers.
  void next_row() {
    monitor_.reset();
    for (auto& [engine, c] : connections_) c->stop();
    connections_.clear();
    relay_process_.reset();
    trace_ = std::make_shared<waiting_log>();
    waiting_sink_ = std::make_unique<applog::testing::scoped_sink>(trace_);
    exec("DELETE FROM transfers; DELETE FROM temp.transfers_current;");
  }
  // Image `id` is wanted from peer-a and has its thumbnail.
  void want_photo(int id, const served_photo& p) {
    want(id, p.hash, "peer-a", 0, p.bytes.size());
    exec("INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) VALUES (" +
         std::to_string(id) + ",1,x'00');");
  }
  json::value fault(const std::string& engine, const served_photo& p,
                    const std::string& fault_json) {
    json::value faults = json::value::make_object();
    faults[engine] = json::value::make_object();
    faults[engine][p.hash] = json::decode_json(fault_json);
    return faults;
  }
  bool held() {
    return !relay_process_->events()
                .wait([](const json::value& e) { return event_process::is(e, "held"); }, 1)
                .empty();
  }

  // Rows read in a transaction of their own: the monitor writes from other threads.
  std::string read(const std::string& sql_text) {
    dba::unique_transaction t(*library_);
    return rows(sql_text);
  }
  std::string transfer_states() {
    return read("SELECT transfer_imageid, transfer_state FROM transfers ORDER BY 1");
  }
  // Waits until the transfer rows read `states`; false after the guard.
  bool states_become(const std::string& states) {
    const auto until = std::chrono::steady_clock::now() + Logic::testing::guard;
    std::unique_lock lock(commits_mutex_);
    for (;;) {
      const int seen = commits_;
      lock.unlock();
      if (transfer_states() == states) return true;
      lock.lock();
      if (!committed_.wait_until(lock, until, [&] { return commits_ != seen; })) return false;
    }
  }
  // The "block" events of the relay, as "engine@offset" of `p`, once `n` came: the relay reports
  // a block before answering it, but its report may reach the test after the library's commit.
  std::vector<std::string> blocks(const served_photo& p, std::size_t n) {
    std::vector<std::string> out;
    for (const json::value& e : relay_process_->events().wait(
             [&](const json::value& e) {
               return event_process::is(e, "block") && e["hash"].get_string().view() == p.hash;
             },
             n))
      out.push_back(std::string(e["engine"].get_string().view()) + "@" +
                    std::to_string(e["offset"].get_integer()));
    return out;
  }

  comm::service_pool pool_{0, "PEER"};
  std::shared_ptr<comm::service_pool::strand> strand_;
  manual_clock clock_;
  std::shared_ptr<waiting_log> trace_;
  std::unique_ptr<applog::testing::scoped_sink> waiting_sink_;
  std::unique_ptr<fake_relay_process> relay_process_;
  std::mutex connections_mutex_;
  std::map<std::string, std::shared_ptr<PeerConnection>> connections_;
  std::mutex commits_mutex_;
  std::condition_variable committed_;
  int commits_ = 0;
};

TEST_F(PeerTransfersLoopbackTest, ThumbnailsFirstThenPhotosInBlocksLandInTheLibrary) {
  // 16385 bytes come in two blocks, 16384 in one; three more small photos, one of a hash with
  // "+" or "/", one whose stem.jpg and stem_0.jpg are taken, one whose thumbnail is stored.
  const std::vector<served_photo> photos = {make_photo(16385, 1),    make_photo(16384, 2),
                                            make_photo(10, 3, true), make_photo(20, 4),
                                            make_photo(30, 5),       make_photo(40, 6)};
  for (std::size_t i = 0; i < photos.size(); ++i)
    want(11 + static_cast<int>(i), photos[i].hash, "peer-a", 0, photos[i].bytes.size());
  exec(
      "INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) VALUES (16,7,x'00');"
      "UPDATE images SET serial_number = 7 WHERE imageid = 16;");
  std::ofstream(base_ + "/" + stem(photos[3].hash) + ".jpg") << "the user's";
  std::ofstream(base_ + "/" + stem(photos[3].hash) + "_0.jpg") << "the user's too";
  listing("e1");
  start(photos, photos);
  ask();
  offer("e1", photos);
  ASSERT_TRUE(states_become("11|4 12|4 13|4 14|4 15|4 16|4")) << trace_->all();

  // Five thumbnails, one after another, before the first block; the stored one kept.  The
  // relay reports calls in the order they came: once the seven blocks' calls are in, all are.
  ASSERT_EQ(relay_process_->calls("getPhotoBlock", 7).size(), 7u);
  const auto calls = relay_process_->calls();
  std::vector<std::string> methods;
  for (const json::value& c : calls) {
    const std::string m(c["method"].get_string().view());
    if (m == "getThumbnail" || m == "getPhotoBlock") methods.push_back(m);
  }
  ASSERT_GE(methods.size(), 6u);
  std::vector<std::string> expected(5, "getThumbnail");
  expected.push_back("getPhotoBlock");
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 6), expected);
  EXPECT_EQ(read("SELECT imageid, i.serial_number, t.serial_number, hex(image_thumbnail) FROM "
                 "images i JOIN image_thumbnails t USING (imageid) WHERE imageid > 10 ORDER BY 1"),
            "11|1|1|7468 12|1|1|7468 13|1|1|7468 14|1|1|7468 15|1|1|7468 16|7|7|00");

  EXPECT_EQ(blocks(photos[0], 2), (std::vector<std::string>{"e1@0", "e1@16384"}));
  EXPECT_EQ(blocks(photos[1], 1), std::vector<std::string>{"e1@0"});
  for (const served_photo& p : photos) {
    const std::string name = stem(p.hash) + (&p == &photos[3] ? "_1" : "") + ".jpg";
    EXPECT_EQ(library_file(name), p.bytes) << name;
  }
  EXPECT_EQ(library_file(stem(photos[3].hash) + ".jpg"), "the user's");
  EXPECT_NE(stem(photos[2].hash), photos[2].hash);
  EXPECT_TRUE(std::filesystem::is_empty(transfer_folder()));
}

TEST_F(PeerTransfersLoopbackTest, APeerFaultReleasesTheEngineForItsNextPhoto) {
  // Photo a (40000 bytes) goes wrong on e1 as the row says; served_photo b, asked of the same
  // engine, still comes.  (A connection that closes or a reply deadline that passes says
  // nothing of the photo: the engine waits and is tried again, PeerTransfersTest.)
  const struct {
    const char* fault;
    const char* log;  // after the failure; null: served_photo a completes
    bool completes;
  } rows[] = {
      {R"({"code": 5, "error": "refused"})", "photo_downloader: peer returned error (5)", false},
      {R"("empty")", "photo_downloader: bad block (0)", false},
      {R"("oversize")", "photo_downloader: bad block (70000)", false},
      {R"("wrong")", nullptr, false},
      {R"("short")", nullptr, true},
  };
  listing("e1");
  int id = 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    const served_photo a = make_photo(40000, id), b = make_photo(100, id + 1);
    const int image_a = id++, image_b = id++;
    want_photo(image_a, a);
    want_photo(image_b, b);
    start({a, b}, {}, fault("e1", a, row.fault));
    ask();
    offer("e1", {a});
    if (row.log) {
      EXPECT_TRUE(trace_->wait(row.log)) << trace_->all();
    }
    // Offered once photo a went wrong: only an engine released takes it.
    offer("e1", {b});
    const std::string ids = std::to_string(image_a) + "|";
    ASSERT_TRUE(states_become(ids + (row.completes ? "4 " : "0 ") + std::to_string(image_b) + "|4"))
        << trace_->all();
    const std::vector<std::string> a_blocks = blocks(a, row.completes ? 80 : 1);
    ASSERT_FALSE(a_blocks.empty());
    EXPECT_EQ(a_blocks.front(), "e1@0");
    EXPECT_EQ(library_file(stem(b.hash) + ".jpg"), b.bytes);
    if (row.completes) {
      EXPECT_EQ(library_file(stem(a.hash) + ".jpg"), a.bytes);
      EXPECT_EQ(a_blocks.size(), 80u);  // 500 bytes a block
    } else {
      // The offer is withdrawn; a file of another digest stays out of the library.
      EXPECT_EQ(read("SELECT available FROM temp.transfers_current WHERE imageid = " +
                     std::to_string(image_a)),
                "0");
      EXPECT_FALSE(std::filesystem::exists(base_ + "/" + stem(a.hash) + ".jpg"));
    }
    next_row();
  }
}

TEST_F(PeerTransfersLoopbackTest, APausedPhotoResumesAtItsOffsetOnTheOtherEngine) {
  const served_photo p = make_photo(40000, 1);
  want_photo(11, p);
  listing("e1");
  listing("e2");
  start({p}, {}, fault("e2", p, R"({"from": 16384, "fault": "hold"})"));
  ask();
  offer("e2", {p});
  ASSERT_TRUE(held());
  // Offered by e1 too while e2 fetches it: fetched once.
  offer("e1", {p});
  // Paused with a block in flight: its reply is dropped.
  set_state(11, 1);
  on_strand([] {});  // the pause the commit posted has run
  relay_process_->send(R"({"cmd": "release"})");
  ASSERT_TRUE(trace_->wait("photo_downloader: peer gone")) << trace_->all();
  EXPECT_FALSE(std::filesystem::is_empty(transfer_folder()));

  set_state(11, 0);
  ASSERT_TRUE(states_become("11|4")) << trace_->all();
  EXPECT_EQ(blocks(p, 4), (std::vector<std::string>{"e2@0", "e2@16384", "e1@16384", "e1@32768"}));
  EXPECT_EQ(library_file(stem(p.hash) + ".jpg"), p.bytes);
  EXPECT_TRUE(std::filesystem::is_empty(transfer_folder()));
}

TEST_F(PeerTransfersLoopbackTest, APhotoThatArrivedAnotherWayIsCancelledAndItsPartGoes) {
  const served_photo p = make_photo(40000, 1);
  want_photo(11, p);
  listing("e1");
  start({p}, {}, fault("e1", p, R"({"from": 16384, "fault": "hold"})"));
  ask();
  offer("e1", {p});
  ASSERT_TRUE(held());
  EXPECT_FALSE(std::filesystem::is_empty(transfer_folder()));
  exec("UPDATE images SET present = 1 WHERE imageid = 11;");
  on_strand([this] { monitor_->download_sync(library_); });
  EXPECT_TRUE(std::filesystem::is_empty(transfer_folder()));
  relay_process_->send(R"({"cmd": "release"})");
  EXPECT_TRUE(trace_->wait("photo_downloader: object gone")) << trace_->all();
  EXPECT_EQ(transfer_states(), "11|0");
}

TEST_F(PeerTransfersLoopbackTest, AWriteFailureEndsTheTransferWithState3) {
  const auto small = small_transfer_folder();
  if (!small) GTEST_SKIP() << "mounting a tmpfs needs root with CAP_SYS_ADMIN";
  const served_photo p = make_photo(200000, 1);
  want_photo(11, p);
  listing("e1");
  start({p});
  ask();
  offer("e1", {p});
  ASSERT_TRUE(states_become("11|3")) << trace_->all();
  EXPECT_LT(blocks(p, 1).size(), 13u);
  EXPECT_TRUE(std::filesystem::is_empty(transfer_folder()));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/" + stem(p.hash) + ".jpg"));
}

}  // namespace peer_transfers_loopback_test
}  // namespace Logic
