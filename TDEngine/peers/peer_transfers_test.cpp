#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/vm_steps.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace peer_transfers_test {

using peer_monitor_fixture::contains;
using peer_monitor_fixture::RecordingRelay;

// The fixture's library (ui_fixture.hpp): photos h1..h10, 3 hidden, 4 absent; albums 3 {4,10},
// 5 {7}, 9 {9}; photo 5 in no album.  This user is "Me" (mixed case); peer 1 ("peer-a", group
// "guid-1") is granted album 3 directly and album 9 through its group, and is online with
// engines e1 and e2; peer 2 ("peer-b", granted nothing) with e3.  The monitor's posted jobs wait
// in `jobs_` until the test runs them.
class PeerTransfersTest : public peer_monitor_fixture::library_monitor_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    share("Me", "(NULL,3,'peer-a',1),(NULL,9,'guid-1',1)");
    PeerMonitorOptions options;
    // Delayed jobs wait in `timers_` (the relay's clock) until the test runs them.
    options.schedule = [this](std::chrono::milliseconds delay, std::function<void()> job) {
      if (delay.count() == 0)
        jobs_.push_back(std::move(job));
      else
        timers_.push_back({delay, std::move(job)});
    };
    options.peer_link = [this](const std::string& engine) {
      PeerLink link;
      if (!reachable_.count(engine)) return link;
      link.call = [this, engine](const std::string& method, const json::value& args,
                                 PeerLink::reply_handler handler) {
        std::ostringstream os;
        os << engine << " " << method << " " << args;
        calls_.push_back({os.str(), std::move(handler)});
      };
      return link;
    };
    monitor_ = PeerMonitor::create(relay_, *users_, options);
  }
  // A call made on a peer link, waiting for its answer.
  struct peer_call {
    std::string text;
    PeerLink::reply_handler answer;
  };
  // The one call outstanding; the test answers it.
  peer_call next_call() {
    EXPECT_EQ(calls_.size(), 1u);
    if (calls_.empty()) return {"none", [](const json::value&) {}};
    peer_call c = std::move(calls_.front());
    calls_.erase(calls_.begin());
    return c;
  }
  static json::value reply_of(const std::string& bytes) {
    json::value r = json::value::make_object();
    r["code"] = std::int64_t{0};
    r["data"] = stdx::binary(std::string(bytes));
    return r;
  }
  static json::value error_reply(std::int64_t code) {
    json::value r = json::value::make_object();
    r["code"] = code;
    r["error"] = "refused";
    return r;
  }
  static std::string block_call(const std::string& engine, const std::string& hash,
                                std::uint32_t offset) {
    return engine + R"( getPhotoBlock {"FileHash":")" + hash + R"(","Offset":)" +
           std::to_string(offset) + R"(,"Size":16384})";
  }
  // `size` bytes of a photo, and its hash text as the library computes it.
  std::pair<std::string, std::string> photo_bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
    const std::string file = path("made.bin");
    std::ofstream(file, std::ios::binary) << bytes;
    return {bytes, Data::Lib::file_hash(file)};
  }
  void run_jobs() {
    while (!jobs_.empty()) std::exchange(jobs_, {}).front()();
  }
  // `n` photos of ids first.. that peer-a's copy wants, named w<id> but the first, which is
  // `hash` of `size` bytes; those up to `thumbs_last` have thumbnails.  Their hashes as a
  // "transfer_reply" lists them.
  std::string wanted_photos(int first, int n, const std::string& hash, std::size_t size,
                            int thumbs_last) {
    const std::string last = std::to_string(first + n - 1);
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT i + 1 FROM n WHERE i < " + last +
         ") INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,present) "
         "SELECT i, 10, 'w' || i, 1, 1, 0 FROM n;"
         "UPDATE images SET file_hash = '" +
         hash + "', file_size = " + std::to_string(size) +
         " WHERE imageid = " + std::to_string(first) +
         ";"
         "INSERT INTO transfers(transferid,transfer_imageid,transfer_peerid,transfer_state) "
         "SELECT imageid, imageid, 'peer-a', 0 FROM images WHERE imageid BETWEEN " +
         std::to_string(first) + " AND " + last +
         ";"
         "INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) "
         "SELECT imageid, 1, x'00' FROM images WHERE imageid BETWEEN " +
         std::to_string(first) + " AND " + std::to_string(thumbs_last) + ";");
    std::string offered = "\"" + hash + "\"";
    for (int id = first + 1; id < first + n; ++id) offered += ",\"w" + std::to_string(id) + "\"";
    return offered;
  }
  void message(const std::string& engines, const std::string& type, const std::string& hashes) {
    PeerMonitor::notification(
        monitor_, "peer_message",
        json::decode_json(R"({"ids":[)" + engines + R"(],"message":{"type":")" + type + R"(")" +
                          hashes + "}}"));
  }
  static std::string sent(const std::string& engines, const std::string& type,
                          const std::string& hashes) {
    return R"(notify_once {"from":[],"ids":[)" + engines + R"(],"message":{"hashes":[)" + hashes +
           R"(],"type":")" + type + R"("}})";
  }
  // The offers: image|engine|account|available per row.
  std::string offers() {
    return rows(
        "SELECT imageid, engineid, accountid, available FROM temp.transfers_current "
        "ORDER BY engineid, imageid");
  }
  std::vector<std::function<void()>> jobs_;
  struct timer {
    std::chrono::milliseconds delay;
    std::function<void()> job;
  };
  std::vector<timer> timers_;
  std::set<std::string> reachable_ = {"e1", "e2"};
  std::vector<peer_call> calls_;
};

