/*
 * Tests the file streams, the whole-file reader and the in-memory reader and writer against real
 * files and buffers. The file tests share a fixture that gives them a scratch folder and removes
 * it afterwards. Failures are caught with raised(), then checked by error code and, in places, by
 * the function name or the tail of the message. Several tests go on using a reader after a refused
 * read, to show that its position did not move.
 */
#include "production/core/general/io/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/io_test_support.hpp"
#include "production/core/general/io/mapped_memory_io.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using io_testing::raised;

class Io_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id from temp_path and the test's name together keep concurrent runs and
    // different tests out of each other's folders.
    dir_ = io_testing::temp_path("io_test") + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string command = "mkdir -p '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    (void)std::system(command.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write_bytes(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }

  std::string dir_;
};

// The length check comes first because the subtraction is unsigned and would wrap for a text
// shorter than the tail.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Io_Test, FileWriterAndReaderRoundTrip) {
  const std::string file = path("data.bin");
  {
    // The inner block matters: the writer's destructor flushes and closes the file before the
    // reader opens it and takes its length.
    IO::File_Writer writer(file.c_str());
    writer.raw_write("abcdef", 6);
    writer.raw_write("", 0);
  }
  IO::File_Reader reader(file.c_str());
  char first[2];
  reader.raw_read(first, 2);
  EXPECT_EQ(reader.file_size(), 6);  // whole length, position unchanged
  // Six bytes less the two read. file_size() seeks to the end and back without touching this
  // count.
  EXPECT_EQ(reader.remaining(), 4);
  char rest[4];
  reader.raw_read(rest, 4);
  EXPECT_EQ(std::string(first, 2) + std::string(rest, 4), "abcdef");
  // At the end of the file a read of zero bytes still succeeds; the one-byte read below is the
  // first to fail.
  reader.raw_read(rest, 0);

  const Exception e = raised([&] { reader.raw_read(rest, 1); });
  EXPECT_EQ(e.code(), ERR_READ_ERROR);
  EXPECT_TRUE(ends_with(e.what(), ": error reading from file")) << e.what();
  EXPECT_NE(std::string(e.what()).find("IO::File_Reader::raw_read()"), std::string::npos);
}

TEST_F(Io_Test, EmptyFileReadsWithSizeZero) {
  write_bytes("empty", "");
  IO::File_Reader reader(path("empty").c_str());
  EXPECT_EQ(reader.file_size(), 0);
  char c;
  reader.raw_read(&c, 0);
  EXPECT_EQ(raised([&] { reader.raw_read(&c, 1); }).code(), ERR_READ_ERROR);
}

TEST_F(Io_Test, OpenErrorsNameThePath) {
  const std::string missing = path("missing.bin");
  const Exception read = raised([&] { IO::File_Reader r(missing.c_str()); });
  EXPECT_EQ(read.code(), ERR_READ_ERROR);
  EXPECT_TRUE(ends_with(read.what(), ": could not open file for reading: " + missing))
      << read.what();

  // Opening for writing creates a missing file but not missing folders, so this fails whatever the
  // user's rights.
  const std::string unwritable = path("no/such/dir/out.bin");
  const Exception write = raised([&] { IO::File_Writer w(unwritable.c_str()); });
  EXPECT_EQ(write.code(), ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(ends_with(write.what(), ": could not open file for writing: " + unwritable))
      << write.what();
  EXPECT_NE(std::string(write.what()).find("IO::File_Writer::File_Writer()"), std::string::npos);

  const Exception mapped = raised([&] { Mapped_Memory_Reader m(missing); });
  EXPECT_EQ(mapped.code(), ERR_FILE_NOT_FOUND);
  EXPECT_NE(std::string(mapped.what()).find("Mapped_Memory_Reader::Mapped_Memory_Reader()"),
            std::string::npos);
}

TEST_F(Io_Test, FileWriterReportsAFullDevice) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  IO::File_Writer writer("/dev/full");
  // Buffered bytes reach the device only on a flush; a write larger than the buffer fails.
  std::vector<char> block(1 << 20, 'x');
  // 1 MiB in a single write, so the error surfaces in raw_write itself and not first in the
  // destructor, which cannot report it.
  const Exception e = raised([&] { writer.raw_write(block.data(), block.size()); });
  EXPECT_EQ(e.code(), ERR_WRITE_ERROR);
  EXPECT_TRUE(ends_with(e.what(), ": error writing to file.")) << e.what();
}

TEST_F(Io_Test, MappedReaderSeesTheWholeFile) {
  // The explicit length sets the size to five bytes whatever their values. So small a file is read
  // into the reader's own buffer, not mapped.
  write_bytes("model.bin", std::string("\x01\x02\x03\x04\x05", 5));
  Mapped_Memory_Reader reader(path("model.bin"));
  ASSERT_EQ(reader.size(), 5u);
  EXPECT_EQ(reader.data()[4], 5);
  unsigned char got[3];
  reader.raw_read(got, 3);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(reader.position(), 3u);
  // Past the end: refused without copying.
  unsigned char more[3] = {9, 9, 9};
  // Two bytes are left and three are asked for. Nothing is delivered, unlike File_Reader, which
  // hands over what arrived before it raises.
  EXPECT_EQ(raised([&] { reader.raw_read(more, 3); }).code(), ERR_READ_ERROR);
  EXPECT_EQ(more[0], 9);
  EXPECT_EQ(reader.position(), 3u);
}

