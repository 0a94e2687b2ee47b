// Tests only: the photo library of ui_photo_fixture.hpp shared with peers, and peer sessions on
// it.  On top of `populate_photos`:
//
//   own accounts (user key "reg/user/AccountId", switched by `own`), each with its permission
//   table and its "/sharing/enable" value:
//     "Me"     sharing true: peer-a allowed album 1, group guid-1 allowed album 9, peer-b
//              allowed album 4, peer-c allowed album 1
//     "Other"  sharing true: every album allowed (root policy), peer-b denied album 3
//     "Str"    sharing "true" (a string), "Off" sharing false: both allow peer-a album 1
//   peers     1 peer-a (in group guid-1), 2 peer-b, 3 peer-c in state 2, 4 peer-d (in guid-1)
//
// `call` runs a method through a session's own dispatch: its reply text (members sorted), or
// "error <kind>: <text>".  Ids are written in the text form ("a1", "i3", "p2", "f1").
#pragma once

#include <map>
#include <memory>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/testing/ui_photo_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "dba/transaction.hpp"

namespace Logic::testing {

class peer_state_test_base : public ui_photo_test {
 protected:
  void SetUp() override {
    ui_photo_test::SetUp();
    encoding_ = Data::id_json_encoding();
    Data::set_id_json_encoding(2);
    populate_photos();
    exec_user(
        "INSERT INTO peers(peerid,account_id,peer_state) VALUES (3,'peer-c',2),(4,'peer-d',0);"
        "INSERT INTO peers_in_groups(groupid,peerid) VALUES (1,4);");
    share("Me", json::value(true),
          "(NULL,1,'peer-a',1),(NULL,9,'guid-1',1),(NULL,4,'peer-b',1),(NULL,1,'peer-c',1)");
    share("Other", json::value(true), "(NULL,NULL,NULL,1),(NULL,3,'peer-b',2)");
    share("Str", json::value("true"), "(NULL,1,'peer-a',1)");
    share("Off", json::value(false), "(NULL,1,'peer-a',1)");
    own("Me");
  }
  void TearDown() override {
    sessions_.clear();
    Data::set_id_json_encoding(encoding_);
    ui_photo_test::TearDown();
  }

  // Makes `account` the own account.
  void own(const std::string& account) {
    dba::unique_transaction tr(*users_);
    Data::User::Config(*users_).set("reg/user/AccountId", json::value(account));
    tr.commit();
  }
  // Gives `account` a permission table holding `rules` (album_type, albumid, entityid,
  // permission) and its sharing value.
  void share(const std::string& account, const json::value& sharing, const std::string& rules) {
    std::string table;
    {
      dba::unique_transaction tr(*library_);
      Data::Lib::Config config(*library_);
      table = config.ensure_table_permissions(account);
      config.set("account/" + account + "/sharing/enable", sharing);
      tr.commit();
    }
    exec("INSERT INTO " + table + "(album_type,albumid,entityid,permission) VALUES " + rules + ";");
  }

  // The session of peer `peer` (one per peer, made on first use).
  PeerState& session(std::int64_t peer) {
    auto& s = sessions_[peer];
    if (!s) s = PeerState::create(Data::User::PeerId(peer), nullptr);
    return *s;
  }
  // The outcome of one call: the reply's text, or "error <kind>: <text>", where the text of an
  // error the RPC layer wrapped ("... (was: <cause>)") is its cause.
  std::string call(std::int64_t peer, const std::string& method, const std::string& args = "{}") {
    const reply r = testing::call(session(peer), method, parse(args));
    if (r.code == 0) return text(r.value);
    std::string error = r.error;
    if (const auto was = error.find(" (was: "); was != std::string::npos && error.ends_with(")"))
      error = error.substr(was + 7, error.size() - was - 8);
    return "error " + std::to_string(r.code) + ": " + error;
  }
  // The reply value of a call that must succeed.
  json::value value(std::int64_t peer, const std::string& method, const std::string& args = "{}") {
    const reply r = testing::call(session(peer), method, parse(args));
    EXPECT_EQ(r.code, 0) << method << " " << args << ": " << r.error;
    return r.value;
  }

  std::map<std::int64_t, std::shared_ptr<PeerState>> sessions_;
  std::uint32_t encoding_ = 0;
};

}  // namespace Logic::testing
