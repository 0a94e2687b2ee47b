/*
 * Exercises connections over real loopback sockets: the fixture starts a server whose factory
 * builds echo conversations, and a plain client talks to it. Most of its tests first read back an
 * echo, which shows that the handshake, the choice of protocol and the first read and write are
 * done, and then take the server's end from the accepted list to queue writers on it or to watch
 * it close. Results are checked from three sides: the bytes the client receives, the end reason
 * and statistics, and the captured log. The remaining tests run client connections of their own, a
 * connection that never connects, or the helpers for protocol detection and file sending directly.
 */
#include "comm/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <latch>
#include <thread>

#include "comm/echo_protocol.hpp"
#include "comm/protocol.hpp"
#include "comm/server.hpp"
#include "comm/tcp_connection.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"
#include "json/file_puller.hpp"

namespace comm {
namespace {

using testing::accepted_connections;
using testing::guard;
using testing::loopback_client;

// Matches a part of a line, so callers need not know the serial number that the log puts in front
// of it.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Members are destroyed in reverse order, so the server goes before the accepted list, the echo
// registration, the strands and the log capture that its conversations use. TearDown has stopped
// it by then.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = tcp_server::create(2, std::nullopt);
    server_->set_factory(0, accepted_.factory());
  }
  void TearDown() override { server_->stop(0); }

  std::uint16_t port() { return server_->local_port(); }
  // The server side of the i-th conversation; fails the test when it has gone.
  std::shared_ptr<connection> server_side(std::size_t i) {
    // The list holds only a weak pointer, so the shared one returned here is what lets a test read
    // the reason and statistics after the conversation has closed. A throw is used because gtest's
    // ASSERT macros cannot leave a function that returns a value; gtest reports the exception as a
    // failure.
    std::shared_ptr<connection> c = accepted_.wait(i).connection.lock();
    if (!c) throw std::runtime_error("connection gone");
    return c;
  }

  testing::log_capture log_;
  service_pool strands_{1, "TEST"};
  testing::echo_registration echo_;
  accepted_connections accepted_{true, /*keep=*/true};
  std::shared_ptr<tcp_server> server_;
};

// Covers the borders between the kinds: a capital letter means HTTP while "get" is unknown, and a
// space, tab or carriage return counts as JSON while a newline, being byte 0x0a, means AMF3. An
// empty chunk has no first byte and must give UNKNOWN.
TEST(ProtocolDetection, FirstByteChoosesTheKind) {
  const struct {
    std::string chunk;
    int kind;
  } cases[] = {{"GET / HTTP/1.1", protocol::HTTP},
               {"Z", protocol::HTTP},
               {"\n\x0a", protocol::AMF3},
               {"{\"type\":1}", protocol::JSON},
               {" ", protocol::JSON},
               {"\r\n", protocol::JSON},
               {"\t", protocol::JSON},
               {"[1]", protocol::UNKNOWN},
               {"1", protocol::UNKNOWN},
               {"get", protocol::UNKNOWN},
               {"", protocol::UNKNOWN}};
  for (const auto& c : cases) EXPECT_EQ(detect_protocol(c.chunk), c.kind) << c.chunk;
}