TEST_F(PeerTransfersTest, RequestsAreAnsweredWithTheVisibleHashesOnly) {
  // h4 absent, h3 hidden (album 2 not granted anyway), h5 in no album, h6 outside the grant,
  // h10 granted to the account, h9 through the group (album 9 and those under it); unknown hashes,
  // a quote and a NUL.
  message(R"("e1","a1")", "transfer_request",
          R"(,"hashes":["h10","h9","h6","h5","h4","h3","x'y","h\u0000","zz"])");
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{sent(R"("e1","a1")", "transfer_reply", R"("h10","h9")")});

  const struct {
    const char* what;
    std::function<void()> setup;
    std::string engines;
    std::string hashes;
    const char* log;
  } silent[] = {
      {"nothing visible", [] {}, R"("e1")", R"(["h6","h5"])", ""},
      {"peer b sees nothing", [] {}, R"("e3")", R"(["h10"])", ""},
      {"empty list", [] {}, R"("e1")", "[]", ""},
      {"unknown engine", [] {}, R"("e9")", R"(["h10"])",
       "WARNING: PeerMonitor: engine not online: e9"},
      {"no sender", [] {}, "", R"(["h10"])", "WARNING: PeerMonitor: invalid engine id"},
      {"contact ignored", [&] { exec_user("UPDATE peers SET peer_state = 3 WHERE peerid = 1;"); },
       R"("e1")", R"(["h10"])", "INFO: PeerMonitor: peer not active: 1"},
      {"sharing off",
       [&] {
         exec_user("UPDATE peers SET peer_state = 0;");
         sharing(false);
       },
       R"("e1")", R"(["h10"])", "INFO: library not shared"},
      {"own account unknown",
       [&] {
         sharing(true);
         user_config("reg/user/AccountId", "");
       },
       R"("e1")", R"(["h10"])", "WARNING: PeerMonitor: my account id not known"},
  };
  for (const auto& c : silent) {
    SCOPED_TRACE(c.what);
    c.setup();
    take_log();
    message(c.engines, "transfer_request", R"(,"hashes":)" + c.hashes);
    EXPECT_TRUE(take_calls().empty());
    const std::string log = take_log();
    if (*c.log) {
      EXPECT_TRUE(contains(log, c.log)) << log;
    } else {
      EXPECT_FALSE(contains(log, "PeerMonitor: ") || contains(log, "library")) << log;
    }
  }
  // A request without "hashes" or with a non-text hash is malformed.
  user_config("reg/user/AccountId", "Me");
  message(R"("e1")", "transfer_request", "");
  message(R"("e1")", "transfer_request", R"(,"hashes":[5])");
  const std::string log = take_log();
  EXPECT_TRUE(contains(log,
                       "ERROR: PeerMonitor: exception: json::bad_get: expected array but "
                       "found null"))
      << log;
  EXPECT_TRUE(contains(log, "ERROR: PeerMonitor: exception: json::bad_get: expected string"))
      << log;
  EXPECT_TRUE(take_calls().empty());

  close();
  message(R"("e1")", "transfer_request", R"(,"hashes":["h10"])");
  EXPECT_TRUE(contains(take_log(), "INFO: library not open (library not open)"));
}

TEST_F(PeerTransfersTest, EachEngineIsAskedOnceForTheHashesItWasNotAskedFor) {
  want(11, "w+1");
  want(12, "w/2");
  want(13, "w3", "peer-b");
  want(14, "w4", "peer-a", 1);  // paused: not wanted now
  listing("e1");
  listing("e3");
  monitor_->schedule_sync_transfers();
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{sent(R"("e1")", "transfer_request", R"("w+1","w/2")"),
                                      sent(R"("e3")", "transfer_request", R"("w3")")}));
  EXPECT_EQ(offers(), "11|e1|peer-a|0 12|e1|peer-a|0 13|e3|peer-b|0");
  monitor_->schedule_sync_transfers();
  EXPECT_TRUE(take_calls().empty());

  // A new transfer row wakes the listener; only the new hash is asked for.
  want(15, "w5");
  ASSERT_EQ(jobs_.size(), 1u);
  std::exchange(jobs_, {})[0]();
  EXPECT_EQ(take_calls(), std::vector<std::string>{sent(R"("e1")", "transfer_request", R"("w5")")});

  // Confirmations: each engine's rows on its own; hashes no longer wanted change nothing.
  message(R"("e1")", "transfer_reply", R"(,"hashes":["w+1","h10","w3"])");
  EXPECT_EQ(offers(), "11|e1|peer-a|1 12|e1|peer-a|0 15|e1|peer-a|0 13|e3|peer-b|0");
  message(R"("e9")", "transfer_reply", R"(,"hashes":["w/2"])");
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: engine not online: e9"));

  // An engine announcing its libraries again loses its confirmations and is asked for all,
  // also when nothing is wanted of its peer.
  message(R"("e1")", "library", R"(,"libraries":[{"Handle":0}])");
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{sent(R"("e1")", "transfer_request", R"("w+1","w/2","w5")")});
  EXPECT_EQ(offers(), "11|e1|peer-a|0 12|e1|peer-a|0 15|e1|peer-a|0 13|e3|peer-b|0");
  message(R"("e2")", "library", R"(,"libraries":[{"Handle":0}])");
  message(R"("e3")", "library", R"(,"libraries":[{"Handle":0}])");
  exec("UPDATE images SET present = 1 WHERE imageid = 13;");
  message(R"("e3")", "library", R"(,"libraries":[{"Handle":0}])");
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{sent(R"("e2")", "transfer_request", R"("w+1","w/2","w5")"),
                                      sent(R"("e3")", "transfer_request", R"("w3")"),
                                      sent(R"("e3")", "transfer_request", "")}));
  EXPECT_EQ(offers(),
            "11|e1|peer-a|0 12|e1|peer-a|0 15|e1|peer-a|0 11|e2|peer-a|0 12|e2|peer-a|0 "
            "15|e2|peer-a|0");

  close();
  monitor_->schedule_sync_transfers();
  EXPECT_TRUE(contains(take_log(), "INFO: library not open\n"));
}

