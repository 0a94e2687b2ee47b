/*
 * Runs the two photo import handlers and land_file on real folders and checks what lands on disk,
 * which registrations are made and which progress reports go out. A shared fixture puts recording
 * hooks and a hand-driven clock in place of the open library's own before a test and takes them
 * out afterwards. Calls go either through a dispatching state, which captures the reports, or
 * straight to a handler, which keeps the text of its errors. Results, errors and folder contents
 * are turned into plain text, so a whole outcome is compared as one string.
 */
#include "TDEngine/ui_library/ui_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/library/library_access.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"
#include "platform/files.hpp"

namespace Logic {
namespace ui_import_test {

namespace fs = std::filesystem;
using testing::parse;
using testing::text;

// Reads in binary, so the comparison is byte for byte. A file that cannot be opened gives ""
// instead of an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Makes missing parent folders first. The stream is a temporary, closed at the end of its
// statement, so the bytes are written out before the caller goes on.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// The names in `dir` (files and folders), sorted; nested ones as "folder/name".
std::string listing(const fs::path& dir) {
  // The set orders names by byte, so capitals come before small letters: "Trips0" sorts before
  // "a_b_c_". Expected strings must follow that order.
  std::set<std::string> names;
  // A path holding the data folder's name anywhere is left out, so a photo landed in there would
  // not show. The iterator does not enter linked folders: a link shows as its own name alone.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().string().find(Data::LibDB::data_folder) == std::string::npos)
      names.insert(fs::relative(e.path(), dir).string());
  std::string out;
  // Names are joined by a space though they may hold spaces themselves ("Rome 2009"), so a listing
  // is meant to be compared whole, not split.
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Runs the import handlers as dispatched calls, so that their progress reaches `status`.
class import_state : public comm::state {
 public:
  // A name other than "importPhotos" runs the folder import. The lambda holds its own copy of the
  // name because it is called after this method has returned.
  handler find_method(const std::string& method) override {
    return [method](comm::state&, const json::value& args) {
      auto ui = std::make_shared<testing::test_local_ui>(true);
      return json::value_puller(method == "importPhotos"
                                    ? UI_Import::importPhotos(*ui, args)
                                    : UI_Import::importPhotosFromDirectory(*ui, args));
    };
  }
};

// The album ids in the calls are typed ids that fit 16 * albumid + 3: 19 reaches the hooks as
// album 1 and 115 as album 7, while 131 would be album 8, which is not found.
class Imports : public testing::ui_library_test {
 protected:
  // The base fixture goes first: the hooks set below hand out its base_, and path() and populate()
  // are used on what it has set up.
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    src_ = path("src");
    fs::create_directories(src_);
    // Both kinds of registration go into one list, as "rel>album" and "rel:caption", so a test can
    // also check that the album comes before the caption.
    UI_Import::set_library({[this] { return base_; },
                            [this](const std::string& rel, Data::Lib::AlbumId album) {
                              requests_.push_back(rel + ">" + std::to_string(album.value));
                            },
                            [this](const std::string& rel, const std::string& caption) {
                              requests_.push_back(rel + ":" + caption);
                            }});
    // The clock stands still at 1000 unless a test replaces it, so a call sees a single second and
    // sends no report merely because time has passed.
    UI_Import::set_clock([this] { return now_.load(); });
  }
  void TearDown() override {
    // The hooks and the clock capture this fixture, so they are replaced by the defaults before it
    // is torn down; left in place, they would point to a destroyed object.
    UI_Import::set_library({});
    UI_Import::set_clock({});
    ui_library_test::TearDown();
  }

  // The call's result as text, or "error: " and its text; its reports go to reports_.
  std::string call(const std::string& method, const std::string& args) {
    // Reports of an earlier call are dropped, so reports_ holds those of the latest dispatched
    // call. requests_ is not cleared here: it grows across calls until a test clears it.
    reports_.clear();
    return testing::outcome_of([&] {
      return state_
          ->dispatch_call(method, parse(args),
                          [this](const json::value& r) {
                            reports_.push_back(text(r));
                            return true;
                          })
          .to_value();
    });
  }
  // The handler called directly (errors keep their own text).
  std::string direct(const std::string& method, const std::string& args) {
    // Bypasses state_, so reports_ is neither cleared nor filled.
    return testing::outcome_of([&] {
      testing::test_local_ui ui(true);
      return method == "importPhotos" ? UI_Import::importPhotos(ui, parse(args))
                                      : UI_Import::importPhotosFromDirectory(ui, parse(args));
    });
  }
  // The name is appended to the bytes, so files made with the default bytes still differ in
  // content: "b.tif" holds "photob.tif". The name may include folders, which are made.
  std::string source(const std::string& name, const std::string& bytes = "photo") {
    write_file(src_ / name, bytes + name);
    return (src_ / name).string();
  }
  // "SourcePaths" of the named files in the source folder.
  std::string sources(std::initializer_list<const char*> names) {
    // The files need not exist, which lets a test ask for a missing one. Paths go into the JSON
    // without escaping, so names must not hold quotes or backslashes.
    std::string out;
    for (const char* n : names)
      out += std::string(out.empty() ? "" : ",") + "\"" + (src_ / n).string() + "\"";
    return "[" + out + "]";
  }

  std::shared_ptr<import_state> state_ = std::make_shared<import_state>();
  fs::path src_;
  // Atomic because a call may read the clock on a thread other than the test's, as in the
  // interruption test.
  std::atomic<std::int64_t> now_{1000};
  std::vector<std::string> requests_;
  std::vector<std::string> reports_;
};

TEST_F(Imports, FolderAndFileNames) {
  // The slash, the colon and the final dot each become an underscore in the folder made from this
  // name: "a_b_c_".
  exec("UPDATE albums SET album_name = 'a/b:c.' WHERE albumid = 7;");
  // With IMG.JPG and IMG0.JPG both taken, the next free name is IMG1.JPG, as the first case
  // expects.
  write_file(base_ + "/Rome 2009/IMG.JPG", "old");
  write_file(base_ + "/Rome 2009/IMG0.JPG", "old0");
  // A plain file holds the name "Trips", so a destination "Trips/2010/" cannot use it as a folder
  // and goes to "Trips0/2010" instead.
  write_file(base_ + "/Trips", "a file");
  source("IMG.JPG");
  source("b.png", std::string(3 << 20, 'x'));  // larger than one copy chunk
  const std::string one = sources({"IMG.JPG"});
  // The cases share one library and depend on their order: the last gets IMG0.JPG because the
  // second left IMG.JPG in a_b_c_. A missing or null DestinationFolder means the album's name,
  // while "" means the base folder itself. Captions that are null or "" register nothing.
  const struct {
    std::string args;
    const char* landed;  // the registrations, in order
  } cases[] = {
      {R"("AlbumId":19,"Captions":["Hi"])", "Rome 2009/IMG1.JPG>1 Rome 2009/IMG1.JPG:Hi"},
      {R"("AlbumId":115,"Captions":[null,""],"SourcePaths":)" + sources({"IMG.JPG", "b.png"}),
       "a_b_c_/IMG.JPG>7 a_b_c_/b.png>7"},
      {R"("AlbumId":115,"DestinationFolder":"Trips/2010/")", "Trips0/2010/IMG.JPG>7"},
      {R"("AlbumId":115,"DestinationFolder":"")", "IMG.JPG>7"},
      {R"("AlbumId":115,"DestinationFolder":null,"MoveFiles":null)",
       "a_b_c_/IMG0.JPG>7"},  // the folder is reused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    requests_.clear();
    // A case without its own SourcePaths gets the single IMG.JPG appended.
    const bool listed = c.args.find("SourcePaths") != std::string::npos;
    EXPECT_EQ(call("importPhotos", "{" + c.args + (listed ? "" : R"(,"SourcePaths":)" + one) + "}"),
              "null");
    std::string got;
    for (const std::string& r : requests_) got += (got.empty() ? "" : " ") + r;
    EXPECT_EQ(got, c.landed);
  }
  EXPECT_EQ(listing(base_),
            "IMG.JPG Rome 2009 Rome 2009/IMG.JPG Rome 2009/IMG0.JPG Rome 2009/IMG1.JPG Trips "
            "Trips0 Trips0/2010 Trips0/2010/IMG.JPG a_b_c_ a_b_c_/IMG.JPG a_b_c_/IMG0.JPG "
            "a_b_c_/b.png");
  // The file that was there before keeps its bytes: a taken name is passed over, never written to.
  EXPECT_EQ(read_file(base_ + "/Rome 2009/IMG0.JPG"), "old0");
  for (const char* copy : {"Rome 2009/IMG1.JPG", "IMG.JPG", "a_b_c_/IMG0.JPG"})
    EXPECT_EQ(read_file(base_ + "/" + copy), read_file(src_ / "IMG.JPG")) << copy;
  EXPECT_EQ(read_file(base_ + "/a_b_c_/b.png"), read_file(src_ / "b.png"));
  // The source is still there after five copies, the last with MoveFiles null, which counts as
  // false.
  EXPECT_TRUE(fs::exists(src_ / "IMG.JPG"));
}

TEST_F(Imports, RefusalsWriteNothing) {
  source("a.jpg");
  source("b.bmp");
  source("c.JPEG");
  fs::create_directories(path("outside"));
  fs::create_symlink(path("outside"), base_ + "/out");
  const std::string before = listing(base_);
  const struct {
    const char* method;
    std::string args;
    const char* outcome;
  } cases[] = {
      {"importPhotos",
       R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg", "c.JPEG", "x.jpg"}) + "}",
       "error: source file does not exist"},
      {"importPhotos", R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg", "b.bmp"}) + "}",
       "error: source file has invalid extension"},
      {"importPhotos",
       R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg"}) + R"(,"Captions":[5]})",
       "error: json::bad_get: expected string but found integer"},
      {"importPhotos",
       R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg"}) + R"(,"MoveFiles":1})",
       "error: json::bad_get: expected boolean but found integer"},
      {"importPhotos", R"({"AlbumId":131,"SourcePaths":[]})", "error: album not found"},
      {"importPhotosFromDirectory",
       R"({"AlbumId":19,"SourcePaths":")" + (src_ / "a.jpg").string() + "\"}",
       "error: Source is not a directory"},
      // A NUL would cut the path short: the folder itself would be met for every free name.
      {"importPhotos",
       R"({"AlbumId":19,"SourcePaths":[")" + (src_ / "a.jpg").string() + R"(\u0000.jpg"]})",
       "error: source path holds a NUL character"},
      {"importPhotosFromDirectory",
       R"({"AlbumId":19,"SourcePaths":")" + src_.string() + R"(\u0000"})",
       "error: source path holds a NUL character"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct(c.method, c.args), c.outcome) << c.args;
  for (const char* folder : {"../x", "/x", "a/./b", "x/..", "\\u0000", "x/\\u0000y"}) {
    EXPECT_EQ(direct("importPhotos", R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg"}) +
                                         R"(,"DestinationFolder":")" + folder + "\"}"),
              "error: invalid DestinationFolder")
        << folder;
    EXPECT_EQ(
        direct("importPhotosFromDirectory", R"({"AlbumId":19,"SourcePaths":")" + src_.string() +
                                                R"(","DestinationFolder":")" + folder + "\"}"),
        "error: invalid DestinationFolder")
        << folder;
  }
  // A link out of the library: refused where it leads, naming the folder given.
  EXPECT_EQ(direct("importPhotos", R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg"}) +
                                       R"(,"DestinationFolder":"out/x"})"),
            "error: invalid DestinationFolder 'out/x': that folder lies outside the library");
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(listing(base_), before);
  // Looked at separately because the listing of the library does not follow the link "out" and
  // would miss a file landed behind it.
  EXPECT_TRUE(fs::is_empty(path("outside")));
  EXPECT_EQ(listing(src_), "a.jpg b.bmp c.JPEG");
}

