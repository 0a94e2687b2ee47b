/*
 * Checks HTTP messages in both directions: wire text goes through parse_head and parse_body in
 * differing splits, and rendered messages are drained from their writer and compared with the
 * expected bytes. The feed and body_of helpers serve the parsing tests and drain serves the
 * rendering ones; the log tests join the two by feeding a rendered request into a second message.
 * A message keeps its parser state, so each feed starts with a fresh object. Callbacks in the
 * helpers write to locals by reference, so they count on being answered before the call returns. A
 * clock set by hand makes the "Date" header predictable.
 */
#include "comm/http_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <functional>
#include <optional>
#include <random>

#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"
#include "json/file_puller.hpp"

namespace comm {
namespace {

// Feeds `pieces` as successive received chunks; true once the message is complete.
bool feed(http_object& m, const std::vector<std::string>& pieces) {
  bool head_done = false;
  for (const std::string& piece : pieces) {
    // The cursor starts again with each piece, but parse_body continues where parse_head stopped
    // in the same piece, so body bytes that arrive together with the end of the head are not lost.
    std::size_t cursor = 0;
    if (!head_done) head_done = !m.parse_head(nullptr, piece, cursor);
    // This runs even when the head used up the whole piece: a message with "Content-Length: 0" has
    // to complete here, as no further piece will come. Pieces after completion are not looked at.
    if (head_done && !m.parse_body(cursor, piece)) return true;
  }
  return false;
}

std::vector<std::string> bytewise(const std::string& s) {
  std::vector<std::string> out;
  for (const char c : s) out.emplace_back(1, c);
  return out;
}

// Cuts the text into pieces of 1 to 7 bytes. The last draw may reach past the end: substr then
// returns just what is left, and the loop stops because `at` is beyond the size. The generator is
// passed by reference so that successive calls give different splits.
std::vector<std::string> random_split(const std::string& s, std::mt19937& rng) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
    out.push_back(s.substr(at, n));
    at += n;
  }
  return out;
}

std::string body_of(const http_object& m) {
  std::string body;
  bool ended = false;
  // received_body() hands out a new pusher that replays the record, so this can be called
  // repeatedly on one message. The replay has to run inside set_value_handler, since the result is
  // read right after it; an empty optional marks the end.
  m.received_body().set_value_handler([&](const boost::optional<stdx::const_string>& chunk) {
    if (chunk) {
      body.append(chunk->data(), chunk->size());
    } else {
      ended = true;
    }
  });
  EXPECT_TRUE(ended);
  return body;
}

// Everything a writer gives until its end (it must answer at once).
std::string drain(const writer& w) {
  std::string out;
  for (bool more = true; more;) {
    // Tells a writer that has nothing to give yet from one that gave a batch. Without it, a writer
    // waiting for more input would be asked again and again in an endless loop.
    bool answered = false;
    w([&](const std::vector<stdx::binary>& batch) {
      answered = true;
      if (batch.empty()) more = false;
      for (const stdx::binary& b : batch) {
        if (is_end_marker(b)) {
          more = false;
        } else {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
      }
    });
    if (!answered) break;
  }
  return out;
}

std::chrono::system_clock::time_point march_8_2011() {
  return std::chrono::system_clock::from_time_t(1299593109);  // Tue, 08 Mar 2011 14:05:09 GMT
}

TEST(HttpParse, RepliesAtEverySplit) {
  // The rows cover one rule each. An interim 100 head is dropped and the next head read in its
  // place; runs of blanks in the start line shrink to one ("Not    Found" gives "Not Found");
  // chunk sizes are hexadecimal ("A" is 10 bytes) and an extension after ";" is ignored; trailer
  // lines are consumed but do not become headers; a bare LF ends a line.
  const struct {
    const char* name;
    std::string wire;
    std::uint32_t status;
    std::string reason;
    std::size_t headers;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "OK", 1, "hello"},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       201, "Created", 1, ""},
      {"blanks", "HTTP/1.0   404   Not    Found\r\nContent-Length: 2\r\n\r\nno", 404, "Not Found",
       1, "no"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n"
       "0\r\nX-Trailer: 1\r\nX-More: 2\r\n\r\n",
       200, "OK", 1, "hello world"},
      {"Chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", 200,
       "OK", 1, "0123456789"},
      {"bare LF", "HTTP/1.1 204 No Content\nContent-Length: 0\n\n", 204, "No Content", 1, ""},
  };
  std::mt19937 rng(20);
  for (const auto& c : cases) {
    // Each message is read whole, byte by byte and in 20 random splits, 22 runs in all, so that a
    // line end, a chunk size or a chunk's data gets cut at many places.
    std::vector<std::vector<std::string>> splits = {{c.wire}, bytewise(c.wire)};
    for (int i = 0; i < 20; ++i) splits.push_back(random_split(c.wire, rng));
    for (const auto& pieces : splits) {
      http_reply r;
      ASSERT_TRUE(feed(r, pieces)) << c.name;
      EXPECT_EQ(r.status(), c.status) << c.name;
      EXPECT_EQ(r.reason(), c.reason) << c.name;
      EXPECT_EQ(r.headers().size(), c.headers + 1) << c.name;  // + our own "Server"
      EXPECT_EQ(body_of(r), c.body) << c.name;
      EXPECT_EQ(r.header("X-Trailer"), "") << c.name;
    }
  }
}

