/*
 * Runs applog::file_sink on real files in a temporary folder and checks file names, contents and
 * which files pruning leaves. The fixture gives each test an empty folder and a fake clock that
 * stands still until moved, so the expected names are exact strings. Tests that call write
 * directly play the core's part and pass date_line and new_day themselves. The "--" that closes
 * the last file comes from the sink's destructor, so tests that expect it there let the sink go
 * before they read.
 */
#include "applog/file_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "applog/assert.hpp"
#include "applog/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using applog::testing::fake_clock;
using applog::testing::scoped_clock;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const auto march_5 = sys_days{2013y / March / 5};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FileSinkTest : public ::testing::Test {
 protected:
  FileSinkTest() {
    // The process id and test name keep test processes running side by side out of each other's
    // folders; remove_all clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("applog_file_sink_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FileSinkTest() override { fs::remove_all(dir_); }

  void touch(const std::string& name) { std::ofstream(dir_ / name) << "old\n"; }

  std::set<std::string> names_in_dir() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  std::shared_ptr<fake_clock> clock_ =
      std::make_shared<fake_clock>(march_5 + 14h + 48min + 12s + 700ms);
};

TEST(LogFileName, PrefixUtcStampToTheSecond) {
  // The fraction is cut off, not rounded: 12.999 s must give 12, where rounding would give 13.
  EXPECT_EQ(applog::log_file_name("tdq", march_5 + 14h + 48min + 12s + 999ms),
            "tdq20130305T144812.log");
  EXPECT_EQ(applog::log_file_name("tdupdater", sys_days{2024y / December / 31} + 23h + 59min + 59s),
            "tdupdater20241231T235959.log");
}

TEST_F(FileSinkTest, KeepsTheNewestFilesOfItsPrefixAndLeavesOthersAlone) {
  for (int i = 0; i < 12; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "tdq201201%02dT101010.log", i + 1);
    touch(name);
  }
  touch("tdupdater20120101T101010.log");                  // another prefix
  touch("tdq-notes.txt");                                 // not a log file
  fs::create_directory(dir_ / "tdq20000101T000000.log");  // a folder, however named
  {
    applog::file_sink sink(dir_, "tdq", 10, applog::INFO, clock_);
    EXPECT_EQ(sink.current_file(), "tdq20130305T144812.log");
    // Twelve old files and the new one make 13, so the constructor deletes the three oldest,
    // January to March. The folder would sort first of all, but log_files lists regular files
    // only, so it is neither counted nor deleted.
    EXPECT_EQ(sink.log_files("tdq").size(), 10u);
    EXPECT_THAT(sink.log_files("tdupdater"), ElementsAre("tdupdater20120101T101010.log"));
  }
  const auto names = names_in_dir();
  for (const char* gone :
       {"tdq20120101T101010.log", "tdq20120102T101010.log", "tdq20120103T101010.log"}) {
    EXPECT_EQ(names.count(gone), 0u) << gone;
  }
  for (const char* kept :
       {"tdq20120104T101010.log", "tdq20120112T101010.log", "tdq20130305T144812.log",
        "tdupdater20120101T101010.log", "tdq-notes.txt", "tdq20000101T000000.log"}) {
    EXPECT_EQ(names.count(kept), 1u) << kept;
  }
  // Nine old files, the new one, the other prefix's file, the notes and the folder.
  EXPECT_EQ(names.size(), 13u);
}

TEST_F(FileSinkTest, StartsANewFileAtEachDayChangeTheCoreReports) {
  // Two clocks are at work: this one gives the date and time inside the lines, clock_ only the
  // file names. That is why the evening file is named for 14:48:12 while its line says
  // 23:59:59.500.
  fake_clock local(march_5 + 23h + 59min + 59s + 500ms);  // local time = UTC here
  scoped_clock installed(local);
  auto sink = applog::make_file_sink(dir_, "tdq", 10, applog::INFO, clock_);
  TD_LOG(applog::INFO) << "evening";
  TD_LOG(applog::DEBUG) << "not in the file";
  local.advance(1s);
  clock_->set(march_5 + 24h + 0s + 500ms);
  // The first record after midnight is below the sink's threshold, yet the new file must still
  // begin with the date line once "morning" is admitted.
  TD_LOG(applog::DEBUG) << "first record of the day, not admitted";
  TD_LOG(applog::INFO) << "morning";
  applog::remove_sink(sink);
  EXPECT_THAT(sink->earlier_files(), ElementsAre("tdq20130305T144812.log"));
  EXPECT_EQ(sink->current_file(), "tdq20130306T000000.log");
  // Lets go of the sink so that its destructor writes the closing "--" before the files are read.
  sink.reset();

  EXPECT_EQ(read_file(dir_ / "tdq20130305T144812.log"),
            "- Tue, 05 Mar 2013\n"
            "- 23:59:59.500 MAIN     INFO: evening\n"
            "--\n");
  EXPECT_EQ(read_file(dir_ / "tdq20130306T000000.log"),
            "- Wed, 06 Mar 2013\n"
            "- 00:00:00.500 MAIN     INFO: morning\n"
            "--\n");
}

