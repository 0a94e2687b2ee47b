/*
 * Runs pull_file against real files that are changed on disk between making the puller and pulling
 * from it. The fixture gives a test its own directory, remembers the bytes last written in
 * contents_ and records the log, so a test can compare both the delivered bytes and the logged
 * lines. Order matters throughout: the announced size is taken inside pull_file, so a file must be
 * resized after that call to count as grown or shrunk.
 */
#include "json/file_puller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "applog/testing.hpp"

namespace json {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FilePullerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("file_puller_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run that ended before TearDown may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `n` bytes of a pattern that shows misplaced chunks.
  std::string write_file(std::size_t n, const char* name = "data.bin") {
    std::string bytes(n, '\0');
    // i * 7 alone repeats after 256 bytes, and 3072 is 12 * 256, so chunks would look alike. The i
    // / 251 term shifts them: byte 0 is 0, while byte 3072 is 12.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller asks for its size.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
    contents_ = bytes;
    return path;
  }

  std::vector<std::string> log_lines(applog::log_level level) const {
    std::vector<std::string> out;
    for (const std::string& l : sink_->lines())
      if (l.find(std::string(applog::level_name(level)) + ":") != std::string::npos)
        out.push_back(l);
    return out;
  }

  std::filesystem::path dir_;
  std::string contents_;
  std::shared_ptr<applog::testing::recording_sink> sink_ =
      std::make_shared<applog::testing::recording_sink>(applog::DEBUG);
  // Declared after sink_ because it is initialized from it; members are built in declaration
  // order.
  applog::testing::scoped_sink scoped_{sink_};
};

TEST_F(FilePullerTest, StreamsChunksOfTheAnnouncedSize) {
  struct item {
    std::size_t size;
    std::vector<std::uint32_t> chunks;
  };
  // 3072 must give one chunk with no empty one after it, and 3073 leaves a last chunk of a single
  // byte. Size 0 gives no chunk, but its first pull still logs "done reading".
  const item cases[] = {
      {0, {}}, {1, {1}}, {3072, {3072}}, {3073, {3072, 1}}, {7000, {3072, 3072, 856}}};
  for (const item& c : cases) {
    const std::string path = write_file(c.size);
    // Must come before pull_file, which logs the "file size" line expected at the front.
    sink_->clear();
    binary_puller p = pull_file(path);
    ASSERT_EQ(p.final_size(), std::optional<std::uint32_t>(c.size)) << c.size;
    EXPECT_THAT(log_lines(applog::DEBUG).front(),
                HasSubstr("file size: " + std::to_string(c.size)));
    std::vector<std::uint32_t> chunks;
    std::string joined;
    while (auto chunk = p()) {
      chunks.push_back(chunk->size());
      joined.append(chunk->chars());
    }
    EXPECT_EQ(chunks, c.chunks) << c.size;
    EXPECT_EQ(joined, contents_) << c.size;
    EXPECT_THAT(log_lines(applog::DEBUG).back(), HasSubstr("done reading"));
    EXPECT_EQ(p.total_size(), c.size);
    // A pull after the end reports the end again instead of failing.
    EXPECT_FALSE(p());
  }
}

TEST_F(FilePullerTest, AChunkSizeOfTheCallersReadsTheSameBytesInItsPieces) {
  const std::string path = write_file(300000);
  binary_puller p = pull_file(path, 128 * 1024);
  std::vector<std::uint32_t> chunks;
  std::string joined;
  while (auto chunk = p()) {
    chunks.push_back(chunk->size());
    joined.append(chunk->chars());
  }
  // 300000 - 2 * 131072 = 37856.
  EXPECT_THAT(chunks, ElementsAre(131072u, 131072u, 37856u));
  EXPECT_EQ(joined, contents_);
  EXPECT_THAT(log_lines(applog::DEBUG).back(), HasSubstr("done reading"));
}

TEST_F(FilePullerTest, ReadAllJoinsTheWholeFile) {
  const std::string path = write_file(5000);
  binary_puller p = pull_file(path);
  EXPECT_EQ(p.read_all().chars(), contents_);
}

TEST_F(FilePullerTest, MissingFileFailsBeforeAnyPuller) {
  try {
    pull_file((dir_ / "missing.bin").string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "file not found");
  }
}

TEST_F(FilePullerTest, FileThatGrewIsCutAtItsOldSize) {
  const std::string path = write_file(5000);
  binary_puller p = pull_file(path);
  const std::string old = contents_;
  // The last piece starts at 3072, so 5000 - 3072 = 1928 bytes are expected there; with these 10
  // more the read finds 1938.
  std::ofstream(path, std::ios::binary | std::ios::app).write("0123456789", 10);
  std::string joined;
  while (auto chunk = p()) joined.append(chunk->chars());
  EXPECT_EQ(joined, old);
  EXPECT_THAT(log_lines(applog::WARNING),
              ElementsAre(HasSubstr("read 1938 bytes but only expected 1928")));
  EXPECT_EQ(p.total_size(), 5000u);
}

// The growth WARNINGs of a reader of 3072-byte pieces from the file's start, for a file of `size`
// bytes that is `now` bytes long while it is read.
std::vector<std::string> piecewise_warnings(std::uint64_t size, std::uint64_t now) {
  std::vector<std::string> out;
  // Needs `now` to be at least `size`: with a smaller one n would become 0 and the loop would not
  // end.
  for (std::uint64_t read = 0; read < size;) {
    std::uint64_t n = std::min<std::uint64_t>(3072, now - read);
    // For size 3072 the first read stops exactly at the size, so growth adds no warning, however
    // large it is.
    if (read + n > size) {
      out.push_back("read " + std::to_string(n) + " bytes but only expected " +
                    std::to_string(size - read) + "\n");
      n = size - read;
    }
    read += n;
  }
  return out;
}

// Whatever its chunk size, and whether its bytes are pulled or a consumer sends the span itself,
// a grown file logs the growth as the read of its last 3072-byte piece finds it: the same
// figures, for the same sizes.
TEST_F(FilePullerTest, GrowthIsLoggedAsTheReadOfTheLastPieceFindsIt) {
  // Holds whole numbers of pieces (3072, 6144) and sizes just past one. 1685 + 1387 is 3072,
  // growth that exactly fills the piece.
  const std::size_t sizes[] = {1, 100, 1685, 3072, 3073, 5000, 6144, 65536, 65537, 105109, 131072};
  const std::size_t growths[] = {0, 1, 10, 1387, 3071, 5000, 70000};
  const std::size_t chunks[] = {1000, 3072, 4096, 65536};
  for (const std::size_t size : sizes) {
    const std::string path = write_file(size);
    const std::string old = contents_;
    for (const std::size_t grown : growths) {
      const std::vector<std::string> expected = piecewise_warnings(size, size + grown);
      // With size 5000, growth 10 and chunks of 1000, the last pull starts at 4000 and asks for
      // 6144 - 4000 = 2144 bytes. It gets 1010, but the warning counts from 3072 and says 1938 and
      // 1928, as for the other chunk sizes.
      for (const std::size_t chunk : chunks) {
        for (const bool sent : {false, true}) {
          SCOPED_TRACE(std::to_string(size) + " + " + std::to_string(grown) + " in chunks of " +
                       std::to_string(chunk) + (sent ? ", sent" : ", pulled"));
          // Undoes the growth of the previous round; cutting back to `size` leaves the original
          // bytes in place.
          std::filesystem::resize_file(path, size);
          binary_puller p = pull_file(path, chunk);
          std::filesystem::resize_file(path, size + grown);
          sink_->clear();
          std::string joined;
          if (sent) {
            // No bytes are moved here: the call finds the growth from the file's current size, not
            // from a read.
            file_span_sent(*unread_file_span(p));
          } else {
            while (auto piece = p()) joined.append(piece->chars());
            EXPECT_EQ(joined, old);
          }
          std::vector<std::string> warnings;
          for (const std::string& line : log_lines(applog::WARNING))
            warnings.push_back(line.substr(line.find(": ") + 2));
          EXPECT_EQ(warnings, expected);
          EXPECT_THAT(sink_->lines().back(), HasSubstr("done reading"));
        }
      }
    }
  }
}

TEST_F(FilePullerTest, FileThatShrankEndsWithAnError) {
  const std::string path = write_file(5000);
  binary_puller p = pull_file(path);
  ASSERT_EQ(p()->size(), 3072u);
  // The second pull now reads 0 bytes with 3072 of 5000 delivered, and throws. Cut to 4000
  // instead, it would first return 928 bytes, and the pull after it would throw.
  std::filesystem::resize_file(path, 3072);
  try {
    p();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "file changed while reading");
  }
  EXPECT_THAT(log_lines(applog::WARNING),
              ElementsAre(HasSubstr("unexpected end of file (3072/5000 bytes)")));
}