TEST_F(PeerTransfersTest, ThumbnailsComeFirstThenPhotosInBlocksLandInTheLibrary) {
  const auto [two_blocks, h_two] = photo_bytes(16385, 'a');
  const auto [one_block, h_one] = photo_bytes(16384, 'b');
  want(11, h_two, "peer-a", 0, two_blocks.size());
  want(12, h_one, "peer-a", 0, one_block.size());
  listing("e1");
  monitor_->schedule_sync_transfers();
  take_calls();
  run_jobs();
  // The thumbnails, one after another, before any block.
  message(R"("e1")", "transfer_reply", R"(,"hashes":[")" + h_two + R"(",")" + h_one + R"("])");
  std::set<std::string> thumbs;
  for (int i = 0; i < 2; ++i) {
    peer_call c = next_call();
    thumbs.insert(c.text);
    json::value r = json::value::make_object();
    r["code"] = std::int64_t{0};
    r["data"] = json::value::make_object();
    r["data"]["Content"] = stdx::binary(std::string("T") + std::to_string(i));
    c.answer(r);
  }
  EXPECT_EQ(thumbs, (std::set<std::string>{"e1 getThumbnail {\"FileHash\":\"" + h_two + "\"}",
                                           "e1 getThumbnail {\"FileHash\":\"" + h_one + "\"}"}));
  EXPECT_EQ(rows("SELECT i.imageid, i.serial_number, t.serial_number FROM images i JOIN "
                 "image_thumbnails t USING (imageid) WHERE imageid > 10 ORDER BY 1"),
            "11|1|1 12|1|1");

  // Both photos, in whichever order the offers come: 16385 bytes in two blocks, 16384 in one.
  for (int i = 0; i < 2; ++i) {
    peer_call c = next_call();
    if (c.text == block_call("e1", h_two, 0)) {
      c.answer(reply_of(two_blocks.substr(0, 16384)));
      c = next_call();
      EXPECT_EQ(c.text, block_call("e1", h_two, 16384));
      EXPECT_EQ(rows("SELECT transfer_bytes, transfer_total FROM temp.transfers_current "
                     "WHERE imageid = 11"),
                "16384|16385");
      c.answer(reply_of(two_blocks.substr(16384)));
    } else {
      EXPECT_EQ(c.text, block_call("e1", h_one, 0));
      c.answer(reply_of(one_block));
    }
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(rows("SELECT transfer_imageid, transfer_state FROM transfers ORDER BY 1"), "11|4 12|4");
  EXPECT_EQ(library_file(stem(h_two) + ".jpg"), two_blocks);
  EXPECT_EQ(library_file(stem(h_one) + ".jpg"), one_block);
  EXPECT_TRUE(std::filesystem::is_empty(transfer_folder()));
}

TEST_F(PeerTransfersTest, FiveThumbnailsComeOneAfterAnotherBeforeTheFirstBlock) {
  std::string offered;
  for (int i = 0; i < 5; ++i) {
    want(11 + i, "t" + std::to_string(i), "peer-a", 0, 10);
    offered += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  }
  listing("e1");
  monitor_->schedule_sync_transfers();
  message(R"("e1")", "transfer_reply", R"(,"hashes":[)" + offered + "]");
  for (int i = 0; i < 5; ++i) {
    peer_call c = next_call();
    EXPECT_TRUE(contains(c.text, "e1 getThumbnail ")) << c.text;
    json::value r = json::value::make_object();
    r["code"] = std::int64_t{0};
    r["data"] = json::value::make_object();
    r["data"]["Content"] = stdx::binary(std::string("T"));
    c.answer(r);
  }
  EXPECT_TRUE(contains(next_call().text, "e1 getPhotoBlock "));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM image_thumbnails WHERE imageid > 10"), "5");
}

// A step of the download scheduler reads the row it takes, not the engine's offers: counted in
// SQLite VM steps on the library's connections, one thumbnail stored and the next asked for,
// then one photo stored and the next started, with most of the engine's rows finished before
// them, while the copy grows twentyfold.  A read of every offer, a sub-select per offer or a
// look that passes again over the finished rows grows with it.
TEST_F(PeerTransfersTest, AStepReadsTheRowItTakesNotTheEngineOffers) {
  const auto steps_of = [&](const std::function<void()>& step) {
    Logic::testing::vm_steps counter(*library_);
    step();
    return counter.stop();
  };
  const auto thumbnail = [](const std::string& content) {
    json::value r = json::value::make_object();
    r["code"] = std::int64_t{0};
    r["data"] = json::value::make_object();
    r["data"]["Content"] = stdx::binary(std::string(content));
    return r;
  };
  // `n` wanted photos of ids first.., offered by `engine`; all but the last two have their
  // thumbnails, and the first is `bytes`.  The VM steps of the thumbnail step and the photo step.
  const auto round = [&](int first, int n, const std::string& engine,
                         const std::pair<std::string, std::string>& content) {
    const auto& [bytes, hash] = content;
    const std::string last = std::to_string(first + n - 1);
    const std::string offered = wanted_photos(first, n, hash, bytes.size(), first + n - 3);
    listing(engine);
    monitor_->schedule_sync_transfers();
    take_calls();
    message("\"" + engine + "\"", "transfer_reply", R"(,"hashes":[)" + offered + "]");
    peer_call c = next_call();
    EXPECT_EQ(c.text,
              engine + R"( getThumbnail {"FileHash":"w)" + std::to_string(first + n - 2) + "\"}");
    const std::uint64_t thumb = steps_of([&] { c.answer(thumbnail("T")); });
    c = next_call();
    EXPECT_EQ(c.text, engine + R"( getThumbnail {"FileHash":"w)" + last + "\"}");
    c.answer(thumbnail("T"));
    c = next_call();
    EXPECT_EQ(c.text, block_call(engine, hash, 0));
    const std::uint64_t photo = steps_of([&] { c.answer(reply_of(bytes)); });
    c = next_call();
    EXPECT_EQ(c.text, engine + R"( getPhotoBlock {"FileHash":"w)" + std::to_string(first + 1) +
                          R"(","Offset":0,"Size":16384})");
    EXPECT_EQ(library_file(stem(hash) + ".jpg"), bytes);
    return std::pair{thumb, photo};
  };
  const auto [thumb_small, photo_small] = round(1001, 100, "e1", photo_bytes(100, 'p'));
  const auto [thumb_large, photo_large] = round(3001, 2000, "e2", photo_bytes(100, 'q'));
  EXPECT_LT(thumb_large, 2 * thumb_small) << thumb_small << " VM steps at 100 photos";
  EXPECT_LT(photo_large, 2 * photo_small) << photo_small << " VM steps at 100 photos";
}