TEST_F(ConnectionTest, EchoesAndCountsAConversation) {
  loopback_client client(port());
  client.send("{hello}");
  EXPECT_EQ(client.read(7), "{hello}");
  const accepted_connections::entry e = accepted_.wait(0);
  EXPECT_EQ(e.kind, protocol::JSON);
  // Locked before the client closes, so that the object outlives its conversation and can still be
  // asked for its reason and counts.
  std::shared_ptr<connection> c = e.connection.lock();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_loopback());
  EXPECT_EQ(c->remote_endpoint().address().to_string(), "127.0.0.1");
  EXPECT_FALSE(c->is_compressed());

  client.close();
  // On a timeout wait_closed returns the reason of that moment, so a connection that stayed open
  // would show up here as ACTIVE.
  EXPECT_EQ(c->wait_closed(guard), connection::REMOTE_REQUEST);
  // The hooks run without the connection's lock, so being closed does not mean that the processor
  // has heard of it yet. Waiting for the event keeps the comparison of the whole list below from
  // racing with it.
  EXPECT_TRUE(e.processor->wait_event("shutdown"));
  EXPECT_EQ(e.processor->events(), (std::vector<std::string>{"connected", "shutdown"}));
  const connection::statistics s = c->stats();
  // "{hello}" is 7 bytes each way, and without deflate the raw and cooked counts agree.
  EXPECT_EQ(s.raw_in, 7u);
  EXPECT_EQ(s.raw_out, 7u);
  EXPECT_EQ(s.cooked_in, 7u);
  EXPECT_EQ(s.messages_in, 1u);
  EXPECT_EQ(s.messages_out, 1u);
  EXPECT_TRUE(contains(log_.messages(applog::INFO), "setting protocol to JSON"));
  EXPECT_TRUE(contains(log_.messages(applog::INFO), "shutdown: End of file"));
  EXPECT_TRUE(contains(log_.messages(applog::DEBUG), "reason: REMOTE_REQUEST"));
  // Closed is final.
  EXPECT_FALSE(c->write(false, make_binary_writer(stdx::binary("x", 1))));
  // The first reason stays: a stop after the peer has closed must not turn REMOTE_REQUEST into
  // LOCAL_REQUEST.
  c->stop();
  EXPECT_EQ(c->reason(), connection::REMOTE_REQUEST);
}

// Runs one conversation for each way of ending. The last two cases differ only in whether data
// arrived between the ping and the reset, which is what separates PING_FAILED from FAILURE.
TEST_F(ConnectionTest, EndReasons) {
  enum ending { close_cleanly, reset, ping_then_reset, ping_answered_then_reset };
  const struct {
    ending how;
    connection::SHUTDOWN_REASON reason;
  } cases[] = {{close_cleanly, connection::REMOTE_REQUEST},
               {reset, connection::FAILURE},
               {ping_then_reset, connection::PING_FAILED},
               {ping_answered_then_reset, connection::FAILURE}};
  std::size_t i = 0;
  for (const auto& c : cases) {
    loopback_client client(port());
    client.send("{a}");
    EXPECT_EQ(client.read(3), "{a}");
    // The index counts conversations in the order they were accepted. Each client has read its
    // echo before the next one connects, so the i-th entry belongs to this case.
    std::shared_ptr<connection> conn = server_side(i++);
    if (c.how == ping_then_reset || c.how == ping_answered_then_reset) {
      ASSERT_TRUE(conn->write(true, make_binary_writer(stdx::binary("\n", 1))));
      // Reading the ping's byte makes sure it went out before the reset, so the reset strikes a
      // ping that was sent and is still unanswered.
      EXPECT_EQ(client.read(1), "\n");
    }
    if (c.how == ping_answered_then_reset) {
      client.send("{b}");
      EXPECT_EQ(client.read(3), "{b}");  // echoed: the server has read the answer
    }
    if (c.how == close_cleanly) {
      client.close();
    } else {
      // A reset reaches the server as an error other than end of file, so it is not taken for an
      // orderly close by the peer.
      client.reset();
    }
    EXPECT_EQ(conn->wait_closed(guard), c.reason) << static_cast<int>(c.how);
  }
  EXPECT_TRUE(contains(log_.messages(applog::DEBUG), "reason: UNKNOWN"));  // FAILURE's name
  EXPECT_TRUE(contains(log_.messages(applog::DEBUG), "reason: PING_FAILED"));
}

