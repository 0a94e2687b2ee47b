// Peer sessions as another engine meets them: a loopback AMF3 conversation served by a
// PeerState, and peer sessions calling while the UI writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/peers/peer_state_fixture.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "comm/echo_protocol.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/server.hpp"
#include "comm/tcp_connection.hpp"
#include "comm/tls_connection.hpp"

namespace Logic {
namespace peer_state_conversation_test {

using testing::parse;
using testing::text;

// The calling engine's side: a conversation that only makes calls.
class caller : public comm::state {
 public:
  // Recording the event is what lets wait_connected block until the link is up, so that no call is
  // made before it.
  void connected() override { events_.record("connected"); }
  bool wait_connected() { return events_.wait_event("connected"); }

 private:
  comm::testing::event_record events_;
};

// Holds one server and one client connection at a time. Tests that only call serve leave
// connection_ null, and tests that use neither leave both null, which is why TearDown checks them
// before stopping.
class PeerConversation : public testing::peer_state_test_base {
 protected:
  void SetUp() override {
    peer_state_test_base::SetUp();
    comm::register_rpc_protocols();
    std::filesystem::create_directories(path("derived"));
    // The folder is set through a static function and so outlives the fixture object; TearDown
    // sets it back to empty for the tests that follow.
    Data::Lib::Images::set_derived_image_folder(path("derived"));
  }
  void TearDown() override {
    // The client stops first, then the server, and both before the base class takes down the
    // sessions and library they work on. The protocol makers are global as well, so they are
    // replaced by empty ones.
    if (connection_) connection_->stop();
    if (server_) server_->stop(0);
    comm::register_protocol_maker(comm::protocol::JSON, {});
    comm::register_protocol_maker(comm::protocol::AMF3, {});
    Data::Lib::Images::set_derived_image_folder({});
    peer_state_test_base::TearDown();
  }

  // Serves peer `peer` on 127.0.0.1; returns the port.
  std::uint16_t serve(std::int64_t peer) {
    server_ = comm::tcp_server::create(2, std::nullopt);
    // The factory is kept by the server and runs after serve has returned, so it captures peer by
    // value. It makes a new PeerState each time it is called.
    server_->set_factory(0, [peer](const std::shared_ptr<comm::connection>&, int) {
      return std::static_pointer_cast<comm::message_processor>(
          PeerState::create(Data::User::PeerId(peer), nullptr));
    });
    return server_->local_port();
  }
  // Serves peer `peer` and connects to it with protocol `kind`.
  std::shared_ptr<caller> connect(std::int64_t peer, int kind) {
    const std::uint16_t port = serve(peer);
    connection_ = comm::tcp_connection::create(1);
    auto c = std::make_shared<caller>();
    comm::connect_client(*connection_, kind, c, "127.0.0.1", std::to_string(port));
    // A failed wait is recorded but the caller is still returned, because ASSERT_TRUE cannot be
    // used in a function that returns a value.
    EXPECT_TRUE(c->wait_connected());
    return c;
  }

