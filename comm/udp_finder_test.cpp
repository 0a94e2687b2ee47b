/*
 * Checks the finder and the search against each other over loopback, and each one alone against
 * raw_peer, a blocking socket through which a test builds or inspects the datagrams itself. A
 * search answers through search_result, whose promise carries the outcome from a pool thread to
 * the test and whose counter exposes a second call. The rejection tests send bad datagrams ahead
 * of a valid one, whose outcome shows that the earlier ones were passed over. The final test has
 * external tools decrypt the same bytes.
 */
#include "comm/udp_finder.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <string>

#include "comm/crypto.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"

namespace comm {
namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

const boost::asio::ip::address_v4 loopback = boost::asio::ip::address_v4::loopback();

// The result of one search, with a count of callback calls.
struct search_result {
  std::promise<std::optional<udp::endpoint>> promise;
  std::atomic<int> calls{0};
  // The callback captures `this`, so the search_result must outlive the search's call. The count
  // rises before the promise is set, so a test woken in get() already sees it. Only the first call
  // sets the promise, as a second set_value would throw.
  udp_finder::callback callback() {
    return [this](std::optional<udp::endpoint> e) {
      if (calls++ == 0) promise.set_value(e);
    };
  }
  std::optional<udp::endpoint> get() {
    // get_future works once per promise, so get() may be called once per search.
    auto f = promise.get_future();
    if (f.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "no callback";
    return f.get();
  }
};

// The default of 20 s lies below the 30 s guard in get(), so a search that finds nothing reports
// empty before the guard counts it as a failure.
udp_finder::search_settings on_loopback(std::chrono::milliseconds timeout = 20s) {
  udp_finder::search_settings s;
  s.destination = loopback;
  s.timeout = timeout;
  return s;
}

// A plain socket of the test, standing in for a peer that speaks the datagrams by hand.
struct raw_peer {
  // Never run, as the socket's calls are all synchronous. It must be declared before the socket,
  // which is built on it.
  boost::asio::io_context io;
  udp::socket socket{io, udp::endpoint(loopback, 0)};
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  std::string receive(udp::endpoint& from) {
    // Larger than the datagrams these tests expect, so the resize below gives the true length.
    std::string b(2048, '\0');
    // A guard only: a receive that waits this long has failed the test.
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "nothing received";
      return {};
    }
    boost::system::error_code e;
    b.resize(socket.receive_from(boost::asio::buffer(b), from, 0, e));
    EXPECT_FALSE(e) << e.message();
    return e ? std::string() : b;
  }
  void send(const std::string& bytes, const udp::endpoint& to) {
    socket.send_to(boost::asio::buffer(bytes), to);
  }
};

std::string crypt(const std::string& key, const aes_block& in, bool encrypt) {
  aes_block out{};
  EXPECT_TRUE(aes_block_crypt(udp_finder::aes_key_of(key), in, out, encrypt));
  return std::string(out.begin(), out.end());
}
aes_block block_of(const std::string& s) {
  aes_block b{};
  std::memcpy(b.data(), s.data(), std::min(s.size(), b.size()));
  return b;
}
std::string hex(const std::string& s) { return hex_encode(s.data(), s.size()); }
// Puts the port where the finder does, but takes 32 bits, so a test can also write values no port
// can have, such as 70000.
aes_block answer_block(const aes_block& request_plain, std::uint32_t port) {
  aes_block b = request_plain;
  for (int i = 0; i < 4; ++i) b[12 + i] = (port >> (24 - 8 * i)) & 0xff;
  return b;
}

class udp_finder_test : public ::testing::Test {
 protected:
  service_pool pool{2, "UDPF"};
  testing::log_capture log;
};

TEST_F(udp_finder_test, KeyHasTwelveBase64Characters) {
  unsigned char all_ones[12];
  std::memset(all_ones, 0xff, sizeof all_ones);
  // 0xff masked to six bits is 63, the last character of the alphabet.
  EXPECT_EQ(udp_finder::make_key(all_ones), "////////////");
  auto finder = udp_finder::create(4000, pool);
  EXPECT_TRUE(std::regex_match(finder->key(), std::regex("[A-Za-z0-9+/]{12}")));
  EXPECT_NE(finder->local_port(), 0);
  finder->stop();
}

TEST_F(udp_finder_test, SearchFindsTheFinderAndItsPort) {
  auto finder = udp_finder::create(4433, pool);
  search_result result;
  auto token =
      udp_finder::find(pool, finder->key(), finder->local_port(), result.callback(), on_loopback());
  auto found = result.get();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address(), loopback);
  EXPECT_EQ(found->port(), 4433);
  token.reset();
  finder->stop();
  EXPECT_EQ(result.calls, 1);
}