TEST_F(FilePullerTest, UnpulledPullerReadsNothing) {
  const std::string path = write_file(100);
  { binary_puller p = pull_file(path); }
  // A single DEBUG line shows that "done reading" is logged by a pull and not by dropping the
  // puller.
  EXPECT_THAT(log_lines(applog::DEBUG), ElementsAre(HasSubstr("file size: 100")));
}

TEST_F(FilePullerTest, OnlyAnUnpulledFilePullerHandsOverItsOpenFile) {
  const std::string path = write_file(5000);
  binary_puller p = pull_file(path);
  const std::optional<file_span> span = unread_file_span(p);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->offset, 0u);
  EXPECT_EQ(span->length, 5000u);
  // The file the puller opened, whatever the path names now.
  std::filesystem::remove(path);
  std::string read(5000, '\0');
  // pread leaves the descriptor's file position alone. The puller shares that descriptor, so a
  // plain read here would make its first pull start at the end.
  ASSERT_EQ(::pread(span->file->fd(), read.data(), read.size(), 0), 5000);
  EXPECT_EQ(read, contents_);
  // Taking the span consumed nothing; once the puller produced bytes it has none to give.
  EXPECT_EQ(p()->size(), file_chunk_size);
  EXPECT_FALSE(unread_file_span(p));
  // A puller over bytes in memory has no file reader behind it, so there is no span to give.
  EXPECT_FALSE(unread_file_span(binary_puller(stdx::binary("abc", 3))));
}

}  // namespace
}  // namespace json