TEST_F(FileSinkTest, RotationPrunesToMaxFiles) {
  touch("tdq20120101T000000.log");
  applog::file_sink sink(dir_, "tdq", 2, applog::INFO, clock_);
  // The old file and the first new one just fill the limit of 2, so the rotation below has to
  // delete the one from 2012.
  EXPECT_EQ(sink.log_files("tdq").size(), 2u);
  clock_->advance(24h);
  sink.write("- Wed, 06 Mar 2013\n", true, true);
  EXPECT_THAT(sink.log_files("tdq"),
              ElementsAre("tdq20130305T144812.log", "tdq20130306T144812.log"));
}

TEST_F(FileSinkTest, AFirstFileThatCannotBeOpenedFailsTheConstruction) {
  EXPECT_THROW(applog::file_sink(dir_ / "missing", "tdq", 10, applog::INFO, clock_),
               std::system_error);
}

TEST_F(FileSinkTest, ARotationThatCannotOpenItsFileLosesLinesWithoutThrowing) {
  fs::create_directory(dir_ / "logs");
  applog::file_sink sink(dir_ / "logs", "tdq", 10, applog::INFO, clock_);
  // Takes the folder away under the open file; the rotation that follows has nowhere to create its
  // next one.
  fs::remove_all(dir_ / "logs");
  EXPECT_NO_THROW(sink.write("- Wed, 06 Mar 2013\n", true, true));
  EXPECT_NO_THROW(sink.write("- 10:00:00.000 MAIN     INFO: lost\n", false, false));
  // Once the folder exists again, the next rotation opens a file again.
  fs::create_directory(dir_ / "logs");
  clock_->advance(24h);
  sink.write("- Thu, 07 Mar 2013\n", true, true);
  sink.write("line\n", false, false);
  // The sink is still alive, so no "--" ends the text; the file can be read already because every
  // line is flushed at once.
  EXPECT_EQ(read_file(dir_ / "logs" / sink.current_file()), "- Thu, 07 Mar 2013\nline\n");
}

TEST_F(FileSinkTest, ARotationWithinTheSameSecondContinuesTheFile) {
  applog::file_sink sink(dir_, "tdq", 10, applog::INFO, clock_);
  sink.write("one\n", false, false);
  // The new day asks for a name this sink already wrote, so it goes on in that file, with "--"
  // between the two parts, rather than taking "_01".
  sink.write("- Wed, 06 Mar 2013\n", true, true);  // the clock stood still
  sink.write("two\n", false, false);
  EXPECT_EQ(read_file(dir_ / sink.current_file()), "one\n--\n- Wed, 06 Mar 2013\ntwo\n");
}

