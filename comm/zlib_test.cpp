#include "comm/zlib.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/crypto.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"

namespace comm {
namespace {

std::string deflate_one(zlib_deflate& z, const std::vector<std::string>& parts,
                        zlib_deflate::FLUSH_TYPE flush) {
  std::vector<boost::asio::const_buffer> buffers;
  for (const std::string& p : parts) buffers.emplace_back(p.data(), p.size());
  std::string out;
  z.deflate(out, buffers, flush);
  return out;
}

std::string inflate_all(zlib_inflate& z, const std::string& in) {
  std::string out;
  z.inflate(out, in.data(), static_cast<unsigned>(in.size()));
  return out;
}

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = "abcdefgh {}\":,0123456789"[rng() % 24];
  return s;
}

TEST(Zlib, MessagesSplitAcrossBatchesArriveWhole) {
  zlib_deflate deflater;
  zlib_inflate inflater;
  const std::string a = random_text(5000, 1), b = random_text(3000, 2), c = random_text(20, 3);

  std::string wire = deflate_one(deflater, {a, "", b}, zlib_deflate::NO_FLUSH);
  const std::string last = deflate_one(deflater, {c}, zlib_deflate::SYNC_FLUSH);
  ASSERT_FALSE(last.empty());
  wire += last;
  EXPECT_EQ(wire.substr(0, 2), std::string("\x78\x01"));
  // A sync flush ends with the empty stored block 00 00 FF FF.
  EXPECT_EQ(wire.substr(wire.size() - 4), std::string("\0\0\xff\xff", 4));
  EXPECT_EQ(inflate_all(inflater, wire), a + b + c);

  // A flush right after a flush has nothing to say (zlib reports Z_BUF_ERROR).
  EXPECT_EQ(deflate_one(deflater, {}, zlib_deflate::SYNC_FLUSH), "");
  const std::string next = deflate_one(deflater, {"next message"}, zlib_deflate::SYNC_FLUSH);
  EXPECT_EQ(inflate_all(inflater, next), "next message");
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Cipher text goes out in stored blocks once a stretch of it did not shrink; level 1 comes back
// for a stretch after every probe interval and stays when that stretch shrinks.  The inflater
// reads one stream across every switch, messages split into unflushed batches included.
TEST(Zlib, IncompressibleInputIsStoredUntilAProbeShrinks) {
  zlib_deflate deflater;
  zlib_inflate inflater;
  std::string wire, sent;
  const auto send = [&](const std::vector<std::string>& batches) {
    std::string out;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      out +=
          deflate_one(deflater, {batches[i]},
                      i + 1 == batches.size() ? zlib_deflate::SYNC_FLUSH : zlib_deflate::NO_FLUSH);
      sent += batches[i];
    }
    wire += out;
    return out.size();
  };
  const std::size_t chunk = zlib_deflate::measure_bytes;
  unsigned seed = 100;

  EXPECT_EQ(deflater.level(), 1);
  send({noise(chunk, ++seed)});
  send({noise(chunk, ++seed)});
  EXPECT_EQ(deflater.level(), 0);

  // Stored up to the probe: then one stretch of noise at level 1 sends it back to stored.
  const std::size_t stored_messages = zlib_deflate::stored_probe_interval / chunk;
  for (std::size_t i = 1; i < stored_messages; ++i) {
    const std::size_t out = send({noise(chunk / 2, ++seed), noise(chunk / 2, ++seed)});
    EXPECT_LE(out, chunk + 16) << "message " << i;
  }
  EXPECT_EQ(deflater.level(), 0);
  send({noise(chunk, ++seed)});
  EXPECT_EQ(deflater.level(), 1);
  send({noise(chunk, ++seed)});
  EXPECT_EQ(deflater.level(), 0);

  // The next probe meets text: it shrinks, and level 1 stays.
  for (std::size_t i = 1; i < stored_messages; ++i) send({noise(chunk, ++seed)});
  EXPECT_EQ(deflater.level(), 0);
  std::size_t text_in = 0, text_out = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string text = random_text(chunk, ++seed);
    text_out += send({text.substr(0, 1000), text.substr(1000)});
    text_in += text.size();
    EXPECT_EQ(deflater.level(), 1) << "text message " << i;
  }
  EXPECT_LT(text_out, text_in * 3 / 4);

  // A long message in unflushed batches is measured too: it goes stored from its middle on.
  std::vector<std::string> batches;
  for (int i = 0; i < 32; ++i) batches.push_back(noise(chunk / 2, ++seed));
  send(batches);
  EXPECT_EQ(deflater.level(), 0);