TEST(HttpParse, Requests) {
  std::mt19937 rng(7);
  // Blanks around a header's name and value must be trimmed. The second Content-Length replaces
  // the first, so 4 bytes are taken: with 3 the body would be "bod", and "EXTRA" must stay out of
  // it in either case.
  const std::string wire =
      "POST /rpc/getImages?x=1 HTTP/1.1\r\n  host :  localhost  \r\ncontent-length: 3\r\n"
      "Content-Length: 4\r\n\r\nbodyEXTRA";
  for (int i = 0; i < 20; ++i) {
    http_request r;
    ASSERT_TRUE(feed(r, i == 0 ? bytewise(wire) : random_split(wire, rng)));
    EXPECT_EQ(r.method(), "POST");
    EXPECT_EQ(r.uri(), "/rpc/getImages?x=1");
    EXPECT_EQ(r.version(), "1.1");
    EXPECT_EQ(r.header("HOST"), "localhost");
    EXPECT_EQ(body_of(r), "body");
    // The repeated header kept the first spelling and the last value.
    EXPECT_EQ(r.headers().find("Content-Length")->first, "content-length");
    EXPECT_EQ(r.header("Content-Length"), "4");
  }
  // Neither a length nor chunked coding ("chunked, gzip" is not chunked): an empty body.
  http_request r;
  // A request, unlike a reply, does not run to the end of the connection when its length is
  // unknown, so the "junk" piece must not turn into a body.
  EXPECT_TRUE(feed(r, {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "junk"}));
  EXPECT_EQ(body_of(r), "");
}

// Lines are taken a run at a time: a CR anywhere in a line is dropped, and the head's cap holds
// to the byte however the input arrives.
TEST(HttpParse, StrayCarriageReturnsAndTheHeadCapAtEverySplit) {
  // The start is 35 bytes long, so the at-cap value has 16384 - 35 - 4 = 16345 bytes, the 4 being
  // the two line ends that follow. The other head is a single byte longer and must fail. As both
  // contain stray CRs, this also shows that dropped bytes count towards the cap.
  const std::string start = "GET /a\rb HTTP/1.1\r\nX-Odd: a\rb\r\r\nX: ";
  const std::string at_cap = start + std::string(max_head_bytes - start.size() - 4, 'v') + "\r\n\r\n";
  const std::string over_cap = start + std::string(max_head_bytes - start.size() - 3, 'v') + "\r\n\r\n";
  ASSERT_EQ(at_cap.size(), max_head_bytes);
  std::mt19937 rng(11);
  for (int i = 0; i < 20; ++i) {
    http_request r;
    ASSERT_TRUE(feed(r, i == 0 ? std::vector<std::string>{at_cap} : random_split(at_cap, rng)));
    EXPECT_EQ(r.uri(), "/ab");
    EXPECT_EQ(r.header("X-Odd"), "ab");
    EXPECT_EQ(r.header("X").size(), max_head_bytes - start.size() - 4);
    http_request over;
    try {
      feed(over, i == 0 ? std::vector<std::string>{over_cap} : random_split(over_cap, rng));
      ADD_FAILURE() << "a head over the cap was read";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "http head too large");
    }
  }
}

