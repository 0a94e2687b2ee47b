#include "comm/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "applog/logger.hpp"

namespace comm {

std::atomic<bool> random_collection_enabled{true};

namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base32_alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// A digest of `md` into `out` (room for EVP_MAX_MD_SIZE); returns its length.
unsigned digest(const EVP_MD* md, const void* bytes, std::size_t length, unsigned char* out) {
  unsigned size = 0;
  if (EVP_Digest(bytes, length, out, &size, md, nullptr) != 1)
    throw std::runtime_error("ssl: digest failed");
  return size;
}

}  // namespace

std::string hex_encode(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::string out(length * 2, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = hex_digits[p[i] >> 4];
    out[2 * i + 1] = hex_digits[p[i] & 0x0f];
  }
  return out;
}

std::string base32_encode(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::string out;
  out.reserve((length * 8 + 4) / 5);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    bits = (bits << 8) | p[i];
    count += 8;
    while (count >= 5) {
      count -= 5;
      out.push_back(base32_alphabet[(bits >> count) & 0x1f]);
    }
  }
  if (count > 0) out.push_back(base32_alphabet[(bits << (5 - count)) & 0x1f]);
  return out;
}

std::string sha1_hex(const void* bytes, std::size_t length) {
  unsigned char md[EVP_MAX_MD_SIZE];
  return hex_encode(md, digest(EVP_sha1(), bytes, length, md));
}

stdx::binary md5_binary(const void* bytes, std::size_t length) {
  unsigned char md[EVP_MAX_MD_SIZE];
  return stdx::binary(md, digest(EVP_md5(), bytes, length, md));
}

std::string md5_text(const void* bytes, std::size_t length) {
  unsigned char md[EVP_MAX_MD_SIZE];
  const unsigned n = digest(EVP_md5(), bytes, length, md);
  return std::string(reinterpret_cast<const char*>(md), n);
}

namespace crypto_email {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The blank-separated words of `text` after every byte `keep` refuses became a blank.
std::vector<std::string_view> kept_words(std::string_view text, bool (*keep)(char)) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && keep(text[i])) continue;
    if (i > start) words.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

}  // namespace crypto_email

std::string is_valid_email(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t at = lower.rfind('@');
  if (at == std::string::npos) return "";
  const std::string_view all(lower);
  using namespace crypto_email;
  const auto local = kept_words(all.substr(0, at), [](char c) {
    return ascii_alnum(c) ||
           std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
  });
  const auto domain =
      kept_words(all.substr(at + 1), [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; });
  if (local.empty() || domain.empty()) return "";
  return std::string(local.back()) + "@" + std::string(domain.front());
}