// A destination the library never reads would put the photos out of its sight: its data folder
// or a hidden name, at any depth (the rule its folder monitor skips by), also when an album's
// name gives it, and also when a link leads there (absolute or relative, at any depth).  Refused
// before anything is made or copied, with an error that names the folder given.
TEST_F(Imports, FoldersTheLibraryNeverReadsAreRefused) {
  source("a.jpg");
  const std::string data = base_ + "/" + Data::LibDB::data_folder;
  fs::create_directories(base_ + "/.hidden/inner");
  fs::create_directories(base_ + "/Real");
  // An absolute link; the next one is relative and is resolved from the folder the link sits in.
  // "Real/deep" below therefore needs "../" to get from Real back to the base folder.
  fs::create_directory_symlink(data, base_ + "/toData");
  fs::create_directory_symlink(Data::LibDB::data_folder, base_ + "/relData");
  fs::create_directory_symlink(".hidden", base_ + "/toHidden");
  fs::create_directory_symlink("../.hidden/inner", base_ + "/Real/deep");
  // listing() leaves out the data folder, which is just where a wrongly landed file could be. This
  // walk covers it, looking for the photo and for "sub", the last part of several refused
  // destinations.
  const auto landed_anywhere = [&] {
    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(base_))
      if (e.path().filename() == "a.jpg" || e.path().filename() == "sub")
        found += fs::relative(e.path(), base_).string() + " ";
    return found;
  };
  // Starts with the quote that closes the folder's name in the message.
  const std::string refused = "': the library never reads that folder";
  // Besides plain names the list has trailing and doubled slashes. The message must repeat the
  // folder as it was given, not a tidied form or the place a link leads to.
  for (const char* folder :
       {"Tandorelle Data", "Tandorelle Data/sub", ".hidden", "a/.b", "a/Tandorelle Data",
        "a/b/.c/d", ".hidden/", "x//.y", "toData", "toData/sub", "relData/", "toHidden",
        "toHidden/sub", "Real/deep", "Real//deep/sub"}) {
    const std::string outcome =
        "error: invalid DestinationFolder '" + std::string(folder) + refused;
    const std::string to = R"(,"DestinationFolder":")" + std::string(folder) + "\"}";
    EXPECT_EQ(direct("importPhotos", R"({"AlbumId":115,"SourcePaths":)" + sources({"a.jpg"}) + to),
              outcome);
    EXPECT_EQ(direct("importPhotosFromDirectory",
                     R"({"AlbumId":115,"SourcePaths":")" + src_.string() + "\"" + to),
              outcome);
  }
  // With no DestinationFolder in the call, the album's name gives the folder and must meet the
  // same rule.
  exec("UPDATE albums SET album_name = 'Tandorelle Data' WHERE albumid = 7;");
  EXPECT_EQ(direct("importPhotos", R"({"AlbumId":115,"SourcePaths":)" + sources({"a.jpg"}) + "}"),
            "error: invalid DestinationFolder 'Tandorelle Data" + refused);
  exec("UPDATE albums SET album_name = 'toData' WHERE albumid = 7;");
  EXPECT_EQ(direct("importPhotos", R"({"AlbumId":115,"SourcePaths":)" + sources({"a.jpg"}) + "}"),
            "error: invalid DestinationFolder 'toData" + refused);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(landed_anywhere(), "");
  EXPECT_TRUE(fs::is_empty(base_ + "/.hidden/inner"));
  // "a/.b" and "a/b/.c/d" have an acceptable first part, so this shows that the whole path is
  // judged before its first folder is made.
  EXPECT_FALSE(fs::exists(base_ + "/a")) << "a folder was made for a refused destination";
  // Names the library reads.
  for (const char* folder : {"x.y", "Tandorelle Datas", "tandorelle data"}) {
    // The match is on the exact name: a dot inside a name, one more letter or other capitals are
    // accepted.
    EXPECT_EQ(call("importPhotos", R"({"AlbumId":115,"SourcePaths":)" + sources({"a.jpg"}) +
                                       R"(,"DestinationFolder":")" + folder + "\"}"),
              "null");
    // Asks for the file directly because listing() would also drop "Tandorelle Datas", whose path
    // contains the data folder's name.
    EXPECT_TRUE(fs::exists(base_ + "/" + folder + "/a.jpg")) << folder;
  }
}