TEST(HttpParse, MalformedInputIsRefused) {
  // 101 header lines are one more than max_header_count, yet come to only about a thousand bytes,
  // so the count limit is hit and not the size cap.
  const std::string many_headers = [] {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
  }();
  // Numbers are tried just outside their range: 99999999999 does not fit the 32-bit length, and
  // chunk size 100000000 is hexadecimal for 2^32, one more than 32 bits hold. The value with a
  // control character is written as two literals because "\x01b" would be read as one escape. The
  // oversized head has no line end after its long value, so the cap must apply to an unfinished
  // line too.
  const struct {
    bool request;
    std::string wire;
    const char* error;  // nullptr: boost::bad_lexical_cast
  } cases[] = {
      {true, "GET / HTTP/2.0\r\n", "unsupported http version"},
      {true, "GET\r\n", "invalid http request"},
      {true, " / HTTP/1.1\r\n", "invalid http request"},
      {true, "GET HTTP/1.1\r\n", "invalid http request"},
      {false, "HTTP/2.0 200 OK\r\n", "unrecognized http version"},
      {false, "HTTP/1.1\r\n", "invalid http reply code"},
      {false, "HTTP/1.1 OK\r\n", nullptr},
      {false, "HTTP/1.1 200 OK\r\nno colon here\r\n", "invalid http header"},
      {false, "HTTP/1.1 200 OK\r\n: empty name\r\n", "invalid http header"},
      {false,
       "HTTP/1.1 200 OK\r\nX: a\x01"
       "b\r\n",
       "invalid http header"},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", nullptr},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", nullptr},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "invalid http chunk size"},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n",
       "invalid http chunk size"},
      {false, "HTTP/1.1 200 OK\r\nX: " + std::string(max_head_bytes, 'a'), "http head too large"},
      {true, many_headers, "too many http headers"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<http_object> m;
    if (c.request) {
      m = std::make_unique<http_request>();
    } else {
      m = std::make_unique<http_reply>();
    }
    // boost::bad_lexical_cast derives from std::bad_cast and not from std::logic_error, so the
    // catch below would let it through; these rows need their own check.
    if (c.error == nullptr) {
      EXPECT_THROW(feed(*m, {c.wire}), boost::bad_lexical_cast) << c.wire;
      continue;
    }
    try {
      feed(*m, {c.wire});
      ADD_FAILURE() << "no error for " << c.wire;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.wire;
    }
  }
}

TEST(HttpParse, InterimStatusStartsStageTwo) {
  for (const bool interim : {true, false}) {
    bool second_called = false;
    // The second stage records that it was asked, which must happen for status 100 alone. With 417
    // the buffer is cancelled, and the waiting pull still has to be answered, or its caller would
    // wait forever.
    auto two =
        std::make_shared<two_stage_buffer>(stdx::binary("head", 4), [&](const write_callback& cb) {
          second_called = true;
          cb({stdx::binary()});
        });
    std::string head;
    two->pull([&](const std::vector<stdx::binary>& batch) {
      head.assign(reinterpret_cast<const char*>(batch.at(0).data()), batch.at(0).size());
    });
    EXPECT_EQ(head, "head");
    // A pull waiting for the decision, answered by the second stage or by the end; what it
    // writes to lives as long as the buffer may call it.
    int answers = 0;
    two->pull([&](const std::vector<stdx::binary>&) { ++answers; });
    http_reply r;
    std::size_t cursor = 0;
    const std::string wire = interim ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.1 417 No\r\n\r\n";
    // The result is not checked because it differs between the cases: after an interim 100 the
    // parser still needs the final head.
    r.parse_head(two, wire, cursor);
    EXPECT_EQ(second_called, interim);
    EXPECT_EQ(answers, 1);
  }
}