// What runs after a photo of a copy completes (the job its commit posts: the sync and the
// download pass) reads neither the wanted rows nor the offers: counted in SQLite VM steps on the
// library's connections, the same at 100 and at 2,000 wanted photos, and nothing is asked again.
TEST_F(PeerTransfersTest, ACompletedPhotoCostsTheSameWhateverTheCopySize) {
  listing("e1");
  // `n` wanted photos of ids first.., all with thumbnails and offered by e1; the first is
  // `content`.  The VM steps of the job posted by its completion.
  const auto after_completion = [&](int first, int n,
                                    const std::pair<std::string, std::string>& content) {
    const auto& [bytes, hash] = content;
    const std::string offered = wanted_photos(first, n, hash, bytes.size(), first + n - 1);
    monitor_->schedule_sync_transfers();
    take_calls();
    message(R"("e1")", "transfer_reply", R"(,"hashes":[)" + offered + "]");
    peer_call c = next_call();
    EXPECT_EQ(c.text, block_call("e1", hash, 0));
    c.answer(reply_of(bytes));
    EXPECT_EQ(next_call().text, block_call("e1", "w" + std::to_string(first + 1), 0));
    EXPECT_EQ(jobs_.size(), 1u);
    Logic::testing::vm_steps counter(*library_);
    run_jobs();
    const std::uint64_t steps = counter.stop();
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(library_file(stem(hash) + ".jpg"), bytes);
    return steps;
  };
  const std::uint64_t small = after_completion(1001, 100, photo_bytes(100, 'p'));
  // The first copy is paused, which frees its engine for the second.
  {
    dba::unique_transaction t(*library_);
    Data::Lib::Transfers transfers(*library_);
    transfers.transfer_state.set(Data::Lib::Transfers::transfer_state_type{1});
    transfers.update(dba::less(transfers.transfer_imageid, Data::Lib::ImageId(3001)));
    t.commit();
  }
  run_jobs();
  EXPECT_TRUE(take_calls().empty());
  const std::uint64_t large = after_completion(3001, 2000, photo_bytes(100, 'q'));
  EXPECT_EQ(large, small);
}

