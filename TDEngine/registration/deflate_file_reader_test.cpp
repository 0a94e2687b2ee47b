/*
 * Checks the reader's pieces from outside: files are written to a temporary folder and read piece
 * by piece, and the joined pieces go through gzip and zcat, while texts are compared directly. The
 * sources come from a generator that gives the same bytes for the same size, so an expected
 * content can be rebuilt when it is needed.
 */
#include "TDEngine/registration/deflate_file_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dba/test_support.hpp"

namespace Logic {
namespace {

class DeflateFileReaderTest : public dba::testing::temp_dir_test {
 protected:
  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // the path is returned.
  std::string write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  // Reads every chunk; `ends` gets at_end() after each read.
  static std::vector<std::string> read_all(deflate_file_reader& reader, std::vector<bool>& ends) {
    std::vector<std::string> chunks;
    // An empty source also needs one read before at_end() holds. The limit of 100 pieces ends the
    // loop for a source that never reaches its end.
    do {
      chunks.emplace_back(reader.read_chunk().chars());
      ends.push_back(reader.at_end());
    } while (!reader.at_end() && chunks.size() < 100);
    return chunks;
  }

  // `gzip -t` of the concatenated chunks, then what zcat makes of them.
  std::string zcat(const std::vector<std::string>& chunks) {
    std::string all;
    for (const std::string& c : chunks) all += c;
    const std::string gz = write_file("upload.gz", all);
    EXPECT_EQ(std::system(("gzip -t '" + gz + "'").c_str()), 0);
    EXPECT_EQ(std::system(("zcat '" + gz + "' > '" + path("out") + "'").c_str()), 0);
    std::ifstream in(path("out"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::string log_like(std::size_t n) {
  // The fixed seed gives the same text on each call, which the test of the growing file relies on.
  std::mt19937 random(7);
  std::string text;
  while (text.size() < n) text += "line " + std::to_string(random() % 100000) + " of the log\n";
  text.resize(n);
  return text;
}

TEST_F(DeflateFileReaderTest, FilesBecomeOneGzipStreamCutAtChunks) {
  struct Case {
    std::size_t size;
    std::vector<bool> ends;
  };
  // 40000 bytes are 16384 + 16384 + 7232, so the third read meets the end. For 100000 the expected
  // ends are left empty and are not compared.
  for (const Case& c : {Case{0, {true}}, Case{16384, {false, true}},
                        Case{40000, {false, false, true}}, Case{100000, {}}}) {
    SCOPED_TRACE(c.size);
    const std::string source = log_like(c.size);
    deflate_file_reader reader("tdq.log");
    reader.open_file(write_file("tdq.log", source));
    std::vector<bool> ends;
    const std::vector<std::string> chunks = read_all(reader, ends);
    if (!c.ends.empty()) { EXPECT_EQ(ends, c.ends); }
    for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), 32768u);
    // An exact multiple ends with a chunk carrying only the end of the stream.
    if (c.size == 16384) { EXPECT_LT(chunks.back().size(), 16u); }
    EXPECT_EQ(zcat(chunks), source);
  }
}

TEST_F(DeflateFileReaderTest, TextGoesUncompressedInChunksOf16384) {
  const std::string text = log_like(40000);
  deflate_file_reader reader("support.json");
  reader.open_text(text);
  std::vector<bool> ends;
  const std::vector<std::string> chunks = read_all(reader, ends);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 16384u);
  EXPECT_EQ(chunks[1].size(), 16384u);
  EXPECT_EQ(chunks[2].size(), 7232u);
  EXPECT_EQ(ends, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], text);
}

TEST_F(DeflateFileReaderTest, MissingFileGivesTheHeaderThenFails) {
  deflate_file_reader reader("gone.log");
  reader.open_file(path("gone.log"));
  EXPECT_FALSE(reader.read_chunk().chars().empty());
  EXPECT_FALSE(reader.at_end());
  // The first read has already flushed the header; with no new input the second leaves deflate
  // nothing to do, which it reports as an error.
  dba::testing::expect_error<std::runtime_error>([&] { reader.read_chunk(); }, "deflate failure");
}

TEST_F(DeflateFileReaderTest, ALiveFileIsReadAsItGrows) {
  const std::string p = write_file("tdq.log", log_like(20000));
  deflate_file_reader reader("tdq.log");
  reader.open_file(p);
  std::string first(reader.read_chunk().chars());
  // Of the 20000 bytes 3616 are left after the first read, and the end has not been met yet, so
  // the nine added bytes are still read after them.
  std::ofstream(p, std::ios::binary | std::ios::app) << "appended\n";
  std::vector<bool> ends;
  std::vector<std::string> chunks = read_all(reader, ends);
  // The gzip header is in the first piece, so that piece has to stand before the rest.
  chunks.insert(chunks.begin(), first);
  EXPECT_EQ(zcat(chunks), log_like(20000) + "appended\n");
}

}  // namespace
}  // namespace Logic
