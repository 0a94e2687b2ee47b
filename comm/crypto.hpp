// Text encodings, digests, random numbers and the fragment cipher, over OpenSSL's EVP interface.
//
// The random generator is OpenSSL's; it seeds itself from the operating system.  While
// random_collection_enabled is true (from start until log_random_disabled()), connections add
// the time of their reads, writes, handshakes and stops and the bytes they receive to it, with
// an entropy estimate of 0: such data only stirs the pool, it is never counted as entropy.  It
// is gathered per thread and added in batches, so that connections never meet on the
// generator's lock per read or write.
//
// The fragment cipher (photo data sent to peers, image fragments, backups) is AES-128-CBC with
// PKCS#7 padding under a 16-byte key and a 16-byte IV, both of which the image fragment format
// derives from the fragment's own digest; data encrypted earlier stays readable only with the
// same choice, so it must not change.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "stdext/binary.hpp"

namespace comm {

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(const void* bytes, std::size_t length);
// RFC 4648 base32 with the lower-case alphabet "abcdefghijklmnopqrstuvwxyz234567", no padding.
std::string base32_encode(const void* bytes, std::size_t length);
// 40 lower-case hexadecimal digits of the SHA-1 digest.
std::string sha1_hex(const void* bytes, std::size_t length);
// The 16-byte MD5 digest.
stdx::binary md5_binary(const void* bytes, std::size_t length);
// The 16 raw bytes of the MD5 digest (zero bytes included).
std::string md5_text(const void* bytes, std::size_t length);
// The plain address in `text`, lower-cased (ASCII only): the text is split at its last "@";
// before it, every byte but a letter, a digit, "." or an RFC 5322 atom symbol becomes a blank
// and the last word remains; after it, every byte but a letter, a digit, "-" or "." becomes a
// blank and the first word remains.  "" without an "@" or when either part ends up empty
// ("Ann <A.B@Example.COM>" gives "a.b@example.com").  Bytes of UTF-8 sequences are blanks.
std::string is_valid_email(const std::string& text);
// The address in `text` as users mean it: lower-cased with the global locale, split at the last
// "@"; before it, every character but a letter, a digit or an atom symbol becomes a blank and the
// last word remains; after it, every character but a letter, a digit, "-" or "." becomes a
// blank, leading and trailing blanks, "-" and "." are stripped and the first word remains
// ("Bob <bob@Example.COM.>" gives "bob@example.com").  "" when no usable address remains.
std::string normalize_email(const std::string& text);

// Whether connections still feed the random generator.
extern std::atomic<bool> random_collection_enabled;
// The entropy estimate for data and times added by connections.
inline constexpr double received_data_entropy = 0.0;

// `n` bytes from the generator.  Throws std::runtime_error when the generator fails.
stdx::binary random_bytes(std::size_t n);
// The start-up seeding (after the user configuration added its stored seed): OS entropy (in
// place of screen content, unless `skip_screen`) and the current date/time.
void seed_random(bool skip_screen);
// Adds `length` bytes with the given entropy estimate while collection is enabled.  Bytes of
// estimate received_data_entropy are gathered per thread and reach the generator in batches,
// in the order of the calls on that thread: when a batch is full, before counted entropy from
// the same thread, at flush_random_data, when collection ends, and when the thread ends.
void add_random_data(const void* bytes, std::size_t length, double entropy);
// Adds a date/time mix block while collection is enabled (gathered as above).
void add_random_time();
// Hands every thread's gathered bytes to the generator now.
void flush_random_data();
// What receives the gathered batches and counted entropy (bytes, length, estimate): OpenSSL's
// add-entropy call, or `f` (tests watching what the generator receives); nullptr restores it.
using random_add_function = void (*)(const void*, int, double);
void set_random_add_function(random_add_function f);
// Adds the local date and time of `now` to the first three 32-bit words (host order) of the
// 20-byte block: year*512 + month*32 + day, seconds since local midnight, and microseconds since
// local midnight times 1000, each wrapping modulo 2^32.  Words 3 and 4 are left as they are.
void mix_date_time(std::uint8_t (&block)[20], std::chrono::system_clock::time_point now);
void mix_date_time(std::uint8_t (&block)[20]);
// Switches collection off for good (logs once).
void log_random_disabled();

// The fragment cipher under a 16-byte key and a 16-byte IV.  Failures (also a key or IV of
// another size, and a wrong key or damaged data on decryption, found by the padding check) are
// logged at ERROR as "<function>: <EVP step> failed" and thrown as std::runtime_error
// "<EVP step> failed".  No key material is logged.
stdx::binary encrypt_fragment(const void* bytes, std::size_t length, const stdx::binary& key,
                              const stdx::binary& iv);
stdx::binary decrypt_fragment(const void* bytes, std::size_t length, const stdx::binary& key,
                              const stdx::binary& iv);

}  // namespace comm
