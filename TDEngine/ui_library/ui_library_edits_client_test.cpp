// The library-wide edits and album permissions as a UI client meets them: a Python client on
// the port of an in-process UI server (testing/ui_harness.hpp, not the built program), curl
// for the HTTP side, and sqlite3 on the library file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_library/ui_albums.hpp"

extern char** environ;

namespace Logic {
namespace ui_library_edits_client_test {

using testing::parse;
using testing::text;

// The harness's Python client kept running between calls, so that the test can look at the
// library while the conversation (and the undo records it holds) lives.  Its standard input and
// output are one socket pair: a write after the client died fails instead of raising SIGPIPE.
class python_session {
 public:
  python_session(const std::string& script, std::uint16_t port) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string port_text = std::to_string(port);
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(port_text.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  python_session(const python_session&) = delete;
  python_session& operator=(const python_session&) = delete;
  ~python_session() { end(); }

  // Sends one call ({"method", "args"}) and returns its reply line ("" once the client ended).
  std::string call(const std::string& line) {
    const std::string out = line + "\n";
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    for (char c; ::recv(fd_, &c, 1, 0) == 1;) {
      reply += c;
      if (c == '\n') return reply;
    }
    return {};
  }
  // Closes the client's input and waits for it to leave (its UI conversation ends with it).
  void end() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_WR);
      for (char c; ::recv(fd_, &c, 1, 0) == 1;) {
      }
      ::close(fd_);
      fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The reply's "data" as JSON text, or the whole line when the call failed.
std::string data_of(const std::string& reply) {
  const json::value m = parse(reply);
  return m["code"].get_integer() == 0 ? text(m["data"]) : reply;
}

class LibraryEditsOverTheSocket : public testing::ui_harness_test {
 protected:
  void SetUp() override {
    ui_harness_test::SetUp();
    if (!has_tool("python3 --version") || !has_tool("curl --version") ||
        !has_tool("sqlite3 -version"))
      GTEST_SKIP() << "python3, curl or sqlite3 missing";
    populate();
  }
  std::string client_script() {
    const std::string script = path("session_client.py");
    std::ofstream(script) << testing::python_ui_client;
    return script;
  }
};

// Deleting an album tree (and a face) through an alias marks the rows while the client holds
// the undo record; undoing it through another alias brings back exactly the library before.
TEST_F(LibraryEditsOverTheSocket, DeletedTreeIsFlaggedThenUndone) {
  const std::string before = stable_dump();
  const std::uint16_t port = serve({&register_library_album_methods});
  python_session client(client_script(), port);

  const std::string handle = data_of(
      client.call(R"({"method": "deleteAlbum", "args": {"AlbumId": "a9", "FaceIds": ["f3"]}})"));
  ASSERT_EQ(handle.rfind(R"({"db":)", 0), 0u) << handle;
  // Albums 9 > 5 > 6 and face 3 flagged and counted, nothing else touched.
  const char* const rows[] = {
      "albums VALUES(?,5,9,'fixed','Moved','20100107T120000 0','20100107T120000 0',"
      "'20100108T120000 0',7,1,0);",
      "albums VALUES(?,6,5,'fixed','Child','20100108T120000 0','20100108T120000 0',"
      "'20100108T120000 0',8,1,0);",
      "albums VALUES(?,9,NULL,'fixed','Newer','20100107T120000 0','20100108T120000 0',"
      "'20100109T120000 0',7,1,0);",
      "config_vars VALUES('db/soft_delete_count','?');",
      "faces VALUES(?,3,7,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
      "NULL,NULL,NULL,NULL,0);"};
  std::string flagged;
  for (const char* side : {"- ", "+ "})
    for (std::string row : rows) {
      const bool count = row.starts_with("config_vars");
      row.replace(row.find('?'), 1, side[0] == '-' ? (count ? "0" : "NULL") : (count ? "4" : "1"));
      flagged += side + std::string("INSERT INTO ") + row + "\n";
    }
  EXPECT_EQ(dump_difference(before, stable_dump()), flagged);
  EXPECT_EQ(client.call(R"({"method": "albumsCounts", "args": {"Items": ["albums"]}})"),
            "{\"type\":2,\"id\":2,\"code\":0,\"data\":[5]}\n");

  EXPECT_EQ(
      data_of(client.call(R"({"method": "undeleteAlbums", "args": {"Handle": )" + handle + "}}")),
      "null");
  EXPECT_EQ(dump_difference(before, stable_dump()), "");
  // The record is spent: a second undo finds nothing to bring back.
  const std::string again =
      client.call(R"({"method": "undo", "args": {"handle": )" + handle + "}}");
  EXPECT_NE(again.find(R"("error":)"), std::string::npos) << again;
  client.end();

  EXPECT_EQ(oracle("SELECT group_concat(albumid) FROM (SELECT albumid FROM live_albums ORDER BY "
                   "1); SELECT count(*) FROM live_faces; SELECT count(*) FROM albums WHERE _df "
                   "IS NOT NULL;"),
            "1,2,3,4,5,6,7,9\n4\n0\n");
}

// A client that leaves without undoing takes its undo record along: the marked rows are
// removed for good, their album memberships with them.
TEST_F(LibraryEditsOverTheSocket, LeavingWithoutUndoPurgesTheMarkedRows) {
  const std::uint16_t port = serve({&register_library_album_methods});
  const std::string deleted =
      python(port, R"({"method": "deleteItems", "args": {"ItemIds": ["a9"]}})");
  EXPECT_NE(deleted.find(R"("code":0,"data":{"db":)"), std::string::npos) << deleted;
  EXPECT_EQ(oracle("SELECT group_concat(albumid) FROM (SELECT albumid FROM albums ORDER BY 1); "
                   "SELECT count(*) FROM album_images WHERE albumid IN (5, 6, 9);"),
            "1,2,3,4,7\n0\n");
}

// Permissions set by the Python client are read back over HTTP with curl.
TEST_F(LibraryEditsOverTheSocket, PermissionsSetOverTheSocketAreReadOverHttp) {
  {
    dba::unique_transaction tr(*users_);
    Data::User::Config(*users_).set("reg/user/AccountId", "me");
    tr.commit();
  }
  const std::uint16_t port = serve({&register_library_album_methods});
  EXPECT_EQ(curl(port, "/albumsGetPermissions"),
            R"({"GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[],"Policy":0})");
  const std::string set =
      python(port, R"({"method": "albumsSetPermissions", "args": {"Policy": 1}})");
  EXPECT_NE(set.find(R"("code":0,"data":{"db":)"), std::string::npos) << set;
  EXPECT_EQ(curl(port, "/albumsGetPermissions"),
            R"({"GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[],"Policy":1})");
  // Album 6 (under 5 under 9, none with rules of its own) inherits the root's policy.
  EXPECT_EQ(curl(port, "/albumsGetPermissions?AlbumId=99"),
            R"({"GroupsAllow":[],"GroupsDeny":[],"Inherit":{"GroupsAllow":[],"GroupsDeny":[],)"
            R"("PeersAllow":[],"PeersDeny":[],"Policy":1},"PeersAllow":[],"PeersDeny":[],)"
            R"("Policy":0})");
  EXPECT_EQ(oracle("SELECT name, val FROM config_vars WHERE name LIKE 'account/%';"
                   "SELECT quote(album_type), quote(albumid), quote(entityid), permission "
                   "FROM album_perms_1;"),
            "account/me/table/album_permissions|\"album_perms_1\"\nNULL|NULL|NULL|1\n");
}

}  // namespace ui_library_edits_client_test
}  // namespace Logic