TEST_F(ConnectionTest, QueuedShutdownFollowsTheQueuedWrites) {
  loopback_client client(port());
  // The echo conversation answers this message and then queues an end. Reading to the end gives
  // the whole echo, which shows that the close waited for the write queued before it.
  client.send("{BYE}");
  EXPECT_EQ(client.read_to_end(), "{BYE}");
  std::shared_ptr<connection> c = server_side(0);
  EXPECT_EQ(c->wait_closed(guard), connection::LOCAL_REQUEST);
  EXPECT_TRUE(contains(log_.messages(applog::INFO), "queued shutdown"));
  EXPECT_FALSE(c->write(false, make_binary_writer(stdx::binary("x", 1))));
}

// A writer of `batches` batches "<tag>:<n>;" (the last with the end marker), each answered on a
// thread of its own choosing (here: inline).
writer tagged_writer(const std::string& tag, int batches) {
  // The counter is shared because a writer may be copied on its way through the queue; every copy
  // must go on from the same batch number.
  auto next = std::make_shared<int>(0);
  return [tag, batches, next](write_callback callback) {
    const std::string text = tag + ":" + std::to_string((*next)++) + ";";
    std::vector<stdx::binary> batch{stdx::binary(text.data(), text.size())};
    // The counter has already moved on here, so with 3 batches the calls give "T:0;", "T:1;" and
    // then "T:2;" together with the end marker. No further call is expected after that.
    if (*next == batches) batch.emplace_back();
    callback(batch);
  };
}

TEST_F(ConnectionTest, QueuedWritersLeaveInOrderWithoutInterleaving) {
  loopback_client client(port());
  client.send("{x}");
  EXPECT_EQ(client.read(3), "{x}");
  std::shared_ptr<connection> c = server_side(0);

  constexpr int writers_per_thread = 30;
  constexpr int batches = 3;
  // Both threads wait for each other before their first write, so that their writers really
  // compete for the queue.
  std::latch go(2);
  std::size_t expected = 0;
  for (const char* t : {"A", "B"}) {
    for (int w = 0; w < writers_per_thread; ++w) {
      for (int b = 0; b < batches; ++b) {
        // Tags grow with the writer's number: "A0:0;" has 5 bytes and "A10:0;" has 6. Each thread
        // adds 10*3*5 + 20*3*6 = 510 bytes, 1020 in all, and the client must read exactly that
        // many.
        expected += (std::string(t) + std::to_string(w) + ":" + std::to_string(b) + ";").size();
      }
    }
  }
  auto queue = [&](const std::string& t) {
    go.arrive_and_wait();
    for (int w = 0; w < writers_per_thread; ++w) {
      ASSERT_TRUE(c->write(false, tagged_writer(t + std::to_string(w), batches)));
    }
  };
  std::thread a(queue, "A"), b(queue, "B");
  a.join();
  b.join();
  const std::string got = client.read(expected);

  // Split into "<tag>:<n>" items; each writer's batches must be adjacent and counted 0,1,2,
  // and each thread's writers must appear in the order that thread queued them.
  std::vector<std::string> items;
  for (std::size_t from = 0; from < got.size();) {
    const std::size_t end = got.find(';', from);
    items.push_back(got.substr(from, end - from));
    from = end + 1;
  }
  // Stops the test on a wrong count, as the loop below indexes whole groups of three; 2 * 30 * 3 =
  // 180 items are expected.
  ASSERT_EQ(items.size(), std::size_t{2 * writers_per_thread * batches});
  // The next writer number due from thread A and from thread B. How the two threads mix is left
  // open; only the order within each is fixed.
  int next_of[2] = {0, 0};
  for (std::size_t i = 0; i < items.size(); i += batches) {
    const std::string tag = items[i].substr(0, items[i].find(':'));
    for (int b = 0; b < batches; ++b) EXPECT_EQ(items[i + b], tag + ":" + std::to_string(b));
    const int t = tag[0] == 'A' ? 0 : 1;
    EXPECT_EQ(tag.substr(1), std::to_string(next_of[t]++));
  }
  // Messages are counted by writer and not by batch: one echo and 60 writers make 61, though 180
  // batches went out.
  EXPECT_EQ(c->stats().messages_out, 1u + 2 * writers_per_thread);
}

