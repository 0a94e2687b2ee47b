/*
 * Checks the thumbnail and photo handlers, first by direct calls and then over HTTP with curl. The
 * first fixture fills a library with photos, points the rendering cache at a temporary folder and
 * replaces the face detection hook by one that records ids. Replies are compared byte for byte
 * with stored thumbnails, source files or renderings of a known quality. The second fixture adds a
 * server on top of the same library, so both ways of calling can be held against each other.
 */
#include "TDEngine/ui_library/ui_photo_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/testing/ui_photo_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_library/ui_bound_methods.hpp"
#include "TDEngine/ui_library/ui_photos.hpp"
#include "comm/protocol_http.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/server.hpp"
#include "comm/test_log.hpp"
#include "icache/image.hpp"
#include "icache/test_support.hpp"
#include "json/file_puller.hpp"
#include "json/pull_types.hpp"

namespace Logic {
namespace ui_photo_files_test {

using namespace Data::Lib;
using icache::testing::run_command;
using testing::outcome_of;
using testing::parse;
using testing::text;

// Renderings with "EmbedMetadata" write XMP: the toolkit is set up once for this program.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new icache::testing::xmp_environment);

TEST(PhotoOfSearch, MiddleRowAvoidsHiddenRows) {
  struct row {
    std::vector<std::optional<bool>> hidden;
    std::size_t shown;
  };
  const std::optional<bool> h = true, v = false, null;
  // For {v, h, h, v} the middle is row 1, and the tries 1, 2, 0 end at 0. For {h, h, h, h, v} they
  // are 2, 3, 1, 4. With all four rows hidden the answer is the middle row 1 again.
  const row cases[] = {
      {{v, v, v, v}, 1},    {{v, h, v, v}, 2}, {{v, h, h, v}, 0},    {{h, h, h, v}, 3},
      {{h, h, h, h}, 1},    {{h}, 0},          {{null}, 0},          {{v, h, h, h, v}, 4},
      {{h, h, h, h, v}, 4}, {{h, null, h}, 1}, {{h, h, v, h, h}, 2},
  };
  for (const row& c : cases) EXPECT_EQ(UI_PhotoFiles::shown_row(c.hidden), c.shown);
}

class PhotoFiles : public testing::ui_photo_test {
 protected:
  void SetUp() override {
    ui_photo_test::SetUp();
    populate_photos();
    // The folder is created before it is named as the place for renderings.
    std::filesystem::create_directories(path("derived"));
    Images::set_derived_image_folder(path("derived"));
    // Records the ids that getPhoto queues, in place of real detection. The lambda holds `this`,
    // so it must not outlive the fixture.
    UI_Photos::set_process_now([this](ImageId id) { queued_.push_back(id.value); });
    local_ = std::make_shared<testing::bound_local_ui>();
  }
  void TearDown() override {
    // The hook and the folder are static settings that outlast a test. They are reset before the
    // base class takes the library down, and an old hook would point to a destroyed fixture.
    UI_Photos::set_process_now({});
    Images::set_derived_image_folder({});
    ui_photo_test::TearDown();
  }