TEST_F(udp_finder_test, NobodyAnsweringGivesEmptyAfterTheTimeOut) {
  // Bound but never read: the request is accepted and no refusal comes back, so the 100 ms timer
  // ends the search.
  raw_peer silent;
  search_result result;
  auto token =
      udp_finder::find(pool, "AAAAAAAAAAAA", silent.port(), result.callback(), on_loopback(100ms));
  EXPECT_FALSE(result.get());
  EXPECT_EQ(result.calls, 1);
}

TEST_F(udp_finder_test, DroppingTheTokenEndsTheSearchEmpty) {
  raw_peer silent;
  search_result result;
  // The returned token is a temporary, destroyed at the end of this statement, which cancels the
  // search at once. The other tests name theirs to keep the search running.
  udp_finder::find(pool, "AAAAAAAAAAAA", silent.port(), result.callback(), on_loopback(60s));
  EXPECT_FALSE(result.get());  // the guard is 30 s, the search's own time-out 60 s
  pool.join();
  EXPECT_EQ(result.calls, 1);
}

TEST_F(udp_finder_test, FinderIgnoresDamagedAndForeignRequestsAndGoesOn) {
  auto finder = udp_finder::create(4433, pool);
  const udp::endpoint to(loopback, finder->local_port());
  raw_peer peer;
  // The finder handles one datagram at a time in order of arrival. Once the reply to the last one
  // is in, the others have been handled and their log lines written, so the log can be read
  // without waiting.
  peer.send(std::string(17, 'x'), to);
  peer.send(std::string(600, 'x'), to);  // arrives cut to the receive buffer
  aes_block plain{};
  plain[0] = 7;
  peer.send(crypt("BBBBBBBBBBBB", plain, true), to);  // another key
  peer.send(crypt(finder->key(), plain, true), to);
  udp::endpoint from;
  const std::string reply = peer.receive(from);  // the first answer is the valid request's
  ASSERT_EQ(reply.size(), 16u);
  // The nonce 07 and seven zeros, four more zeros, then 4433 as 00 00 11 51.
  const aes_block expected = answer_block(plain, 4433);
  EXPECT_EQ(crypt(finder->key(), block_of(reply), false),
            std::string(expected.begin(), expected.end()));
  finder->stop();
  const std::string info = log.all_messages();
  EXPECT_NE(info.find("udp_finder: ignore packet of size 17 bytes from 127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(info.find("udp_finder: ignore packet of size 512 bytes"), std::string::npos);
  EXPECT_NE(info.find("udp_finder: ignoring invalid packet from 127.0.0.1:"), std::string::npos);
}

TEST_F(udp_finder_test, SearchIgnoresBadAnswersAndTakesTheNextValidOne) {
  raw_peer peer;
  const std::string key = "CCCCCCCCCCCC";
  search_result result;
  auto token = udp_finder::find(pool, key, peer.port(), result.callback(), on_loopback());
  udp::endpoint searcher;
  const std::string request = peer.receive(searcher);
  ASSERT_EQ(request.size(), 16u);
  // The nonce is random, so the test recovers it from the request to build its answers.
  const aes_block plain = block_of(crypt(key, block_of(request), false));
  for (int i = 8; i < 16; ++i) EXPECT_EQ(plain[i], 0) << i;
  // 5000 is a valid port, so the flipped nonce bit alone makes this block fail.
  aes_block other_nonce = answer_block(plain, 5000);
  other_nonce[0] ^= 1;
  for (const aes_block& bad : {answer_block(plain, 0), answer_block(plain, 70000), other_nonce}) {
    peer.send(crypt(key, bad, true), searcher);
  }
  // A wrong length is logged with another message, so it does not add to the three counted below.
  peer.send(std::string(17, 'y'), searcher);
  peer.send(crypt(key, answer_block(plain, 6001), true), searcher);
  peer.send(crypt(key, answer_block(plain, 6002), true), searcher);  // never read
  auto found = result.get();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port(), 6001);
  token.reset();
  pool.join();
  EXPECT_EQ(result.calls, 1);
  const auto infos = log.messages(applog::INFO);
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const std::string& m) {
                            return m.rfind("udp_finder: ignore invalid reply from", 0) == 0;
                          }),
            3);
}