// Ready binaries are written without being asked for their bytes; among writers that are asked
// they keep their place, and an empty one writes nothing but still counts as a message.
TEST_F(ConnectionTest, ReadyBinariesKeepTheirPlaceAmongPulledWriters) {
  loopback_client client(port());
  client.send("{x}");
  EXPECT_EQ(client.read(3), "{x}");
  std::shared_ptr<connection> c = server_side(0);
  ASSERT_TRUE(c->write(false, make_binary_writer(stdx::binary("<a>", 3))));
  ASSERT_TRUE(c->write(false, tagged_writer("T", 3)));
  ASSERT_TRUE(c->write(false, make_binary_writer(stdx::binary())));
  ASSERT_TRUE(c->write(false, make_binary_writer(stdx::binary("<b>", 3))));
  // Called as a writer, a ready binary still answers its bytes, then the end marker.
  std::vector<std::vector<stdx::binary>> answers;
  writer called = make_binary_writer(stdx::binary("<c>", 3));
  // Two calls are made because a ready binary gives its bytes in the first answer and the end
  // marker alone in the second.
  for (int i = 0; i < 2; ++i)
    called([&](const std::vector<stdx::binary>& b) { answers.push_back(b); });
  // Its answers handed on in turn by a pulled writer: the bytes, then the end.
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(c->write(false, [answers, next = std::size_t{0}](
                                  const write_callback& callback) mutable {
    // Uses at(), so being asked for a third batch, after the end marker, would throw.
    callback(answers.at(next++));
  }));
  const std::string expected = "<a>T:0;T:1;T:2;<b><c>";
  EXPECT_EQ(client.read(expected.size()), expected);
  EXPECT_EQ(answers[1].size(), 1u);
  EXPECT_TRUE(is_end_marker(answers[1][0]));
  const connection::statistics s = c->stats();
  // The echo and the five writers queued here, the empty one included.
  EXPECT_EQ(s.messages_out, 6u);
  // The 3 bytes of the echo and the 21 of the expected text; the empty writer and the end markers
  // add nothing.
  EXPECT_EQ(s.cooked_out, 3u + expected.size());
}

// Reads go on while an earlier chunk is being decoded on the thread that read it: whatever the
// cut of the stream into reads, and whichever worker reads, the echo comes back in order.
TEST_F(ConnectionTest, ChunksReadWhileEarlierOnesAreDecodedKeepTheirOrder) {
  loopback_client client(port());
  std::string sent;
  // The messages come to 30 + 360 + 4500 + 12000 = 16890 bytes, more than four full reads of 4096.
  // The server therefore needs at least five reads, and some of its cuts may fall inside a
  // message.
  for (int i = 0; i < 3000; ++i) {
    const std::string message = "{" + std::to_string(i) + "}";
    client.send(message);
    sent += message;
  }
  EXPECT_EQ(client.read(sent.size()), sent);
  EXPECT_EQ(server_side(0)->stats().cooked_in, sent.size());
}

TEST_F(ConnectionTest, ALargeBatchArrivesWholeAndIsCounted) {
  loopback_client client(port());
  client.send("{x}");
  EXPECT_EQ(client.read(3), "{x}");
  std::shared_ptr<connection> c = server_side(0);
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // One gather write of two chunks, larger together than one send.
  ASSERT_TRUE(c->write(false, [&big](const write_callback& callback) {
    // The end marker comes with the data, so this one answer is the whole message. The string is
    // captured by reference and must outlive the writer's call, which the client's full read below
    // ensures.
    callback({stdx::binary(big.data(), 150000), stdx::binary(big.data() + 150000, 50000),
              stdx::binary()});
  }));
  EXPECT_EQ(client.read(big.size()), big);
  const connection::statistics s = c->stats();
  // The 3 bytes of the first echo plus the batch. Without deflate raw and cooked agree, and a
  // batch sent in several pieces must still be counted once.
  EXPECT_EQ(s.raw_out, 3u + 200000u);
  EXPECT_EQ(s.cooked_out, 3u + 200000u);
}

