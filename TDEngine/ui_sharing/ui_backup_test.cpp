// The UI's backup and restore methods on a library opened by the library service, with its
// backup manager talking to the fake backup server (TDEngine/testing/fake_backup.py).  The
// manager's own timer never fires here: every conversation is one a handler asked for.
#include "TDEngine/ui_sharing/ui_backup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/testing/backup_test_support.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "applog/testing.hpp"
#include "comm/protocol_rpc.hpp"

namespace ui_backup_test {

using Logic::BackupManager;
using Logic::testing::fake_backup_server;
using Logic::testing::manual_timers;
using Logic::testing::outcome_of;
using Logic::testing::parse;
using Logic::testing::text;

// Photo downloads the fake holds until released: restores started by a handler stay pending.
constexpr const char* k_held_restores =
    R"({"replies": {"startDownloadImage": [{"hold": true}, {"hold": true}]}})";

class UiBackupTest : public Logic::testing::ui_harness_test {
 protected:
  void SetUp() override {
    ui_harness_test::SetUp();
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    comm::register_rpc_protocols();
    log_ = std::make_shared<Logic::testing::waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    std::filesystem::create_directories(path("store"));
  }
  void TearDown() override {
    ui_.reset();
    stop_serving();
    BackupManager::configure(std::nullopt);
    server_.reset();
    sink_.reset();
    ui_harness_test::TearDown();
  }

  // Serves the library with backup `enabled` against a fake server running `script`.
  void serve_backup(bool enabled = true, const std::string& script = "{}") {
    server_ = std::make_unique<fake_backup_server>(path("store"), script);
    Logic::testing::store_engine_identity();
    Logic::testing::store_user_config("backup/enabled", json::value(enabled));
    BackupManager::configure(Logic::testing::backup_settings(server_->port(), timers_, idle_));
    port_ = serve({&Logic::register_backup_methods});
    ui_ = std::make_shared<Logic::testing::table_local_ui>(*table_);
  }
  json::value call(const std::string& method, const std::string& args = "{}") {
    return table_->find(method)(*ui_, parse(args)).to_value();
  }
  std::string outcome(const std::string& method, const std::string& args = "{}") {
    return outcome_of([&] { return call(method, args); });
  }
  std::shared_ptr<BackupManager> manager() { return Logic::Library::current()->backup(); }
  // The files "lib-*.db" in the library's data folder.
  std::size_t temporary_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(base_) /
                                                             Data::LibDB::data_folder))
      if (e.path().filename().string().rfind("lib-", 0) == 0) ++n;
    return n;
  }
  // The "ImagesToRestore" values broadcast so far, in order.
  std::vector<std::string> restore_counts() {
    std::vector<std::string> values;
    for (const std::string& e : parent_->events()) {
      const auto at = e.find(R"("kind":"ImagesToRestore")");
      if (e.rfind("LibraryUpdated", 0) != 0 || at == std::string::npos) continue;
      const auto start = e.rfind(R"({"data":)", at);
      values.push_back(e.substr(start + 8, at - start - 9));
    }
    return values;
  }
  // A photo's presence, backup and restore flags.
  void flags(int id, bool present, int backup, int restore) {
    exec("UPDATE images SET present=" + std::to_string(present) +
         ", backup_flag=" + std::to_string(backup) + ", restore_flag=" + std::to_string(restore) +
         " WHERE imageid=" + std::to_string(id));
  }

  std::shared_ptr<Logic::testing::waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  manual_timers timers_, idle_;
  std::unique_ptr<fake_backup_server> server_;
  std::shared_ptr<Logic::LocalUI> ui_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Logic::testing::recording_parent> parent_ =
      std::make_shared<Logic::testing::recording_parent>();
  std::shared_ptr<Logic::RemoteUI> listener_ = Logic::RemoteUI::create(parent_);
};