// After a commit of the transfers the sync reads again only what can have made photos wanted
// (or new engines): each step's requests are those a reading of everything would send.
TEST_F(PeerTransfersTest, AfterACommitTheSyncAsksForWhatCouldHaveBecomeWanted) {
  using Data::Lib::Transfers;
  // A transfer row through the table layer, in the caller's transaction.
  const auto insert_row = [&](int id, const std::string& account) {
    Transfers transfers(*library_);
    transfers.transferid.set(Data::Lib::TransferId(id));
    transfers.transfer_imageid.set(Data::Lib::ImageId(id));
    transfers.transfer_peerid.set(account);
    transfers.insert();
  };
  const auto image = [&](int id, bool present) {
    exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,present) "
        "VALUES (" +
        std::to_string(id) + ",10,'w" + std::to_string(id) + "',1,1," + (present ? "1" : "0") +
        ");");
  };
  want(11, "w11");
  listing("e1");
  monitor_->schedule_sync_transfers();
  EXPECT_EQ(take_calls(),
            std::vector<std::string>{sent(R"("e1")", "transfer_request", R"("w11")")});

  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> asked;
  } steps[] = {
      {"a transfer inserted paused", [&] { want(12, "w12", "peer-a", 1); }, {}},
      {"set back to 0",
       [&] { set_state(12, 0); },
       {sent(R"("e1")", "transfer_request", R"("w12")")}},
      {"a photo completed", [&] { set_state(11, 4); }, {}},
      {"a transfer removed",
       [&] {
         dba::unique_transaction t(*library_);
         Transfers transfers(*library_);
         transfers.deleteWhere(transfers.transfer_imageid == Data::Lib::ImageId(11));
         t.commit();
       },
       {}},
      {"a transfer of a peer without listings", [&] { want(13, "w13", "peer-b"); }, {}},
      {"moved to a peer with one",
       [&] {
         dba::unique_transaction t(*library_);
         Transfers transfers(*library_);
         transfers.transfer_peerid.set("peer-a");
         transfers.update(transfers.transfer_imageid == Data::Lib::ImageId(13));
         t.commit();
       },
       {sent(R"("e1")", "transfer_request", R"("w13")")}},
      {"a transfer of a photo present",
       [&] {
         image(14, true);
         dba::unique_transaction t(*library_);
         insert_row(14, "peer-a");
         t.commit();
       },
       {}},
      {"the photo lost its file, then another completed",
       [&] {
         {
           dba::unique_transaction t(*library_);
           Data::Lib::Images images(*library_);
           images.present.set(false);
           images.update(images.imageid == Data::Lib::ImageId(14));
           t.commit();
         }
         EXPECT_TRUE(jobs_.empty());
         set_state(12, 4);
       },
       {sent(R"("e1")", "transfer_request", R"("w14")")}},
      {"a transfer rolled back, then another committed",
       [&] {
         image(15, false);
         {
           dba::unique_transaction t(*library_);
           insert_row(15, "peer-a");
           t.rollback();
         }
         EXPECT_TRUE(jobs_.empty());
         want(16, "w16");
       },
       {sent(R"("e1")", "transfer_request", R"("w16")")}},
      {"a savepoint rolled back inside a committed transaction",
       [&] {
         image(17, false);
         dba::unique_transaction t(*library_);
         insert_row(17, "peer-a");
         {
           dba::unique_transaction nested(*library_);
           insert_row(15, "peer-a");
           nested.rollback();
         }
         t.commit();
       },
       {sent(R"("e1")", "transfer_request", R"("w17")")}},
      {"another engine of the peer listed, then a photo completed",
       [&] {
         listing("e2");
         set_state(16, 4);
       },
       {sent(R"("e2")", "transfer_request", R"("w13","w14","w17")")}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(jobs_.size(), 1u);
    run_jobs();
    EXPECT_EQ(take_calls(), step.asked);
  }
}

// A transfer paused before its thumbnail and resumed while its engine fetches photos gets its
// thumbnail before its photo.
// A photo wanted again once its engine's thumbnails ran out gets its thumbnail at the next step,
// before the photos that come ahead of it.
TEST_F(PeerTransfersTest, APhotoWantedAgainAfterTheThumbnailsGetsItsThumbnailFirst) {
  const auto [bytes, hash] = photo_bytes(100, 'r');
  want(11, hash, "peer-a", 0, bytes.size());
  want(12, "next", "peer-a", 0, 10);
  want(13, "later", "peer-a", 0, 10);
  listing("e1");
  monitor_->schedule_sync_transfers();
  message(R"("e1")", "transfer_reply", R"(,"hashes":[")" + hash + R"(","next","later"])");
  json::value thumbnail = json::value::make_object();
  thumbnail["code"] = std::int64_t{0};
  thumbnail["data"] = json::value::make_object();
  thumbnail["data"]["Content"] = stdx::binary(std::string("T"));
  peer_call c = next_call();
  EXPECT_EQ(c.text, R"(e1 getThumbnail {"FileHash":")" + hash + "\"}");
  set_state(13, 1);
  c.answer(thumbnail);
  c = next_call();
  EXPECT_EQ(c.text, R"(e1 getThumbnail {"FileHash":"next"})");
  c.answer(thumbnail);
  c = next_call();
  EXPECT_EQ(c.text, block_call("e1", hash, 0));
  set_state(13, 0);
  run_jobs();
  c.answer(reply_of(bytes));
  c = next_call();
  EXPECT_EQ(c.text, R"(e1 getThumbnail {"FileHash":"later"})");
  c.answer(thumbnail);
  EXPECT_EQ(next_call().text, block_call("e1", "next", 0));
}