  json::value thumbnail(const std::string& args) {
    return UI_PhotoFiles::getPhotoThumbnail(*local_, parse(args));
  }
  json::value photo(const std::string& args, UI* ui = nullptr) {
    // to_value() reads the streamed reply to its end, so "Content" holds the whole file.
    return UI_PhotoFiles::getPhoto(ui ? *ui : *local_, parse(args)).to_value();
  }
  static std::string bytes(const json::value& reply) {
    const stdx::binary& b = reply["Content"].get_binary();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Takes the row id, not the id used in JSON: photo 1 is "ImageId":21 and photo 5 is 85, 16 times
  // the row id plus 5. For albums it is plus 3, so 115 is album 7.
  std::string stored_thumbnail(int id) {
    ImagesThumbnails rows(*library_);
    EXPECT_EQ(dba::select_set(rows.image_thumbnail).select(rows.imageid == ImageId(id)), 1u);
    const stdx::binary b = rows.image_thumbnail.get();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  static std::string keys(const json::value& reply) {
    std::string out;
    for (const auto& [key, value] : reply.get_object()) out += std::string(key.view()) + " ";
    return out;
  }
  // How often the companion's quality was lowered.
  static long lowered(const comm::testing::log_capture& log) {
    const std::vector<std::string> lines = log.messages(applog::INFO);
    // Whole messages are compared, so this text has to change together with the one getPhoto logs.
    return std::count(lines.begin(), lines.end(), "getPhoto: lowering jpeg quality for kestrivane");
  }
  // Decodes the bytes, so it also shows that they form a readable JPEG.
  static int width_of(const std::string& jpeg) {
    return LoadJPEGData(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size())
        .image.cols;
  }

  std::shared_ptr<LocalUI> local_;
  // Row ids in the order they were queued; a test that checks several requests has to clear it in
  // between.
  std::vector<std::int64_t> queued_;
};

TEST_F(PhotoFiles, ThumbnailOfAPhotoAnAlbumAGroupOrASearch) {
  const json::value reply = thumbnail(R"({"ImageId":21})");
  // keys() puts a space after each name, hence the one at the end.
  EXPECT_EQ(keys(reply), "Cache-Control Content-Length Content-Type Content ");
  EXPECT_EQ(reply["Cache-Control"], json::value("max-age=36000, public"));
  EXPECT_EQ(reply["Content-Type"], json::value("image/jpeg"));
  EXPECT_EQ(bytes(reply), stored_thumbnail(1));
  EXPECT_EQ(reply["Content-Length"].get_integer(), static_cast<std::int64_t>(bytes(reply).size()));
  // A size member hands the whole argument object to the thumbnail maker.
  EXPECT_EQ(width_of(bytes(thumbnail(R"({"ImageId":85,"MaxWidth":40})"))), 40);
  // A null Width is no size at all, so the thumbnail comes back at its stored width of 80 instead
  // of being scaled.
  EXPECT_EQ(width_of(bytes(thumbnail(R"({"ImageId":85,"Width":null})"))), 80);

  exec(
      "UPDATE albums SET thumbid = 5, thumb_auto = 0 WHERE albumid = 7;"
      "UPDATE albums SET thumbid = 4, thumb_auto = 0 WHERE albumid = 3;"
      "UPDATE groups SET thumbid = 1 WHERE groupid = 1;");
  EXPECT_EQ(bytes(thumbnail(R"({"AlbumId":115})")), stored_thumbnail(5));
  // The group is tried before the search, so the empty Query is not looked at.
  EXPECT_EQ(bytes(thumbnail(R"({"GroupId":"g1","Query":[]})")), stored_thumbnail(1));
  // A null ImageId is passed over and the album decides.
  EXPECT_EQ(bytes(thumbnail(R"({"ImageId":null,"AlbumId":115})")), stored_thumbnail(5));
  // The album's photo is absent: its thumbnail is still asked for.
  EXPECT_EQ(outcome_of([&] { return thumbnail(R"({"AlbumId":"a3"})"); }),
            "error: image file not available");

  // Search of 1, 3 (hidden), 5, 6 in row order: the middle row is hidden, the next one shows.
  const std::string search = R"({"Query":[{"imageids":[21,53,85,101]}]})";
  EXPECT_EQ(bytes(thumbnail(search)), stored_thumbnail(5));
  // Rows 1 and 2 (photos 3 and 5) are now hidden, so the third try, row 0, shows photo 1.
  exec("UPDATE images SET hidden = 1 WHERE imageid IN (5,6);");
  EXPECT_EQ(bytes(thumbnail(search)), stored_thumbnail(1));
  // One photo is shown even when hidden (photo 3 has no file).
  EXPECT_EQ(outcome_of([&] { return thumbnail(R"({"Query":[{"imageid":53}]})"); }),
            "error: image file not available");

  struct failure {
    const char* args;
    const char* outcome;
  };
  // A size alone names no photo. The other cases, an album without a thumbnail, unknown ids and a
  // search that matches only an absent photo, share one message.
  const failure failures[] = {
      {"{}", "error: must specify ImageId, AlbumId or Query"},
      {R"({"MaxWidth":50})", "error: must specify ImageId, AlbumId or Query"},
      {R"({"AlbumId":99})", "error: image not found"},     // album 6 has no thumbnail
      {R"({"AlbumId":"a77"})", "error: image not found"},  // no such album
      {R"({"GroupId":"g9"})", "error: image not found"},
      {R"({"Query":[{"imageid":69}]})", "error: image not found"},  // absent photo
  };
  // Has to run before the loop: it gives the case of album 6 (id 99) a row whose thumbid is null.
  exec("UPDATE albums SET thumbid = NULL WHERE albumid = 6;");
  for (const failure& f : failures)
    EXPECT_EQ(outcome_of([&] { return thumbnail(f.args); }), f.outcome) << f.args;
}

TEST_F(PhotoFiles, PhotoRenderedOrUnchanged) {
  std::string order;
  // Walks the members without reading their values, to see the order in which they are streamed.
  // The length comes before the content, so a receiver knows the size before the first byte.
  json::object_puller members =
      UI_PhotoFiles::getPhoto(*local_, parse(R"({"ImageId":21})")).get_object_puller();
  while (auto member = members()) order += std::string(member->first.view()) + " ";
  EXPECT_EQ(order, "Cache-Control Content-Type Content-Length Content ");
  const json::value reply = photo(R"({"ImageId":21,"MaxWidth":32})");
  EXPECT_EQ(width_of(bytes(reply)), 32);
  EXPECT_EQ(reply["Content-Length"].get_integer(), static_cast<std::int64_t>(bytes(reply).size()));
  // The PNG file itself, labelled as JPEG.
  const json::value png = photo(R"({"ImageId":101,"NoProcess":true})");
  EXPECT_EQ(png["Content-Type"], json::value("image/jpeg"));
  // NoProcess hands out the file as it lies on disk, so the bytes must equal the source.
  EXPECT_EQ(bytes(png), icache::testing::read_whole(base_ + "/p6.png"));
  // The number 1 is not a JSON boolean, so the photo is rendered after all. That the bytes equal
  // those of quality 95 also shows the quality used when none is asked for.
  EXPECT_EQ(bytes(photo(R"({"Query":[{"imageid":21}],"NoProcess":1})")),
            bytes(photo(R"({"ImageId":21,"JPEGQuality":95})")));

  // Album 7 now points to photo 6, whose PNG was read above, and album 3 to photo 4, which is
  // absent.
  exec(
      "UPDATE albums SET thumbid = 6, thumb_auto = 0 WHERE albumid = 7;"
      "UPDATE albums SET thumbid = 4, thumb_auto = 0 WHERE albumid = 3;");
  EXPECT_EQ(bytes(photo(R"({"AlbumId":115,"NoProcess":true})")), bytes(png));
  struct failure {
    const char* args;
    const char* outcome;
  };
  // Album a3 gives "image not found" here, while getPhotoThumbnail says "image file not
  // available", because getPhoto selects present photos only. Photo 2 (id 37) has a row but no
  // file, and GroupId is not a selector of getPhoto.
  const failure failures[] = {
      {R"({"AlbumId":"a3"})", "error: image not found"},  // thumbnail photo absent
      {R"({"ImageId":69})", "error: image not found"},
      {R"({"GroupId":"g1"})", "error: must specify ImageId, AlbumId or Query"},
      {R"({"ImageId":21,"MaxWidth":0})", "error: invalid size"},
      {R"({"ImageId":21,"MaxHeight":-3})", "error: invalid size"},
      {R"({"ImageId":37,"NoProcess":true})", "error: image file not available"},
  };
  for (const failure& f : failures)
    EXPECT_EQ(outcome_of([&] { return photo(f.args); }), f.outcome) << f.args;
  // A size of the wrong kind throws bad_get; "invalid size" is kept for integers below 1.
  EXPECT_THROW(photo(R"({"ImageId":21,"MaxWidth":"100"})"), json::bad_get);
}

TEST_F(PhotoFiles, LargeViewsOfUnprocessedPhotosGoFirstToDetection) {
  struct row {
    const char* args;
    bool queued;
  };
  // The bound is 400 on either side: 401 alone queues the photo, 401 by 400 does not. A null limit
  // counts as no limit, and NoProcess makes no difference, since queueing comes before the choice
  // between file and rendering.
  const row cases[] = {
      {R"({"ImageId":101,"MaxWidth":400})", false},
      {R"({"ImageId":101,"MaxWidth":401})", true},
      {R"({"ImageId":101,"MaxWidth":401,"MaxHeight":400})", false},
      {R"({"ImageId":101,"MaxWidth":null,"MaxHeight":4000})", true},
      {R"({"ImageId":101,"NoProcess":true})", true},
      {R"({"ImageId":21})", false},  // processed
  };
  for (const row& c : cases) {
    queued_.clear();
    photo(c.args);
    // The hook gets the row id, so "ImageId":101 shows up as 6.
    EXPECT_EQ(queued_, c.queued ? std::vector<std::int64_t>{6} : std::vector<std::int64_t>{})
        << c.args;
  }
}

TEST_F(PhotoFiles, CompanionGetsQualityEightyUnlessItAsks) {
  auto companion = std::make_shared<testing::bound_local_ui>();
  // The negotiated idString is what getPhoto later reads as the peer's name.
  companion->negotiate_version(
      parse(R"({"protocolVersion":1,"idString":"kestrivane user agent"})"));
  const std::string q80 = bytes(photo(R"({"ImageId":85,"JPEGQuality":80})"));
  const std::string q95 = bytes(photo(R"({"ImageId":85,"JPEGQuality":95})"));
  // If both qualities gave the same bytes, the comparisons below would prove nothing.
  ASSERT_NE(q80, q95);
  comm::testing::log_capture log(applog::INFO);
  EXPECT_EQ(bytes(photo(R"({"ImageId":85})", companion.get())), q80);
  EXPECT_EQ(bytes(photo(R"({"ImageId":85,"JPEGQuality":95})", companion.get())), q95);
  // The name comes from the request header here, written in lower case to show that header names
  // match without case.
  EXPECT_EQ(bytes(photo(R"({"ImageId":85,"HTTP-Headers":{"user-agent":"kestrivane user agent"}})")),
            q80);
  EXPECT_NE(bytes(photo(R"({"ImageId":85,"HTTP-Headers":{"User-Agent":"curl"}})")), q80);
  // Two of the four requests lower the quality: the companion's without a quality and the one with
  // its user agent. Asking for 95 or coming from another agent does not.
  EXPECT_EQ(lowered(log), 2);
}

TEST_F(PhotoFiles, ADownloadSurvivesARefreshOfTheCachedFile) {
  real_file(8, "p8.jpg", 900, 700);
  const std::string args = R"({"ImageId":133,"EmbedMetadata":true})";
  const std::string whole = bytes(photo(args));
  // The file must span several chunks, or the first read could take it all and leave nothing to be
  // cut short by the refresh.
  ASSERT_GT(whole.size(), 4 * json::file_chunk_size);

  json::object_puller reply = UI_PhotoFiles::getPhoto(*local_, parse(args)).get_object_puller();
  json::binary_puller content;
  while (auto member = reply()) {
    // Only the puller is kept here; no content has been read yet.
    if (member->first == "Content") content = member->second.get_binary_puller();
  }
  std::string received;
  const auto take = [&] {
    const std::optional<stdx::binary> chunk = content();
    if (chunk) received.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    return chunk.has_value();
  };
  // Reads one chunk first, so the refresh below falls in the middle of the download.
  ASSERT_TRUE(take());
  // The same rendering made again replaces the cached file while the download runs.
  const std::string again = bytes(photo(args));
  while (take()) {
  }
  // The first download must end with the bytes of the rendering it began with, since its open file
  // is not the one that took its place.
  EXPECT_EQ(received, whole);
  EXPECT_FALSE(again.empty());
}

// The methods over HTTP GET on a UI server, fetched with curl.
class PhotoFilesOverHttp : public PhotoFiles {
 protected:
  void SetUp() override {
    PhotoFiles::SetUp();
    comm::register_rpc_protocols();
    comm::register_http_server_protocol();
    server_ = comm::tcp_server::create(2, std::nullopt);
    // Each UI made here has negotiated no name, so over HTTP the companion is known by its
    // User-Agent header alone.
    server_->set_factory(0, [](const std::shared_ptr<comm::connection>&, int) {
      return std::static_pointer_cast<comm::message_processor>(
          std::make_shared<testing::bound_local_ui>());
    });
  }
  void TearDown() override {
    // The server stops first, so that no request runs while the hooks and the library are being
    // taken down.
    server_->stop(0);
    PhotoFiles::TearDown();
  }
  // curl's exit status; the head goes to "head", the body to "body".
  int curl(const std::string& options, const std::string& target) {
    // Starts at -1 so that a status that was never set is not taken for success.
    int code = -1;
    // The address stands in single quotes, which keeps the shell from acting on the & between
    // arguments; a target must therefore hold no single quote itself. `options` is left bare and
    // brings its own quotes.
    run_command("curl -s " + options + " -D '" + path("head") + "' -o '" + path("body") +
                    "' 'http://127.0.0.1:" + std::to_string(server_->local_port()) + "/" + target +
                    "'",
                &code);
    return code;
  }
  // Both files are written anew by each curl() call, so a reply has to be checked before the next
  // one is fetched.
  std::string head() { return icache::testing::read_whole(path("head")); }
  std::string body() { return icache::testing::read_whole(path("body")); }

  std::shared_ptr<comm::tcp_server> server_;
};

TEST_F(PhotoFilesOverHttp, CurlFetchesThumbnailsAndPhotos) {
  if (!icache::testing::have_tool("curl")) GTEST_SKIP() << "curl missing";
  ASSERT_EQ(curl("", "getPhotoThumbnail?ImageId=21"), 0);
  const std::string stored = stored_thumbnail(1);
  EXPECT_EQ(body(), stored);
  for (const std::string& line : std::vector<std::string>{
           "HTTP/1.1 200", "Content-Type: image/jpeg", "Cache-Control: max-age=36000, public",
           "Content-Length: " + std::to_string(stored.size())})
    EXPECT_NE(head().find(line), std::string::npos) << line << "\n" << head();

  ASSERT_EQ(curl("", "getPhotoThumbnail?ImageId=85&MaxWidth=100"), 0);
  if (icache::testing::have_tool("djpeg")) {
    // The first bytes of a PNM file hold its type and width as text, so 20 bytes are enough. P6 is
    // the binary colour form.
    std::istringstream pnm(run_command("djpeg -pnm '" + path("body") + "' | head -c 20"));
    std::string magic;
    int width = 0;
    pnm >> magic >> width;
    EXPECT_EQ(magic, "P6");
    EXPECT_GT(width, 0);
    EXPECT_LE(width, 100);
  }

  // The unchanged PNG, and the companion's renderings by its user agent.
  ASSERT_EQ(curl("", "getPhoto?ImageId=101&NoProcess=true"), 0);
  EXPECT_EQ(run_command("cmp '" + path("body") + "' '" + base_ + "/p6.png' && echo same"),
            "same\n");
  const std::string q80 = bytes(photo(R"({"ImageId":85,"JPEGQuality":80})"));
  const std::string q95 = bytes(photo(R"({"ImageId":85,"JPEGQuality":95})"));
  comm::testing::log_capture log(applog::INFO);
  ASSERT_EQ(curl("-A 'kestrivane user agent'", "getPhoto?ImageId=85"), 0);
  EXPECT_EQ(body(), q80);
  EXPECT_NE(head().find("Content-Type: image/jpeg"), std::string::npos) << head();
  ASSERT_EQ(curl("-A 'kestrivane user agent'", "getPhoto?ImageId=85&JPEGQuality=95"), 0);
  EXPECT_EQ(body(), q95);
  // Only the first of the two companion requests lowers the quality, as the second names its own.
  EXPECT_EQ(lowered(log), 1);

  // %22 is an encoded double quote, so the id arrives as a JSON string. Without its -f option curl
  // ends with 0 even on an HTTP error status, so the message is looked for in the body.
  ASSERT_EQ(curl("", "getPhoto?GroupId=%22g1%22"), 0);
  EXPECT_NE(body().find("must specify ImageId, AlbumId or Query"), std::string::npos) << body();
}

}  // namespace ui_photo_files_test
}  // namespace Logic
