/*
 * Cuts a photo's bytes into fragments, encrypts each with a key taken from the hash of its own
 * plaintext, and turns fragments back into checked plaintext. For a backup the file is split at
 * JPEG markers and every piece becomes a JSON record that encrypt_fragment completes; for a peer
 * the whole file is one record. Decryption runs either in one call or piece by piece while the
 * ciphertext arrives. Both ways accept a result only if its Tiger hash matches the plaintext hash
 * that also gave the key.
 */
#include "TDEngine/data/media/image_fragments.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "icache/tiger.hpp"
#include "json/base64.hpp"

namespace Data::Lib {
namespace {

constexpr std::size_t kDigestSize = icache::TIGER_DIGEST_SIZE;
constexpr const char* kInvalidHash = "invalid plaintext hash";

// JPEG markers that may start a fragment: start of frame (C0-C3, C9-CB), application segments
// (E0-EF) and comments (FE).
bool is_split_marker(std::uint8_t b) {
  return (b >= 0xC0 && b <= 0xC3) || (b >= 0xC9 && b <= 0xCB) || (b >= 0xE0 && b <= 0xEF) ||
         b == 0xFE;
}

// Returns chunk lengths that add up to the input size. Small segments are merged into the chunk
// before them until that one exceeds half the file, so at most three chunks result. For 1000 bytes
// with split markers at offsets 2 and 20, the list goes {0}, {2, 2}, {20, 2} and ends as {20,
// 980}.
std::vector<std::size_t> jpeg_chunks(const stdx::binary& bytes) {
  std::vector<std::size_t> chunks{0};
  const std::size_t size = bytes.size();
  const std::size_t half = size / 2;
  const std::uint8_t* const data = bytes.data();
  // Only a split marker right after 0xFF decides anything; the bytes between merely lengthen
  // the last chunk, so they are counted by the run, found with memchr.
  std::size_t counted = 0;  // the bytes before this offset are in `chunks`
  for (std::size_t from = 0; from + 1 < size;) {
    // The last byte is left out of the search, so a marker byte always follows the 0xFF that is
    // found.
    const void* ff = std::memchr(data + from, 0xFF, size - 1 - from);
    if (ff == nullptr) break;
    const std::size_t marker =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - data) + 1;
    // The search resumes at the byte after the 0xFF, which may itself be 0xFF: in FF FF E0 the
    // second one starts the marker.
    from = marker;
    if (!is_split_marker(data[marker])) continue;
    std::size_t& last = chunks.back();
    last += marker - counted;
    counted = marker + 1;
    const std::size_t d = last - 1;  // the 0xFF already counted belongs to the marker
    // The chunk holds nothing before this marker, so it just takes the marker's two bytes.
    if (d == 0) {
      last = 2;
    } else if (chunks.size() < 2 || d > half) {
      // Closes the chunk before the marker and opens a new one with the marker's two bytes. This
      // happens at the first cut and when the closed chunk is larger than half the file.
      last = d;
      chunks.push_back(2);
    } else if (chunks[chunks.size() - 2] <= half) {
      // The chunk before still has room, so the finished segment joins it and the last chunk
      // starts again at this marker.
      chunks[chunks.size() - 2] += d;
      last = 2;
    } else {
      // The chunk before is already over half, so the last chunk runs on across this marker.
      last = d + 2;
    }
  }
  // Adds what follows the last split marker; without one, the whole input is a single chunk.
  chunks.back() += size - counted;
  return chunks;
}

// The 24 digest bytes a plain hash text names; std::invalid_argument otherwise.
stdx::binary digest_of(const std::string& plain_hash) {
  stdx::binary d;
  try {
    d = json::detail::base64_decode(plain_hash);
  } catch (const json::invalid_base64&) {
    // Bad base64 and a wrong length give the same exception type, the one the fragment_decryptor
    // constructor catches.
    throw std::invalid_argument(kInvalidHash);
  }
  // key_material reads all 24 bytes, so a shorter digest must not get past this point.
  if (d.size() != kDigestSize) throw std::invalid_argument(kInvalidHash);
  return d;
}

// The first 16 digest bytes are the AES-128 key; the other 8 start the IV, whose last 8 bytes stay
// zero. Both depend on the plaintext hash alone, so equal plaintexts get the same key and IV.
struct key_material {
  explicit key_material(const stdx::binary& d) : key(d.data(), 16) {
    std::uint8_t iv_bytes[16] = {};
    std::copy(d.begin() + 16, d.begin() + kDigestSize, iv_bytes);
    iv = stdx::binary(iv_bytes, sizeof iv_bytes);
  }
  stdx::binary key;
  stdx::binary iv;
};

// Reads exactly 24 bytes at `digest`, so a longer digest is cut to its first 24.
std::string digest_text(const std::uint8_t* digest) {
  return icache::hash_to_string(icache::digest_string(digest, digest + kDigestSize));
}

stdx::binary photo_file(const Images& row) {
  const std::string file_hash(row.file_hash.get());
  ImagesFiles files(row.database());
  stdx::binary bytes = loadFile(file_hash, files, row.imageid.get(), row.file_size.get());
  if (bytes.empty()) throw std::runtime_error("image file not available");
  return bytes;
}

}  // namespace