TEST_F(PeerTransfersTest, PausedFailedAndCancelledDownloadsResumeOrGo) {
  const auto [bytes, hash] = photo_bytes(40000, 'c');
  want(11, hash, "peer-a", 0, bytes.size());
  exec("INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) VALUES (11,1,x'00');");
  listing("e1");
  listing("e2");
  monitor_->schedule_sync_transfers();
  take_calls();
  run_jobs();
  const std::string offer = R"(,"hashes":[")" + hash + R"("])";
  message(R"("e2")", "transfer_reply", offer);
  message(R"("e1")", "transfer_reply", offer);
  // One photo offered by two engines is fetched once.
  peer_call c = next_call();
  EXPECT_EQ(c.text, block_call("e2", hash, 0));
  c.answer(reply_of(bytes.substr(0, 16384)));
  c = next_call();

  // Paused: the reply in flight is dropped.
  set_state(11, 1);
  run_jobs();
  take_log();
  c.answer(reply_of(bytes.substr(16384, 16384)));
  EXPECT_TRUE(contains(take_log(), "INFO: photo_downloader: peer gone"));
  EXPECT_TRUE(calls_.empty());

  // Resumed at its offset; an error hands it to the other engine at the same offset, as do
  // an oversize and an empty block.
  set_state(11, 0);
  run_jobs();
  c = next_call();
  const std::string on_e1 = block_call("e1", hash, 16384);
  const std::string on_e2 = block_call("e2", hash, 16384);
  EXPECT_TRUE(c.text == on_e1 || c.text == on_e2) << c.text;
  const std::string first = c.text;
  c.answer(error_reply(5));
  EXPECT_TRUE(
      contains(take_log(), "WARNING: photo_downloader: peer returned error (5) \"refused\""));
  c = next_call();
  EXPECT_EQ(c.text, first == on_e1 ? on_e2 : on_e1);
  c.answer(reply_of(std::string(16385, 'x')));
  EXPECT_TRUE(contains(take_log(), "WARNING: photo_downloader: bad block (16385)"));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(rows("SELECT engineid, available FROM temp.transfers_current ORDER BY 1"), "e1|0 e2|0");
  // Both engines are idle again: a new offer starts at once, still at the offset.
  message(R"("e1")", "transfer_reply", offer);
  c = next_call();
  EXPECT_EQ(c.text, on_e1);
  c.answer(reply_of(""));
  EXPECT_TRUE(contains(take_log(), "WARNING: photo_downloader: bad block (0)"));
  message(R"("e1")", "transfer_reply", offer);
  c = next_call();
  EXPECT_EQ(c.text, on_e1);

  // The photo arrived another way: the download is cancelled and its partial file deleted.
  EXPECT_FALSE(std::filesystem::is_empty(transfer_folder()));
  exec("UPDATE images SET present = 1 WHERE imageid = 11;");
  monitor_->download_sync(library_);
  c.answer(reply_of(bytes.substr(16384, 16384)));
  EXPECT_TRUE(contains(take_log(), "INFO: photo_downloader: object gone"));
  EXPECT_TRUE(std::filesystem::is_empty(transfer_folder()));
  EXPECT_EQ(rows("SELECT transfer_state FROM transfers"), "0");
}

// A pause that lands after the last block is written but before the download completes leaves
// the whole file; resumed, the peer's empty answer at its end completes it into the library.
TEST_F(PeerTransfersTest, ADownloadPausedAfterItsLastBlockCompletesWhenResumed) {
  const auto [bytes, hash] = photo_bytes(100, 's');
  want(11, hash, "peer-a", 0, bytes.size());
  exec("INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) VALUES (11,1,x'00');");
  listing("e1");
  monitor_->schedule_sync_transfers();
  take_calls();
  run_jobs();
  message(R"("e1")", "transfer_reply", R"(,"hashes":[")" + hash + R"("])");
  peer_call c = next_call();
  EXPECT_EQ(c.text, block_call("e1", hash, 0));
  // The user pauses the copy as the last block's progress is stored.
  bool armed = true;
  library_->add_commit_listener([&](const dba::db_sqlite&, const std::set<std::string>& tables) {
    if (armed && tables.count("temp.transfers_current")) {
      armed = false;
      set_state(11, 1);
      monitor_->download_sync(library_);
    }
    return true;
  });
  c.answer(reply_of(bytes));
  EXPECT_FALSE(armed);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(rows("SELECT transfer_state FROM transfers"), "1");

  set_state(11, 0);
  run_jobs();
  c = next_call();
  EXPECT_EQ(c.text, block_call("e1", hash, 100));
  c.answer(reply_of(""));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(rows("SELECT transfer_state FROM transfers"), "4");
  EXPECT_EQ(library_file(stem(hash) + ".jpg"), bytes);
}