// The folder monitor follows no link to a folder: it meets a photo landed through one where the
// link leads.  The photo is registered there, so that it enters its album with its caption.
TEST_F(Imports, AFolderReachedThroughALinkIsTakenWhereItLeads) {
  source("a.jpg");
  fs::create_directories(base_ + "/Real");
  fs::create_directory_symlink(base_ + "/Real", base_ + "/toReal");
  // From inside Real, ".." is the base folder, so "Real/up" lands in the base and "Real/up/toReal"
  // goes out and back into Real.
  fs::create_directory_symlink("..", base_ + "/Real/up");
  fs::create_directory_symlink("Real", base_ + "/relReal");
  // The cases build on each other. Once Real/a.jpg exists, later ways into Real get a0.jpg and
  // then a1.jpg, which shows that free names are sought in the real folder, whichever link was
  // used.
  const struct {
    std::string args;
    const char* landed;  // the registrations, in order
  } cases[] = {
      {R"("DestinationFolder":"toReal","Captions":["Hi"])", "Real/a.jpg>7 Real/a.jpg:Hi"},
      {R"("DestinationFolder":"toReal/new/")", "Real/new/a.jpg>7"},
      {R"("DestinationFolder":"relReal/new")", "Real/new/a0.jpg>7"},
      {R"("DestinationFolder":"Real/up")", "a.jpg>7"},
      {R"("DestinationFolder":"Real/up/toReal")", "Real/a0.jpg>7"},
      {R"("DestinationFolder":null)", "Real/a1.jpg>7"},  // the album's name "toReal"
  };
  exec("UPDATE albums SET album_name = 'toReal' WHERE albumid = 7;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    requests_.clear();
    EXPECT_EQ(call("importPhotos",
                   R"({"AlbumId":115,"SourcePaths":)" + sources({"a.jpg"}) + "," + c.args + "}"),
              "null");
    std::string got;
    for (const std::string& r : requests_) got += (got.empty() ? "" : " ") + r;
    EXPECT_EQ(got, c.landed);
  }
  requests_.clear();
  EXPECT_EQ(call("importPhotosFromDirectory", R"({"AlbumId":115,"SourcePaths":")" + src_.string() +
                                                  R"(","DestinationFolder":"relReal"})"),
            "null");
  EXPECT_EQ(requests_, std::vector<std::string>{"Real/a2.jpg>7"});
  // The links are removed so that the listing holds just real folders and the photos in them.
  for (const char* l : {"toReal", "Real/up", "relReal"}) fs::remove(base_ + "/" + l);
  EXPECT_EQ(listing(base_),
            "Real Real/a.jpg Real/a0.jpg Real/a1.jpg Real/a2.jpg Real/new "
            "Real/new/a.jpg Real/new/a0.jpg a.jpg");
}

