/*
 * Checks the batches that the writers deliver, comparing them as texts or as chunk sizes. A
 * recorder or a local lambda serves as the write callback, so a test can see both what was
 * delivered and whether a pull is still parked. Buffers are driven by hand on one thread, except
 * in one test where a producer thread pushes while the test pulls. The last two tests cover the
 * JSON buffers that replay a stream to several readers.
 */
#include "comm/buffer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/replay_buffer.hpp"
#include "comm/test_log.hpp"

namespace comm {
namespace {

using batch_text = std::vector<std::string>;

stdx::binary bytes(const std::string& s) { return stdx::binary(s.data(), s.size()); }

// A batch as texts; the end marker reads "<END>".
batch_text text_of(const std::vector<stdx::binary>& batch) {
  batch_text out;
  for (const stdx::binary& b : batch)
    out.push_back(is_end_marker(b) ? "<END>" : std::string(b.chars()));
  return out;
}

// Pulls `w` once and returns the batch, or nothing when the writer has not answered (yet).
struct recorder {
  std::vector<batch_text> batches;
  // The callback captures this, so the recorder must outlive any buffer that may still hold it.
  // Tests that parked pulls are answered on destruction therefore declare the recorder outside the
  // buffer's scope.
  write_callback callback() {
    return [this](const std::vector<stdx::binary>& b) { batches.push_back(text_of(b)); };
  }
};

// Chunk sizes of every batch of a whole pull_buffer stream.
std::vector<std::vector<std::size_t>> pull_all(pull_buffer& buffer) {
  // Looping on ended works because pull_buffer answers before pull() returns; a buffer that parks
  // its callback would make this loop pull twice.
  std::vector<std::vector<std::size_t>> out;
  bool ended = false;
  while (!ended) {
    buffer.pull([&](const std::vector<stdx::binary>& batch) {
      out.emplace_back();
      for (const stdx::binary& b : batch) {
        out.back().push_back(b.size());
        ended = ended || is_end_marker(b);
      }
    });
  }
  return out;
}

// The position lives inside the closure, hence mutable. After the last chunk it keeps returning
// nullopt.
pull_buffer::source_type chunks_of(std::vector<std::string> chunks) {
  return [chunks = std::move(chunks), i = std::size_t{0}]() mutable -> std::optional<stdx::binary> {
    if (i == chunks.size()) return std::nullopt;
    return bytes(chunks[i++]);
  };
}

// The lone 1 in the expected sizes is the "\n" trailer. With 8192, two chunks make 6000 bytes,
// still too few, and the third brings 9000, so all three share a batch; the end of the source is
// noticed at the next pull.
TEST(PullBuffer, CutsBatchesAtTheChunkSize) {
  const std::string k3000(3000, 'x');
  struct example {
    std::vector<std::string> chunks;
    std::uint32_t chunk_size;
    std::vector<std::vector<std::size_t>> batches;  // sizes; 0 is the end marker
  } examples[] = {
      {{}, 2048, {{1, 0}}},
      {{k3000, k3000, k3000}, 2048, {{3000}, {3000}, {3000}, {1, 0}}},
      {{k3000, k3000, k3000}, 8192, {{3000, 3000, 3000}, {1, 0}}},
      {{"", "ab", ""}, 2048, {{2, 1, 0}}},  // zero-length chunks are left out
  };
  for (const example& e : examples) {
    pull_buffer buffer(stdx::binary(), bytes("\n"), chunks_of(e.chunks), e.chunk_size);
    EXPECT_EQ(pull_all(buffer), e.batches) << e.chunks.size() << " chunks, " << e.chunk_size;
  }
}

TEST(PullBuffer, HeaderFirstAndASourceErrorEndsTheStream) {
  testing::log_capture log(applog::WARNING);
  int calls = 0;
  pull_buffer buffer(
      bytes("HEAD"), bytes("\n"),
      [&]() -> std::optional<stdx::binary> {
        // HEAD and the first body make 8 bytes, far below 2048, so the same pull calls the source
        // again and meets the exception. The trailer and end marker still join that batch, and the
        // second pull gets the end alone.
        if (++calls == 2) throw std::runtime_error("encoder broke");
        return bytes("body");
      },
      2048);
  recorder r;
  buffer.pull(r.callback());
  buffer.pull(r.callback());
  EXPECT_EQ(r.batches, (std::vector<batch_text>{{"HEAD", "body", "\n", "<END>"}, {"<END>"}}));
  EXPECT_EQ(log.messages(applog::WARNING),
            std::vector<std::string>{"pull_buffer: exception during pull: encoder broke"});
}

TEST(PullBuffer, ReadsAnEncoderPuller) {
  json::binary_puller source(bytes("{}"));
  pull_buffer buffer(stdx::binary(), bytes("\n"), pull_buffer::source_of(source), 8192);
  recorder r;
  // The temporary writer holds the last reference to the buffer, which is enough here because the
  // pull is answered during the call.
  make_writer(std::make_shared<pull_buffer>(std::move(buffer)))(r.callback());
  EXPECT_EQ(r.batches, (std::vector<batch_text>{{"{}", "\n", "<END>"}}));
}

TEST(PushPullBuffer, ParksUntilTheChunkSizeOrTheEnd) {
  auto buffer = std::make_shared<pushpull_buffer>(bytes("\n"), 2048);
  json::binary_pusher in = pushpull_buffer::pusher(buffer);
  recorder r;
  buffer->pull(r.callback());
  in(bytes(std::string(1000, 'a')));
  in(stdx::binary());  // zero length: not queued
  EXPECT_TRUE(r.batches.empty());
  // 1000 + 1048 is exactly 2048: reaching the limit is enough to answer the parked pull.
  in(bytes(std::string(1048, 'b')));
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0].size(), 2u);