TEST_F(ConnectionTest, ALastBatchLargerThanTheSocketTakesAtOnceArrivesWholeInOrder) {
  loopback_client client(port());
  client.send("{x}");
  EXPECT_EQ(client.read(3), "{x}");
  std::shared_ptr<connection> c = server_side(0);
  // Far more than the socket buffers hold while nobody reads: the part the socket takes at once
  // goes out at once, the rest once the client reads, and the next writer only after it.
  std::string big(8 << 20, '\0');
  // The factor alone would repeat every 256 bytes. The slow term shifts the pattern every 4099
  // bytes, so a block lost, doubled or moved by a round size such as 4096 changes the content and
  // not just the length.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4099);
  ASSERT_TRUE(c->write(false, [&big](const write_callback& callback) {
    callback({stdx::binary(big.data(), 3000), stdx::binary(big.data() + 3000, big.size() - 3000),
              stdx::binary()});
  }));
  // Queued while the client has read nothing of the large batch, so these bytes must wait behind a
  // write that is only partly done.
  ASSERT_TRUE(c->write(false, make_binary_writer(stdx::binary("END", 3))));
  EXPECT_EQ(client.read(big.size() + 3), big + "END");
  EXPECT_EQ(c->stats().messages_out, 3u);
}

TEST_F(ConnectionTest, AWriterHeldByAnInlineScopeStartsInItsRunOrElseOnThePool) {
  loopback_client client(port());
  client.send("{x}");
  EXPECT_EQ(client.read(3), "{x}");
  std::shared_ptr<connection> c = server_side(0);
  // A writer that ends in a batch of its own and tells so after: the queue is idle then (the
  // echo's write may still be finishing when the client has read it).
  std::promise<void> idle;
  // Counts the calls: the first gives a byte, the second the end marker alone. The promise is set
  // only after that second callback has returned. An idle queue matters because a scope holds only
  // a writer whose turn comes at once.
  int calls = 0;
  ASSERT_TRUE(c->write(false, [&](const write_callback& callback) {
    if (calls++ == 0) {
      callback({stdx::binary("0", 1)});
      return;
    }
    callback({stdx::binary()});
    idle.set_value();
  }));
  EXPECT_EQ(client.read(1), "0");
  idle.get_future().wait();
  // Makes a writer that notes the thread it runs on. It sends its byte and the end marker in one
  // batch, so it is asked once; a second call would set the promise twice and throw.
  auto recording = [](std::promise<std::thread::id>& ran_on, const char* text) -> writer {
    return [&ran_on, text](const write_callback& callback) {
      ran_on.set_value(std::this_thread::get_id());
      callback({stdx::binary(text, 1), stdx::binary()});
    };
  };
  std::promise<std::thread::id> first, second, third;
  {
    connection::inline_writes scope;
    ASSERT_TRUE(c->write(false, recording(first, "1")));
    ASSERT_TRUE(c->write(false, recording(second, "2")));  // queued behind the first
    std::future<std::thread::id> started = first.get_future();
    // A wait of zero only looks: the writer is held by the scope, and nothing may have started it
    // before run().
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    scope.run();
    // It must be ready without waiting, because run() calls the writer on this thread before it
    // returns.
    ASSERT_EQ(started.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(started.get(), std::this_thread::get_id());
  }
  EXPECT_EQ(client.read(2), "12");
  // The second writer was queued behind the first and never held by the scope, so its turn comes
  // from the completion of the first on a worker of the pool.
  EXPECT_NE(second.get_future().get(), std::this_thread::get_id());
  {
    connection::inline_writes scope;  // ends without run(): the pool starts what it holds
    ASSERT_TRUE(c->write(false, recording(third, "3")));
  }
  EXPECT_EQ(client.read(1), "3");
  // This holds even if the write of "2" was still finishing: the writer is then queued instead of
  // held, and a worker starts it either way.
  EXPECT_NE(third.get_future().get(), std::this_thread::get_id());
}

TEST_F(ConnectionTest, AFileWriterSendsItsFileUnreadAndAShortFileEndsOnlyThatWriter) {
  testing::tool_folder dir("file_writer");
  std::string bytes(300000, '\0');
  // Varies with the position, so that parts of the file sent twice or out of order would show in
  // the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  dir.write("body", bytes);
  // The span a pull would produce, and one promising more than the file holds (it shrank).
  const struct {
    std::uint32_t extra;
    bool warned;
  } cases[] = {{0, false}, {100, true}};
  std::size_t i = 0;
  for (const auto& c : cases) {
    loopback_client client(port());
    client.send("{x}");
    EXPECT_EQ(client.read(3), "{x}");
    std::shared_ptr<connection> conn = server_side(i++);
    json::file_span span = *json::unread_file_span(json::pull_file(dir.path("body")));
    // In the second case the span promises 300100 bytes of a file that holds 300000, which is how
    // a file that shrank after its size was taken looks to the sender.
    span.length += c.extra;
    // Atomic because the fallback would run on a worker of the pool. It serves when the file
    // cannot be sent unread, so it must stay untouched on this uncompressed TCP connection.
    std::atomic<bool> fell_back{false};
    writer fallback = [&fell_back](const write_callback& callback) {
      fell_back = true;
      callback({stdx::binary()});
    };
    ASSERT_TRUE(conn->write(false, file_writer{stdx::binary("HEAD", 4), span, fallback}));
    ASSERT_TRUE(conn->write(false, make_binary_writer(stdx::binary("TAIL", 4))));
    // Whatever the file held, then the next writer's bytes: the stream goes on after a short file.
    EXPECT_EQ(client.read(4 + bytes.size() + 4), "HEAD" + bytes + "TAIL");
    EXPECT_FALSE(fell_back);
    const std::vector<std::string> warnings = log_.messages(applog::WARNING);
    // Both cases share one log capture, so the case without a warning has to run first; the
    // warning of the other would still be in the log.
    EXPECT_EQ(contains(warnings, "unexpected end of file (300000/300100 bytes)"), c.warned);
    EXPECT_EQ(contains(warnings, "pull_buffer: exception during pull: file changed while reading"),
              c.warned);
    const connection::statistics s = conn->stats();
    // Only bytes really sent count: 3 + 4 + 300000 + 4 = 300011 in both cases, without the 100
    // that the second span promised in excess.
    EXPECT_EQ(s.raw_out, 3u + 4u + bytes.size() + 4u);
    EXPECT_EQ(s.messages_out, 3u);
  }
}

TEST(SendFilePart, ASocketShutDownForWritingFailsWithoutRaisingSigpipe) {
  // SIGPIPE's default action ends the process: a raised signal would end this test.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  testing::tool_folder dir("send_file_part");
  dir.write("body", std::string(1000, 'x'));
  const json::file_span span = *json::unread_file_span(json::pull_file(dir.path("body")));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Nobody reads the other end; 1000 bytes fit into the socket's buffer, so one call takes the
  // whole span.
  EXPECT_EQ(send_file_part(pair[0], span), 1000);
  ::shutdown(pair[0], SHUT_WR);
  EXPECT_EQ(send_file_part(pair[0], span), -1);
  // Checked right after the failed call, before a later system call can overwrite errno.
  EXPECT_EQ(errno, EPIPE);
  // Covers the other way a signal could hide: if SIGPIPE were blocked on this thread, a raised one
  // would not end the process but stay pending.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(pair[0]);
  ::close(pair[1]);
  std::signal(SIGPIPE, previous);
}

TEST_F(ConnectionTest, ZlibHeaderFromAPythonClientSwitchesDeflateBothWays) {
  if (!testing::tool_folder::has("python3 -c 'import zlib'")) GTEST_SKIP() << "python3 missing";
  testing::tool_folder dir("deflate_client");
  // The client keeps one deflate stream each way for both messages. The sync flush pushes out each
  // message whole without ending the stream, and the client sends the second only after the first
  // has come back inflated. The server must therefore flush its own output after each message too,
  // or the client would wait until its timeout. Level 1 makes the header 0x78 0x01, which the log
  // prints without the leading zero.
  dir.write("client.py", R"(import socket, sys, zlib
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.settimeout(20)
c = zlib.compressobj(1)
d = zlib.decompressobj()
out = b''
for message in (b'{"first":1}', b'{"second":2}'):
    s.sendall(c.compress(message) + c.flush(zlib.Z_SYNC_FLUSH))
    want = len(out) + len(message)
    while len(out) < want:
        out += d.decompress(s.recv(4096))
open(sys.argv[2], 'wb').write(out)
)");
  ASSERT_EQ(testing::tool_folder::run("python3 " + dir.path("client.py") + " " +
                                      std::to_string(port()) + " " + dir.path("out")),
            0);
  EXPECT_EQ(dir.read("out"), R"({"first":1}{"second":2})");
  EXPECT_TRUE(contains(log_.messages(applog::DEBUG), "compression header: 0x78 0x1"));
  std::shared_ptr<connection> c = server_side(0);
  EXPECT_TRUE(c->is_compressed());
  // The header received has already settled the question of compression, so switching it on
  // locally comes too late.
  EXPECT_THROW(c->start_compression(), std::logic_error);
}

TEST_F(ConnectionTest, ClientConnectsThroughTheResolverAndHearsBack) {
  auto client = tcp_connection::create(1);
  auto processor = std::make_shared<testing::recording_processor>();
  auto p = testing::echo_protocol::maker(protocol::JSON)(client, processor, strands_.make_strand(),
                                                         true);
  // Processor and protocol are tied together before connect(), since the hooks may run on another
  // thread as soon as the connection is up.
  processor->set_protocol(p);
  client->connect(p, "127.0.0.1", std::to_string(port()));
  // A write is refused until the connection is ACTIVE, so the test has to wait for this event
  // before it queues one.
  ASSERT_TRUE(processor->wait_event("connected"));
  ASSERT_TRUE(client->write(false, make_binary_writer(stdx::binary("{hi}", 4))));
  EXPECT_EQ(processor->wait_data(4), "{hi}");
  client->stop();
  EXPECT_EQ(client->reason(), connection::LOCAL_REQUEST);
  EXPECT_TRUE(contains(log_.messages(applog::INFO),
                       "resolving 127.0.0.1 (" + std::to_string(port()) + ")"));
}

TEST_F(ConnectionTest, AFailedConnectEndsWithConnectFailed) {
  // A port that was listening a moment ago and is closed now.
  std::uint16_t closed_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so a
    // connection to that port is then refused.
    closed_port = a.local_endpoint().port();
  }
  auto client = tcp_connection::create(1);
  auto processor = std::make_shared<testing::recording_processor>();
  auto p = testing::echo_protocol::maker(protocol::JSON)(client, processor, strands_.make_strand(),
                                                         true);
  EXPECT_FALSE(client->write(false, make_binary_writer(stdx::binary("x", 1))));
  client->connect(p, "127.0.0.1", std::to_string(closed_port));
  // CONNECT_FAILED is also the reason before any attempt, so this value alone does not prove that
  // one was made; the log line and the processor's event below do.
  EXPECT_EQ(client->wait_closed(guard), connection::CONNECT_FAILED);
  client->stop();
  EXPECT_EQ(client->reason(), connection::CONNECT_FAILED);
  EXPECT_TRUE(contains(log_.messages(applog::WARNING), "connect: Connection refused"));
  // The processor hears of the end although it was never told of a connection.
  EXPECT_EQ(processor->events(), std::vector<std::string>{"shutdown"});
}