// A start in the same second as an earlier run leaves that run's file as it was and takes the
// next free name, which sorts after it; files are the user's alone.
TEST_F(FileSinkTest, AnExistingFileOfTheSameNameIsNeverEmptied) {
  touch("tdq20130305T144812.log");
  touch("tdq20130305T144812_01.log");
  {
    applog::file_sink sink(dir_, "tdq", 10, applog::INFO, clock_);
    EXPECT_EQ(sink.current_file(), "tdq20130305T144812_02.log");
    sink.write("new\n", false, false);
  }
  EXPECT_EQ(read_file(dir_ / "tdq20130305T144812.log"), "old\n");
  EXPECT_EQ(read_file(dir_ / "tdq20130305T144812_01.log"), "old\n");
  EXPECT_EQ(read_file(dir_ / "tdq20130305T144812_02.log"), "new\n--\n");
  EXPECT_EQ(fs::status(dir_ / "tdq20130305T144812_02.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The suffix keeps time order because '.' sorts before '_', so the plain name comes ahead of
  // "_01" and "_02".
  std::set<std::string> sorted = names_in_dir();
  EXPECT_EQ(*sorted.rbegin(), "tdq20130305T144812_02.log");
}

// A file that would pass the size limit is rotated before the line that would pass it, in the
// same second too, and the files so made count among the kept ones.
TEST_F(FileSinkTest, AFullFileIsRotatedAndCountsAmongTheKeptFiles) {
  touch("tdq20120101T000000.log");
  applog::file_sink sink(dir_, "tdq", 3, applog::INFO, clock_);
  sink.set_max_file_bytes(10);
  for (const char* line : {"12345\n", "12345\n", "1234567890123\n", "x\n", "y\n"})
    sink.write(line, false, false);
  // With a limit of 10, the second 6-byte line would make 12 and goes to "_01". The 14-byte line
  // fits no file but still gets "_02" to itself, and "x" moves on to "_03", where "y" fits too (4
  // bytes). Keeping 3 drops the 2012 file and then the sink's own first file.
  EXPECT_THAT(sink.log_files("tdq"),
              ElementsAre("tdq20130305T144812_01.log", "tdq20130305T144812_02.log",
                          "tdq20130305T144812_03.log"));
  EXPECT_EQ(read_file(dir_ / "tdq20130305T144812_01.log"), "12345\n--\n");
  EXPECT_EQ(read_file(dir_ / "tdq20130305T144812_02.log"), "1234567890123\n--\n");
  EXPECT_EQ(read_file(dir_ / "tdq20130305T144812_03.log"), "x\ny\n");
}

// Threads write at once while the size limit rotates the file under them: every line is in one
// file, whole, each thread's lines in its order through the files, and only a file of one line
// passes the limit.
TEST_F(FileSinkTest, LinesOfThreadsAtOnceStayWholeAndInOrderAcrossRotations) {
  constexpr int threads = 8, lines = 400;
  constexpr std::uintmax_t limit = 4096;
  {
    // The clock stands still, so rotated files take the suffixes "_01" onwards; 100 kept files are
    // enough that pruning removes no lines the checks need.
    applog::file_sink sink(dir_, "tdq", 100, applog::INFO, clock_);
    sink.set_max_file_bytes(limit);
    std::latch go(threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < lines; ++i) {
          // Lines of different lengths: a torn or interleaved write shows as a malformed line.
          sink.write(std::to_string(t) + " " + std::to_string(i) + " " +
                         std::string(static_cast<std::size_t>(i % 7), 'x') + "\n",
                     false, false);
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  const std::set<std::string> names = names_in_dir();  // in the order they were written
  // Guards the test itself: without several rotations the checks below would prove little.
  ASSERT_GT(names.size(), 3u);
  std::map<int, int> next;
  for (const std::string& name : names) {
    const std::string text = read_file(dir_ / name);
    ASSERT_TRUE(text.ends_with("\n--\n")) << name;
    // Drops the "--" line, which does not count towards the limit checked next. A body over the
    // limit passes only if its first line feed is also its last byte, that is, if it holds a
    // single line.
    const std::string body = text.substr(0, text.size() - 3);
    EXPECT_TRUE(body.size() <= limit || body.find('\n') == body.size() - 1) << name;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      int t = -1, i = -1;
      std::string pad;
      fields >> t >> i;
      // Extraction stops right after the number, so pad begins with the separating blank; for i =
      // 9 it must be " xx".
      std::getline(fields, pad);
      ASSERT_EQ(pad, " " + std::string(static_cast<std::size_t>(i % 7), 'x')) << line;
      // next[t] starts at 0, so each thread's numbers must run 0, 1, 2 ... across all files; a
      // lost, doubled or swapped line breaks the run.
      EXPECT_EQ(i, next[t]++) << name << ": " << line;
    }
  }
  // A thread whose lines were all lost would have no entry, and the loop below would not notice
  // it.
  ASSERT_EQ(next.size(), std::size_t{threads});
  for (const auto& [t, count] : next) EXPECT_EQ(count, lines) << t;
}

TEST_F(FileSinkTest, MaxFilesMustBePositive) {
  EXPECT_THROW(applog::file_sink(dir_, "tdq", 0, applog::INFO, clock_), applog::assertion_failure);
}

}  // namespace