  // Photo `id` in album 1: a file of `size` bytes that are no picture; returns its path.
  std::string photo_file(int id, std::uint32_t size) {
    const std::string file = base_ + "/large" + std::to_string(id) + ".bin";
    {
      // The bytes follow from their position alone, so every run writes the same content: byte 0
      // is 0 and byte 1 is 187. Bits 13 to 20 of the product are kept, so the pattern repeats
      // after 2 MiB. The temporary stream closes at the end of its statement, which makes the file
      // complete before file_hash reads it.
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
      std::ofstream(file, std::ios::binary) << bytes;
    }
    const std::string n = std::to_string(id);
    // The row carries the real file's size and hash because tests fetch blocks by that hash.
    // Membership of album 1 is what lets peer 1 see the photo, since the fixture's rules for "Me"
    // allow peer-a that album. The stored path is only the file name, while the file itself lies
    // under base_.
    exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
        "present,hidden,add_date) VALUES (" +
        n + "," + std::to_string(size) + ",'" + Data::Lib::file_hash(file) +
        "',1,1,'20100112T120000',1,0,'20110112T000000');"
        "INSERT INTO image_files(file_path,imageid) VALUES ('large" +
        n + ".bin'," + n + "); INSERT INTO album_images(albumid,imageid) VALUES (1," + n + ");");
    return file;
  }
  static std::string bytes_of(const stdx::binary& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

  std::shared_ptr<comm::tcp_server> server_;
  std::shared_ptr<comm::tcp_connection> connection_;
};

// A client sharing no code with the engine: sends one JSON call, writes the base64 "Content" of
// the reply's data to a file and prints the rest of the reply.
constexpr const char* python_photo_client = R"PY(
import base64, json, socket, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120)
stream = sock.makefile("rwb")
stream.write(json.dumps({"type": 1, "id": 1, "method": sys.argv[2],
                         "args": json.loads(sys.argv[3])}).encode() + b"\n")
stream.flush()
reply = json.loads(stream.readline())
data = reply.get("data") or {}
with open(sys.argv[4], "wb") as out:
    out.write(base64.b64decode(data.pop("Content", "")))
print(json.dumps(reply, sort_keys=True))
)PY";

TEST_F(PeerConversation, PhotosTravelWholeOrFitted) {
  // Photo 12: 20 MB.
  constexpr std::uint32_t large_size = 20u << 20;
  const std::string file = photo_file(12, large_size);

  // The whole file, streamed to an independent JSON client.
  const std::uint16_t port = serve(1);
  const std::string script = path("photo_client.py"), received = path("received.bin");
  std::ofstream(script) << python_photo_client;
  // The arguments are the port, the method, its JSON arguments and the output file, in the order
  // the script reads them. The script removes "Content" before printing and sorts the keys, so the
  // expected text is the remaining reply in alphabetical order. The single quotes keep the shell
  // from touching the JSON.
  EXPECT_EQ(testing::command_output("python3 '" + script + "' " + std::to_string(port) +
                                    R"( getPhoto '{"ImageId": "i12", "NoProcess": true}' ')" +
                                    received + "'"),
            R"({"code": 0, "data": {"Cache-Control": "max-age=36000, public", "Content-Length": )" +
                std::to_string(large_size) +
                R"(, "Content-Type": "image/jpeg"}, "id": 1, "type": 2})"
                "\n");
  // The verdict is the exit status of cmp, which is 0 only for identical files. Starting at -1
  // makes the check fail if no status is ever stored.
  int status = -1;
  testing::command_output("cmp '" + received + "' '" + file + "'", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(PeerConversation, AnEngineCallsOverAmf3) {
  const std::shared_ptr<caller> c = connect(1, comm::protocol::AMF3);
  const json::value version =
      c->call_and_wait("version", parse(R"({"protocolVersion": 1})"), applog::INFO, 60);
  EXPECT_EQ(version["protocolVersion"].get_integer(), 1) << text(version);
  // Reads a reply's picture size from the header djpeg writes. "P6\n" is 3 bytes and "30 22\n" is
  // 6, so 9 bytes hold exactly the header as long as width and height have two digits each.
  const auto jpeg_size = [&](const json::value& reply) {
    const stdx::binary& jpeg = reply["Content"].get_binary();
    const std::string file = path("reply.jpg");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    return testing::command_output("djpeg -pnm '" + file + "' | head -c 9");
  };
  // Fitting 64 x 48 into 30 x 30 makes the width the limit: 48 * 30 / 64 is 22.5, and the expected
  // height is 22.
  EXPECT_EQ(jpeg_size(c->call_and_wait(
                "getPhoto", parse(R"({"ImageId": "i1", "MaxWidth": 30, "MaxHeight": 30})"),
                applog::INFO, 60)),
            "P6\n30 22\n");
  // Thumbnails are at most 200 pixels: the stored one of this 64 x 48 photo is its own size.
  EXPECT_EQ(
      jpeg_size(c->call_and_wait("get.thumbnail", parse(R"({"ItemId": "i1"})"), applog::INFO, 60)),
      "P6\n64 48\n");
  const std::string hash1 = rows("SELECT file_hash FROM images WHERE imageid = 1");
  // multiQuery answers with an array holding one result per query, so the block is element 0. A
  // block is the binary value itself, whereas getPhoto puts its bytes in "Content". Here the
  // binary value also has to survive being nested inside another reply.
  EXPECT_EQ(
      c->call_and_wait("multiQuery",
                       parse(R"({"queries": [{"method": "getPhotoBlock", "args": {"FileHash": ")" +
                             hash1 + R"(", "Offset": 2, "Size": 4}}]})"),
                       applog::INFO, 60)
          .at(0)
          .get_binary()
          .size(),
      4u);
  // The error reply must reach the calling side as the matching exception type, not just as a
  // failed call.
  EXPECT_THROW(c->call_and_wait("getPhoto", parse(R"({"ImageId": "i3"})"), applog::INFO, 60),
               comm::not_found_error);

  // Replies that arrive in many reads: a whole block and a 1 MiB photo.
  const std::string file = photo_file(13, 1u << 20);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string hash = rows("SELECT file_hash FROM images WHERE imageid = 13");
  EXPECT_EQ(bytes_of(c->call_and_wait("getPhotoBlock",
                                      parse(R"({"FileHash": ")" + hash +
                                            R"(", "Offset": 1000, "Size": 65536})"),
                                      applog::INFO, 60)
                         .get_binary()),
            bytes.substr(1000, 65536));
  EXPECT_EQ(bytes_of(c->call_and_wait("getPhoto", parse(R"({"ImageId": "i13", "NoProcess": true})"),
                                      applog::INFO, 60)["Content"]
                         .get_binary()),
            bytes);
}