std::string tiger_hash(const void* bytes, std::size_t length) {
  icache::tiger_context ctx;
  icache::tiger_init(ctx);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (length > 0) {
    // tiger_update takes a 32-bit length, so longer input is fed in several parts. Empty input
    // skips the loop and gives the digest of no bytes.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, UINT32_MAX));
    icache::tiger_update(ctx, p, n);
    p += n;
    length -= n;
  }
  std::uint8_t digest[kDigestSize];
  icache::tiger_final(ctx, digest);
  return digest_text(digest);
}

std::string backup_hash(const void* bytes, std::size_t length) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // SHA-256 gives 32 bytes, of which digest_text uses 24, so the text has the same form as a Tiger
  // hash.
  if (EVP_Digest(bytes, length, digest, &size, EVP_sha256(), nullptr) != 1 || size < kDigestSize)
    throw std::runtime_error("EVP_Digest failed");
  return digest_text(digest);
}

void fragment_image(const std::string& file_hash, std::vector<json::value>& out,
                    const stdx::binary& plaintext) {
  TD_ASSERT(plaintext.size() > 0);
  // Data that does not start like a JPEG stays whole. Its hash is then the file's own and is
  // stored at once, while the JPEG pieces below get theirs in encrypt_fragment.
  if (plaintext[0] != 0xFF) {
    json::value record = json::value::make_object();
    record["plaintext"] = plaintext;
    record["plainhash"] = file_hash;
    out.push_back(std::move(record));
    return;
  }
  TD_LOG(applog::TRACE) << "fragment_image: total = " << plaintext.size();
  std::size_t pos = 0;
  for (const std::size_t chunk : jpeg_chunks(plaintext)) {
    TD_LOG(applog::TRACE) << "fragment_image: chunk = " << chunk;
    json::value record = json::value::make_object();
    record["plaintext"] = stdx::binary(plaintext, pos, chunk);
    out.push_back(std::move(record));
    pos += chunk;
  }
  TD_ASSERT(pos == plaintext.size());
}

void encrypt_fragment(json::value& record, cipher_hash_form form) {
  const json::value& view = record;  // reads never add members
  const stdx::binary plaintext = view["plaintext"].get_binary();
  TD_LOG(applog::DEBUG) << "encrypt_fragment: plaintext size: " << plaintext.size();
  std::string plain_hash;
  // A hash already in the record is used without being recomputed. It must belong to this
  // plaintext, or decryption will reject the fragment.
  if (view["plainhash"].is_string()) {
    plain_hash = std::string(view["plainhash"].get_string());
  } else {
    plain_hash = tiger_hash(plaintext.data(), plaintext.size());
    record["plainhash"] = plain_hash;
  }
  const key_material k(digest_of(plain_hash));
  stdx::binary ciphertext = comm::encrypt_fragment(plaintext.data(), plaintext.size(), k.key, k.iv);
  TD_LOG(applog::DEBUG) << "encrypt_fragment: ciphertext size: " << ciphertext.size();
  // Hashed before the ciphertext is moved into the record. A peer record carries a Tiger hash, a
  // backup record the shortened SHA-256.
  std::string cipher_hash = form == cipher_hash_form::peer
                                ? tiger_hash(ciphertext.data(), ciphertext.size())
                                : backup_hash(ciphertext.data(), ciphertext.size());
  record["ciphertext"] = std::move(ciphertext);
  record["cipherhash"] = std::move(cipher_hash);
}

namespace {

void log_ciphertext_size(std::size_t size) {
  TD_LOG(applog::DEBUG) << "decrypt_fragment: ciphertext size: " << size;
}
void log_plaintext_size(std::size_t size) {
  TD_LOG(applog::DEBUG) << "decrypt_fragment: plaintext size: " << size;
}

}  // namespace

stdx::binary decrypt_fragment(const std::string& plain_hash, const stdx::binary& ciphertext) {
  log_ciphertext_size(ciphertext.size());
  const key_material k(digest_of(plain_hash));
  stdx::binary plaintext =
      comm::decrypt_fragment(ciphertext.data(), ciphertext.size(), k.key, k.iv);
  log_plaintext_size(plaintext.size());
  // The hashes are compared as text. A difference means the plaintext is not the one the key was
  // made from, and nothing is returned.
  if (tiger_hash(plaintext.data(), plaintext.size()) != plain_hash) {
    TD_LOG(applog::ERROR) << "decrypt_fragment: plaintext hash does not match";
    throw std::runtime_error("decrypt_fragment failed");
  }
  return plaintext;
}