TEST(HttpRender, ReplyHeadIsExact) {
  http_reply r;
  r.set_status(200);
  r.set_clock(march_8_2011);
  EXPECT_EQ(drain(r.render(4096, true).first),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
            "Date: Tue, 08 Mar 2011 14:05:09 GMT\r\nKeep-Alive: 300\r\n"
            "Server: Corvantis, Inc.\r\n\r\n");
  // 299 has no reason phrase, but the blank after the code stays. The message's own Cache-Control
  // wins over the added one, while its Keep-Alive is left out because this render closes the
  // connection.
  r.set_status(299);
  r.set_header("Cache-Control", "max-age=5");
  r.set_header("Keep-Alive", "1");
  EXPECT_EQ(drain(r.render(4096, false).first),
            "HTTP/1.1 299 \r\nCache-Control: max-age=5\r\nConnection: close\r\n"
            "Date: Tue, 08 Mar 2011 14:05:09 GMT\r\nServer: Corvantis, Inc.\r\n\r\n");
}

TEST(HttpRender, MergedHeadersKeepTheMessagesSpellingAndTheDateFollowsTheClock) {
  http_reply r;
  r.set_status(200);
  r.set_header("connection", "whatever");
  r.set_header("keep-alive", "9");
  r.set_header("expires", "0");
  std::chrono::system_clock::time_point now = march_8_2011();
  // The clock reads `now` by reference, so moving the variable below changes the date of the next
  // render without setting the clock again.
  r.set_clock([&] { return now; });
  const auto head = [&](bool keep_alive) {
    return drain(r.render(4096, keep_alive).first);
  };
  // For "connection" and "keep-alive" the message supplies only the spelling and render() the
  // value: "whatever" becomes "keep-alive" and "9" becomes "300". "expires" is the message's own
  // and goes out unchanged, sorted without regard to case.
  EXPECT_EQ(head(true),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nconnection: keep-alive\r\n"
            "Date: Tue, 08 Mar 2011 14:05:09 GMT\r\nexpires: 0\r\nkeep-alive: 300\r\n"
            "Server: Corvantis, Inc.\r\n\r\n");
  // A new second, a new day and back: each reply shows its own clock's date.
  for (const auto& [step, date] :
       {std::pair{std::chrono::seconds(1), "Tue, 08 Mar 2011 14:05:10 GMT"},
        std::pair{std::chrono::seconds(86400), "Wed, 09 Mar 2011 14:05:10 GMT"},
        std::pair{std::chrono::seconds(-86401), "Tue, 08 Mar 2011 14:05:09 GMT"}}) {
    // The steps add up: one second on, then a full day, then 86401 seconds back to the starting
    // time. Going backwards matters, since a date text kept from a later render would show up
    // here.
    now += step;
    EXPECT_EQ(http_date(now), date);
    EXPECT_EQ(head(false),
              std::string("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nconnection: close\r\n"
                          "Date: ") +
                  date + "\r\nexpires: 0\r\nServer: Corvantis, Inc.\r\n\r\n");
  }
}

TEST(HttpRender, RequestMethodsAndBodies) {
  http_request get;
  EXPECT_EQ(drain(get.render(4096, false).first),
            "GET / HTTP/1.1\r\nConnection: close\r\nUser-Agent: Mozilla/5.0\r\n\r\n");

  http_request post("http://example.test:8080/rpc");
  post.set_content(stdx::const_string("{\"a\":1}"), std::string("application/json"));
  const std::string expected =
      "POST /rpc HTTP/1.1\r\nConnection: close\r\nContent-Length: 7\r\n"
      "Content-Type: application/json\r\nHost: example.test:8080\r\nUser-Agent: Mozilla/5.0\r\n"
      "\r\n{\"a\":1}";
  EXPECT_EQ(drain(post.render(4096, false).first), expected);
  // Batches of as little as 2 bytes must join to the same text, and the earlier render must not
  // have used up the body.
  EXPECT_EQ(drain(post.render(2, false).first), expected);  // rendered again, from the start

  // A pushed body: announced size, pushed after rendering, replayed on a second render.
  http_request pushed("http://h/p");
  // The producer stays connected to the message after set_content, so chunks pushed later reach
  // the writer. The announced 6 bytes are needed up front because Content-Length is rendered
  // before the data exists; "abc" and "def" then fill them. They are pushed before drain, which
  // gives up on a writer that does not answer at once.
  json::binary_pusher producer{boost::optional<std::uint32_t>(6)};
  pushed.set_content(std::string("text/plain"), producer);
  auto [w, stage] = pushed.render(4096, true);
  EXPECT_EQ(stage, nullptr);
  producer(stdx::binary("abc", 3));
  producer(stdx::binary("def", 3));
  producer();
  const std::string rendered = drain(w);
  EXPECT_EQ(rendered.substr(rendered.size() - 10), "\r\n\r\nabcdef");
  EXPECT_EQ(drain(pushed.render(4096, true).first), rendered);

  json::binary_pusher unsized;
  EXPECT_THROW(pushed.set_content(std::string("text/plain"), unsized), std::logic_error);
}