TEST_F(ConnectionTest, UnknownFirstByteAndBrokenInput) {
  {
    loopback_client client(port());
    client.send("[1]");
    EXPECT_EQ(client.read_to_end(), "");
  }
  EXPECT_TRUE(contains(log_.messages(applog::WARNING), "failed to determine protocol"));

  loopback_client client(port());
  client.send("{ok}");
  EXPECT_EQ(client.read(4), "{ok}");
  client.send("{THROW}");
  // The protocol failed: the connection closes once its queue is written; later input is
  // dropped.
  EXPECT_EQ(client.read_to_end(), "");
  // Index 0 is the second client: no protocol was found for the first, so the factory was never
  // asked and its list has no entry for it.
  std::shared_ptr<connection> c = server_side(0);
  EXPECT_EQ(c->wait_closed(guard), connection::LOCAL_REQUEST);
  EXPECT_TRUE(contains(log_.messages(applog::WARNING), "exception during process_some: bad input"));
}

// Each case needs a server of its own with the failing factory. The text expected for "null" is
// also the start of the line for "throws", so "null" has to come first to be a real check.
TEST_F(ConnectionTest, FactoryFailuresCloseWithFailure) {
  const struct {
    const char* name;
    connection::factory_type factory;
    const char* line;
  } cases[] = {
      {"null", [](const std::shared_ptr<connection>&, int) { return nullptr; },
       "failed to construct message_processor"},
      {"throws",
       [](const std::shared_ptr<connection>&, int) -> std::shared_ptr<message_processor> {
         throw std::runtime_error("boom");
       },
       "failed to construct message_processor: boom"},
  };
  for (const auto& c : cases) {
    auto s = tcp_server::create(1, std::nullopt);
    s->set_factory(0, c.factory);
    loopback_client client(s->local_port());
    client.send("{x}");
    EXPECT_EQ(client.read_to_end(), "") << c.name;
    s->stop(0);
    EXPECT_TRUE(contains(log_.messages(applog::WARNING), c.line)) << c.name;
  }
}