// A file past the read-whole limit is mapped instead: the same bytes either way.
TEST_F(Io_Test, MappedReaderSeesAFilePastTheReadLimitWhole) {
  // Three bytes over the limit selects the mapping, and leaves a length that is no multiple of the
  // page size.
  std::string bytes(Mapped_Memory_Reader::kReadWholeLimit + 3, '\0');
  // A step of 4093 is three short of 4096, so the marks shift by three bytes from one 4 KiB block
  // to the next; a misplaced block would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i % 251);
  // Marks the very last byte, which lies beyond the 16 MiB limit, so a view cut off there would
  // not match.
  bytes.back() = '\x7f';
  write_bytes("big.bin", bytes);
  Mapped_Memory_Reader reader(path("big.bin"));
  ASSERT_EQ(reader.size(), bytes.size());
  EXPECT_EQ(std::memcmp(reader.data(), bytes.data(), bytes.size()), 0);
}

TEST_F(Io_Test, MappedReaderRefusesAnEmptyFileAndKeepsNoDescriptor) {
  write_bytes("empty", "");
  const Exception e = raised([&] { Mapped_Memory_Reader m(path("empty")); });
  EXPECT_EQ(e.code(), ERR_IO_ERROR);
  // Neither a failed nor a successful mapping keeps its descriptor open.
  write_bytes("one", "1");
  // dup returns the lowest free descriptor number. Taking it before and after the two attempts
  // shows a leak: a descriptor left open would occupy that number and push the second result
  // higher.
  const int before = ::dup(0);
  ::close(before);
  { Mapped_Memory_Reader m(path("one")); }
  EXPECT_EQ(raised([&] { Mapped_Memory_Reader m(path("empty")); }).code(), ERR_IO_ERROR);
  const int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(before, after);
}

TEST(Memory_Reader, ReadsWithinTheBufferOnly) {
  const unsigned char bytes[] = {1, 2, 3, 4};
  Memory_Reader reader(bytes, 4);
  unsigned char out[4] = {};
  reader.raw_read(out, 0);
  reader.raw_read(out, 3);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(reader.remaining(), 1);
  // One byte is left and two are asked for; the refusal must not consume it, as the next read of
  // one byte still gets the 4.
  const Exception e = raised([&] { reader.raw_read(out, 2); });
  EXPECT_EQ(e.code(), ERR_READ_ERROR);
  EXPECT_NE(std::string(e.what()).find("Memory_Reader::raw_read()"), std::string::npos);
  reader.raw_read(out, 1);
  EXPECT_EQ(out[0], 4);
  // A count so large that position + count wraps around is refused as well.
  EXPECT_EQ(raised([&] { reader.raw_read(out, 0xFFFFFFFFu); }).code(), ERR_READ_ERROR);
}

TEST(Memory_Writer, GrowsBy8192ThenByTenPercent) {
  {
    Memory_Writer writer(true);
    writer.raw_write("", 0);
    EXPECT_EQ(writer.data(), nullptr);  // a zero-length write allocates nothing
    std::vector<unsigned> capacities;
    const char four[4] = {1, 2, 3, 4};
    // 6145 writes of 4 bytes make 24580 bytes, just past 24576, so the last write forces the
    // fourth capacity.
    for (int i = 0; i < 8192 * 3 / 4 + 1; ++i) {
      writer.raw_write(four, 4);
      // Records a capacity only when it changes, leaving the sequence of growth steps.
      if (capacities.empty() || capacities.back() != writer.capacity()) {
        capacities.push_back(writer.capacity());
      }
    }
    // Every step here is 8192, because a tenth of the capacity is still smaller: 2457 at 24576.
    EXPECT_EQ(capacities, (std::vector<unsigned>{8192, 16384, 24576, 32768}));
    EXPECT_EQ(writer.size(), 4u * (8192 * 3 / 4 + 1));
    EXPECT_EQ(writer.data()[writer.size() - 1], 4);
  }
  {
    Memory_Writer writer(true);
    std::vector<char> big(100000, 'a');
    writer.raw_write(big.data(), 10000);
    EXPECT_EQ(writer.capacity(), 10000u);  // a first write larger than a step: exactly that
    writer.raw_write(big.data(), 90000);
    // 10000 + 90000 needs more than one step of 8192 or a tenth would give, so the capacity
    // becomes exactly what is needed.
    EXPECT_EQ(writer.capacity(), 100000u);
    writer.raw_write(big.data(), 1);
    // One more byte needs 100001. A tenth of 100000 is 10000, now more than 8192, so the buffer
    // grows to 110000.
    EXPECT_EQ(writer.capacity(), 110000u);
    EXPECT_EQ(writer.size(), 100001u);
  }
}

// With false the writer leaves its buffer to the caller, so pointer and size are taken before it
// is destroyed and the bytes are compared afterwards.
TEST(Memory_Writer, BufferNotOwnedOutlivesTheWriter) {
  unsigned char* data = nullptr;
  std::uint32_t size = 0;
  {
    Memory_Writer writer(false);
    writer.raw_write("flat", 4);
    data = writer.data();
    size = writer.size();
  }
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(data, "flat", 4), 0);
  // The caller now owns the buffer and releases it with free, not delete[].
  std::free(data);
}

}  // namespace