// A move takes the files but leaves the source folders: "d" remains, empty. Its c.jpg lands
// directly in the album's folder, without the "d".
TEST_F(Imports, MovingRemovesTheSources) {
  source("a.jpg");
  source("b.tif");
  EXPECT_EQ(call("importPhotos", R"({"AlbumId":19,"MoveFiles":true,"SourcePaths":)" +
                                     sources({"a.jpg", "b.tif"}) + "}"),
            "null");
  EXPECT_EQ(listing(src_), "");
  EXPECT_EQ(read_file(base_ + "/Rome 2009/b.tif"), "photob.tif");
  fs::create_directories(src_ / "d");
  source("d/c.jpg");
  EXPECT_EQ(call("importPhotosFromDirectory",
                 R"({"AlbumId":19,"MoveFiles":true,"SourcePaths":")" + src_.string() + "\"}"),
            "null");
  EXPECT_EQ(listing(src_), "d");
  EXPECT_EQ(listing(base_ + "/Rome 2009"), "a.jpg b.tif c.jpg");
}

// A card is another filesystem, where a move cannot rename: it copies, then removes the source.
// Each of {move, copy} from a folder on the library's filesystem and from one on /dev/shm (a
// tmpfs), by list and by folder; a name already taken makes the next free one, also when a
// move falls back to a copy.
struct card_case {
  bool move;
  bool other_filesystem;
};
// GoogleTest finds this function by its parameter type and uses it to print the case in failure
// messages instead of raw bytes.
void PrintTo(const card_case& c, std::ostream* out) {
  *out << (c.move ? "move" : "copy") << (c.other_filesystem ? " from /dev/shm" : "");
}

