#include "applog/assert.hpp"
#include "icache/tiger.hpp"

namespace icache {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase36Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kBase64Length = 32;
constexpr std::size_t kBase36Length = 37;

}  // namespace

void base64(const unsigned char* digest, char* out) {
  for (std::size_t g = 0; g < TIGER_DIGEST_SIZE / 3; ++g) {
    const unsigned v = (digest[3 * g] << 16) | (digest[3 * g + 1] << 8) | digest[3 * g + 2];
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  *out = '\0';
}

// A streaming change of radix: bytes are fed into the accumulator whenever fewer than 36
// values are left in it.  The capacity is tracked in single precision on purpose: the
// names already stored in caches were made that way, and the byte pattern it gives
// consumes exactly the 24 digest bytes over the 37 characters.
void base36(const unsigned char* digest, char* out) {
  std::uint32_t acc = 0;
  float capacity = 1.0f;
  for (std::size_t i = 0; i < kBase36Length; ++i) {
    if (capacity < 36.0f) {
      acc = acc * 256 + *digest++;
      capacity *= 256.0f;
    }
    *out++ = kBase36Alphabet[acc % 36];
    acc /= 36;
    capacity /= 36.0f;
  }
  *out = '\0';
}

std::string hash_to_key(const digest_string& hash) {
  TD_ASSERT(hash.length() == TIGER_DIGEST_SIZE);
  char text[kBase36Length + 1];
  base36(hash.data(), text);
  return std::string(text, kBase36Length);
}

std::string hash_to_string(const digest_string& hash) {
  TD_ASSERT(hash.length() == TIGER_DIGEST_SIZE);
  char text[kBase64Length + 1];
  base64(hash.data(), text);
  return std::string(text, kBase64Length);
}

}  // namespace icache
