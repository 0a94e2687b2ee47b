/*
 * Checks the cutting, encryption and decryption of fragments from three sides. Cutting is compared
 * with hand-counted layouts and with a plain byte-by-byte reference walk over random input. The
 * cipher is compared with openssl and rhash, so that an error made alike in encryption and
 * decryption still shows, and the piecewise decryptor is held to the results, refusals and log
 * lines of decrypt_fragment. The last fixture stores a real JPEG in a library database and goes
 * through the row-based entry points. Tests that need a command line tool skip themselves when it
 * is absent.
 */
#include "TDEngine/data/media/image_fragments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string_view>

#include "TDEngine/data/library_fixture.hpp"
#include "applog/testing.hpp"
#include "comm/crypto.hpp"
#include "icache/image.hpp"
#include "icache/test_support.hpp"
#include "json/base64.hpp"

namespace Data::Lib {
namespace {

using icache::testing::have_tool;
using icache::testing::run_command;

// Takes int because a braced 0xFF would be a narrowing error for a signed char. The length comes
// from the list, so zero bytes inside it are kept.
std::string bytes_of(std::initializer_list<int> b) { return std::string(b.begin(), b.end()); }
// A segment: the marker and `n` payload bytes.
std::string segment(int marker, std::size_t n) {
  // The result is n + 2 bytes long, with no length field. The 0x11 filler is neither 0xFF nor a
  // split marker, so a payload can't cause a cut of its own.
  return bytes_of({0xFF, marker}) + std::string(n, '\x11');
}
// Passes the size explicitly, since the test files contain zero bytes.
stdx::binary bin(const std::string& s) { return stdx::binary(s.data(), s.size()); }

std::vector<std::size_t> chunk_sizes(const std::vector<json::value>& records) {
  std::vector<std::size_t> out;
  for (const json::value& r : records) out.push_back(r["plaintext"].get_binary().size());
  return out;
}

std::string joined(const std::vector<json::value>& records) {
  std::string out;
  for (const json::value& r : records) out += r["plaintext"].get_binary().chars();
  return out;
}

std::string hex(const stdx::binary& b) { return comm::hex_encode(b.data(), b.size()); }

TEST(FragmentImage, JpegLayouts) {
  const std::string soi = bytes_of({0xFF, 0xD8});
  // Scan data with stuffed bytes and a restart marker: neither splits.
  const std::string scan = segment(0xDA, 300) + bytes_of({0xFF, 0x00, 0xFF, 0xD0, 0x22});
  const std::string eoi = bytes_of({0xFF, 0xD9});
  // Expected sizes are written as sums of segments, each payload plus 2. In the first case the
  // file has 444 bytes, so half is 222: the 84 bytes of 0xE0 and 0xDB fold into the 2 bytes before
  // them, giving 86. In the second, half is 550: the 768 bytes from 0xE1 on exceed it and close as
  // a fragment, and 0xFE then can't fold the 17 bytes before it into that one, so they stay with
  // what follows.
  const struct {
    const char* name;
    std::string file;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"headers, then the image data",
       soi + segment(0xE0, 16) + segment(0xDB, 64) + segment(0xC0, 15) + segment(0xC4, 30) + scan +
           eoi,
       {2 + 18 + 66, 17 + 32 + 307 + 2}},
      {"an application segment larger than half stands alone",
       soi + segment(0xE1, 700) + segment(0xDB, 64) + segment(0xC0, 15) + segment(0xFE, 3) + scan +
           eoi,
       {2, 702 + 66, 17 + 5 + 307 + 2}},
      {"a split marker at the start opens the first chunk, up to the next one",
       segment(0xC0, 10) + segment(0xDB, 5) + segment(0xE0, 4) + scan + eoi,
       {12 + 7, 6 + 307 + 2}},
      {"every marker byte after 0xFF 0xFF still splits",
       soi + bytes_of({0xFF, 0xFF, 0xE0, 0x01}) + segment(0xC2, 50) + eoi,
       {2 + 4, 52 + 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json::value> records;
    // These files start with 0xFF, so the hash passed in must not reach the records; the null
    // check on "plainhash" below confirms it.
    fragment_image("unused", records, bin(c.file));
    EXPECT_EQ(chunk_sizes(records), c.chunks);
    EXPECT_EQ(joined(records), c.file);
    for (const json::value& r : records) EXPECT_TRUE(r["plainhash"].is_null());
  }
}

// The cut as a byte-by-byte walk makes it: the reference for the run-skipping one.
std::vector<std::size_t> cut_byte_by_byte(const std::string& bytes) {
  // The markers that may start a fragment. 0xC4, 0xDA and 0xDB are not among them, so those
  // segments stay with whatever precedes them.
  const auto split = [](std::uint8_t b) {
    return (b >= 0xC0 && b <= 0xC3) || (b >= 0xC9 && b <= 0xCB) || (b >= 0xE0 && b <= 0xEF) ||
           b == 0xFE;
  };
  // One element of value 0: the open chunk. Whichever branch runs, the sum grows by one per byte
  // read, so the chunks add up to the file size at the end.
  std::vector<std::size_t> chunks{0};
  const std::size_t half = bytes.size() / 2;
  bool after_ff = false;
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    std::size_t& last = chunks.back();
    if (after_ff && split(b)) {
      // The open chunk already counts the 0xFF of this marker, so d is its length without it. The
      // 2 assigned or pushed below is the marker itself, 0xFF included.
      const std::size_t d = last - 1;
      // The chunk holds nothing but this marker's 0xFF, as at the start of a file or right after
      // another marker, so there is nothing to close.
      if (d == 0) {
        last = 2;
      } else if (chunks.size() < 2 || d > half) {
        // The order matters: push_back may move the elements and leave `last` dangling, so the old
        // chunk gets its length first.
        last = d;
        chunks.push_back(2);
      } else if (chunks[chunks.size() - 2] <= half) {
        // Small pieces gather in the chunk before them as long as that one is at most half the
        // file. It may pass half through this addition, which stops further folding into it.
        chunks[chunks.size() - 2] += d;
        last = 2;
      } else {
        // The chunk before is too large to take more and this one too small to stand alone, so the
        // marker is absorbed and the chunk stays open.
        last = d + 2;
      }
      // The marker byte uses up the 0xFF. Without the reset, 0xFF 0xE0 0xE0 would count as two
      // markers.
      after_ff = false;
    } else {
      ++last;
      // A second 0xFF lands here too and keeps the flag set, so 0xFF 0xFF 0xE0 splits at the
      // second 0xFF and the first stays in the earlier chunk.
      after_ff = b == 0xFF;
    }
  }
  return chunks;
}

TEST(FragmentImage, CutsAsTheByteByByteWalkDoes) {
  // Dense in 0xFF and markers, so that runs of them, markers at either end and markers that
  // follow one another all occur.
  const std::uint8_t alphabet[] = {0xFF, 0xFF, 0x00, 0xC0, 0xC4, 0xD8, 0xD9, 0xE1, 0xFE, 0x11};
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    // The first 2000 rounds go through lengths 1 to 40 fifty times each, where markers at the very
    // ends are frequent; the rest reach up to 5000 bytes.
    const std::size_t size = round < 2000 ? 1 + round % 40 : 1 + rng() % 5000;
    std::string file(size, '\0');
    for (char& c : file) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    // Forces the JPEG path; with another first byte the file would come back as a single fragment.
    file[0] = '\xff';
    std::vector<json::value> records;
    fragment_image("unused", records, bin(file));
    ASSERT_EQ(chunk_sizes(records), cut_byte_by_byte(file)) << hex(bin(file));
    ASSERT_EQ(joined(records), file);
  }
}

TEST(FragmentImage, AnyOtherFileIsOneFragmentWithTheFileHash) {
  // The record already present shows that fragment_image appends and leaves earlier entries in
  // place.
  std::vector<json::value> records{json::value("kept")};
  const std::string png = "\x89PNG\r\n\x1a\n rest of the file";
  fragment_image("the file hash", records, bin(png));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["plaintext"].get_binary().chars(), png);
  EXPECT_EQ(records[1]["plainhash"], json::value("the file hash"));
}