class ImportsFromACard : public Imports, public ::testing::WithParamInterface<card_case> {
 protected:
  // The card on /dev/shm is removed here because it lies outside the library's file system. shm_
  // stays empty when the case is skipped or uses one file system, and the error code keeps a
  // failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    if (!shm_.empty()) fs::remove_all(shm_, ignored);
    Imports::TearDown();
  }
  fs::path shm_;
};

TEST_P(ImportsFromACard, EveryPhotoLandsAndAMoveLeavesNoSource) {
  const card_case c = GetParam();
  fs::path card = src_ / "card";
  if (c.other_filesystem) {
    // Two paths are on different file systems when their device numbers differ. Where they are
    // equal, or /dev/shm is missing, a move would be a plain rename and the case would prove
    // nothing, so it is skipped.
    struct stat shm {};
    struct stat here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(base_.c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
      GTEST_SKIP() << "/dev/shm is not a filesystem apart from " << base_
                   << ": no second filesystem to import from";
    shm_ = fs::path("/dev/shm") / dir_.filename();
    card = shm_ / "card";
  }
  // "single.jpg" occurs twice with different bytes. The list import takes the first, so the folder
  // import must give the second the name single0.jpg. b.PNG is 3 MiB, which needs more than one
  // copy chunk.
  const std::map<std::string, std::string> photos{{"single.jpg", "single"},
                                                  {"DCIM/a.jpg", "a"},
                                                  {"DCIM/b.PNG", std::string(3 << 20, 'b')},
                                                  {"DCIM/sub/single.jpg", "another single"}};
  for (const auto& [name, bytes] : photos) write_file(card / name, bytes);
  const std::string to = R"({"AlbumId":19,"DestinationFolder":"Card","MoveFiles":)" +
                         std::string(c.move ? "true" : "false") + R"(,"SourcePaths":)";
  EXPECT_EQ(call("importPhotos", to + "[\"" + (card / "single.jpg").string() + "\"]}"), "null");
  EXPECT_EQ(call("importPhotosFromDirectory", to + "\"" + (card / "DCIM").string() + "\"}"),
            "null");
  // Counts the three photos below DCIM. There is no "total", unlike the reports for a list of
  // files.
  EXPECT_EQ(
      reports_.back(),
      R"({"action":"ImportPhotosFromDirectory","complete":3,"localizationId":126,"step":"import complete"})");
  EXPECT_EQ(listing(base_ + "/Card"), "a.jpg b.PNG single.jpg single0.jpg");
  // Compared as a set because the order in which a folder's entries are walked is not specified.
  EXPECT_EQ(std::set<std::string>(requests_.begin(), requests_.end()),
            (std::set<std::string>{"Card/a.jpg>1", "Card/b.PNG>1", "Card/single.jpg>1",
                                   "Card/single0.jpg>1"}));
  EXPECT_EQ(read_file(base_ + "/Card/a.jpg"), "a");
  EXPECT_EQ(read_file(base_ + "/Card/b.PNG"), photos.at("DCIM/b.PNG"));
  EXPECT_EQ(read_file(base_ + "/Card/single.jpg") + "|" + read_file(base_ + "/Card/single0.jpg"),
            "single|another single");
  // After a move the emptied folders stay; after a copy the card is unchanged.
  EXPECT_EQ(listing(card), c.move ? "DCIM DCIM/sub"
                                  : "DCIM DCIM/a.jpg DCIM/b.PNG DCIM/sub DCIM/sub/single.jpg "
                                    "single.jpg");
}

INSTANTIATE_TEST_SUITE_P(, ImportsFromACard,
                         ::testing::Values(card_case{false, false}, card_case{true, false},
                                           card_case{false, true}, card_case{true, true}),
                         [](const ::testing::TestParamInfo<card_case>& info) {
                           // Builds names such as "MoveFromAnotherFilesystem". They must be unique
                           // and made of letters, digits and underscores, as GoogleTest demands.
                           return std::string(info.param.move ? "Move" : "Copy") +
                                  (info.param.other_filesystem ? "FromAnotherFilesystem"
                                                               : "OnTheSameFilesystem");
                         });

// Reports go out at most once per second and always at the end.
TEST_F(Imports, ProgressOncePerSecond) {
  std::string all;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i) + ".jpg";
    source(name);
    all += std::string(all.empty() ? "\"" : ",\"") + (src_ / name).string() + "\"";
  }
  // The clock stands still, so twenty files give two reports: one before the first file, with 0
  // complete, and the one at the end.
  EXPECT_EQ(call("importPhotos", R"({"AlbumId":19,"SourcePaths":[)" + all + "]}"), "null");
  EXPECT_EQ(
      reports_,
      (std::vector<std::string>{
          R"({"action":"ImportPhotos","complete":0,"localizationId":125,"step":"copying photos","total":20})",
          R"({"action":"ImportPhotos","complete":20,"localizationId":126,"step":"import complete","total":20})"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ + "/Rome 2009"), fs::directory_iterator()),
            20);

  // Each reading of the clock is now a second later, so a report is due before each file: 20 of
  // them and the final one make 21. reports_[19] is sent before the last file, with 19 complete.
  UI_Import::set_clock([this] { return now_++; });
  EXPECT_EQ(call("importPhotos", R"({"AlbumId":19,"MoveFiles":true,"SourcePaths":[)" + all + "]}"),
            "null");
  ASSERT_EQ(reports_.size(), 21u);
  EXPECT_EQ(
      reports_[19],
      R"({"action":"ImportPhotos","complete":19,"localizationId":124,"step":"moving photos","total":20})");
}