// Sent and received alike: the query of a login call stays on the wire but out of the log.
TEST(HttpRender, LoginQueryIsSentButNotLogged) {
  // The capture has to exist before the first render, as both rendering and parsing write the
  // start line to the log.
  testing::log_capture log;
  http_request login("http://engine.test/rpc/userLogin?password=%22tok-1%22");
  const std::string wire = drain(login.render(4096, false).first);
  EXPECT_EQ(wire.rfind("GET /rpc/userLogin?password=%22tok-1%22 HTTP/1.1\r\n", 0), 0u) << wire;
  http_request received;
  ASSERT_TRUE(feed(received, {wire}));
  EXPECT_EQ(received.uri(), "/rpc/userLogin?password=%22tok-1%22");

  const std::string logged = log.all_messages();
  EXPECT_EQ(logged.find("tok-1"), std::string::npos) << logged;
  // Two lines are expected, one from rendering the request and one from parsing it. Finding the
  // masked form also shows that the line was logged at all, which the missing token alone would
  // not prove.
  std::size_t lines = 0;
  for (std::size_t at = 0;
       (at = logged.find("GET /rpc/userLogin?<not logged> HTTP/1.1", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << logged;
}

TEST(HttpRender, CredentialFieldsAreSentButNotLogged) {
  testing::log_capture log;
  http_request request("http://engine.test/photos");
  request.set_header("Authorization", "Bearer tok-2");
  request.set_header("Cookie", "session=tok-3");
  request.set_header("X-Other", "kept-4");
  const std::string wire = drain(request.render(4096, false).first);
  for (const char* secret : {"Bearer tok-2", "session=tok-3"}) {
    EXPECT_NE(wire.find(secret), std::string::npos) << wire;
  }
  http_request received;
  ASSERT_TRUE(feed(received, {wire}));

  const std::string logged = log.all_messages();
  for (const char* secret : {"tok-2", "tok-3"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
  // Sent and received: each side logs the field, without its value.
  std::size_t masked = 0;
  for (std::size_t at = 0; (at = logged.find(": <not logged>", at)) != std::string::npos; ++at) {
    ++masked;
  }
  // Two credential fields, each logged once when sent and once when received, make four masked
  // values. The ordinary field below must still appear in clear, so masking everything would fail.
  EXPECT_EQ(masked, 4u) << logged;
  EXPECT_NE(logged.find("kept-4"), std::string::npos) << logged;
}

// A pulled body in larger batches: the same bytes, in batches of at least the larger size but
// the last, while a pushed body keeps the buffer size.
TEST(HttpRender, PulledBodiesGoInBatchesOfTheirOwnSize) {
  std::string content(600 * 1024 + 5, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte chunks: each chunk
  // starts 25 places further into the pattern, so a lost, repeated or swapped chunk changes the
  // bytes.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const auto reply = [&] {
    http_reply r;
    r.set_clock(march_8_2011);
    json::binary_puller body(static_cast<std::uint32_t>(content.size()));
    std::size_t at = 0;
    // `at` is copied into the handler because the handler runs after this lambda has returned;
    // `content` can stay a reference, as it belongs to the test. An empty optional ends the body.
    body.set_handler([&, at]() mutable -> std::optional<stdx::binary> {
      if (at == content.size()) return std::nullopt;
      const std::size_t n = std::min<std::size_t>(64 * 1024, content.size() - at);
      at += n;
      return stdx::binary(content.data() + at - n, n);
    });
    r.set_content(std::string("image/jpeg"), body);
    return r;
  };
  const auto batches = [](const writer& w, std::string& out) {
    std::vector<std::size_t> sizes;
    for (bool more = true; more;) {
      w([&](const std::vector<stdx::binary>& batch) {
        std::size_t size = 0;
        for (const stdx::binary& b : batch) {
          if (is_end_marker(b)) {
            more = false;
          } else {
            size += b.size();
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
          }
        }
        sizes.push_back(size);
      });
    }
    return sizes;
  };
  std::string small_out;
  std::string large_out;
  // The temporary reply lives until the end of the full expression, so it is still there while
  // batches() pulls from its writer.
  const std::vector<std::size_t> small = batches(reply().render(16384, true).first, small_out);
  const std::vector<std::size_t> large =
      batches(reply().render(16384, true, 256 * 1024).first, large_out);
  // The 614405 bytes come as nine chunks of 65536 and one of 24581. Each of them alone reaches
  // 16384, so the small run has ten batches with data and one more for the end. At 262144 a batch
  // takes four chunks: two such batches leave 90117 bytes, which go out with the end as the third.
  EXPECT_EQ(large_out, small_out);
  EXPECT_EQ(large_out.substr(large_out.size() - content.size()), content);
  EXPECT_EQ(small.size(), 11u);  // the head with the first chunk, then one chunk each
  ASSERT_EQ(large.size(), 3u);
  EXPECT_GE(large[0], 256u * 1024);
  EXPECT_GE(large[1], 256u * 1024);
}

TEST(HttpRender, AnUnreadFileBodyRendersAsItsHeadAndOpenFile) {
  testing::tool_folder dir("file_body");
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  dir.write("body", content);
  http_reply r;
  r.set_clock(march_8_2011);
  r.set_content(std::string("image/jpeg"), json::pull_file(dir.path("body"), 4096));
  const writer w = r.render(16384, true, 256 * 1024).first;
  // target() gives null unless the writer holds exactly a file_writer. The pointer leads into `w`,
  // so `w` must outlive its use.
  const file_writer* f = w.target<file_writer>();
  ASSERT_NE(f, nullptr);
  const std::string head(reinterpret_cast<const char*>(f->head.data()), f->head.size());
  EXPECT_NE(head.find("\r\nContent-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(f->file.offset, 0u);
  EXPECT_EQ(f->file.length, content.size());
  // Where the file cannot be sent unread, the writer pulls the same bytes.
  EXPECT_EQ(drain(w), head + content);
  EXPECT_EQ(drain(r.render(16384, true).first), head + content);

  // A file already partly read is pulled like any other body.
  json::binary_puller started = json::pull_file(dir.path("body"), 4096);
  // Reading one chunk moves the puller off the start of the file, so it no longer counts as an
  // unread file and render() must fall back to an ordinary writer.
  ASSERT_TRUE(started());
  r.set_content(std::string("image/jpeg"), started);
  EXPECT_EQ(r.render(16384, true).first.target<file_writer>(), nullptr);
}

TEST(HttpRender, ExpectContinueSendsTheHeadAlone) {
  for (const char* value : {"100-continue", "100-Continue"}) {
    http_request r("http://h/upload");
    r.set_header("Expect", value);
    r.set_content(stdx::const_string("data"), std::string("text/plain"));
    auto [w, stage] = r.render(4096, false);
    // The value is matched by exact case: "100-Continue" does not split the message, and no second
    // stage is returned.
    const bool split = std::string(value) == "100-continue";
    ASSERT_EQ(stage != nullptr, split) << value;
    if (!split) continue;
    std::string first;
    // One pull instead of drain: the next pull would wait until stage two starts, and drain would
    // return leaving a callback that refers to its own locals.
    w([&](const std::vector<stdx::binary>& b) {
      first.assign(reinterpret_cast<const char*>(b[0].data()), b[0].size());
    });
    EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n");
    stage->start_stage_two();
    EXPECT_EQ(drain(w), "data");
  }
}

TEST(HttpHeaders, NamesAndValuesWithLineBreaksAreRefused) {
  http_reply r;
  // A CR or LF let through here would start a new header line in the rendered head, as the first
  // value tries with Set-Cookie. DEL (0x7f) counts as a control character too, while the tab below
  // is allowed.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "1\r\nSet-Cookie: x"}, {"X-A", "1\n"}, {"X\rB", "1"}, {"X-A", "\x7f"}}) {
    EXPECT_THROW(r.set_header(name, value), std::logic_error) << name;
  }
  r.set_header("X-Tab", "a\tb");
  EXPECT_EQ(r.header("x-tab"), "a\tb");
  // The value is compared without regard to case. Setting "connection" afterwards replaces this
  // same header, so close takes over from keep-alive.
  r.set_header("Connection", "Keep-Alive");
  EXPECT_TRUE(r.keep_alive());
  EXPECT_FALSE(r.connection_close());
  r.set_header("connection", "close");
  EXPECT_TRUE(r.connection_close());
}

TEST(HttpUrl, ParsedIntoHostAndTarget) {
  // Scheme and host are lowered while the target keeps its case. A port is dropped only when it is
  // the default of the URL's own scheme: 80 goes for http but stays for https. A missing path
  // becomes "/".
  const struct {
    std::string url, host, uri;
  } good[] = {{"HTTPS://Host1:443/A?b", "host1", "/A?b"},
              {"http://h:8080", "h:8080", "/"},
              {"http://h:80/x", "h", "/x"},
              {"https://h:80/", "h:80", "/"}};
  for (const auto& g : good) {
    EXPECT_EQ(http_request::parse_url(g.url), std::make_pair(g.host, g.uri)) << g.url;
  }
  // A port without a host is refused just like an empty host.
  const struct {
    std::string url, error;
  } bad[] = {{"ftp://h/", "invalid url (unknown protocol)"},
             {"http:///x", "invalid url (no host specified)"},
             {"http://:80/x", "invalid url (no host specified)"}};
  for (const auto& b : bad) {
    try {
      http_request::parse_url(b.url);
      ADD_FAILURE() << b.url;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), b.error);
    }
  }
}

TEST(HttpRender, WellFormedForAnIndependentParser) {
  // The Debian package serves the system interpreter, which may not be the first on PATH.
  std::string python;
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    if (testing::tool_folder::has(std::string(candidate) + " -c 'import h11'")) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "python3-h11 is not installed";
  testing::tool_folder dir("h11_check");
  http_request request("http://engine.test/rpc/echo?x=1");
  request.set_content(stdx::const_string("hello body"), std::string("text/plain"));
  // Rendering with a batch size of 4 makes the parser judge a message joined from many small
  // batches.
  dir.write("request", drain(request.render(4, true).first));
  http_reply reply;
  reply.set_status(404);
  reply.set_content(stdx::const_string("<html>nope</html>"), std::string("text/html"));
  dir.write("reply", drain(reply.render(4096, false).first));

  // The script reads the request in the server role and the reply in the client role. The client
  // first sends a request of its own, since h11 follows the state of both sides and takes a
  // response as the answer to a request. h11 gives header names in lower case, hence the keys
  // used.
  dir.write("check.py", R"(import h11, sys
server = h11.Connection(h11.SERVER)
server.receive_data(open(sys.argv[1], 'rb').read())
req = server.next_event()
assert isinstance(req, h11.Request), req
assert req.method == b'POST' and req.target == b'/rpc/echo?x=1', req
assert dict(req.headers)[b'host'] == b'engine.test'
data = server.next_event()
assert data.data == b'hello body', data
assert isinstance(server.next_event(), h11.EndOfMessage)
client = h11.Connection(h11.CLIENT)
client.send(h11.Request(method='GET', target='/', headers=[('Host', 'x')]))
client.send(h11.EndOfMessage())
client.receive_data(open(sys.argv[2], 'rb').read())
rep = client.next_event()
assert isinstance(rep, h11.Response) and rep.status_code == 404, rep
assert rep.reason == b'Not Found', rep
headers = dict(rep.headers)
assert headers[b'connection'] == b'close' and headers[b'cache-control'] == b'no-cache'
assert client.next_event().data == b'<html>nope</html>'
assert isinstance(client.next_event(), h11.EndOfMessage)
)");
  // A failed assert ends Python with a nonzero exit code, which is what fails the test. The
  // request must be the first argument and the reply the second, as the script opens them by
  // position.
  EXPECT_EQ(testing::tool_folder::run(python + " " + dir.path("check.py") + " " +
                                      dir.path("request") + " " + dir.path("reply")),
            0);
}

}  // namespace
}  // namespace comm