// Each step's reply, and whether the library then holds a backup manager (a new one each time
// the setting is written true).
TEST_F(UiBackupTest, TheSettingSwitchesTheLibrarysManager) {
  serve_backup(false);
  const struct {
    const char* method;
    const char* args;
    const char* reply;
    bool manager;
  } steps[] = {
      {"getBackupConfig", "{}", R"({"Enabled":false})", false},
      {"getBackupInstances", "{}", "error: backup not enabled", false},
      {"setBackupConfig", R"({"Enabled":true})", R"({"Enabled":true})", true},
      {"setBackupConfig", "{}", R"({"Enabled":true})", true},
      {"getBackupConfig", "{}", R"({"Enabled":true})", true},
      {"setBackupConfig", R"({"Enabled":"yes"})", R"({"Enabled":false})", false},
      {"setBackupConfig", R"({"Enabled":true})", R"({"Enabled":true})", true},
      {"setBackupConfig", R"({"Enabled":1})", R"({"Enabled":false})", false},
      {"setBackupConfig", "{}", R"({"Enabled":false})", false},
  };
  std::shared_ptr<BackupManager> before;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.args);
    EXPECT_EQ(outcome(s.method, s.args), s.reply);
    const std::shared_ptr<BackupManager> now = manager();
    EXPECT_EQ(now != nullptr, s.manager);
    if (now && std::string(s.method) == "setBackupConfig") {
      EXPECT_NE(now, before);
    }
    before = now;
  }
  EXPECT_EQ(text(Data::User::Config(*Data::UserDB::get()).get("backup/enabled")), "false");
  Logic::testing::store_user_config("backup/enabled", json::value("x"));
  EXPECT_EQ(outcome("getBackupConfig"), R"({"Enabled":"x"})");
  EXPECT_EQ(server_->calls("authenticate"), 0u);
}

// The setting belongs to the user: with no library open it is stored, and the next library
// opened reads it.
TEST_F(UiBackupTest, WithNoLibraryOpenTheSettingIsStoredForTheNextOne) {
  serve_backup(false);
  Logic::Library::close();
  EXPECT_EQ(outcome("setBackupConfig", R"({"Enabled":true})"), R"({"Enabled":true})");
  EXPECT_EQ(text(Data::User::Config(*Data::UserDB::get()).get("backup/enabled")), "true");
}

TEST_F(UiBackupTest, WithoutBackupNothingIsMarkedOrWritten) {
  photo(1, "", false, false);
  flags(1, false, 1, 0);
  serve_backup(false);
  EXPECT_EQ(outcome("restorePhotos", R"({"ImageIds":[21]})"), "error: backup not enabled");
  EXPECT_EQ(outcome("restoreLibraryAndMerge", R"({"id":"5"})"), "error: backup not enabled");
  // The id is read before any connection is asked for.
  EXPECT_EQ(outcome("restoreLibraryAndMerge", "{}").rfind("error: json::bad_get", 0), 0u);
  EXPECT_EQ(temporary_files(), 0u);
  EXPECT_EQ(rows("SELECT restore_flag FROM images"), "0");
}

// Photos 1-6 in every state that matters; the UI asks for some of them.  Only the eligible (or
// marked) photos among those asked for change, the reply names them as the local UI writes ids
// (16n + 5), and the counter follows the photos waiting.
TEST_F(UiBackupTest, MarksAndWithdrawals) {
  for (int id = 1; id <= 6; ++id) photo(id);
  flags(1, false, 1, 0);  // eligible
  flags(2, false, 1, 2);  // waiting already
  flags(3, true, 1, 0);   // on disk
  flags(4, false, 0, 0);  // never backed up
  flags(5, false, 1, 0);  // eligible, not asked for
  flags(6, true, 1, 2);   // marked, its file came back
  // The restore started for photos 1 and 2 waits on the server, so the marks stay as the
  // handlers leave them.
  exec(
      "INSERT INTO image_fragments(imageid,frag_num,frag_size,frag_hash,enc_hash)"
      " VALUES (1,0,10,'plain-1','cipher-1'),(2,0,10,'plain-2','cipher-2')");
  serve_backup(true, k_held_restores);
  EXPECT_EQ(outcome("restorePhotos", R"({"ImageIds":[21,37,53,69,101,"i99"]})"), "[21]");
  ASSERT_TRUE(server_->wait_call("startDownloadImage"));
  EXPECT_EQ(outcome("restorePhotos", R"({"ImageIds":[21,37,53,69,101]})"), "[]");
  EXPECT_EQ(rows("SELECT imageid, restore_flag FROM images ORDER BY imageid"),
            "1|2 2|2 3|0 4|0 5|0 6|2");
  EXPECT_EQ(outcome("unrestorePhotos", R"({"ImageIds":[37,101,53]})"), "[37,101]");
  EXPECT_EQ(outcome("unrestorePhotos", "{\"ImageIds\":[]}"), "[]");
  EXPECT_EQ(rows("SELECT imageid, restore_flag FROM images ORDER BY imageid"),
            "1|2 2|0 3|0 4|0 5|0 6|0");
  EXPECT_EQ(restore_counts(), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(server_->calls("authenticate"), 1u);

  // Arguments that are no id arrays change nothing.
  const struct {
    const char* args;
    const char* error;
  } bad[] = {
      {"{}", "error: json::bad_get: expected array but found null"},
      {R"({"ImageIds":21})", "error: json::bad_get: expected array but found integer"},
      {R"({"ImageIds":[37,"x"]})", "error: "},
  };
  for (const auto& b : bad) {
    for (const char* method : {"restorePhotos", "unrestorePhotos"}) {
      SCOPED_TRACE(std::string(method) + " " + b.args);
      EXPECT_EQ(outcome(method, b.args).rfind(b.error, 0), 0u) << outcome(method, b.args);
    }
  }
  EXPECT_EQ(rows("SELECT imageid, restore_flag FROM images ORDER BY imageid"),
            "1|2 2|0 3|0 4|0 5|0 6|0");
  server_->events().send(R"({"cmd": "release"})");
}

// A copy to merge: photos 1 and 2 on disk and backed up (they come back marked), 3 backed up
// but gone (merged, not marked), 4 neither (left out).
void make_copy(const std::string& folder, const std::string& file) {
  std::filesystem::create_directories(folder);
  auto copy = Data::LibDB::make(folder);
  copy->create();
  {
    dba::unique_transaction t(*copy);
    sqlite::exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
        "present,backup_flag,add_date) VALUES"
        " (1,10,'h1',1,1,'20100101T120000',1,1,'20110101T000000'),"
        " (2,10,'h2',1,1,'20100102T120000',1,1,'20110101T000000'),"
        " (3,10,'h3',1,1,'20100103T120000',0,1,'20110101T000000'),"
        " (4,10,'h4',1,1,'20100104T120000',0,0,'20110101T000000');"
        "INSERT INTO image_fragments(imageid,frag_num,frag_size,frag_hash,enc_hash) VALUES"
        " (1,0,10,'p1','c1'),(2,0,10,'p2','c2'),(3,0,10,'p3','c3');",
        copy->write_db());
    t.commit();
  }
  copy->close();
  std::filesystem::copy_file(
      std::filesystem::path(folder) / Data::LibDB::data_folder / Data::LibDB::main_file, file);
}