  in(bytes("tail"));
  // The earlier answer used up the callback and reset the byte count, so these 4 bytes leave the
  // new pull parked until the end is pushed.
  buffer->pull(r.callback());
  EXPECT_EQ(r.batches.size(), 1u);
  in();
  EXPECT_EQ(r.batches.back(), (batch_text{"tail", "\n", "<END>"}));
  EXPECT_THROW(buffer->push(bytes("late")), applog::assertion_failure);
}

TEST(PushPullBuffer, AParkedPullIsAnsweredByTheDestructor) {
  testing::log_capture log(applog::DEBUG);
  recorder r;
  {
    // The block holds the only reference, so leaving it destroys the buffer with its pull still
    // parked.
    auto buffer = std::make_shared<pushpull_buffer>(bytes("\n"), 2048);
    buffer->push(bytes("queued"));
    buffer->pull(r.callback());
    // The assertion fires before the parked callback is replaced, so the first pull is still the
    // one answered below.
    EXPECT_THROW(buffer->pull(r.callback()), applog::assertion_failure);
  }
  EXPECT_EQ(r.batches, (std::vector<batch_text>{{"queued", "<END>"}}));  // no trailer
  EXPECT_EQ(log.messages(applog::WARNING),
            (std::vector<std::string>{"pushpull_buffer: destructor making callback",
                                      "pushpull_buffer: destructor done"}));
  {
    // Without a parked pull the destructor only logs: two queued chunks, plus the trailer, which
    // stays out of the queue because the end was not pushed.
    pushpull_buffer unpulled(bytes("\n"), 2048);
    unpulled.push(bytes("a"));
    unpulled.push(bytes("b"));
  }
  EXPECT_EQ(log.messages(applog::INFO),
            std::vector<std::string>{"pushpull_buffer: destructor (buffer contains 2+1 items)"});
}

// A producer thread pushes while the consumer pulls: every byte arrives once, in order, and each
// batch but the last carries at least the chunk size.
TEST(PushPullBuffer, ProducerAndConnectionOnDifferentThreads) {
  auto buffer = std::make_shared<pushpull_buffer>(bytes("\n"), 4096);
  std::string expected;
  // The numbers have 6890 digits and 2000 commas, 8890 bytes in all, so at most two batches of
  // 4096 or more can precede the last one.
  for (int i = 0; i < 2000; ++i) expected += std::to_string(i) + ",";
  std::thread producer([in = pushpull_buffer::pusher(buffer)] {
    for (int i = 0; i < 2000; ++i) in(bytes(std::to_string(i) + ","));
    in();
  });
  std::mutex m;
  std::condition_variable answered;
  std::string received;
  bool ended = false;
  std::size_t short_batches = 0;
  while (!ended) {
    // The callback captures this by reference and may run on the producer thread, so the loop must
    // not go round before got is set.
    bool got = false;
    buffer->pull([&](const std::vector<stdx::binary>& batch) {
      std::lock_guard<std::mutex> lock(m);
      std::size_t size = 0;
      for (const stdx::binary& b : batch) {
        if (is_end_marker(b)) {
          ended = true;
        } else {
          received += b.chars();
          size += b.size();
        }
      }
      // Tested after the whole batch is read, so that the batch carrying the end marker is allowed
      // to be short.
      if (size < 4096 && !ended) ++short_batches;
      got = true;
      answered.notify_all();
    });
    // Locked only after pull() returns: the callback may run inside pull() on this thread, and it
    // locks the same mutex. If it already ran, got is true and the wait returns at once.
    std::unique_lock<std::mutex> lock(m);
    answered.wait(lock, [&] { return got; });
  }
  producer.join();
  EXPECT_EQ(received, expected + "\n");
  EXPECT_EQ(short_batches, 0u);
}