TEST_F(Imports, InterruptionStopsAtAReport) {
  // A report is due before each file, so the second report comes when a.jpg has landed and b.jpg
  // has not been started.
  UI_Import::set_clock([this] { return now_++; });
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) source(n);
  testing::interruptible_gate second;
  std::string outcome;
  int seen = 0;
  boost::thread worker([&] {
    outcome = testing::outcome_of([&] {
      return state_
          ->dispatch_call(
              "importPhotos",
              parse(R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg", "b.jpg", "c.jpg"}) + "}"),
              [&](const json::value&) {
                // Holds the worker inside its second report, which fixes the point where the
                // interruption meets it.
                if (++seen == 2) second.pass();
                return true;
              })
          .to_value();
    });
  });
  // The interruption is sent only once the worker has arrived at the gate; sent earlier, it could
  // stop the call before a.jpg had landed.
  ASSERT_TRUE(second.wait_arrived(1));
  worker.interrupt();
  // The worker writes outcome, so it is read only after the join.
  worker.join();
  EXPECT_EQ(outcome, "error: call interrupted");
  EXPECT_EQ(listing(base_ + "/Rome 2009"), "a.jpg");
}

// An import holds no transaction while it copies: held, the library thread waiting to take the
// landed files would make every other read of the library wait behind it until the import ended.
TEST_F(Imports, NoTransactionIsHeldWhileFilesAreCopied) {
  source("a.jpg");
  std::vector<std::future<void>> writers;
  std::vector<std::string> stalled;
  // The album hook runs just before a file can appear, so a writer started here competes with
  // whatever transaction the import holds at that moment.
  UI_Import::set_library({[this] { return base_; },
                          [&](const std::string& rel, Data::Lib::AlbumId) {
                            // The future is kept in writers because the destructor of a future
                            // from std::async waits for its task. Dropped here, a stalled writer
                            // would block the import for good instead of being noted after 10
                            // seconds.
                            writers.push_back(std::async(std::launch::async, [] {
                              dba::unique_transaction t(*UI::library_db());
                              t.commit();
                            }));
                            if (writers.back().wait_for(std::chrono::seconds(10)) !=
                                std::future_status::ready)
                              stalled.push_back(rel);
                          },
                          {}});
  EXPECT_EQ(call("importPhotos", R"({"AlbumId":19,"SourcePaths":)" + sources({"a.jpg"}) + "}"),
            "null");
  EXPECT_EQ(
      call("importPhotosFromDirectory",
           R"({"AlbumId":19,"DestinationFolder":"d","SourcePaths":")" + src_.string() + "\"}"),
      "null");
  EXPECT_EQ(stalled, std::vector<std::string>{})
      << "a writer waited 10 s for the import's transaction while these files were landed";
  // Waits for writers that were late and rethrows an exception that one of them ended with.
  for (auto& w : writers) w.get();
}