// What the decryptor carries between calls: the cipher context, the running Tiger hash, the
// plaintext so far and, in `fed`, the number of ciphertext bytes already taken in.
struct fragment_decryptor::state {
  std::string plain_hash;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
  icache::tiger_context tiger;
  std::string plaintext;
  std::size_t fed = 0;
  bool broken = false;  // no key, or a cipher step failed: finish() gives nothing

  // Decrypts `n` bytes at `in` onto the plaintext and hashes what came out.
  void decrypt(const unsigned char* in, std::size_t n) {
    while (n > 0 && !broken) {
      // Steps of 1 MiB keep the length within the int that OpenSSL takes.
      const std::size_t take = std::min<std::size_t>(n, std::size_t{1} << 20);
      const std::size_t at = plaintext.size();
      // One update can put out up to a block more than it is given, so room is added first and cut
      // back to the real output below.
      plaintext.resize(at + take + EVP_MAX_BLOCK_LENGTH);
      int out = 0;
      broken = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data() + at),
                                 &out, in, static_cast<int>(take)) != 1;
      plaintext.resize(at + static_cast<std::size_t>(broken ? 0 : out));
      icache::tiger_update(tiger, plaintext.data() + at, static_cast<std::uint32_t>(out));
      in += take;
      n -= take;
    }
  }
};

fragment_decryptor::fragment_decryptor(const std::string& plain_hash, std::size_t size_hint)
    : state_(std::make_unique<state>()) {
  state_->plain_hash = plain_hash;
  state_->plaintext.reserve(size_hint + EVP_MAX_BLOCK_LENGTH);
  icache::tiger_init(state_->tiger);
  // A malformed hash does not throw here as it does in decrypt_fragment; the object is marked
  // broken and finish() returns no value.
  try {
    const key_material k(digest_of(plain_hash));
    state_->broken = !state_->ctx || EVP_DecryptInit_ex(state_->ctx.get(), EVP_aes_128_cbc(),
                                                        nullptr, k.key.data(), k.iv.data()) != 1;
  } catch (const std::invalid_argument&) {
    state_->broken = true;
  }
}

fragment_decryptor::~fragment_decryptor() = default;

// Expects the whole ciphertext received so far, not just the new part. After 4096 bytes, a view of
// 10000 decrypts the last 5904; a view that is not longer does nothing.
void fragment_decryptor::feed(std::string_view ciphertext) {
  state& s = *state_;
  if (s.broken || ciphertext.size() <= s.fed) return;
  s.decrypt(reinterpret_cast<const unsigned char*>(ciphertext.data()) + s.fed,
            ciphertext.size() - s.fed);
  s.fed = ciphertext.size();
}

std::optional<stdx::binary> fragment_decryptor::finish(std::string_view ciphertext) {
  feed(ciphertext);
  state& s = *state_;
  // The sizes differ when the final ciphertext is shorter than what was fed before.
  if (s.broken || s.fed != ciphertext.size()) return std::nullopt;
  const std::size_t at = s.plaintext.size();
  s.plaintext.resize(at + EVP_MAX_BLOCK_LENGTH);
  int tail = 0;
  // OpenSSL holds back the last block because of its padding; this call releases it and fails if
  // the padding is wrong or the input does not end on a block boundary.
  if (EVP_DecryptFinal_ex(s.ctx.get(), reinterpret_cast<unsigned char*>(s.plaintext.data() + at),
                          &tail) != 1)
    return std::nullopt;
  s.plaintext.resize(at + static_cast<std::size_t>(tail));
  icache::tiger_update(s.tiger, s.plaintext.data() + at, static_cast<std::uint32_t>(tail));
  std::uint8_t digest[kDigestSize];
  icache::tiger_final(s.tiger, digest);
  if (digest_text(digest) != s.plain_hash) return std::nullopt;
  // The plaintext is moved out below, so a second finish() has to return no value.
  s.broken = true;  // finished
  // The lines decrypt_fragment writes on its way to the same plaintext.
  log_ciphertext_size(ciphertext.size());
  log_plaintext_size(s.plaintext.size());
  return stdx::binary(std::move(s.plaintext));
}

// The records keep the order of the pieces in the file, so their plaintexts joined in array order
// give the photo again. Each one holds plaintext and ciphertext with both hashes.
json::value fragment_file(const Images& row) {
  const stdx::binary bytes = photo_file(row);
  std::vector<json::value> records;
  fragment_image(std::string(row.file_hash.get()), records, bytes);
  json::array_type out;
  for (json::value& record : records) {
    encrypt_fragment(record, cipher_hash_form::backup);
    out.push_back(std::move(record));
  }
  return out;
}

json::value fragment_file_for_peer(const Images& row) {
  json::value record = json::value::make_object();
  record["plaintext"] = photo_file(row);
  // The whole file is the fragment, so the row's file hash serves as its plaintext hash and
  // encrypt_fragment need not compute one.
  record["plainhash"] = std::string(row.file_hash.get());
  encrypt_fragment(record, cipher_hash_form::peer);
  return record;
}

}  // namespace Data::Lib