TEST(TwoStageBuffer, TheFirstDecisionWins) {
  {
    recorder r;
    // A chunk size of 1 makes any non-empty push enough to answer a parked pull.
    auto body = std::make_shared<pushpull_buffer>(stdx::binary(), 1);
    two_stage_buffer buffer(bytes("HEAD"), make_writer(body));
    buffer.pull(r.callback());
    buffer.pull(r.callback());  // parks until decided
    EXPECT_EQ(r.batches.size(), 1u);
    // Cancelling answers the parked pull with the end; the start after it is ignored, so the third
    // pull gets the end again.
    buffer.cancel_stage_two();
    buffer.start_stage_two();
    buffer.pull(r.callback());
    EXPECT_EQ(r.batches, (std::vector<batch_text>{{"HEAD"}, {"<END>"}, {"<END>"}}));
  }
  {
    recorder r;
    auto body = std::make_shared<pushpull_buffer>(stdx::binary(), 1);
    two_stage_buffer buffer(bytes("HEAD"), make_writer(body));
    buffer.pull(r.callback());
    buffer.pull(r.callback());
    // Starting passes the parked callback on to body, which parks it in turn until "body" is
    // pushed.
    buffer.start_stage_two();
    buffer.cancel_stage_two();
    body->push(bytes("body"));
    buffer.pull(r.callback());
    body->push(std::nullopt);
    EXPECT_EQ(r.batches, (std::vector<batch_text>{{"HEAD"}, {"body"}, {"<END>"}}));
  }
}

TEST(BinaryWriter, DeliversItsBytesOnceThenTheEnd) {
  recorder r;
  writer w = make_binary_writer(bytes("msg"));
  w(r.callback());
  // The writer keeps its own binary_message, whose bytes the first call used up.
  w(r.callback());
  make_binary_writer(stdx::binary())(r.callback());
  EXPECT_EQ(r.batches, (std::vector<batch_text>{{"msg", "<END>"}, {"<END>"}, {"<END>"}}));
}

std::vector<std::string> drain(json::binary_puller p) {
  std::vector<std::string> out;
  while (std::optional<stdx::binary> c = p()) out.emplace_back(c->chars());
  return out;
}

TEST(RepullBuffer, EveryPullerReadsTheWholeStreamAndTheSourceOnce) {
  int source_calls = 0;
  json::binary_puller source;
  source.set_handler([&, n = 0]() mutable -> std::optional<stdx::binary> {
    ++source_calls;
    if (n == 3) return std::nullopt;
    return bytes(std::to_string(n++));
  });
  json::repull_buffer buffer(source);
  const std::vector<std::string> all{"0", "1", "2"};
  json::binary_puller first = buffer.puller();
  EXPECT_EQ(drain(first), all);
  EXPECT_EQ(drain(buffer.puller()), all);
  // Three chunks and one end make four calls; the second drain was served from the record.
  EXPECT_EQ(source_calls, 4);
}

TEST(RepushBuffer, ReplaysTheRecordAndFollowsTheStream) {
  json::repush_buffer<json::binary_pusher> buffer;
  json::binary_pusher in = buffer.pusher();
  in(bytes("a"));
  // Taken between "a" and "b", so this pusher needs both the replay of the past and the live rest,
  // while the late one gets everything from the record.
  json::binary_pusher early = buffer.repush();
  in(bytes("b"));
  in();
  json::binary_pusher late = buffer.repush();
  for (const json::binary_pusher& p : {early, late}) {
    ASSERT_TRUE(p.is_complete());
    EXPECT_EQ(std::string(p.final_value().chars()), "ab");
  }
}

}  // namespace
}  // namespace comm
