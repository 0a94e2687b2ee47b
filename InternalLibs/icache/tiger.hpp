// Tiger (the 1996 definition, padding byte 0x01) over byte streams, and the two text forms
// of a digest the engine uses: base64 (the form stored in the library) and a base 36 name
// (the form used for cache file names).
//
// A tiger_context is a plain value owned by its caller and used by one thread at a time;
// the functions keep no other state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace icache {

inline constexpr std::size_t TIGER_DIGEST_SIZE = 24;
inline constexpr std::size_t TIGER_BLOCK_SIZE = 64;

// A digest is held as a byte string of TIGER_DIGEST_SIZE bytes: the words a, b and c, each
// written most significant byte first.
using digest_string = std::basic_string<unsigned char>;

struct tiger_context {
  std::uint64_t state[3];
  unsigned char buffer[TIGER_BLOCK_SIZE];
  std::uint64_t length;  // bytes hashed so far
};

void tiger_init(tiger_context& ctx);
// Precondition: data points at count readable bytes (may be null when count is 0).
void tiger_update(tiger_context& ctx, const void* data, std::uint32_t count);
// Writes TIGER_DIGEST_SIZE bytes to out.  The context is not reset.
void tiger_final(tiger_context& ctx, unsigned char* out);
// One compression of a 64-byte block read as eight little-endian words.
void tiger_compress(const unsigned char* block, std::uint64_t state[3]);

// Finishes a copy of the context and returns its digest.
digest_string tiger_digest_string(const tiger_context& ctx);

// Both require TIGER_DIGEST_SIZE input bytes and write into the caller's buffer without
// allocating: base64 writes 32 characters and a terminating zero (out holds 33), base36
// writes 37 characters and a terminating zero (out holds 38).
void base64(const unsigned char* digest, char* out);
void base36(const unsigned char* digest, char* out);

// Precondition (asserted): hash.length() == TIGER_DIGEST_SIZE.
std::string hash_to_string(const digest_string& hash);  // base64 text
std::string hash_to_key(const digest_string& hash);     // base 36 text

struct file_digest {
  digest_string digest;
  std::uint64_t length;  // bytes read (64-bit: a file may exceed 4 GiB)
};

// A file that could not be hashed: what() is "file not found" (it could not be opened, whatever
// the cause) or "error reading file"; error() is the system's errno of the failure, which says
// why (ENOENT, EACCES, EIO ...), or 0 when the system gave none.
class file_error : public std::runtime_error {
 public:
  file_error(const char* what, int error) : std::runtime_error(what), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// Hashes a whole file.  Raises file_error "file not found" when it cannot be opened and
// "error reading file" on a read error; never returns a partial digest.
file_digest read_file(const std::string& utf8_path);

}  // namespace icache