// Another implementation of the cipher reads what we send: the format is shared with other
// engines.
TEST_F(udp_finder_test, DatagramsDecodeWithOpensslAndPython) {
  const bool have_openssl = testing::tool_folder::has("openssl version");
  const bool have_python = testing::tool_folder::has("python3 -c 'import cryptography'");
  if (!have_openssl && !have_python) GTEST_SKIP() << "neither openssl nor python3-cryptography";
  const std::string key = "DDDDDDDDDDDD";
  raw_peer peer;
  search_result result;
  auto token = udp_finder::find(pool, key, peer.port(), result.callback(), on_loopback());
  udp::endpoint searcher;
  const std::string request = peer.receive(searcher);
  const aes_block plain = block_of(crypt(key, block_of(request), false));
  // 0x1234 has two different nonzero bytes, so a wrong byte order would show: the block must end
  // in 00001234, not 34120000.
  const std::string answer = crypt(key, answer_block(plain, 0x1234), true);
  peer.send(answer, searcher);
  ASSERT_TRUE(result.get());

  testing::tool_folder dir("udp_finder");
  dir.write("request", request);
  dir.write("answer", answer);
  // Both tools take the key as hex digits: 16 MD5 bytes make 32.
  const std::string hex_key = hex(md5_text(key.data(), key.size()));
  const std::string expected_answer =
      hex(std::string(plain.begin(), plain.begin() + 12)) + "00001234";
  const std::string expected_request =
      hex(std::string(plain.begin(), plain.begin() + 8)) + "0000000000000000";
  for (const auto& [file, expected] :
       {std::pair{"request", expected_request}, {"answer", expected_answer}}) {
    if (have_openssl) {
      // -nopad matches the single unpadded block; without it openssl would look for padding in the
      // decrypted bytes.
      ASSERT_EQ(testing::tool_folder::run("openssl enc -d -aes-128-ecb -nopad -K " + hex_key +
                                          " -in " + dir.path(file) + " -out " +
                                          dir.path(std::string(file) + ".openssl")),
                0);
      EXPECT_EQ(hex(dir.read(std::string(file) + ".openssl")), expected) << file;
    }
    if (have_python) {
      // The script prints hex itself, so its output is compared directly, unlike the raw bytes
      // openssl writes.
      const std::string script =
          "import sys\n"
          "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
          "d = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.ECB()).decryptor()\n"
          "sys.stdout.write((d.update(open(sys.argv[2], 'rb').read()) + d.finalize()).hex())\n";
      dir.write("decode.py", script);
      ASSERT_EQ(
          testing::tool_folder::run("python3 " + dir.path("decode.py") + " " + hex_key + " " +
                                    dir.path(file) + " > " + dir.path(std::string(file) + ".py")),
          0);
      EXPECT_EQ(dir.read(std::string(file) + ".py"), expected) << file;
    }
  }
}

}  // namespace
}  // namespace comm