std::string normalize_email(const std::string& text) {
  const std::locale loc;
  std::string lower = text;
  for (char& c : lower) c = std::tolower(c, loc);
  const std::size_t at = lower.rfind('@');
  if (at == std::string::npos) return "";
  std::string local = lower.substr(0, at);
  std::string domain = lower.substr(at + 1);

  constexpr std::string_view local_specials = "!#$%&'*+-./=?^_`{|}~";
  for (char& c : local)
    if (!std::isalnum(c, loc) && local_specials.find(c) == std::string_view::npos) c = ' ';
  const auto trim = [](std::string& s, std::string_view strip) {
    const std::size_t first = s.find_first_not_of(strip);
    if (first == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(first, s.find_last_not_of(strip) - first + 1);
  };
  trim(local, " \t\n\v\f\r");
  if (local.empty()) return "";
  if (const std::size_t space = local.rfind(' '); space != std::string::npos)
    local = local.substr(space + 1);

  for (char& c : domain)
    if (!std::isalnum(c, loc) && c != '-' && c != '.') c = ' ';
  // A domain never begins or ends with a dot or a dash; an address typed at the end of a
  // sentence ("bob@example.com.") means the domain without them.
  trim(domain, " -.");
  if (domain.empty()) return "";
  if (const std::size_t space = domain.find(' '); space != std::string::npos)
    domain = domain.substr(0, space);
  return local + "@" + domain;
}

stdx::binary random_bytes(std::size_t n) {
  if (n == 0) return stdx::binary();
  if (n > INT32_MAX) throw std::runtime_error("ssl: random generator failed");
  int result = 1;
  stdx::binary out = stdx::binary::build(n, [&](std::uint8_t* p) {
    result = RAND_bytes(p, static_cast<int>(n));
    return n;
  });
  if (result != 1) {
    TD_LOG(applog::WARNING) << "ssl: rand_pseudo_bytes for size " << n << " returned " << result;
    throw std::runtime_error("ssl: random generator failed");
  }
  return out;
}

namespace {

void mix_local_date_time(std::uint8_t (&block)[20], const std::tm& local, std::int64_t micros) {
  const std::uint64_t since_midnight_s =
      static_cast<std::uint64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
  const std::uint64_t since_midnight_us = since_midnight_s * 1000000 + micros % 1000000;

  std::uint32_t w[5];
  std::memcpy(w, block, sizeof w);
  w[0] += static_cast<std::uint32_t>((local.tm_year + 1900) * 512 + (local.tm_mon + 1) * 32 +
                                     local.tm_mday);
  w[1] += static_cast<std::uint32_t>(since_midnight_s);
  w[2] += static_cast<std::uint32_t>(since_midnight_us) * 1000u;
  std::memcpy(block, w, sizeof w);
}

}  // namespace

void mix_date_time(std::uint8_t (&block)[20], std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  mix_local_date_time(block, local, micros);
}

void mix_date_time(std::uint8_t (&block)[20]) {
  mix_date_time(block, std::chrono::system_clock::now());
}

void seed_random(bool skip_screen) {
  if (!skip_screen) {
    // There is no screen content to hash here; OpenSSL polls the operating system instead.
    TD_LOG(applog::INFO) << "ssl: seeding from screen content";
    RAND_poll();
  }
  TD_LOG(applog::INFO) << "ssl: seeding from current date/time";
  std::uint8_t block[20] = {};
  mix_date_time(block);
  RAND_add(block, sizeof block, received_data_entropy);
  TD_LOG(applog::INFO) << "ssl: seeding done";
}

namespace {

void openssl_random_add(const void* bytes, int length, double entropy) {
  RAND_add(bytes, length, entropy);
}

std::atomic<random_add_function> random_add{&openssl_random_add};

// OpenSSL frees its generator in an exit handler, while a thread nobody joins (a connection's
// own pool lets its workers end by themselves) may hand its batch over on its way out, also during
// exit.  The gate closes first: its handler is registered after OpenSSL's, and exit handlers run
// in the reverse order.  What is offered after that is dropped.
struct generator_gate {
  std::mutex mutex;
  bool closed = false;
};

generator_gate& gate() {
  static generator_gate* const opened = [] {
    // With no option the call returns at once, and OpenSSL would register its handler at its
    // first real use, after this one.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    auto* made = new generator_gate;  // never destroyed: threads may still pass it during exit
    std::atexit([] {
      std::lock_guard<std::mutex> lock(gate().mutex);
      gate().closed = true;
    });
    return made;
  }();
  return *opened;
}

void feed_generator(const void* bytes, std::size_t length, double entropy) {
  generator_gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.closed) return;
  random_add.load(std::memory_order_relaxed)(
      bytes, static_cast<int>(std::min<std::size_t>(length, INT32_MAX)), entropy);
}

// The connections' times and bytes gathered on one thread and handed to the generator in
// batches: OpenSSL reseeds its shared generator under one global lock on every add, which
// would otherwise be taken on every read and write of every connection.  Only data of
// estimate received_data_entropy is gathered, so a batch's estimate is that of its parts.
constexpr std::size_t random_batch_size = 16 * 1024;

struct random_batch {
  std::mutex mutex;  // the owning thread's, and a flush from another thread
  std::size_t used = 0;
  std::uint8_t bytes[random_batch_size];

  void flush(std::unique_lock<std::mutex>&) {
    if (used != 0) feed_generator(bytes, used, received_data_entropy);
    used = 0;
  }
  void add(const void* data, std::size_t length) {
    std::unique_lock<std::mutex> lock(mutex);
    if (used + length > random_batch_size) flush(lock);
    if (length >= random_batch_size) {
      feed_generator(data, length, received_data_entropy);
      return;
    }
    std::memcpy(bytes + used, data, length);
    used += length;
  }
};

// Every thread's batch, so that the end of collection still hands on what was gathered.
struct random_batches {
  std::mutex mutex;
  std::vector<random_batch*> live;

  void flush_all() {
    std::lock_guard<std::mutex> list(mutex);
    for (random_batch* b : live) {
      std::unique_lock<std::mutex> lock(b->mutex);
      b->flush(lock);
    }
  }
};

random_batches& batches() {
  static random_batches* const all = [] {
    gate();  // opened before any batch exists, so that it closes before their threads end
    return new random_batches;  // outlives every thread's batch
  }();
  return *all;
}

// A thread's batch, registered on first use; what it holds at the thread's end goes to the
// generator then.
struct thread_random_batch {
  std::unique_ptr<random_batch> batch = std::make_unique<random_batch>();
  thread_random_batch() {
    std::lock_guard<std::mutex> list(batches().mutex);
    batches().live.push_back(batch.get());
  }
  ~thread_random_batch() {
    {
      std::lock_guard<std::mutex> list(batches().mutex);
      std::erase(batches().live, batch.get());
    }
    std::unique_lock<std::mutex> lock(batch->mutex);
    batch->flush(lock);
  }
};

random_batch& this_thread_batch() {
  thread_local thread_random_batch batch;
  return *batch.batch;
}

// The local calendar fields of the last second a thread converted: the C library converts
// under a process-wide lock, and connections ask for the time many times per second.
struct local_time_cache {
  std::time_t second = -1;
  std::tm local{};
};

void mix_date_time_cached(std::uint8_t (&block)[20]) {
  using namespace std::chrono;
  thread_local local_time_cache cache;
  const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  if (seconds != cache.second) {
    localtime_r(&seconds, &cache.local);
    cache.second = seconds;
  }
  mix_local_date_time(block, cache.local, micros);
}

}  // namespace