  EXPECT_EQ(wire.substr(0, 2), std::string("\x78\x01"));
  EXPECT_EQ(inflate_all(inflater, wire), sent);
}

// Messages of cipher-like bytes with a text now and then, written in batches as a connection
// writes them and read back in 4096-byte reads: the level switches come in the middle of
// messages, after blocks that zlib still holds (ending them may fill the room of a batch).
TEST(Zlib, LevelSwitchesInsideMessagesKeepTheStreamWhole) {
  struct batching {
    std::size_t message;  // 0: random sizes of 16500 to 86499 bytes
    std::size_t batch;    // 0: random sizes of 1000 to 9999 bytes
  };
  for (const batching b : {batching{65600, 4096}, batching{65600, 0}, batching{65600, 65536},
                           batching{0, 4096}, batching{0, 0}, batching{0, 65536}}) {
    const std::string name = std::to_string(b.message) + "/" + std::to_string(b.batch);
    std::mt19937 rng(1);
    zlib_deflate deflater;
    zlib_inflate inflater;
    std::string sent, received;
    for (int m = 0; m < 60; ++m) {
      const std::size_t size = b.message != 0 ? b.message : 16500 + rng() % 70000;
      std::string message = noise(size, m);
      if (m % 7 == 0)
        for (std::size_t i = 0; i < size; ++i) message[i] = "abc"[i % 3];
      std::string wire;
      for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min(b.batch != 0 ? b.batch : 1000 + rng() % 9000, size - at);
        ASSERT_NO_THROW(
            deflater.deflate(wire, {boost::asio::const_buffer(message.data() + at, n)},
                             at + n == size ? zlib_deflate::SYNC_FLUSH : zlib_deflate::NO_FLUSH))
            << name << " message " << m;
        at += n;
      }
      sent += message;
      for (std::size_t at = 0; at < wire.size(); at += 4096) {
        std::string out;
        inflater.inflate(out, wire.data() + at,
                         static_cast<unsigned>(std::min<std::size_t>(4096, wire.size() - at)));
        received += out;
      }
      ASSERT_EQ(received.size(), sent.size()) << name << " message " << m;
    }
    EXPECT_TRUE(received == sent) << name;
  }
}

// The wire bytes themselves, for a stream that starts with an unflushed batch, switches to
// stored blocks and back at a probe, and flushes twice in a row.  The digests are those of the
// stream as zlib's own wrapper wrote it (header, level-1 and stored blocks); peers of every age
// read it, so the bytes may not move.
TEST(Zlib, WireBytesStayThoseOfTheWrappedStream) {
  struct script {
    std::size_t batch;  // bytes per deflate call within a message
    const char* sha1;
  };
  for (const script s : {script{4096, "3ce11f01cce71fc9c45da7a6122f53ae307b3d14"},
                         script{65536, "74a5e0c9cfa06ae1b7b9805df0b2a8710dc0653c"},
                         script{1000, "47770370a7039c166342c1e46521a05b83ea7510"}}) {
    zlib_deflate deflater;
    zlib_inflate inflater;
    std::string wire, sent;
    wire += deflate_one(deflater, {"{\"first\":"}, zlib_deflate::NO_FLUSH);
    sent += "{\"first\":";
    for (int m = 0; m < 90; ++m) {
      const std::string message =
          m % 9 == 4 ? random_text(20000, m) : noise(m % 2 ? 16384 : 33000 + m, m);
      for (std::size_t at = 0; at < message.size(); at += s.batch) {
        const std::size_t n = std::min(s.batch, message.size() - at);
        wire += deflate_one(deflater, {message.substr(at, n)},
                            at + n == message.size() ? zlib_deflate::SYNC_FLUSH
                                                     : zlib_deflate::NO_FLUSH);
      }
      if (m % 10 == 0) wire += deflate_one(deflater, {}, zlib_deflate::SYNC_FLUSH);
      sent += message;
    }
    EXPECT_EQ(inflate_all(inflater, wire), sent) << s.batch;
    // Recorded with zlib 1.2.13; another zlib may choose other blocks, as the old code would.
    if (ZLIB_VERNUM == 0x12d0) {
      EXPECT_EQ(sha1_hex(wire.data(), wire.size()), s.sha1) << s.batch;
    }
  }
}

TEST(Zlib, SmallNoFlushBatchesAreHeldUntilTheFlush) {
  zlib_deflate deflater;
  zlib_inflate inflater;
  std::string wire;
  std::string sent;
  for (int i = 0; i < 50; ++i) {
    const std::string part = random_text(100, 10 + i);
    sent += part;
    wire += deflate_one(deflater, {part}, zlib_deflate::NO_FLUSH);
  }
  wire += deflate_one(deflater, {"!"}, zlib_deflate::SYNC_FLUSH);
  EXPECT_EQ(inflate_all(inflater, wire), sent + "!");
}

