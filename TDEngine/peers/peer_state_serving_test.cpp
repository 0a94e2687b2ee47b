/*
 * Checks how PeerState hands out image data (file blocks, thumbnails, whole or resized photos) and
 * what it answers when a peer may not have them. SetUp adds real files to the fixture's library;
 * the tests then switch the sharing account with own(), change rows, send calls as a numbered peer
 * and compare the reply text or the bytes inside it. In those texts error 9 stems from a
 * comm::not_found_error, error 5 from a std::logic_error or a JSON value of the wrong type, and
 * error 6 from a std::runtime_error, while "[]" answers a peer that is not recognised. A peer's
 * calls share one kept session, so the order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/peers/peer_state_fixture.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "applog/testing.hpp"

namespace Logic {
namespace peer_state_serving_test {

using testing::parse;
using testing::text;

// Photo 11 in album 1: 150,000 bytes that are no picture (blocks need no decoder).
constexpr std::int64_t big_size = 150000;

// Adds two photos with files to the base fixture: photo 11 for the block tests and photo 8 for
// thumbnails seen through album 6. The tests rely on these ids and on the album thumbnails set
// here.
class PeerServing : public testing::peer_state_test_base {
 protected:
  // The base runs first because the paths, the library and its rows used below come from it.
  void SetUp() override {
    peer_state_test_base::SetUp();
    std::filesystem::create_directories(path("derived"));
    Data::Lib::Images::set_derived_image_folder(path("derived"));
    std::string bytes(big_size, '\0');
    // Neighbouring bytes differ, so a block that starts one byte off does not compare equal: index
    // 0 gives 0, index 1 gives 7919 >> 5 = 247, and index 2 gives 494, which is 238 as a byte.
    for (std::int64_t i = 0; i < big_size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
    big_ = base_ + "/big.bin";
    // The stream is a temporary that is flushed and closed at the end of this statement; the hash
    // on the next line needs the complete file.
    std::ofstream(big_, std::ios::binary) << bytes;
    big_hash_ = Data::Lib::file_hash(big_);
    // The hash and size in the row are those of the file just written, because getPhotoBlock finds
    // a photo by its hash. The row must be present, unhidden and in an album shared with the peer,
    // or the block calls would be refused.
    exec(
        "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
        "present,hidden,add_date) VALUES (11," +
        std::to_string(big_size) + ",'" + big_hash_ +
        "',1,1,'20100111T120000',1,0,'20110111T000000');"
        "INSERT INTO image_files(file_path,imageid) VALUES ('big.bin',11);"
        "INSERT INTO album_images(albumid,imageid) VALUES (1,11);");
    // Photo 8 (album 6) real; every album's thumbnail a photo with a file.
    real_file(8, "p8.jpg", 32, 24);
    // Albums not named in the CASE keep their thumbnail through the ELSE branch. Album 7 gets NULL
    // on purpose, for the check of an album without a thumbnail.
    exec(
        "UPDATE albums SET thumbid = CASE albumid WHEN 1 THEN 1 WHEN 5 THEN 8 WHEN 4 THEN 1 "
        "WHEN 7 THEN NULL ELSE thumbid END;");
  }
  void TearDown() override {
    // The folder is set through a static function and would outlive this fixture, so it is reset
    // before the base takes its own things down.
    Data::Lib::Images::set_derived_image_folder({});
    peer_state_test_base::TearDown();
  }

  // Asks as peer 1 and returns the reply as text. Offset and size are pasted in as raw JSON, so a
  // case can pass a quoted string where a number belongs; the hash goes through the JSON writer,
  // so quotes and zero bytes in it arrive intact.
  std::string block(const std::string& hash, const std::string& offset, const std::string& size) {
    return call(1, "getPhotoBlock",
                R"({"FileHash": )" + text(json::value(hash)) + R"(, "Offset": )" + offset +
                    R"(, "Size": )" + size + "}");
  }
  static std::string file_bytes(const std::string& file) {
    // The stream buffer iterator hands over whitespace too, which formatted reading would skip.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string content_of(const json::value& reply) {
    // The size is passed along because image data may contain zero bytes, which would end a plain
    // C string early.
    const stdx::binary& b = reply["Content"].get_binary();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

  std::string big_;
  std::string big_hash_;
};

// Walks the edges of the offset and size range, then rebuilds the whole file from blocks. Offset
// 65535 with size 100000 must give 65536 bytes: the size is cut to the maximum and the start need
// not be a multiple of it. An offset at or past the end gives an empty block, not an error.
TEST_F(PeerServing, BlocksAreAtMost64KiBAndJoinToTheFile) {
  const std::string bytes = file_bytes(big_);
  const std::string last = std::to_string(big_size - 1);
  const std::string end = std::to_string(big_size);
  struct {
    std::string offset;
    std::string size;
    std::int64_t first;  // -1: an error
    // The number of bytes expected; for an offset past the end it is 0 and `first` is simply 0, so
    // the comparison is between two empty strings.
    std::int64_t length;
    std::string error;
  } cases[] = {
      {"0", "10", 0, 10, ""},
      {"65535", "100000", 65535, 65536, ""},
      {"65536", "65536", 65536, 65536, ""},
      {last, "10", big_size - 1, 1, ""},
      {end, "10", big_size, 0, ""},
      {std::to_string(big_size + 5000), "10", 0, 0, ""},
      {"0", "0", -1, 0, "error 5: invalid offset or size"},
      {"0", "-1", -1, 0, "error 5: invalid offset or size"},
      {"-1", "10", -1, 0, "error 5: invalid offset or size"},
      {"\"0\"", "10", -1, 0, "error 5: json::bad_get: expected integer but found string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset + " " + c.size);
    const std::string r = block(big_hash_, c.offset, c.size);
    if (c.first < 0) {
      EXPECT_EQ(r, c.error);
      continue;
    }
    // The call is made again through value(), which keeps the block as a binary that can be
    // compared byte by byte; the text from block() serves only the error cases.
    const json::value v = value(1, "getPhotoBlock",
                                R"({"FileHash": ")" + big_hash_ + R"(", "Offset": )" + c.offset +
                                    R"(, "Size": )" + c.size + "}");
    const stdx::binary& b = v.get_binary();
    // Stops the test on a wrong length, before the contents are compared.
    ASSERT_EQ(static_cast<std::int64_t>(b.size()), c.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
              bytes.substr(std::min<std::size_t>(c.first, bytes.size()), c.length));
  }

  // Joined blocks are the file, as the cmp tool sees it.
  const std::string joined = path("joined.bin");
  {
    // The inner scope closes the file before cmp opens it; otherwise its last bytes could still
    // sit in the buffer.
    std::ofstream out(joined, std::ios::binary);
    // The step equals the largest block and the size asked for is far above it, so the replies
    // have to meet without gap or overlap: 65536, 65536 and 18928 bytes make 150000.
    for (std::int64_t at = 0; at < big_size; at += PeerState::max_block_size) {
      const json::value v = value(1, "getPhotoBlock",
                                  R"({"FileHash": ")" + big_hash_ + R"(", "Offset": )" +
                                      std::to_string(at) + R"(, "Size": 1000000})");
      const stdx::binary& b = v.get_binary();
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
  }
  // Starts at a value that means failure, so the check cannot pass unless the command has reported
  // 0.
  int status = -1;
  testing::command_output("cmp '" + joined + "' '" + big_ + "'", &status);
  EXPECT_EQ(status, 0);
}

// A hash must be matched as plain data: quotes may not extend the SQL, a percent sign is no
// wildcard and a zero byte does not cut the text. The last value in the list is a real hash, but
// of the hidden photo 3, and it must get the same answer as an unknown one.
TEST_F(PeerServing, HashesThatAreNoHashFindNothing) {
  const std::string hash1 = rows("SELECT file_hash FROM images WHERE imageid = 1");
  for (const std::string& hash :
       {std::string("h1' OR '1'='1"), std::string("%"), hash1 + "%", std::string("h1\0x", 4),
        std::string(""), rows("SELECT file_hash FROM images WHERE imageid = 3")}) {
    SCOPED_TRACE(text(json::value(hash)));
    EXPECT_EQ(block(hash, "0", "10"), "error 9: image not found");
    EXPECT_EQ(call(1, "getThumbnail", R"({"FileHash": )" + text(json::value(hash)) + "}"),
              "error 9: image not found");
  }
  // The type names of "albums" come from the peer as well; neither of these may match an album.
  EXPECT_EQ(call(1, "albums", R"({"Types": ["event' OR 1=1 --", "%"]})"), "[]");
  // A real hash still yields a block (a reply that opens with a quotation mark), so the refusals
  // above are due to the hashes and not to the peer or the library.
  EXPECT_EQ(block(hash1, "0", "1").substr(0, 1), "\"");
  // The file is gone, or a folder took its name: the photo is known, its bytes are not.
  std::filesystem::remove(big_);
  // Error 6 and not 9: the row still matches, read_block cannot deliver, and the stream version
  // then throws its runtime_error.
  EXPECT_EQ(block(big_hash_, "0", "10"), "error 6: file not found");
  std::filesystem::create_directory(big_);
  EXPECT_EQ(block(big_hash_, "0", "10"), "error 6: file not found");
}

// A session keeps what its peer may see between block calls: every change of it, in either
// database, must reach the next call, also one rolled back after a call saw it.
TEST_F(PeerServing, BlocksFollowEveryChangeOfWhatThePeerMaySee) {
  // Reduces a reply to "block" when it is binary text and leaves errors and "[]" as they are, so
  // one string states the expected result.
  const auto outcome = [&](std::int64_t peer) {
    const std::string r = call(peer, "getPhotoBlock",
                               R"({"FileHash": ")" + big_hash_ + R"(", "Offset": 0, "Size": 4})");
    return r.starts_with("\"") ? std::string("block") : r;
  };
  const auto sharing = [&](bool on) {
    // The change takes effect only with commit(); leaving the scope without it undoes the change,
    // which the end of this test relies on.
    dba::unique_transaction tr(*library_);
    Data::Lib::Config(*library_).set("account/Me/sharing/enable", json::value(on));
    tr.commit();
  };
  // peer-a's own rule on album 1 (photo 11's album), through the rules' table object.
  const auto rule = [&](bool allowed) {
    // Moves peer-a between the first and the third set given to setPermissions: in the first it is
    // allowed album 1, in the third its permission is taken away. The undo record is required by
    // the call and is not used afterwards.
    dba::unique_transaction tr(*library_);
    Data::Lib::Config config(*library_);
    Data::Lib::AlbumsPermissions rules(*library_, config.get_table_permissions("Me"));
    Data::undo_state state;
    Data::undo_state::record undo(state);
    const std::set<std::string> a{"peer-a"};
    rules.setPermissions(undo, allowed ? a : std::set<std::string>{}, {},
                         allowed ? std::set<std::string>{} : a, Data::Lib::AlbumId(1));
    tr.commit();
  };
  const char* const hidden = "error 9: image not found";
  // The steps run in this order on the same sessions and each builds on the state left by the one
  // before. The first, which changes nothing, makes the session of peer 1 read its permissions, so
  // that the later ones can find a stale result. Changes go through exec for the library and
  // exec_user for the database that holds the peers.
  struct {
    const char* change;
    std::int64_t peer;
    std::function<void()> make;
    std::string expected;
  } steps[] = {
      {"none", 1, [] {}, "block"},
      {"sharing off", 1, [&] { sharing(false); }, hidden},
      {"sharing on", 1, [&] { sharing(true); }, "block"},
      {"peer left", 1, [&] { exec_user("UPDATE peers SET peer_state = 2 WHERE peerid = 1;"); },
       "[]"},
      {"peer back", 1, [&] { exec_user("UPDATE peers SET peer_state = 0 WHERE peerid = 1;"); },
       "block"},
      {"own account that does not share", 1, [&] { own("Off"); }, hidden},
      {"own account back", 1, [&] { own("Me"); }, "block"},
      {"rule removed", 1, [&] { rule(false); }, hidden},
      {"rule back", 1, [&] { rule(true); }, "block"},
      // Photo 11 also in album 9, which group guid-1 may see; peer-b joins the group.
      {"another peer", 2, [&] { exec("INSERT INTO album_images(albumid,imageid) VALUES (9,11);"); },
       hidden},
      {"group joined", 2,
       [&] { exec_user("INSERT INTO peers_in_groups(groupid,peerid) VALUES (1,2);"); }, "block"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.change);
    s.make();
    EXPECT_EQ(outcome(s.peer), s.expected);
  }
  {
    // No commit follows. The call inside sees sharing switched off, and once the scope has undone
    // that, a result kept from this call must not survive.
    dba::unique_transaction tr(*library_);
    Data::Lib::Config(*library_).set("account/Me/sharing/enable", json::value(false));
    EXPECT_EQ(outcome(2), hidden);
  }
  EXPECT_EQ(outcome(2), "block");
}

// What a session keeps spares it only reads that log nothing: a call on a kept session logs the
// lines (the selects and their counts) of a call on a new one, but for the numbers that every
// table object draws anew (its "DB[n]" and its aliases).
TEST_F(PeerServing, AKeptSessionLogsWhatANewOneLogs) {
  const std::string args = R"({"FileHash": ")" + big_hash_ + R"(", "Offset": 10, "Size": 10})";
  // Runs one call with a recording sink and returns its log lines with the time, durations and
  // drawn names removed, so that two runs can be compared.
  const auto logged = [&](PeerState& s) {
    const auto sink = std::make_shared<applog::testing::recording_sink>(applog::INFO);
    {
      // The sink is installed only around the call, so nothing logged before or after it gets into
      // the list.
      const applog::testing::scoped_sink scope(sink);
      EXPECT_EQ(testing::call(s, "getPhotoBlock", parse(args)).code, 0);
    }
    std::vector<std::string> lines;
    for (std::string line : sink->lines()) {
      // Drops the 15 characters of the time prefix; the minimum keeps substr from throwing on a
      // shorter line.
      line = line.substr(std::min<std::size_t>(line.size(), 15));  // "- HH:MM:SS.mmm "
      // A slow machine adds the times of a select to its count.
      if (const auto slow = line.find(" rows ("); slow != std::string::npos) line.resize(slow + 5);
      // Turns "DB[12]" and aliases such as "t01a" into "#", since these differ between any two
      // runs.
      line = std::regex_replace(line, std::regex(R"(DB\[[0-9]+\]|\bt[0-9]{2}[0-9a-z]+\b)"), "#");
      lines.push_back(line);
    }
    return lines;
  };
  // The first call only fills the session and its lines are dropped; the second is the one that
  // works on kept data.
  logged(session(1));
  const std::vector<std::string> kept = logged(session(1));
  // Two empty lists would also be equal, so this makes sure that something was logged.
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept, logged(*PeerState::create(Data::User::PeerId(1), nullptr)));
}

// Runs getThumbnail through each kind of id. Here peer-a gets only album 6, which holds photo 8,
// and peer-b only album 1 with photo 1, so the same person or album can lead to a different photo
// or to a refusal.
TEST_F(PeerServing, ThumbnailsOfPhotosAlbumsAndPersons) {
  own("Sub");
  share("Sub", json::value(true), "(NULL,6,'peer-a',1),(NULL,1,'peer-b',1)");
  // Faces with boxes on the real photos 1 and 8; person 3 only on the hidden photo 3.
  exec(
      "UPDATE faces SET bbox_x = 8, bbox_y = 8, bbox_w = 24, bbox_h = 24, bbox_rotate = 0, "
      "face_width = 24, face_height = 24 WHERE faceid = 1;"
      "UPDATE faces SET bbox_x = 0, bbox_y = 0, bbox_w = 16, bbox_h = 16, bbox_rotate = 0, "
      "face_width = 16, face_height = 16 WHERE faceid = 4;"
      "UPDATE faces SET personid = 1 WHERE faceid = 4;"
      "INSERT INTO persons(personid,first_name) VALUES (3,'Hal');"
      "INSERT INTO faces(faceid,imageid,personid) VALUES (5,3,3);"
      "UPDATE persons SET thumbid = 1 WHERE personid = 1;");
  // Calls once for the text, which settles errors and "[]", and again for the value, whose headers
  // and bytes are then checked. The bytes FF D8 open a JPEG file.
  const auto outcome = [&](std::int64_t peer, const std::string& args) {
    const std::string r = call(peer, "getThumbnail", args);
    if (r.starts_with("error") || r == "[]") return r;
    const json::value v = testing::call(session(peer), "getThumbnail", parse(args)).value;
    const std::string bytes = content_of(v);
    EXPECT_EQ(v["Content-Length"].get_integer(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(v["Content-Type"].get_string(), "image/jpeg");
    return bytes.substr(0, 2) == "\xFF\xD8" ? std::string("jpeg") : "not a jpeg";
  };
  struct {
    std::int64_t peer;
    const char* args;
    const char* expected;
  } cases[] = {
      {2, R"({"ItemId": "i1"})", "jpeg"},
      {2, R"({"ImageId": "i1"})", "jpeg"},
      {2, R"({"ItemId": "i3"})", "error 9: image not found"},  // hidden, in album 2 below 1
      {2, R"({"ItemId": "i5"})", "error 9: image not found"},  // in no album
      {1, R"({"ItemId": "i1"})", "error 9: image not found"},
      // Album 5 is not shared, its sub-album 6 is, and its thumbnail lies in 6.
      {1, R"({"ItemId": "a5"})", "jpeg"},
      {1, R"({"ItemId": "a9"})", "error 9: album not found"},  // thumbnail photo 9 not in 6
      {1, R"({"ItemId": "a3"})", "error 9: album not found"},
      {2, R"({"ItemId": "a1"})", "jpeg"},
      // peer-a sees only photo 8: person 1's thumbnail face 1 lies elsewhere, face 4 is used.
      {1, R"({"ItemId": "p1"})", "jpeg"},
      {2, R"({"ItemId": "p1"})", "jpeg"},
      {1, R"({"ItemId": "p3"})", "error 9: person not found"},
      {2, R"({"ItemId": "p3"})", "error 9: person not found"},
      {1, R"({"ItemId": "g1"})", "error 5: invalid item"},
      {1, "{}", "error 5: invalid item"},
      {3, R"({"ItemId": "i1"})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string r = outcome(c.peer, c.args);
    EXPECT_EQ(r, c.expected);
  }
  // Face 1 (the stored thumbnail, on photo 1) is not shown to peer-a: its crop is face 4's.
  const std::string for_a = content_of(value(1, "getThumbnail", R"({"ItemId": "p1"})"));
  // With face 4 now stored as the thumbnail, peer-a must get the same crop as before, which shows
  // that face 4 was already the fallback. Peer-b cannot see photo 8, so it gets face 1, its lowest
  // visible face, and a different crop.
  exec("UPDATE persons SET thumbid = 4 WHERE personid = 1;");
  EXPECT_EQ(content_of(value(1, "getThumbnail", R"({"ItemId": "p1"})")), for_a);
  EXPECT_NE(content_of(value(2, "getThumbnail", R"({"ItemId": "p1"})")), for_a);
  // An album without thumbnail.
  own("Other");
  // Under this account peer-b may see album 7, so the refusal comes from its NULL thumbnail.
  EXPECT_EQ(call(2, "getThumbnail", R"({"ItemId": "a7"})"), "error 9: album not found");
}

// With NoProcess the reply must be the stored file byte for byte; without it the photo is rendered
// to fit the size asked for.
TEST_F(PeerServing, PhotosAreStreamedWholeOrFittedIntoTheBox) {
  const std::string original = file_bytes(base_ + "/p1.jpg");
  const json::value whole = value(1, "getPhoto", R"({"ImageId": "i1", "NoProcess": true})");
  EXPECT_EQ(content_of(whole), original);
  EXPECT_EQ(whole["Content-Length"].get_integer(), static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(whole["Content-Type"].get_string(), "image/jpeg");
  EXPECT_EQ(whole["Cache-Control"].get_string(), "max-age=36000, public");

  const json::value fitted = value(1, "getPhoto", R"({"ImageId": "i1", "MaxWidth": 20})");
  const std::string jpeg = path("fitted.jpg");
  std::ofstream(jpeg, std::ios::binary) << content_of(fitted);
  // Nine bytes are exactly the header "P6\n20 15\n" of the decoded picture. The photo is 64x48, so
  // a width of 20 gives a height of 20 * 48 / 64 = 15.
  EXPECT_EQ(testing::command_output("djpeg -pnm '" + jpeg + "' | head -c 9"), "P6\n20 15\n");
  EXPECT_EQ(content_of(value(1, "getPhoto", R"({"ImageId": "i1", "MaxWidth": 20,
                                              "JPEGQuality": 80})")),
            content_of(fitted));
  // A quality that is no integer is replaced by the default of 80, so the rendered bytes are the
  // same as with no quality at all.
  EXPECT_EQ(content_of(value(1, "getPhoto", R"({"ImageId": "i1", "MaxWidth": 20,
                                              "JPEGQuality": "high"})")),
            content_of(fitted));

  // Hidden, in no album and not shared with this peer all give the same error, so a peer cannot
  // tell them apart. The last row is a peer that is not recognised: it gets "[]" before its
  // arguments are looked at.
  struct {
    std::int64_t peer;
    const char* args;
    const char* expected;
  } refusals[] = {
      {1, R"({"ImageId": "i3"})", "error 9: image not found"},
      {1, R"({"ImageId": "i5"})", "error 9: image not found"},
      {2, R"({"ImageId": "i2"})", "error 9: image not found"},
      {1, R"({"ImageId": "i1", "MaxWidth": 0})", "error 5: invalid size"},
      {1, R"({"ImageId": "a1"})", "error 5: invalid id"},
      {1, "{}", "error 5: json::bad_get: expected integer but found null"},
      {3, R"({"ImageId": "i1"})", "[]"},
  };
  for (const auto& c : refusals) EXPECT_EQ(call(c.peer, "getPhoto", c.args), c.expected) << c.args;
}

}  // namespace peer_state_serving_test
}  // namespace Logic