// Uses a connection that is never connected, to show what each query answers without a peer or any
// data.
TEST(ConnectionCompression, SwitchedOnOnceBeforeAnyData) {
  testing::log_capture log;
  service_pool pool(1, "TEST");
  auto c = tcp_connection::create(pool);
  EXPECT_FALSE(c->is_compressed());
  c->start_compression();
  EXPECT_TRUE(c->is_compressed());
  EXPECT_THROW(c->start_compression(), std::logic_error);
  EXPECT_TRUE(contains(log.messages(applog::INFO), "deflate compression enabled"));
  // Never connected: closing does nothing and the statistics line is not written.
  c->stop();
  // stop() does not record LOCAL_REQUEST here, as the connection was never up.
  EXPECT_EQ(c->reason(), connection::CONNECT_FAILED);
  EXPECT_EQ(c->idle_seconds(), 0u);
  EXPECT_THROW(c->remote_endpoint(), std::runtime_error);
  EXPECT_FALSE(c->is_loopback());  // no peer: "while determining enpoints: ..."
  EXPECT_TRUE(contains(log.messages(applog::WARNING), "while determining enpoints: "));
  // Drops the test's pointer so that the destructor has run before the log is searched; a
  // statistics line written there would be found too.
  c.reset();
  EXPECT_FALSE(contains(log.messages(applog::DEBUG), "raw/cooked/msgs"));
}

TEST_F(ConnectionTest, AnyLoopbackAddressIsLoopback) {
  loopback_client client(port(), "127.0.0.2");
  client.send("{x}");
  EXPECT_EQ(client.read(3), "{x}");
  std::shared_ptr<connection> c = server_side(0);
  EXPECT_TRUE(c->is_loopback());
  EXPECT_EQ(c->remote_endpoint().address().to_string(), "127.0.0.2");
}

}  // namespace
}  // namespace comm