class FragmentCipher : public ::testing::Test {
 protected:
  // Carries no "plainhash", so encrypt_fragment has to compute it.
  static json::value record(const std::string& plaintext) {
    json::value r = json::value::make_object();
    r["plaintext"] = bin(plaintext);
    return r;
  }
  icache::testing::scratch_dir dir_;
};

// Tiger as rhash prints it: every 64-bit word least significant byte first.
std::string rhash_order(const std::string& base64_digest) {
  // 48 hex digits, 16 to a word. The inner loop reads each word's byte pairs from the back:
  // 0123456789abcdef becomes efcdab8967452301.
  std::string h = hex(json::detail::base64_decode(base64_digest));
  std::string out;
  for (std::size_t w = 0; w < h.size(); w += 16)
    for (std::size_t b = 16; b > 0; b -= 2) out += h.substr(w + b - 2, 2);
  return out;
}

TEST_F(FragmentCipher, AgreesWithTheToolsAndDecryptsBack) {
  if (!have_tool("openssl") || !have_tool("rhash")) GTEST_SKIP() << "openssl or rhash missing";
  // Lengths around the 16-byte cipher block. PKCS#7 always adds padding, so 16 bytes encrypt to 32
  // while 15 encrypt to 16.
  for (std::size_t size : {1, 15, 16, 17, 5000}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + size);
    icache::testing::write_file(dir_.file("plain"), plain);
    for (const cipher_hash_form form : {cipher_hash_form::peer, cipher_hash_form::backup}) {
      json::value r = record(plain);
      encrypt_fragment(r, form);
      const std::string plain_hash(r["plainhash"].get_string());
      EXPECT_EQ(rhash_order(plain_hash),
                run_command("rhash --printf='%{tiger}' '" + dir_.file("plain") + "'"));

      const stdx::binary cipher = r["ciphertext"].get_binary();
      icache::testing::write_file(dir_.file("cipher"), std::string(cipher.chars()));
      // Of the 48 hex digits the first 32 are the key. The other 16 are the first half of the IV,
      // and the 16 zeros appended in the command fill it to 32 digits.
      const std::string digest = hex(json::detail::base64_decode(plain_hash));
      const std::string decrypted =
          run_command("openssl enc -d -aes-128-cbc -K " + digest.substr(0, 32) + " -iv " +
                      digest.substr(32) + "0000000000000000 -in '" + dir_.file("cipher") + "'");
      EXPECT_EQ(decrypted, plain);

      const std::string cipher_hash(r["cipherhash"].get_string());
      if (form == cipher_hash_form::peer) {
        EXPECT_EQ(rhash_order(cipher_hash),
                  run_command("rhash --printf='%{tiger}' '" + dir_.file("cipher") + "'"));
      } else {
        const std::string sha =
            run_command("openssl dgst -sha256 -r '" + dir_.file("cipher") + "'");
        // With -r the digest comes first in the output, and its first 48 hex digits are the 24
        // bytes that the backup form keeps.
        EXPECT_EQ(hex(json::detail::base64_decode(cipher_hash)), sha.substr(0, 48));
      }
      EXPECT_EQ(decrypt_fragment(plain_hash, cipher).chars(), plain);
      EXPECT_EQ(r["plaintext"].get_binary().chars(), plain);  // the record keeps it
    }
  }
}