// Eight peer sessions call while the UI hides and shows a photo: every call succeeds and sees
// the photo either hidden or shown, never anything else.
TEST_F(PeerConversation, SessionsReadBesideAWriter) {
  // Sessions alternate between peer 1 and peer 2, four each, and together make 320 calls.
  constexpr int sessions = 8;
  constexpr int rounds = 40;
  std::vector<std::shared_ptr<PeerState>> peers;
  for (int i = 0; i < sessions; ++i)
    peers.push_back(PeerState::create(Data::User::PeerId(1 + i % 2), nullptr));
  // Counts the eight readers and the writer, so that no thread begins before all nine are running.
  std::latch start(sessions + 1);
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const std::int64_t peer = 1 + i % 2;
      // Peer 1 may see photo 9, so its list has two valid forms that differ only in i9. Peer 2's
      // list never contains it and must stay "i1,i6" whatever the writer does.
      const std::string expected_a = "i7,i2,i9,i1,i8", hidden_a = "i7,i2,i1,i8";
      for (int r = 0; r < rounds; ++r) {
        const testing::reply photos =
            testing::call(*peers[i], "multiQuery",
                          parse(R"({"queries": [{"method": "photos", "args": {"Query": [],
                  "requestedDetails": 0}}, {"method": "albums", "args": {"ImageCounts": true}}]})"));
        // Threads only count failures; the single expectation runs after they have joined.
        if (photos.code != 0) {
          ++failures;
          continue;
        }
        std::string ids;
        for (const json::value& id : photos.value.at(0).get_array())
          ids += (ids.empty() ? "" : ",") + id.get_string().str();
        const bool ok = peer == 1 ? (ids == expected_a || ids == hidden_a) : ids == "i1,i6";
        if (!ok) ++failures;
      }
    });
  }
  // Even rounds hide photo 9 and odd rounds show it, each in its own committed transaction, until
  // writing turns false.
  std::thread writer([&] {
    start.arrive_and_wait();
    for (int r = 0; writing; ++r) {
      dba::unique_transaction tr(*library_);
      exec(std::string("UPDATE images SET hidden = ") + (r % 2 == 0 ? "1" : "0") +
           " WHERE imageid = 9;");
      tr.commit();
    }
  });
  // The readers are joined first, so the writer stays active through all their rounds. The flag
  // must be cleared before writer.join(), which would otherwise never return.
  for (std::thread& t : threads) t.join();
  writing = false;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace peer_state_conversation_test
}  // namespace Logic