TEST_F(PeerTransfersTest, AFileOfAnotherDigestStaysOutOfTheLibraryAndNamesAreNeverReused) {
  // Three photos of equal stems ("+" and "/" become "x"); the first two arrive, the third
  // does not match its hash.
  const auto [bytes, hash] = photo_bytes(100, 'd');
  std::ofstream(base_ + "/" + stem(hash) + ".jpg") << "the user's own";
  want(11, hash, "peer-a", 0, bytes.size());
  exec("INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) VALUES (11,1,x'00');");
  listing("e1");
  monitor_->schedule_sync_transfers();
  message(R"("e1")", "transfer_reply", R"(,"hashes":[")" + hash + R"("])");
  next_call().answer(reply_of(bytes));
  EXPECT_EQ(library_file(stem(hash) + ".jpg"), "the user's own");
  EXPECT_EQ(library_file(stem(hash) + "_0.jpg"), bytes);

  want(12, "a+b/c", "peer-a", 0, 3);
  exec("INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) VALUES (12,1,x'00');");
  monitor_->schedule_sync_transfers();
  message(R"("e1")", "transfer_reply", R"(,"hashes":["a+b/c"])");
  next_call().answer(reply_of("abc"));
  EXPECT_TRUE(std::filesystem::exists(transfer_folder() + "/axbxc"));
  EXPECT_EQ(rows("SELECT transfer_imageid, transfer_state FROM transfers ORDER BY 1"), "11|4 12|0");
  EXPECT_EQ(rows("SELECT imageid, available, transfer_bytes FROM temp.transfers_current "
                 "WHERE imageid = 12"),
            "12|0|-");
}

TEST_F(PeerTransfersTest, AStoredThumbnailIsKeptAndAFailedOneWithdrawsTheOffer) {
  const auto [bytes, hash] = photo_bytes(10, 'e');
  want(11, hash, "peer-a", 0, bytes.size());
  listing("e1");
  listing("e2");
  monitor_->schedule_sync_transfers();
  const std::string offer = R"(,"hashes":[")" + hash + R"("])";
  message(R"("e1")", "transfer_reply", offer);
  message(R"("e2")", "transfer_reply", offer);
  // Neither thumbnail exists yet: both engines fetch it; the second is not stored.
  ASSERT_EQ(calls_.size(), 2u);
  std::vector<peer_call> thumbs = std::exchange(calls_, {});
  const auto content = [](const std::string& text) {
    json::value r = json::value::make_object();
    r["code"] = std::int64_t{0};
    r["data"] = json::value::make_object();
    r["data"]["Content"] = stdx::binary(std::string(text));
    return r;
  };
  thumbs[0].answer(content("first"));
  EXPECT_EQ(next_call().text, block_call("e1", hash, 0));
  thumbs[1].answer(content("second"));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(rows("SELECT i.serial_number, t.serial_number, CAST(t.image_thumbnail AS TEXT) "
                 "FROM images i JOIN image_thumbnails t USING (imageid) WHERE imageid = 11"),
            "1|1|first");

  // A thumbnail refused: that engine's offer is withdrawn and the engine moves on.
  want(12, "other", "peer-a", 0, 5);
  monitor_->schedule_sync_transfers();
  message(R"("e2")", "transfer_reply", R"(,"hashes":["other"])");
  peer_call c = next_call();
  EXPECT_EQ(c.text, R"(e2 getThumbnail {"FileHash":"other"})");
  take_log();
  c.answer(error_reply(7));
  EXPECT_TRUE(contains(take_log(), "WARNING: thumb_download: peer returned error (7) \"refused\""));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(
      rows("SELECT engineid, available FROM temp.transfers_current WHERE imageid = 12 ORDER BY 1"),
      "e1|0 e2|0");
}

