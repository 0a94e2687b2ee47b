// Test support of the peer monitor's tests: a relay that records the monitor's calls, a user
// database in a temporary folder with rows put by value or by SQL and read back with the
// sqlite3 tool, the monitor's log, and a scheduler that runs the monitor's jobs when the test
// says (the relay's strand and clock).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"

namespace Logic::peer_monitor_fixture {

using Data::User::PeerId;
using Data::User::Peers;

struct RecordingRelay : PeerRelay {
  void call(const std::string& method, const json::value& args) override {
    std::ostringstream os;
    os << method << " " << args;
    calls.push_back(os.str());
  }
  std::vector<std::string> calls;
};

using dba::testing::command_output;

// The relay's address of a text, as openssl computes it.
inline std::string openssl_sha1(const std::string& text) {
  return command_output("printf '%s' '" + text + "' | openssl dgst -sha1 -r").substr(0, 40);
}

struct Row {
  std::int64_t id;
  int state;
  std::optional<std::string> account = {}, link = {}, hash = {}, email = {}, name = {};
  std::int64_t sn = 0;
  std::optional<std::int64_t> profile_sn = {};
  std::optional<std::string> invite_message = {};
};

class PeerMonitorTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    users_ = Data::UserDB::create();
    users_->open(path("user.db"));
    db_ = *users_;
    sink_ = std::make_shared<applog::ostream_sink>(log_, applog::INFO);
    applog::add_sink(sink_);
    relay_ = std::make_shared<RecordingRelay>();
    monitor_ = PeerMonitor::create(relay_, db_, recording_options());
  }
  // Options whose hooks record what the monitor asks of the registration manager and the
  // application.
  PeerMonitorOptions recording_options() {
    PeerMonitorOptions options;
    options.refresh_links = [this](PeerId peer) { refreshed_.push_back(peer.value); };
    options.invitation_received = [this] { ++invitations_; };
    return options;
  }
  void TearDown() override {
    applog::remove_sink(sink_);
    monitor_.reset();
    db_ = {};
    users_.reset();
    temp_dir_test::TearDown();
  }

  void config(const std::string& key, const json::value& v) {
    dba::unique_transaction t(db_);
    Data::User::Config c(db_);
    c.set(key, v);
    t.commit();
  }
  void me(const std::string& account = "acc-me", const std::string& email = "me@example.org") {
    config("reg/user/AccountId", account);
    config("reg/user/Email", email);
    config("remote/display_name", "Me");
  }
  void put(const Row& r) {
    dba::unique_transaction t(db_);
    Peers p(db_);
    p.deleteWhere(p.peerid == PeerId(r.id));
    p.peerid.set(PeerId(r.id));
    p.peer_state.set(Peers::peer_state_type(r.state));
    if (r.account) p.account_id.set(*r.account);
    if (r.link) p.link_id.set(*r.link);
    if (r.hash) p.link_hash.set(*r.hash);
    if (r.email) p.peer_email.set(*r.email);
    if (r.name) p.peer_name.set(*r.name);
    if (r.profile_sn) p.profile_sn.set(*r.profile_sn);
    if (r.invite_message) p.invite_message.set(*r.invite_message);
    p.peer_sn.set(r.sn);
    p.insert();
    t.commit();
  }
  // One line per peer: id state sn hash account link email message.
  std::vector<std::string> peers() {
    dba::shared_transaction t(db_);
    Peers p(db_);
    std::vector<std::string> out;
    const auto text = [](const auto& c) { return c.is_null() ? std::string("NULL") : c.get(); };
    for (p.select(dba::sql_boolean::constant(true), {}); p.current_row() < p.row_count();
         p.next()) {
      out.push_back(std::to_string(p.peerid.get().value) + " " +
                    std::to_string(p.peer_state.get()) + " " + std::to_string(p.peer_sn.get()) +
                    " " + text(p.link_hash) + " " + text(p.account_id) + " " + text(p.link_id) +
                    " " + text(p.peer_email) + " " + text(p.invite_message));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every row of the peer monitor's tables, the temporary ones included (the database is held
  // exclusively, and its temporary tables are its connection's own).
  std::string dump() {
    std::string out;
    for (const char* table : {"peers", "peer_profile", "config_vars", "peer_groups",
                              "peers_in_groups", "temp.peer_engines", "temp.peer_libraries"})
      out += std::string(table) + ":\n" +
             query(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
    return out;
  }
  std::vector<std::string> take_calls() { return std::exchange(relay_->calls, {}); }
  std::string take_log() {
    std::string s = log_.str();
    log_.str("");
    return s;
  }
  void notify(const std::string& name, const std::string& data_json) {
    PeerMonitor::notification(monitor_, name, json::decode_json(data_json));
  }

  // Runs `text` on the user database in one transaction.
  void exec(const std::string& text) {
    dba::unique_transaction t(db_);
    sqlite::exec(text, db_.write_db());
    t.commit();
  }
  // Rows of `sql` on the user database's connection: columns joined by "|", each row ended by
  // a line feed, NULL written as NULL.
  std::string query(const std::string& sql) {
    std::string out;
    const auto collect = [](void* target, int n, char** values, char**) {
      std::string& o = *static_cast<std::string*>(target);
      for (int i = 0; i < n; ++i) o += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
      o += "\n";
      return 0;
    };
    char* error = nullptr;
    sqlite3_exec(db_.write_db()->get(), sql.c_str(), collect, &out, &error);
    if (error) {
      out += std::string("error: ") + error;
      sqlite3_free(error);
    }
    return out;
  }
  // The peer rows, column by column: peerid|state|sn|hash|account|link|name|email|message|
  // profile_sn.
  std::string peer_rows() {
    return query(
        "SELECT peerid, peer_state, peer_sn, link_hash, account_id, link_id, peer_name, "
        "peer_email, invite_message, profile_sn FROM peers ORDER BY peerid");
  }

  std::shared_ptr<Data::UserDB> users_;
  dba::db_sqlite db_;
  std::ostringstream log_;
  std::shared_ptr<applog::ostream_sink> sink_;
  std::shared_ptr<RecordingRelay> relay_;
  std::shared_ptr<PeerMonitor> monitor_;
  std::vector<std::int64_t> refreshed_;
  int invitations_ = 0;
};

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Jobs the monitor asks to run later, run when the test says: the relay's strand and clock.
struct ManualScheduler {
  struct Job {
    std::chrono::milliseconds delay;
    std::function<void()> run;
  };
  std::vector<Job> jobs;
  PeerMonitorOptions options(bool auto_accept) {
    PeerMonitorOptions out;
    out.auto_accept_invite = auto_accept;
    out.schedule = [this](std::chrono::milliseconds d, std::function<void()> job) {
      jobs.push_back({d, std::move(job)});
    };
    return out;
  }
  // Runs the jobs due within `elapsed` in order; returns how many ran.
  std::size_t run_due(std::chrono::milliseconds elapsed) {
    std::size_t ran = 0;
    for (std::size_t i = 0; i < jobs.size();) {
      if (jobs[i].delay <= elapsed) {
        auto job = std::move(jobs[i].run);
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
        job();
        ++ran;
      } else {
        jobs[i].delay -= elapsed;
        ++i;
      }
    }
    return ran;
  }
};

// A monitor's world on the UI tests' library: `account` shares it with its peers (the
// permission rows `grants` after the default one), peer 1 is online with engines e1 and e2 and
// peer 2 with e3; the relay's calls and the INFO log are recorded.  The test makes `monitor_`.
class library_monitor_test : public testing::ui_library_test {
 protected:
  void share(const std::string& account, const std::string& grants) {
    populate();
    account_ = account;
    {
      dba::unique_transaction t(*library_);
      table_ = Data::Lib::Config(*library_).ensure_table_permissions(account);
      t.commit();
    }
    sharing(true);
    exec("INSERT INTO " + table_ +
         "(album_type,albumid,entityid,permission) VALUES (NULL,NULL,NULL,2)," + grants + ";");
    user_config("reg/user/AccountId", json::value(account));
    exec_user("INSERT INTO peer_engines(engineid,peerid) VALUES ('e1',1),('e2',1),('e3',2);");
    sink_ = std::make_shared<applog::ostream_sink>(log_, applog::INFO);
    applog::add_sink(sink_);
    relay_ = std::make_shared<RecordingRelay>();
  }
  void TearDown() override {
    if (sink_) applog::remove_sink(sink_);
    monitor_.reset();
    ui_library_test::TearDown();
  }
  void user_config(const std::string& key, const json::value& value) {
    dba::unique_transaction t(*users_);
    Data::User::Config(*users_).set(key, value);
    t.commit();
  }
  void sharing(bool on) {
    dba::unique_transaction t(*library_);
    Data::Lib::Config config(*library_);
    config.set(*Data::Lib::Config::account_key(account_, "/sharing/enable"), on);
    t.commit();
  }
  std::vector<std::string> take_calls() { return std::exchange(relay_->calls, {}); }
  std::string take_log() { return std::exchange(log_, std::ostringstream()).str(); }

  // Transfers of photos from contacts' libraries.  Image `image`'s row goes to `state`.
  void set_state(int image, int state) {
    dba::unique_transaction t(*library_);
    Data::Lib::Transfers transfers(*library_);
    transfers.transfer_state.set(Data::Lib::Transfers::transfer_state_type(state));
    transfers.update(transfers.transfer_imageid == Data::Lib::ImageId(image));
    t.commit();
  }
  std::string transfer_folder() { return base_ + "/Tandorelle Data/transfer"; }
  // The library file name's stem of a photo's hash: what is not a letter or digit becomes "x".
  static std::string stem(std::string hash) {
    for (char& c : hash)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = 'x';
    return hash;
  }
  // The transfer folder on a 64 KiB file system of its own, unmounted when the result goes;
  // null when this process may not mount one (it takes root with CAP_SYS_ADMIN).
  struct mounted_folder {
    std::string folder;
    ~mounted_folder() { std::system(("umount '" + folder + "'").c_str()); }
  };
  std::unique_ptr<mounted_folder> small_transfer_folder() {
    std::filesystem::create_directories(transfer_folder());
    if (std::system(
            ("mount -t tmpfs -o size=64k tmpfs '" + transfer_folder() + "' 2>/dev/null").c_str()) !=
        0)
      return nullptr;
    // Made in place: a moved-from copy would unmount it on the way.
    return std::unique_ptr<mounted_folder>(new mounted_folder{transfer_folder()});
  }
  // The bytes of the library's file `name`.
  std::string library_file(const std::string& name) {
    std::ifstream in(base_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An absent image wanted from `account`'s library.  Its transfer row goes through the table
  // layer, as the UI's transfer start writes it: the commit names "main.transfers".
  void want(int id, const std::string& hash, const std::string& account = "peer-a", int state = 0,
            std::size_t size = 20000) {
    const std::string n = std::to_string(id);
    exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,present) "
        "VALUES (" +
        n + "," + std::to_string(size) + ",'" + hash + "',1,1,0);");
    dba::unique_transaction t(*library_);
    Data::Lib::Transfers transfers(*library_);
    transfers.transferid.set(Data::Lib::TransferId(id));
    transfers.transfer_imageid.set(Data::Lib::ImageId(id));
    transfers.transfer_peerid.set(account);
    transfers.transfer_state.set(Data::Lib::Transfers::transfer_state_type(state));
    transfers.insert();
    t.commit();
  }
  void listing(const std::string& engine) {
    exec_user("INSERT INTO peer_libraries(engineid,lib_handle,lib_data) VALUES ('" + engine +
              "',0,'{}');");
  }

  std::string account_;
  std::string table_;
  std::ostringstream log_;
  std::shared_ptr<applog::ostream_sink> sink_;
  std::shared_ptr<RecordingRelay> relay_;
  std::shared_ptr<PeerMonitor> monitor_;
};

}  // namespace Logic::peer_monitor_fixture
