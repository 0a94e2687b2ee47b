/*
 * Checks the hash against known digests, against itself under different splits of the input, and
 * against the rhash tool for whole files. The digest of one single update call is the yardstick
 * for the split and file tests. Random data comes from generators with fixed seeds, so a failing
 * case can be repeated.
 */
#include "icache/tiger.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "applog/assert.hpp"
#include "icache/test_support.hpp"
#include "icache/tiger_sboxes.hpp"

namespace icache {
namespace {

std::string hex(const digest_string& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Init, one update and the digest; the 32-bit count limits the data to less than 4 GiB.
digest_string digest_of(const std::string& data) {
  tiger_context ctx;
  tiger_init(ctx);
  tiger_update(ctx, data.data(), static_cast<std::uint32_t>(data.size()));
  return tiger_digest_string(ctx);
}

// rhash prints each 64-bit word least significant byte first; ours is the other way round.
std::string reverse_words(const std::string& hex_text) {
  std::string out;
  // Takes 16 digits at a time and copies their byte pairs from last to first: 0102030405060708
  // becomes 0807060504030201.
  for (std::size_t w = 0; w + 16 <= hex_text.size(); w += 16)
    for (int b = 7; b >= 0; --b) out += hex_text.substr(w + 2 * b, 2);
  return out;
}

TEST(TigerSboxes, DataMatchesTheGenerationProcedure) {
  EXPECT_EQ(detail::generate_tiger_sboxes(), detail::tiger_sboxes);
  // A literal first word, so that the two tables cannot pass merely by agreeing on the same wrong
  // content.
  EXPECT_EQ(detail::tiger_sboxes[0], 0x02AAB17CF7E90C5EULL);
}

// Each digest is checked in hex before its text forms, which tells a wrong hash from a wrong
// conversion. The empty string covers a digest made of padding alone.
TEST(Tiger, KnownVectorsAndTheirTexts) {
  struct Case {
    std::string data, digest, base64, base36;
  } cases[] = {
      {"", "24f0130c63ac933216166e76b1bb925ff373de2d49584e7a", "JPATDGOskzIWFm52sbuSX/Nz3i1JWE56",
       "0sdjc0r0j3utmm023a9q7m3rryba5hp0sn6mh"},
      {"abc", "f258c1e88414ab2a527ab541ffc5b8bf935f7b951c132951",
       "8ljB6IQUqypSerVB/8W4v5Nfe5UcEylR", "q49hsjwgd326uietixzrlgij7vzzmlcc7795n"},
  };
  for (const auto& c : cases) {
    const digest_string d = digest_of(c.data);
    EXPECT_EQ(hex(d), c.digest) << c.data;
    EXPECT_EQ(hash_to_string(d), c.base64) << c.data;
    EXPECT_EQ(hash_to_key(d), c.base36) << c.data;
  }
}

TEST(Tiger, PiecesOfAnySizeGiveTheOneCallDigest) {
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Lengths around the one- and two-final-block boundary, and splits that leave the buffer
  // at 55, 56 and 63 bytes.
  for (std::size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 300u}) {
    const std::string part = data.substr(0, len);
    const digest_string whole = digest_of(part);
    for (std::size_t first : {0u, 1u, 55u, 56u, 63u, 64u, 100u}) {
      if (first > len) continue;
      tiger_context ctx;
      tiger_init(ctx);
      tiger_update(ctx, part.data(), static_cast<std::uint32_t>(first));
      // The rest in uneven pieces, some starting at unaligned addresses.
      for (std::size_t pos = first; pos < len;) {
        // Pieces are 1 to 70 bytes long, so some only add to the buffer while others complete a
        // block and leave a rest.
        const std::size_t n = std::min<std::size_t>(1 + rng() % 70, len - pos);
        tiger_update(ctx, part.data() + pos, static_cast<std::uint32_t>(n));
        pos += n;
      }
      EXPECT_EQ(tiger_digest_string(ctx), whole) << len << " split at " << first;
    }
  }
}

// With two bytes waiting, the padding goes into a local block and the last compression into a
// local state, so the context still stands at "ab" and can take the "c".
TEST(Tiger, FinalDoesNotResetTheContext) {
  tiger_context ctx;
  tiger_init(ctx);
  tiger_update(ctx, "ab", 2);
  unsigned char out[TIGER_DIGEST_SIZE];
  tiger_final(ctx, out);
  tiger_update(ctx, "c", 1);
  EXPECT_EQ(tiger_digest_string(ctx), digest_of("abc"));
}

// One byte too few and one too many, both caught by the length assertion.
TEST(Tiger, TextFormsRequireAFullDigest) {
  EXPECT_THROW(hash_to_string(digest_string(23, 0)), applog::assertion_failure);
  EXPECT_THROW(hash_to_key(digest_string(25, 0)), applog::assertion_failure);
}

TEST(TigerFile, AgreesWithRhashOnRandomFiles) {
  if (!testing::have_tool("rhash")) GTEST_SKIP() << "rhash is not installed";
  testing::scratch_dir dir;
  std::mt19937 rng(11);
  // The sizes around 8192 test the edge of a read chunk. A file of exactly 8192 bytes fills one
  // chunk, and only the next, empty read meets the end.
  for (std::size_t size : {0u, 1u, 63u, 8191u, 8192u, 8193u, 100000u}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = dir.file("r" + std::to_string(size) + ".bin");
    testing::write_file(path, data);
    const file_digest fd = read_file(path);
    EXPECT_EQ(fd.length, size);
    // Ties the chunked file path to the in-memory hash before the outside tool is asked.
    EXPECT_EQ(fd.digest, digest_of(data));
    const std::string printed = testing::run_command("rhash --printf='%{tiger}' '" + path + "'");
    EXPECT_EQ(hex(fd.digest), reverse_words(printed)) << size;
  }
}

TEST(TigerFile, Errors) {
  testing::scratch_dir dir;
  try {
    read_file(dir.file("missing"));
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "file not found");
  }
  try {
    read_file(dir.file(""));  // the folder itself: opens, then fails to read
    FAIL();
  } catch (const std::runtime_error& e) {
    // Either message is accepted, since whether a folder can be opened as a stream depends on the
    // platform.
    EXPECT_TRUE(std::string(e.what()) == "error reading file" ||
                std::string(e.what()) == "file not found")
        << e.what();
  }
}

}  // namespace
}  // namespace icache
