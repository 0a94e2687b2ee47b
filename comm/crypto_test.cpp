#include "comm/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"

namespace comm {
namespace crypto_test {
namespace {

std::string hex_of(const std::string& s) { return hex_encode(s.data(), s.size()); }
std::string hex_of(const stdx::binary& b) { return hex_encode(b.data(), b.size()); }

std::string random_string(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Encodings, HexAndBase32) {
  EXPECT_EQ(hex_of(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(hex_of(std::string()), "");
  // RFC 4648 section 10, lower case and without padding, and the engine's own examples.
  const std::pair<std::string, std::string> base32[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
      {"abc", "mfrgg"},
      {"\xff", "74"},
  };
  for (const auto& [in, out] : base32) EXPECT_EQ(base32_encode(in.data(), in.size()), out) << in;
  const std::string twenty(20, '\x5a');
  EXPECT_EQ(base32_encode(twenty.data(), twenty.size()).size(), 32u);
}

TEST(Digests, KnownVectors) {
  // RFC 3174 and RFC 1321.
  EXPECT_EQ(sha1_hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_of(md5_binary("abc", 3)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex_of(md5_binary("message digest", 14)), "f96b697d7cb7938d525a2f31aaf161d0");
  // The MD5 of "" holds a zero byte (d41d8cd98f00...): the text keeps all 16 bytes.
  const std::string raw = md5_text("", 0);
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(hex_of(raw), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digests, AgreeWithTheOpensslTool) {
  if (!testing::tool_folder::has("openssl version")) GTEST_SKIP() << "no openssl tool";
  testing::tool_folder dir("comm_digest");
  const std::string data = random_string(100000, 3);
  dir.write("data", data);
  const auto tool = [&](const char* algorithm) {
    testing::tool_folder::run("openssl dgst -" + std::string(algorithm) + " -r " +
                              dir.path("data") + " > " + dir.path("out"));
    return dir.read("out").substr(0, std::string(algorithm) == "sha1" ? 40 : 32);
  };
  EXPECT_EQ(sha1_hex(data.data(), data.size()), tool("sha1"));
  EXPECT_EQ(hex_of(md5_binary(data.data(), data.size())), tool("md5"));
}

TEST(FragmentCipher, AgreesWithTheOpensslToolBothWays) {
  if (!testing::tool_folder::has("openssl version")) GTEST_SKIP() << "no openssl tool";
  testing::tool_folder dir("comm_cipher");
  const std::string key_bytes = random_string(16, 4);
  const stdx::binary key(key_bytes.data(), key_bytes.size());
  const std::string iv_bytes = random_string(16, 5);
  const stdx::binary iv(iv_bytes.data(), iv_bytes.size());
  const std::string enc =
      "openssl enc -aes-128-cbc -K " + hex_of(key_bytes) + " -iv " + hex_of(iv_bytes) + " ";
  for (std::size_t size : {0, 1, 15, 16, 17, 4096, 100003}) {
    const std::string plain = random_string(size, static_cast<unsigned>(size));
    const stdx::binary ours = encrypt_fragment(plain.data(), plain.size(), key, iv);
    dir.write("plain", plain);
    ASSERT_EQ(
        testing::tool_folder::run(enc + "-in " + dir.path("plain") + " -out " + dir.path("theirs")),
        0);
    const std::string theirs = dir.read("theirs");
    EXPECT_EQ(hex_of(ours), hex_of(theirs)) << size;
    const stdx::binary back = decrypt_fragment(theirs.data(), theirs.size(), key, iv);
    EXPECT_EQ(std::string(back.chars()), plain) << size;
  }
}

TEST(FragmentCipher, WrongKeyOrDamagedDataFailsWithTheFinalStep) {
  testing::log_capture log(applog::ERROR);
  const stdx::binary key("0123456789abcdef", 16);
  const stdx::binary other("fedcba9876543210", 16);
  const stdx::binary iv("ivivivivivivivi!", 16);
  const std::string plain = "a photo fragment";
  const stdx::binary sealed = encrypt_fragment(plain.data(), plain.size(), key, iv);
  ASSERT_EQ(sealed.size(), 32u);
  const auto error_of = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(error_of([&] { decrypt_fragment(sealed.data(), sealed.size(), other, iv); }),
            "EVP_DecryptFinal failed");
  EXPECT_EQ(error_of([&] { decrypt_fragment(sealed.data(), 31, key, iv); }),
            "EVP_DecryptFinal failed");
  EXPECT_EQ(log.messages(applog::ERROR).at(0), "decrypt_fragment: EVP_DecryptFinal failed");
  const stdx::binary short_key("0123", 4);
  EXPECT_THROW(encrypt_fragment(plain.data(), plain.size(), short_key, iv), std::runtime_error);
  EXPECT_THROW(encrypt_fragment(plain.data(), plain.size(), key, short_key), std::runtime_error);
}

TEST(IsValidEmail, KeepsThePlainAddressInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ann <A.B@Example.COM>", "a.b@example.com"},
      {"Someone@Example.COM", "someone@example.com"},
      {"\"quoted\" <a+tag@mail.example>", "a+tag@mail.example"},
      {"!#$%&'*+-/=?^_`{|}~.x@d-1.example", "!#$%&'*+-/=?^_`{|}~.x@d-1.example"},
      {"a@b@c.example", "b@c.example"},  // split at the last at sign
      {"user@example.org trailing words", "user@example.org"},
      {"user@.-example.org-.", "user@.-example.org-."},  // the domain's own bytes stay
      {"no at sign", ""},
      {"", ""},
      {"@example.com", ""},
      {"user@", ""},
      {"<>@example.com", ""},
      {"user@<>", ""},
      {"J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc"
       "cher.example>",
       "rg@b"},                                      // UTF-8 bytes are blanks
      {"\xc3\x84NN@EXAMPLE.COM", "nn@example.com"},  // no lower-casing beyond ASCII
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(is_valid_email(in), out) << in;
}

TEST(NormalizeEmail, StripsTheDomainsOuterDotsAndDashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ann <A.B@Example.COM>", "a.b@example.com"},
      {"bob@example.com.", "bob@example.com"},
      {"user@.-example.org-.", "user@example.org"},
      {"Bob <bob@-Example.COM.>", "bob@example.com"},
      {"write to bob@example.com. then", "bob@example.com."},  // stripped before the cut
      {"  .bob.@example.com", ".bob.@example.com"},            // the local part keeps its dots
      {"a@b@c.example", "b@c.example"},
      {"user@.-.", ""},
      {"user@", ""},
      {"@example.com", ""},
      {"no at sign", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_email(in), out) << in;
}

TEST(Random, BytesAndCollectionSwitch) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  const stdx::binary a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(hex_of(a), hex_of(b));

  testing::log_capture log(applog::INFO);
  seed_random(false);
  seed_random(true);
  EXPECT_EQ(log.messages(applog::INFO),
            (std::vector<std::string>{"ssl: seeding from screen content",
                                      "ssl: seeding from current date/time", "ssl: seeding done",
                                      "ssl: seeding from current date/time", "ssl: seeding done"}));
  add_random_time();
  add_random_data(a.data(), a.size(), received_data_entropy);
  log_random_disabled();
  log_random_disabled();
  EXPECT_FALSE(random_collection_enabled.load());
  EXPECT_EQ(log.messages(applog::INFO).back(), "ssl: collection of random data disabled");
  EXPECT_EQ(log.messages(applog::INFO).size(), 6u);
}

// What reached the generator, per thread that handed it on, with each call's estimate.
struct generator_record {
  std::mutex mutex;
  std::map<std::thread::id, std::string> bytes;
  std::vector<double> estimates;
};
generator_record& received() {
  static generator_record r;
  return r;
}
// Threads of earlier tests may still end in this process and hand their batches on; only the
// test's own threads are recorded.
thread_local bool recorded_thread = false;
void record_generator_add(const void* bytes, int length, double entropy) {
  if (!recorded_thread) return;
  std::lock_guard<std::mutex> lock(received().mutex);
  received().bytes[std::this_thread::get_id()].append(static_cast<const char*>(bytes),
                                                       static_cast<std::size_t>(length));
  received().estimates.push_back(entropy);
}

// Batched collection: every byte and time a thread adds reaches the generator, in the thread's
// order, with the connections' estimate; counted entropy follows what the thread gathered
// before it; the end of collection hands on what is still gathered.
TEST(Random, GatheredDataReachesTheGeneratorInOrder) {
  random_collection_enabled = true;
  flush_random_data();  // what other threads gathered before goes to the generator
  recorded_thread = true;
  set_random_add_function(&record_generator_add);
  constexpr int threads = 4, chunks = 400;
  // Chunk sizes up to a full read, so that batches fill and overflow.
  const auto chunk_of = [](int t, int i) {
    return std::string(static_cast<std::size_t>(1 + (i * 37) % 4096),
                       static_cast<char>('a' + t * 5 + i % 5));
  };
  std::vector<std::thread::id> ids(threads);
  std::latch started(threads), ended(threads), release(1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      recorded_thread = true;
      ids[t] = std::this_thread::get_id();
      started.count_down();
      for (int i = 0; i < chunks; ++i) {
        const std::string chunk = chunk_of(t, i);
        add_random_time();
        add_random_data(chunk.data(), chunk.size(), received_data_entropy);
      }
      const std::string counted = "counted";
      add_random_data(counted.data(), counted.size(), 8.0);
      add_random_data("tail", 4, received_data_entropy);
      ended.count_down();
      release.wait();  // the end of collection, not the thread's end, hands on the tails
    });
  }
  ended.wait();
  log_random_disabled();
  std::map<std::thread::id, std::string> got;
  std::vector<double> estimates;
  {
    std::lock_guard<std::mutex> lock(received().mutex);
    got = received().bytes;
    estimates = received().estimates;
  }
  release.count_down();
  for (std::thread& w : workers) w.join();
  // Nothing is gathered once collection is off.
  add_random_time();
  flush_random_data();
  {
    std::lock_guard<std::mutex> lock(received().mutex);
    EXPECT_EQ(received().bytes[std::this_thread::get_id()], got[std::this_thread::get_id()]);
  }
  set_random_add_function(nullptr);

  for (int t = 0; t < threads; ++t) {
    const std::string& stream = got[ids[t]];
    std::size_t at = 0;
    for (int i = 0; i < chunks; ++i) {
      at += 20;  // the time block
      const std::string chunk = chunk_of(t, i);
      ASSERT_EQ(stream.compare(at, chunk.size(), chunk), 0) << "thread " << t << " chunk " << i;
      at += chunk.size();
    }
    EXPECT_EQ(stream.substr(at), "counted") << "thread " << t;
  }
  // The tails still gathered were handed on by the end of collection, on its thread.
  EXPECT_EQ(got[std::this_thread::get_id()], "tailtailtailtail");
  EXPECT_EQ(std::count(estimates.begin(), estimates.end(), 8.0), threads);
  EXPECT_EQ(std::count(estimates.begin(), estimates.end(), received_data_entropy) +
                std::count(estimates.begin(), estimates.end(), 8.0),
            static_cast<std::ptrdiff_t>(estimates.size()));
  // Far fewer additions than calls.
  EXPECT_LT(estimates.size(), static_cast<std::size_t>(threads * chunks / 4));
}

// A thread nobody joins: once let go it gathers "late", then waits until the object ends, which
// a static object does during the program's exit.
struct late_thread {
  std::latch go{1}, gathered{1}, release{1};
  std::thread thread{[this] {
    go.wait();
    add_random_data("late", 4, received_data_entropy);
    gathered.count_down();
    release.wait();
  }};
  ~late_thread() {
    release.count_down();
    thread.join();
  }
};

// Runs in a child: a thread nobody joins gathers bytes and ends only during exit, after the
// generator's exit handler ran.  What it gathered must be dropped, not handed to a generator
// that may be freed; the child leaves with 3 if it is handed on.
[[noreturn]] void end_a_gathering_thread_during_exit() {
  random_collection_enabled = true;
  set_random_add_function([](const void* bytes, int length, double) {
    if (length == 4 && std::memcmp(bytes, "late", 4) == 0) std::_Exit(3);
  });
  // Made before the generator's gate opens, so it is destroyed after the gate closed.
  static late_thread late;
  late.go.count_down();
  late.gathered.wait();
  std::exit(0);
}

// Runs in a child: the program gathers before its first use of OpenSSL (the gate opens then),
// and a thread nobody joins ends during exit, between OpenSSL's exit handler and the gate's if
// OpenSSL registered its handler last.  It must hand its bytes to a living generator or none.
[[noreturn]] void end_a_gathering_thread_before_openssl_is_used() {
  random_collection_enabled = true;
  add_random_data("main", 4, received_data_entropy);
  static late_thread late;
  random_bytes(16);
  late.go.count_down();
  late.gathered.wait();
  std::exit(0);
}

TEST(Random, AThreadEndingDuringExitHandsNothingOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_a_gathering_thread_during_exit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(end_a_gathering_thread_before_openssl_is_used(), ::testing::ExitedWithCode(0), "");
}

TEST(Random, DateTimeMixAddsLocalDateAndTime) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2011-03-04 05:06:07.123456 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1299215167123456));
  std::uint32_t w[5] = {0xffffffffu, 1, 2, 33, 44};
  std::uint8_t block[20];
  std::memcpy(block, w, sizeof w);
  mix_date_time(block, t);
  std::memcpy(w, block, sizeof w);
  const std::uint64_t seconds = 5 * 3600 + 6 * 60 + 7;
  EXPECT_EQ(w[0], 2011u * 512 + 3 * 32 + 4 - 1);  // wrapped past 2^32
  EXPECT_EQ(w[1], 1 + seconds);
  EXPECT_EQ(w[2], 2 + static_cast<std::uint32_t>(seconds * 1000000 + 123456) * 1000u);
  EXPECT_EQ(w[3], 33u);
  EXPECT_EQ(w[4], 44u);
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace crypto_test
}  // namespace comm