void add_random_data(const void* bytes, std::size_t length, double entropy) {
  if (!random_collection_enabled.load(std::memory_order_relaxed)) return;
  if (entropy != received_data_entropy) {
    // Counted entropy goes in at once, after what this thread gathered before it.
    random_batch& batch = this_thread_batch();
    std::unique_lock<std::mutex> lock(batch.mutex);
    batch.flush(lock);
    feed_generator(bytes, length, entropy);
    return;
  }
  this_thread_batch().add(bytes, length);
}

void add_random_time() {
  if (!random_collection_enabled.load(std::memory_order_relaxed)) return;
  std::uint8_t block[20] = {};
  mix_date_time_cached(block);
  this_thread_batch().add(block, sizeof block);
}

void flush_random_data() { batches().flush_all(); }

void set_random_add_function(random_add_function f) {
  random_add.store(f != nullptr ? f : &openssl_random_add);
}

void log_random_disabled() {
  if (random_collection_enabled.exchange(false)) {
    flush_random_data();
    TD_LOG(applog::INFO) << "ssl: collection of random data "
                         << "disabled";
  }
}

namespace {

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void cipher_failed(const char* function, const char* step) {
  TD_LOG(applog::ERROR) << function << ": " << step << " failed";
  throw std::runtime_error(std::string(step) + " failed");
}

// Runs the fragment cipher in one direction.  `slack` is the room beyond the input length the
// output may need.
stdx::binary run_fragment_cipher(bool encrypt, const void* bytes, std::size_t length,
                                 const stdx::binary& key, const stdx::binary& iv) {
  const char* function = encrypt ? "encrypt_fragment" : "decrypt_fragment";
  if (key.size() != 16 || iv.size() != 16)
    cipher_failed(function, encrypt ? "EVP_EncryptInit" : "EVP_DecryptInit");
  if (length > INT32_MAX - 64)
    cipher_failed(function, encrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate");
  cipher_ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) != 1)
    cipher_failed(function, encrypt ? "EVP_EncryptInit" : "EVP_DecryptInit");

  // Decryption needs no more room than its input, but EVP asks for a block more per update.
  const std::size_t capacity = length + (encrypt ? 64 : 16);
  const char* failed_step = nullptr;
  stdx::binary out = stdx::binary::build(capacity, [&](std::uint8_t* p) -> std::size_t {
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), p, &n, static_cast<const unsigned char*>(bytes),
                         static_cast<int>(length)) != 1) {
      failed_step = encrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate";
      return 0;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), p + n, &tail) != 1) {
      failed_step = encrypt ? "EVP_EncryptFinal" : "EVP_DecryptFinal";
      return 0;
    }
    return static_cast<std::size_t>(n + tail);
  });
  if (failed_step != nullptr) cipher_failed(function, failed_step);
  return out;
}

}  // namespace

stdx::binary encrypt_fragment(const void* bytes, std::size_t length, const stdx::binary& key,
                              const stdx::binary& iv) {
  return run_fragment_cipher(true, bytes, length, key, iv);
}

stdx::binary decrypt_fragment(const void* bytes, std::size_t length, const stdx::binary& key,
                              const stdx::binary& iv) {
  return run_fragment_cipher(false, bytes, length, key, iv);
}

}  // namespace comm