// A folder import passes over z.bmp and notes.txt, where a list of files would be refused for such
// an extension. The three photos land in one folder, so the second x.jpg becomes x0.jpg.
TEST_F(Imports, DirectoryTree) {
  source("a/x.jpg");
  source("b/x.jpg");
  source("b/c/y.PNG");
  source("b/z.bmp");
  source("b/notes.txt");
  // This link leads back to its own folder, so a walk that followed it would meet the same photos
  // again.
  fs::create_symlink(".", src_ / "loop");
  // The link has a photo's name but points to a file that does not exist. It must be passed over
  // without ending the import.
  fs::create_symlink("self", src_ / "self.jpg");
  EXPECT_EQ(
      call("importPhotosFromDirectory", R"({"AlbumId":19,"SourcePaths":")" + src_.string() + "\"}"),
      "null");
  // With the clock standing still there is just the final report: a folder import sends none
  // before its first file, unlike a list import.
  EXPECT_EQ(
      reports_,
      std::vector<std::string>{
          R"({"action":"ImportPhotosFromDirectory","complete":3,"localizationId":126,"step":"import complete"})"});
  EXPECT_EQ(listing(base_ + "/Rome 2009"), "x.jpg x0.jpg y.PNG");
  EXPECT_EQ(requests_.size(), 3u);

  // A destination inside the source tree is not walked again.
  write_file(base_ + "/other/p.jpg", "p");
  // The source is the whole library, with the destination "Rome 2009" inside it. Only other/p.jpg
  // is moved, hence 1 complete; had the walk entered the destination, its three photos would have
  // been moved to new names.
  EXPECT_EQ(call("importPhotosFromDirectory",
                 R"({"AlbumId":19,"MoveFiles":true,"SourcePaths":")" + base_ + "\"}"),
            "null");
  EXPECT_EQ(
      reports_.back(),
      R"({"action":"ImportPhotosFromDirectory","complete":1,"localizationId":126,"step":"import complete"})");
  EXPECT_EQ(listing(base_ + "/Rome 2009"), "p.jpg x.jpg x0.jpg y.PNG");
}