// Through a UI client on the UI port, as a background call: progress 110 ... 111, the merge,
// the counter at the photos waiting, no file left behind.
TEST_F(UiBackupTest, ALibraryCopyIsDownloadedMergedAndItsPhotosRestored) {
  make_copy(path("copy"), path("store/instance-5.db"));
  serve_backup(true, k_held_restores);
  const std::string out = python(
      port_,
      R"({"method": "bgAsync", "args": {"method": "restoreLibraryAndMerge", "args": {"id": "5"}}})",
      R"("code":0)");
  EXPECT_NE(out.find(R"("localizationId":110)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("localizationId":111)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("step":"download complete")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"data":2,"kind":"ImagesToRestore"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("code":0,"data":null)"), std::string::npos) << out;
  EXPECT_EQ(temporary_files(), 0u);
  ASSERT_TRUE(server_->wait_call("startDownloadImage"));
  EXPECT_EQ(rows("SELECT file_hash, present, restore_flag FROM images ORDER BY file_hash"),
            "h1|0|2 h2|0|2 h3|0|-");
  server_->events().send(R"({"cmd": "release"})");
}

TEST_F(UiBackupTest, ADamagedCopyMergesNothing) {
  std::ofstream(path("store/instance-6.db"), std::ios::binary)
      << std::string(8192, 'x');  // not a database at all
  serve_backup();
  for (const char* id : {"6"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outcome("restoreLibraryAndMerge", std::string(R"({"id":")") + id + "\"}"),
              "error: library copy damaged");
    EXPECT_EQ(temporary_files(), 0u);
    EXPECT_EQ(rows("SELECT count(*) FROM images"), "0");
  }
  EXPECT_EQ(outcome("restoreLibraryAndMerge", R"({"id":"99"})").rfind("error: not found", 0), 0u);
}

TEST_F(UiBackupTest, TheServersListIsPassedOnUnchanged) {
  make_copy(path("copy"), path("store/instance-5.db"));
  serve_backup();
  const std::string size = std::to_string(std::filesystem::file_size(path("store/instance-5.db")));
  EXPECT_EQ(outcome("getBackupInstances"),
            R"([{"date":"2026-01-02T03:04:05","id":5,"size":)" + size + "}]");
  const std::string lines =
      python(port_, R"({"method": "getBackupInstances"})"
                    "\n"
                    R"({"method": "restorePhotos", "args": {"ImageIds": 3}})");
  EXPECT_NE(lines.find(R"("id":5)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("expected array but found integer"), std::string::npos) << lines;
}

}  // namespace ui_backup_test