TEST(Zlib, InflateEdgeCases) {
  testing::log_capture log(applog::DEBUG);
  zlib_inflate inflater;
  std::string out;
  EXPECT_FALSE(inflater.inflate(out, "\x78\x01", 2));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(inflater.inflate(out, nullptr, 0));
  const std::vector<std::string> debug = log.messages(applog::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "zlib inflate: ignoring Z_BUF_ERROR"),
            debug.end());

  // 1 MiB of zeros from a block of about 1 KiB: the output doubles until it fits.
  zlib_deflate deflater;
  const std::string zeros(1 << 20, '\0');
  const std::string packed = deflate_one(deflater, {zeros}, zlib_deflate::SYNC_FLUSH);
  EXPECT_LT(packed.size(), 8192u);
  zlib_inflate big;
  EXPECT_EQ(inflate_all(big, packed), zeros);
}

TEST(Zlib, TheEndOfTheStreamAndWhatFollowsIt) {
  const std::string text = "the whole stream";
  std::string finished(compressBound(text.size()), '\0');
  uLongf size = finished.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(finished.data()), &size,
                      reinterpret_cast<const Bytef*>(text.data()), text.size(), 1),
            Z_OK);
  finished.resize(size);
  zlib_inflate inflater;
  std::string out;
  EXPECT_TRUE(inflater.inflate(out, (finished + "junk").data(), finished.size() + 4));
  EXPECT_EQ(out, text);
  out.clear();
  EXPECT_TRUE(inflater.inflate(out, "more", 4));
  EXPECT_TRUE(out.empty());
}

TEST(Zlib, CorruptOrOversizedInputFails) {
  testing::log_capture log(applog::WARNING);
  zlib_inflate corrupt;
  std::string out;
  EXPECT_THROW(corrupt.inflate(out, "\x78\x01\xff\xff\xff\xff", 6), std::runtime_error);
  EXPECT_EQ(log.messages(applog::WARNING), std::vector<std::string>{"zlib inflate error -3"});

  zlib_deflate deflater;
  const std::string zeros(max_inflate_output + 1, '\0');
  const std::string bomb = deflate_one(deflater, {zeros}, zlib_deflate::SYNC_FLUSH);
  zlib_inflate victim;
  out.clear();
  try {
    victim.inflate(out, bomb.data(), static_cast<unsigned>(bomb.size()));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zlib inflate failed");
  }
}

// Our stream read by Python's zlib, and Python's (level 1, a sync flush per message) read by us.
TEST(Zlib, InteroperatesWithPython) {
  if (!testing::tool_folder::has("python3 -c 'import zlib'"))
    GTEST_SKIP() << "python3 with zlib not available";
  testing::tool_folder dir("comm_zlib");
  // Enough cipher-like bytes between the texts for the stream to switch to stored blocks and back.
  std::vector<std::string> messages{random_text(10000, 7), "{}\n"};
  for (std::size_t sent = 0; sent <= zlib_deflate::stored_probe_interval;
       sent += zlib_deflate::measure_bytes)
    messages.push_back(noise(zlib_deflate::measure_bytes, static_cast<unsigned>(sent)));
  messages.push_back(random_text(70000, 8));

  zlib_deflate deflater;
  std::string ours;
  std::string joined;
  for (const std::string& m : messages) {
    ours += deflate_one(deflater, {m}, zlib_deflate::SYNC_FLUSH);
    joined += m;
  }
  dir.write("ours.z", ours);
  dir.write("plain", joined);
  dir.write("check.py", R"(import sys, zlib
d = sys.argv[1]
plain = open(d + '/plain', 'rb').read()
ok = zlib.decompressobj().decompress(open(d + '/ours.z', 'rb').read()) == plain
c = zlib.compressobj(1)
out = b''
for part in (plain[:10000], plain[10000:10003], plain[10003:]):
    out += c.compress(part) + c.flush(zlib.Z_SYNC_FLUSH)
open(d + '/theirs.z', 'wb').write(out)
sys.exit(0 if ok else 3)
)");
  const std::string folder = dir.path("");
  EXPECT_EQ(testing::tool_folder::run("python3 " + dir.path("check.py") + " " + folder), 0)
      << "python could not read our stream";
  zlib_inflate inflater;
  EXPECT_EQ(inflate_all(inflater, dir.read("theirs.z")), joined);
}

}  // namespace
}  // namespace comm