// A call that fails for want of the engine (code 10: the relay refused it as not online, or the
// session failed or ended; code 11: no reply by the deadline) says nothing of the photo: its
// offer stays, and the engine's downloads wait, with one WARNING for a run of such failures,
// 30 s, then twice as long after each failure up to 8 min, and start again by themselves with
// one call, not one per photo left.  An answer of the engine starts the next run at 30 s again;
// a listing or a transfer reply ends the wait at once.  An error about one photo withdraws only
// that offer, and a failure of a call started before the engine was seen again stops nothing.
TEST_F(PeerTransfersTest, AnEngineThatDoesNotAnswerIsTriedAgainAfterAWaitThatGrows) {
  const auto [bytes, hash] = photo_bytes(40000, 'u');
  // Photos 11..15 of e1; 15 has no thumbnail yet.
  const std::string offered = wanted_photos(11, 5, hash, bytes.size(), 14);
  const std::string offer = R"(,"hashes":[)" + offered + "]";
  const std::string waiting = "WARNING: PeerMonitor: downloads from e1 wait until it is online";
  listing("e1");
  monitor_->schedule_sync_transfers();
  take_calls();
  run_jobs();
  message(R"("e1")", "transfer_reply", offer);
  const auto failure = [](std::int64_t code) {
    json::value r = error_reply(code);
    r["error"] = code == 10 ? "connection shutdown" : "call timed out";
    return r;
  };
  const auto count = [](const std::string& log, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const auto all_offered = "11|1 12|1 13|1 14|1 15|1";
  const auto offers_now = [&] {
    return rows("SELECT imageid, available FROM temp.transfers_current ORDER BY 1");
  };
  // The one wait armed: its delay, then nothing asked of e1 whatever passes run, until it ends.
  const auto wait_ends = [&](long seconds) {
    EXPECT_TRUE(calls_.empty()) << calls_.size() << " calls, the first: " << calls_.front().text;
    calls_.clear();
    monitor_->download_sync(library_);
    set_state(12, 0);
    run_jobs();
    EXPECT_TRUE(calls_.empty());
    calls_.clear();
    ASSERT_EQ(timers_.size(), 1u);
    EXPECT_EQ(timers_[0].delay, std::chrono::seconds(seconds));
    std::exchange(timers_, {})[0].job();
  };

  // The thumbnail's call fails again and again: the offer stays, the waits grow and cap, each
  // ends in one call, the same thumbnail's, and the WARNING comes once.
  take_log();
  const std::string thumbnail = R"(e1 getThumbnail {"FileHash":"w15"})";
  const struct {
    std::int64_t code;
    long wait;
  } thumbnail_failures[] = {{10, 30}, {11, 60}, {10, 120}, {10, 240}, {11, 480}, {10, 480}};
  for (const auto& f : thumbnail_failures) {
    SCOPED_TRACE(f.wait);
    peer_call c = next_call();
    ASSERT_EQ(c.text, thumbnail);
    c.answer(failure(f.code));
    EXPECT_EQ(offers_now(), all_offered);
    wait_ends(f.wait);
  }
  EXPECT_EQ(count(take_log(), waiting), 1u);
  // It answers: the run of failures ends.
  {
    json::value stored = reply_of("");
    stored["data"] = json::value::make_object();
    stored["data"]["Content"] = stdx::binary(std::string("T"));
    next_call().answer(stored);
  }

  // A block's call fails after a block came: the download pauses at its offset, its offer
  // kept, and after the first wait again (with a WARNING again) it resumes there.
  peer_call c = next_call();
  ASSERT_EQ(c.text, block_call("e1", hash, 0));
  c.answer(reply_of(bytes.substr(0, 16384)));
  c = next_call();
  ASSERT_EQ(c.text, block_call("e1", hash, 16384));
  c.answer(failure(10));
  EXPECT_EQ(offers_now(), all_offered);
  EXPECT_EQ(count(take_log(), waiting), 1u);
  wait_ends(30);
  c = next_call();
  ASSERT_EQ(c.text, block_call("e1", hash, 16384));
  c.answer(failure(11));
  EXPECT_EQ(count(take_log(), waiting), 0u);

  // A transfer reply while it waits: it goes on at once, and the wait's end asks nothing more.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].delay, std::chrono::seconds(60));
  message(R"("e1")", "transfer_reply", offer);
  c = next_call();
  ASSERT_EQ(c.text, block_call("e1", hash, 16384));
  std::exchange(timers_, {})[0].job();
  EXPECT_TRUE(calls_.empty());
  // An error about one photo withdraws its offer alone, and arms no wait: e1 goes on with the
  // next photo.
  c.answer(error_reply(5));
  EXPECT_TRUE(timers_.empty());
  c = next_call();
  EXPECT_EQ(c.text, block_call("e1", "w12", 0));
  // A failure of a call started before e1 was seen again (offering photo 11 anew) stops
  // nothing: e1 resumes photo 11.
  message(R"("e1")", "transfer_reply", offer);
  EXPECT_TRUE(calls_.empty());
  take_log();
  c.answer(failure(10));
  EXPECT_EQ(count(take_log(), waiting), 0u);
  EXPECT_TRUE(timers_.empty());
  EXPECT_EQ(next_call().text, block_call("e1", hash, 16384));
  EXPECT_EQ(offers_now(), "11|1 12|1 13|1 14|1 15|1");
}

TEST_F(PeerTransfersTest, AWriteFailureEndsTheTransferWithState3) {
  const auto small = small_transfer_folder();
  if (!small) GTEST_SKIP() << "mounting a tmpfs needs root with CAP_SYS_ADMIN";
  const auto [bytes, hash] = photo_bytes(200000, 'f');
  want(11, hash, "peer-a", 0, bytes.size());
  exec("INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) VALUES (11,1,x'00');");
  listing("e1");
  monitor_->schedule_sync_transfers();
  message(R"("e1")", "transfer_reply", R"(,"hashes":[")" + hash + R"("])");
  std::uint32_t offset = 0;
  for (int guard_count = 0; !calls_.empty() && guard_count < 20; ++guard_count) {
    peer_call c = next_call();
    ASSERT_EQ(c.text, block_call("e1", hash, offset));
    c.answer(reply_of(bytes.substr(offset, 16384)));
    offset += 16384;
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_LT(offset, bytes.size());
  EXPECT_EQ(rows("SELECT transfer_state FROM transfers"), "3");
  EXPECT_TRUE(std::filesystem::is_empty(transfer_folder()));
}

}  // namespace peer_transfers_test
}  // namespace Logic