// A file name that the system would cut short is refused; a search for a free name ends.
TEST_F(Imports, EveryFreeNameSearchEnds) {
  source("a.jpg");
  const fs::path folder = path("dest");
  fs::create_directories(folder);
  const auto land = [&](const std::string& name) {
    try {
      UI_Import::land_file(src_ / "a.jpg", folder, name, false, [](const std::string&) {});
      return std::string("landed");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  using namespace std::string_literals;
  // The s suffix makes a std::string of the full length. As plain literals these would end at the
  // NUL, giving "" and "x".
  EXPECT_EQ(land("\0.jpg"s), "file name holds a NUL character");
  EXPECT_EQ(land("x\0"s), "file name holds a NUL character");
  // Every candidate taken: the search gives up with an error.
  std::ofstream(folder / "b.jpg") << "x";
  // Takes b0.jpg up to the number max_free_name_tries - 1, besides b.jpg. The error names the
  // number after those, which is still free: the search ends by its count of tries.
  for (long n = 0; n < platform::max_free_name_tries; ++n)
    std::ofstream(folder / ("b" + std::to_string(n) + ".jpg")) << "x";
  const std::string last = "b" + std::to_string(platform::max_free_name_tries) + ".jpg";
  EXPECT_EQ(land("b.jpg"), "no free name for '" + (folder / last).string() + "'");
}

// Every name the file system takes lands by copy, twice.  A second copy whose free name
// ("...0.jpg") is one byte too long fails naming that name, before anything of it is written or
// claimed, and the call stops there: the files before it stay, the ones after it are not copied.
TEST_F(Imports, LongNamesCopyTwice) {
  // File names on the usual Linux file systems hold at most 255 bytes, counted in bytes and not
  // characters. The names here are 239, 250, 253 and 255 bytes, and the "0" of a second copy adds
  // one: 240, 251 and 254 still fit, 256 does not.
  std::string cjk;
  for (int i = 0; i < 83; ++i) cjk += "\xe5\xb1\xb1";  // three bytes each
  const std::string fit[] = {std::string(235, 'a') + ".jpg", std::string(246, 'b') + ".jpg",
                             cjk + ".jpg"};
  const std::string longest = std::string(251, 'c') + ".jpg";
  ASSERT_EQ(fit[2].size(), 253u);
  for (const std::string& name : fit) source("fit/" + name);
  source("longest/" + longest);
  const std::string folder = base_ + "/Rome 2009/";
  const auto import = [&](const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names)
      list += std::string(list.empty() ? "\"" : ",\"") + (src_ / n).string() + "\"";
    return direct("importPhotos", R"({"AlbumId":19,"SourcePaths":[)" + list + "]}");
  };
  const auto second = [](const std::string& name) {
    return name.substr(0, name.size() - 4) + "0.jpg";
  };
  // "1" for each of the name and its second copy's name that is in the album's folder.
  const auto copies_of = [&](const std::string& name) {
    // Asking about a 256-byte name is an error in itself; without the error code exists() would
    // throw instead of answering false.
    std::error_code too_long;
    return std::to_string(fs::exists(folder + name)) +
           std::to_string(fs::exists(folder + second(name), too_long));
  };
  EXPECT_EQ(import({"fit/" + fit[0], "longest/" + longest, "fit/" + fit[1]}), "null");
  EXPECT_EQ(
      import({"fit/" + fit[0], "longest/" + longest, "fit/" + fit[1]}),
      "error: filesystem error: copy_file: File name too long [" + folder + second(longest) + "]");
  // Read in pairs: the first name was copied twice ("11"), the longest once ("10"), and the third
  // once ("10") because the second call stopped before reaching it.
  EXPECT_EQ(copies_of(fit[0]) + copies_of(longest) + copies_of(fit[1]), "111010");
  // Three from the first call and one from the second, for the file before the failure.
  EXPECT_EQ(requests_.size(), 4u);  // nothing claimed for the name that could not be made

  const std::string from_folder = R"({"AlbumId":19,"DestinationFolder":"Dir","SourcePaths":")" +
                                  (src_ / "fit").string() + "\"}";
  EXPECT_EQ(direct("importPhotosFromDirectory", from_folder), "null");
  EXPECT_EQ(direct("importPhotosFromDirectory", from_folder), "null");
  std::string expected;
  // Follows the byte order of listing(): "." sorts before "0", so a name comes before its second
  // copy, and the multi-byte name comes after "a" and "b".
  for (const std::string& n : fit)
    for (const std::string& copy : {n, second(n)}) expected += (expected.empty() ? "" : " ") + copy;
  EXPECT_EQ(listing(base_ + "/Dir"), expected);
}

// A copy killed half-way leaves only its unfinished copy: no photo name shows a torn file.
TEST_F(Imports, KilledCopyLeavesNoPhotoName) {
  // A FIFO as the source lets the test decide how far the copy gets: it has as many bytes as are
  // written here and no end until the writing side is closed.
  const fs::path fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = path("dest");
  fs::create_directories(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit in either case, so it never runs the rest of the test program
    // or the fixture's clean-up on the folders it shares with the parent.
    try {
      UI_Import::land_file(fifo, folder, "x.jpg", false, [](const std::string&) {});
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  // Opening a FIFO for writing waits until it is open for reading, so from here on the child has
  // reached its source file.
  const int out = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(out, 0);
  // Returns once the child has read all but a pipe's buffer of it: it is copying.
  const std::string chunk(1 << 20, 'j');
  // A child that failed early shows as a short write, not as this process's end.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  // 1 MiB is more than a pipe holds by default, so the write returns only when the child has taken
  // the excess. The child is killed before out is closed, since closing first would look like the
  // end of the file and let the copy finish.
  EXPECT_EQ(::write(out, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  ::signal(SIGPIPE, previous);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out);
  // Shows that the kill ended the child while it was copying, and not an exit with 0 or 3
  // beforehand.
  EXPECT_TRUE(WIFSIGNALED(status));
  // The whole listing is tested as one name. Together with the length check below, this means that
  // the unfinished copy is the folder's sole entry; just the length is compared because the
  // hexadecimal part varies.
  const std::string left = listing(folder);
  EXPECT_TRUE(library_access::is_unfinished_copy(left)) << left;
  EXPECT_EQ(left.size(), std::string_view(".tandorelle-0123456789abcdef.part").size()) << left;
}

}  // namespace ui_import_test
}  // namespace Logic