TEST_F(FragmentCipher, SameFragmentSameCiphertextAndAGivenPlainHashIsUsed) {
  json::value a = record("identical bytes");
  json::value b = record("identical bytes");
  encrypt_fragment(a, cipher_hash_form::backup);
  encrypt_fragment(b, cipher_hash_form::backup);
  EXPECT_EQ(a, b);

  // A plain hash of other bytes is trusted for the key; decryption then fails the final check.
  json::value c = record("identical bytes");
  c["plainhash"] = a["plainhash"];
  encrypt_fragment(c, cipher_hash_form::peer);
  // `a` was encrypted in the backup form and `c` in the peer form, so this also shows that the
  // form has no effect on the ciphertext.
  EXPECT_EQ(c["ciphertext"], a["ciphertext"]);
  json::value bad = record("x");
  // Valid base64, but of 3 bytes where 24 are required.
  bad["plainhash"] = "AAAA";
  EXPECT_THROW(encrypt_fragment(bad, cipher_hash_form::peer), std::invalid_argument);
  json::value text = json::value::make_object();
  text["plaintext"] = "not binary";
  EXPECT_THROW(encrypt_fragment(text, cipher_hash_form::peer), json::bad_get);
}

TEST_F(FragmentCipher, DecryptFailures) {
  json::value r = record("a fragment of some photo");
  encrypt_fragment(r, cipher_hash_form::peer);
  const std::string good(r["plainhash"].get_string());
  const stdx::binary cipher = r["ciphertext"].get_binary();
  json::value other = record("another fragment");
  encrypt_fragment(other, cipher_hash_form::peer);
  const std::string wrong(other["plainhash"].get_string());

  const auto error_of = [&](const std::string& hash, const stdx::binary& c) -> std::string {
    try {
      decrypt_fragment(hash, c);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  // Expected to pass base64 decoding and give the right key, yet fail at the end, because the hash
  // is compared as text and not as bytes.
  const std::string spaced = good.substr(0, 10) + " \n" + good.substr(10);
  // The same 24 bytes with the last byte changed (it only feeds the IV).
  std::string near = good;
  // The last character holds the low six bits of digest byte 23, which is IV byte 7. In CBC a
  // changed IV alters only the first plaintext block. The padding of this 24-byte text sits in the
  // second, so decryption succeeds and only the final hash comparison can refuse the result.
  near[31] = near[31] == 'A' ? 'B' : 'A';
  const std::string decrypted_wrong = error_of(wrong, cipher);
  // A wrong key normally ruins the padding, but roughly one garbage block in 256 happens to end in
  // valid padding, and then the hash comparison fails instead. Either message is right.
  EXPECT_TRUE(decrypted_wrong == "EVP_DecryptFinal failed" ||
              decrypted_wrong == "decrypt_fragment failed")
      << decrypted_wrong;
  EXPECT_EQ(error_of(good.substr(0, 31), cipher), "invalid plaintext hash");  // 23 bytes
  EXPECT_EQ(error_of("not*base64*at*all", cipher), "invalid plaintext hash");
  EXPECT_EQ(error_of(spaced, cipher), "decrypt_fragment failed");
  EXPECT_EQ(error_of(near, cipher), "decrypt_fragment failed");
  // 31 bytes is no multiple of the block size, which shows only when the cipher is finalised.
  EXPECT_EQ(error_of(good, stdx::binary(cipher, 0, cipher.size() - 1)), "EVP_DecryptFinal failed");
}

// Fed in pieces cut at every offset (and at random ones for the longer texts), the decryptor
// gives decrypt_fragment's plaintext; whatever decrypt_fragment refuses it gives nothing for.
TEST_F(FragmentCipher, PiecewiseDecryptionAgreesWithTheWholeOne) {
  std::mt19937 rng(5);
  for (std::size_t size : {1, 15, 16, 17, 31, 32, 33, 70'000}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (char& c : plain) c = static_cast<char>(rng());
    json::value r = record(plain);
    encrypt_fragment(r, cipher_hash_form::backup);
    const std::string hash(r["plainhash"].get_string());
    const std::string cipher(r["ciphertext"].get_binary().chars());
    // The two extremes: nothing fed before finish(), and everything fed. The loop below adds
    // single cuts up to offset 48, inside and on the edges of the first three blocks.
    std::vector<std::vector<std::size_t>> cuts{{}, {cipher.size()}};
    for (std::size_t at = 1; at < cipher.size() && at <= 48; ++at) cuts.push_back({at});
    for (int i = 0; i < 5; ++i) {
      std::vector<std::size_t> random;
      // Each step is at least 1, so the offsets rise and the loop ends. The last may lie beyond
      // the ciphertext; substr clips it when the pieces are fed.
      for (std::size_t at = 0; at < cipher.size();)
        random.push_back(at += std::uniform_int_distribution<std::size_t>(1, 20'000)(rng));
      cuts.push_back(random);
    }
    for (const std::vector<std::size_t>& cut : cuts) {
      fragment_decryptor d(hash, cipher.size());
      // Every call passes the text from its beginning up to the cut, not just the new piece, as
      // feed() requires.
      for (std::size_t at : cut) d.feed(std::string_view(cipher).substr(0, at));
      const std::optional<stdx::binary> out = d.finish(cipher);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->chars(), plain);
    }
  }

  json::value r = record("a fragment of some photo, long enough for two blocks");
  encrypt_fragment(r, cipher_hash_form::peer);
  const std::string good(r["plainhash"].get_string());
  const std::string cipher(r["ciphertext"].get_binary().chars());
  std::string damaged = cipher;
  // The ciphertext has 64 bytes, so this is byte 44, the 12th (from 0) of the third block. The
  // flip garbles that block's plaintext and also flips a bit of byte 60, which is one of the 12
  // padding bytes after the 52 bytes of text.
  damaged[damaged.size() - 20] ^= 1;
  std::string near = good;
  near[31] = near[31] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string hash, cipher;
  } refused[] = {
      {"a byte changed", good, damaged},
      {"a byte short", good, cipher.substr(0, cipher.size() - 1)},
      {"nothing", good, ""},
      {"hash of 23 bytes", good.substr(0, 31), cipher},
      {"no base64", "not*base64*at*all", cipher},
      {"hash text with spaces", good.substr(0, 10) + " \n" + good.substr(10), cipher},
      {"another IV", near, cipher},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decrypt_fragment(c.hash, bin(c.cipher)), std::exception);
    fragment_decryptor d(c.hash, c.cipher.size());
    // Half the text goes in first, so a refusal must also hold once decryption is under way. For
    // the empty ciphertext this feeds nothing.
    d.feed(std::string_view(c.cipher).substr(0, c.cipher.size() / 2));
    // A refusal is an empty result, not an exception; the caller gets the error from
    // decrypt_fragment, checked above.
    EXPECT_FALSE(d.finish(c.cipher).has_value());
  }
}

// A fragment decrypted on the way logs the lines decrypt_fragment logs for it.
TEST_F(FragmentCipher, ADecryptorLogsWhatDecryptFragmentLogs) {
  json::value r = record(std::string(5000, 'p'));
  encrypt_fragment(r, cipher_hash_form::backup);
  const std::string hash(r["plainhash"].get_string());
  const std::string cipher(r["ciphertext"].get_binary().chars());
  const auto lines = [](const std::function<void()>& run) {
    auto sink = std::make_shared<applog::testing::recording_sink>(applog::DEBUG);
    {
      const applog::testing::scoped_sink scoped(sink);
      run();
    }
    std::vector<std::string> out;
    // Keeps only what follows the first ": " of a matching line, so whatever stands before it may
    // differ between the two runs.
    for (const std::string& line : sink->lines())
      if (line.find("decrypt_fragment") != std::string::npos)
        out.push_back(line.substr(line.find(": ") + 2));
    return out;
  };
  const std::vector<std::string> whole = lines([&] { decrypt_fragment(hash, bin(cipher)); });
  // Without this check two empty lists would compare equal and the test would pass with nothing
  // logged.
  EXPECT_EQ(whole.size(), 2u);
  EXPECT_EQ(lines([&] {
              fragment_decryptor d(hash, cipher.size());
              d.feed(std::string_view(cipher).substr(0, cipher.size() / 2));
              EXPECT_TRUE(d.finish(cipher).has_value());
            }),
            whole);
}

TEST_F(FragmentCipher, AMetadataEditKeepsTheImageDataFragment) {
  if (!have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  cv::Mat pixels(64, 96, CV_8UC3);
  // Noise compresses badly, so even a small picture has much image data compared with its headers.
  // A header segment larger than half the file would become a fragment of its own and upset the
  // count of two.
  cv::randu(pixels, 0, 255);
  const std::string path = dir_.file("photo.jpg");
  Image::SaveJPEG(XMPImage(pixels), path, 90);
  // Reads the file anew on each call, so the same lambda serves before and after the edit.
  const auto fragments = [&] {
    const std::string file = icache::testing::read_whole(path);
    std::vector<json::value> records;
    fragment_image("", records, bin(file));
    for (json::value& r : records) encrypt_fragment(r, cipher_hash_form::backup);
    return records;
  };
  const std::vector<json::value> before = fragments();
  // The edit goes into a comment and an XMP segment, which belong with the headers, and exiftool
  // copies the compressed image data unchanged.
  run_command("exiftool -q -overwrite_original -Comment='edited' -XMP-dc:Title='a title' '" + path +
              "'");
  const std::vector<json::value> after = fragments();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(before[0]["cipherhash"], after[0]["cipherhash"]);
  EXPECT_EQ(before[1]["cipherhash"], after[1]["cipherhash"]);
  EXPECT_EQ(before[1]["ciphertext"], after[1]["ciphertext"]);
}

}  // namespace
}  // namespace Data::Lib

namespace Data::Lib {
namespace {

// Puts one photo on disk and in the database, with size and hash taken from the written file,
// because the functions under test accept only a file that matches both.
class FragmentFile : public testing::library_test {
 protected:
  void SetUp() override {
    // Must run first: the path and database helpers used below belong to the base fixture.
    library_test::SetUp();
    cv::Mat pixels(48, 64, CV_8UC3);
    cv::randu(pixels, 0, 255);
    file_ = path("photo.jpg");
    Image::SaveJPEG(XMPImage(pixels), file_, 90);
    bytes_ = icache::testing::read_whole(file_);
    hash_ = tiger_hash(bytes_.data(), bytes_.size());
    ASSERT_EQ(sql("library.db",
                  "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
                  " image_date, add_date) VALUES (1, " +
                      std::to_string(bytes_.size()) + ", '" + hash_ +
                      "', 64, 48, '20200101T000000', '20200101T000000');"
                      "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                      file_ + "', 1);"),
              "");
  }
  // Selects the photo with a new Images object on every call. The reference is valid only until
  // the next call, which replaces the object behind it.
  Images& row() {
    row_ = std::make_unique<Images>(db_);
    row_->select_by_key(ImageId(1));
    return *row_;
  }
  std::string file_, bytes_, hash_;
  std::unique_ptr<Images> row_;
};

TEST_F(FragmentFile, BackupFragmentsAndThePeerRecordDecryptToTheFile) {
  const json::value fragments = fragment_file(row());
  ASSERT_EQ(fragments.get_array().size(), 2u);
  std::string joined;
  // The array is in file order, so the decrypted pieces joined as they come must give the file.
  for (const json::value& r : fragments.get_array()) {
    const std::string plain_hash(r["plainhash"].get_string());
    joined += decrypt_fragment(plain_hash, r["ciphertext"].get_binary()).chars();
    const stdx::binary cipher = r["ciphertext"].get_binary();
    EXPECT_EQ(r["cipherhash"], json::value(backup_hash(cipher.data(), cipher.size())));
  }
  EXPECT_EQ(joined, bytes_);

  const json::value peer = fragment_file_for_peer(row());
  // The peer record covers the whole JPEG uncut, which is why its plain hash equals the file's
  // stored hash.
  EXPECT_EQ(peer["plainhash"], json::value(hash_));
  const stdx::binary cipher = peer["ciphertext"].get_binary();
  EXPECT_EQ(peer["cipherhash"], json::value(tiger_hash(cipher.data(), cipher.size())));
  EXPECT_EQ(decrypt_fragment(hash_, cipher).chars(), bytes_);
}

TEST_F(FragmentFile, AFileThatChangedOrWentIsNotAvailable) {
  std::string changed = bytes_;
  // With the size unchanged, only the digest can reveal the difference.
  changed[changed.size() - 3] ^= 1;  // same size, other digest
  icache::testing::write_file(file_, changed);
  // The first pass meets the altered file and removes it at its end; the second finds no file at
  // all. Removing it again then just returns false.
  for (int pass = 0; pass < 2; ++pass) {
    try {
      fragment_file(row());
      // Records the failure without leaving the test, so the remaining checks and the second pass
      // still run.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "image file not available");
    }
    EXPECT_THROW(fragment_file_for_peer(row()), std::runtime_error);
    std::filesystem::remove(file_);
  }
}

}  // namespace
}  // namespace Data::Lib
