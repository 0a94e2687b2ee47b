#include "comm/protocol_http.hpp"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "comm/echo_protocol.hpp"
#include "comm/server.hpp"
#include "comm/state.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/utf8_text.hpp"

namespace comm {
namespace {

using testing::guard;

std::string text_of(const json::value& v) { return json::encode_json(v); }

// "echo" answers its arguments without "HTTP-Headers" and with the User-Agent it saw; "image"
// answers a response description; "int", "plain" and "typed" answer values that go out as JSON.
// "later" is answered by the test through held(); "drop" is never answered.  "pushed", "early"
// and "array" answer through the streamed form.
class http_state : public state {
 public:
  handler find_method(const std::string& method) override {
    if (method == "echo" || method == "getPhoto" || method == "api") {
      return [method](state&, const json::value& a) {
        json::value out = json::value::make_object();
        out["method"] = json::value(method);
        json::value args = a;
        out["agent"] = args["HTTP-Headers"]["User-Agent"];
        args.erase("HTTP-Headers");
        out["args"] = args;
        return json::value_puller(out);
      };
    }
    if (method == "image") {
      return [](state&, const json::value&) {
        json::value out = json::value::make_object();
        out["Content-Type"] = json::value("image/jpeg");
        out["Content"] = json::value(stdx::binary(std::string(1000, '\xd8')));
        out["Cache-Control"] = json::value("max-age=36000, public");
        out["  X-Count "] = json::value(3);
        out["a:b"] = json::value("dropped");
        out["X-Bad"] = json::value("a\r\nSet-Cookie: x=1");
        return json::value_puller(out);
      };
    }
    if (method == "int") {
      return [](state&, const json::value&) { return json::value_puller(json::value(5)); };
    }
    if (method == "plain") {
      return [](state&, const json::value&) {
        return json::value_puller(json::decode_json(R"({"Content":"abc"})"));
      };
    }
    if (method == "typed") {
      return [](state&, const json::value&) {
        return json::value_puller(json::decode_json(R"({"Content-Type":5,"Content":"x"})"));
      };
    }
    return state::find_method(method);
  }

  void call_arrived(const std::string& method, const json::object_pusher& args,
                    const call_context& context) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(method);
      changed_.notify_all();
    }
    if (method == "later") {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.emplace(context);
      changed_.notify_all();
      return;
    }
    if (method == "drop") return;
    if (method == "pushed" || method == "early") {
      json::object_pusher out;
      context.send_reply(json::value_pusher(out));
      json::string_pusher content;
      if (method == "early") out({stdx::const_string("Content"), json::value_pusher(content)});
      out.push_member(stdx::const_string("Content-Type"), json::value("text/plain"));
      out.push_member(stdx::const_string("Content-Length"), json::value(6));
      if (method == "pushed") out({stdx::const_string("Content"), json::value_pusher(content)});
      content(stdx::const_string("abc"));
      content(stdx::const_string("def"));
      content();
      out.push_member(stdx::const_string("After"), json::value(1));
      out();
      return;
    }
    if (method == "array") {
      json::array_pusher out(2u);
      context.send_reply(json::value_pusher(out));
      out(json::value_pusher(json::value(1)));
      out(json::value_pusher(json::value("x")));
      out();
      return;
    }
    if (method == "twice") {
      context.send_reply(json::value_puller(json::value(1)));
      context.send_reply(json::value_puller(json::value(2)));
      return;
    }
    state::call_arrived(method, args, context);
  }

  // Waits for the context of "later".
  call_context held() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return held_.has_value(); });
    if (!held_) throw std::runtime_error("no held call");
    return *held_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::optional<call_context> held_;
};

struct response {
  std::string status_line;
  std::map<std::string, std::string, header_name_less> headers;
  std::string body;
  int status() const { return std::stoi(status_line.substr(9, 3)); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// One response read off the stream (bodies framed by Content-Length).
response read_response(testing::loopback_client& c) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) head += c.read(1);
  response r;
  std::size_t at = head.find("\r\n");
  r.status_line = head.substr(0, at);
  for (at += 2; at + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = end + 2;
  }
  const std::string length = r.header("Content-Length");
  if (length != "<none>") r.body = c.read(std::stoul(length));
  return r;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_http_server_protocol();
    server_ = tcp_server::create(2, std::nullopt);
    server_->set_factory(0, [this](const std::shared_ptr<connection>&, int) {
      auto s = std::make_shared<http_state>();
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(s);
      made_.notify_all();
      return s;
    });
  }
  void TearDown() override {
    server_->stop(0);
    register_protocol_maker(protocol::HTTP, {});
  }
  std::shared_ptr<http_state> conversation(std::size_t i = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!made_.wait_for(lock, guard, [&] { return states_.size() > i; })) {
      throw std::runtime_error("no conversation");
    }
    return states_[i];
  }
  testing::loopback_client client() { return testing::loopback_client(server_->local_port()); }
  // One request without keep-alive: its response, and the check that the server closed.
  response get(const std::string& target, const std::string& extra_headers = "") {
    auto c = client();
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    response r = read_response(c);
    EXPECT_EQ(c.read_to_end(), "") << target;
    return r;
  }

  testing::log_capture log_;
  std::mutex mutex_;
  std::condition_variable made_;
  std::vector<std::shared_ptr<http_state>> states_;
  std::shared_ptr<tcp_server> server_;
};

TEST(UrlDecode, EscapesAndPlus) {
  EXPECT_EQ(url_decode("get%50hoto"), "getPhoto");
  EXPECT_EQ(url_decode("a+b%20c"), "a b c");
  EXPECT_EQ(url_decode("x%4"), "x%4");
  EXPECT_EQ(url_decode("%"), "%");
  EXPECT_EQ(url_decode("%2f%2F"), "//");
  EXPECT_THROW(url_decode("k%zz"), boost::bad_lexical_cast);
  EXPECT_THROW(url_decode("%-1"), boost::bad_lexical_cast);
  EXPECT_THROW(url_decode("% 1"), boost::bad_lexical_cast);
}

TEST(LocalRequest, HostOriginAndFetchSite) {
  const struct {
    const char* headers;
    bool local;
  } cases[] = {
      {"", true},  // an HTTP/1.0 tool without Host
      {"Host: 127.0.0.1:8080\r\n", true},
      {"Host: 127.3.2.1\r\n", true},
      {"Host: LOCALHOST:99\r\n", true},
      {"Host: [::1]:99\r\n", true},
      {"Host: evil.example\r\n", false},
      {"Host: 127.0.0.1.evil.example\r\n", false},
      {"Host: localhost.evil.example\r\n", false},
      {"Host: 192.168.1.2:80\r\n", false},
      {"Host: [::1]x\r\n", false},
      {"Origin: http://localhost:3000\r\n", true},
      {"Origin: http://127.0.0.1\r\n", true},
      {"Origin: http://evil.example\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: localhost\r\n", false},
      // A browser's own word on who asks: the engine's pages and the user's typing only.
      {"Sec-Fetch-Site: same-origin\r\n", true},
      {"Sec-Fetch-Site: Same-Origin\r\n", true},
      {"Sec-Fetch-Site: none\r\n", true},
      {"Sec-Fetch-Site: NONE\r\n", true},
      {"Sec-Fetch-Site: Cross-Site\r\n", false},
      {"Sec-Fetch-Site: same-site\r\n", false},  // another server on the loopback
      {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-site\r\n", false},
      {"Origin: http://127.0.0.1:3000\r\nSec-Fetch-Site: same-site\r\n", false},
      {"Sec-Fetch-Site: same-origin-ish\r\n", false},
      {"Sec-Fetch-Site: \r\n", false},
      {"Sec-Fetch-Site: none\r\nOrigin: http://evil.example\r\n", false},
  };
  for (const auto& c : cases) {
    http_request request;
    const std::string head = std::string("GET /version HTTP/1.1\r\n") + c.headers + "\r\n";
    std::size_t cursor = 0;
    ASSERT_FALSE(request.parse_head(nullptr, head, cursor));
    EXPECT_EQ(is_local_request(request), c.local) << c.headers;
  }
}

TEST_F(HttpServerTest, RequestTargetsBecomeCalls) {
  const struct {
    const char* target;
    const char* method;
    const char* args;  // JSON, without "HTTP-Headers"; null for a 400 answer
  } cases[] = {
      {"/getPhoto?id=12&MaxWidth=200", "getPhoto", R"({"MaxWidth":200,"id":12})"},
      {"/echo?flag", "echo", R"({"flag":true})"},
      {"/echo?", "echo", R"({"":true})"},
      {"/echo?name=abc", nullptr, nullptr},
      {"/echo?name=%22abc%22", "echo", R"({"name":"abc"})"},
      {"/echo?a=1&a=2", "echo", R"({"a":2})"},
      {"/api/some/thing?x=1", "api", R"({"HTTP-Path":"some/thing?x=1"})"},
      {"///echo", "echo", "{}"},
      {"/get%50hoto", "getPhoto", "{}"},
      {"/echo?x%4", "echo", R"({"x%4":true})"},
      {"/echo?k%zz=1", nullptr, nullptr},
      {"/echo?s=%22a+b%22", "echo", R"({"s":"a b"})"},
      {"/echo?HTTP-Headers=1&HTTP-Path=2", "echo", R"({"HTTP-Path":2})"},
      {"/echo?b=true&o=%7B%22k%22:[1]%7D", "echo", R"({"b":true,"o":{"k":[1]}})"},
      // Integers, read on a shorter path where they are plain, are what the JSON reader makes.
      {"/echo?z=0&n=85&h=123456789012345678&m=-7&g=1234567890123456789&f=2.5", "echo",
       R"({"f":2.5,"g":1234567890123456789,"h":123456789012345678,"m":-7,"n":85,"z":0})"},
      {"/echo?n=0123&m=-0&k=00", "echo", R"({"k":0,"m":0,"n":123})"},
      {"/echo?n=12a", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const response r = get(c.target);
    if (!c.method) {
      EXPECT_EQ(r.status(), 400) << c.target;
      EXPECT_EQ(r.header("Content-Type"), "text/html");
      EXPECT_NE(r.body.find("400"), std::string::npos) << r.body;
      continue;
    }
    ASSERT_EQ(r.status(), 200) << c.target << " " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Connection"), "close");
    const json::value body = json::decode_json(r.body);
    EXPECT_EQ(body["method"].get_string(), c.method) << c.target;
    EXPECT_EQ(text_of(body["args"]), c.args) << c.target;
    // No User-Agent was sent: the request's default stands in.
    EXPECT_EQ(body["agent"].get_string(), "Mozilla/5.0");
  }
  const auto errors = log_.messages(applog::ERROR);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& m) {
                            return m.find("exception while parsing http get arguments: ") !=
                                   std::string::npos;
                          }),
            3);
}

TEST_F(HttpServerTest, CurlGetsTheVersionAsJson) {
  if (!testing::tool_folder::has("curl --version")) GTEST_SKIP() << "curl missing";
  testing::tool_folder dir("http_curl");
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server_->local_port()) + "/version?protocolVersion=1";
  ASSERT_EQ(testing::tool_folder::run("curl -sS -D " + dir.path("head") + " -o " +
                                      dir.path("body") + " '" + url + "'"),
            0);
  EXPECT_EQ(dir.read("head").rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << dir.read("head");
  EXPECT_NE(dir.read("head").find("Content-Type: application/json"), std::string::npos);
  const json::value body = json::decode_json(dir.read("body"));
  EXPECT_EQ(body["protocolVersion"].get_integer(), 1);
  EXPECT_EQ(body["maxMessageType"].get_integer(), 2);
  EXPECT_EQ(body["idString"].get_string(), engine_id_string());
}

TEST_F(HttpServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  auto c = client();
  // The first is answered later, from this thread; the second waits behind it even though its
  // bytes are already there, and a body on the first is read and not passed on.
  c.send(
      "POST /later?a=1 HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"
      "GET /int HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  call_context later = conversation()->held();
  EXPECT_EQ(conversation()->calls(), std::vector<std::string>{"later"});
  later.send_reply(json::value_puller(json::value("first")));
  response first = read_response(c);
  EXPECT_EQ(first.body, R"("first")");
  EXPECT_EQ(first.header("Connection"), "keep-alive");
  EXPECT_EQ(first.header("Keep-Alive"), "300");
  EXPECT_EQ(read_response(c).body, "5");
  // The connection stays open for a third request, sent byte by byte, with a chunked body.
  const std::string third =
      "POST /echo?a=1 HTTP/1.1\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  for (char ch : third) c.send(std::string(1, ch));
  const response r = read_response(c);
  EXPECT_EQ(json::decode_json(r.body)["args"], json::decode_json(R"({"a":1})"));
  EXPECT_EQ(conversation()->calls(), (std::vector<std::string>{"later", "int", "echo"}));
}

// A call that another thread runs and answers (a pool's worker, inside the conversation's
// process_call) after the strand has read its whole request: the requests pipelined behind it
// start on the strand, not nested in that call, and each gets its own answer, in order.
TEST_F(HttpServerTest, RequestsBehindACallAnsweredByAnotherThreadsCallFollowInOrder) {
  auto c = client();
  const std::string keep = " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
  c.send("GET /later" + keep + "GET /int" + keep + "GET /nothing" + keep + "GET /echo?a=2" + keep);
  const call_context later = conversation()->held();
  // The strand counts the first request once it has read it to its end.
  const std::shared_ptr<connection> server_side = conversation()->protocol()->connection();
  const auto until = std::chrono::steady_clock::now() + guard;
  while (server_side->stats().messages_in == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server_side->stats().messages_in, 1u);
  std::thread([&] { conversation()->process_call("int", json::value::make_object(), later); })
      .join();
  EXPECT_EQ(read_response(c).body, "5");
  EXPECT_EQ(read_response(c).body, "5");
  EXPECT_EQ(read_response(c).status(), 405);
  const response echo = read_response(c);
  EXPECT_EQ(echo.status(), 200);
  EXPECT_EQ(json::decode_json(echo.body)["args"], json::decode_json(R"({"a":2})"));
  EXPECT_EQ(conversation()->calls(), (std::vector<std::string>{"later", "int", "nothing", "echo"}));
}

TEST_F(HttpServerTest, ResponseDescriptionsServeTheirContent) {
  const response image = get("/image");
  EXPECT_EQ(image.status(), 200);
  EXPECT_EQ(image.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(image.header("Content-Length"), "1000");
  EXPECT_EQ(image.body, std::string(1000, '\xd8'));
  EXPECT_EQ(image.header("Cache-Control"), "max-age=36000, public");
  EXPECT_EQ(image.header("X-Count"), "3");
  EXPECT_EQ(image.header("a"), "<none>");
  EXPECT_EQ(image.header("X-Bad"), "<none>");  // would have written a header of its own
  EXPECT_EQ(image.header("Set-Cookie"), "<none>");

  const struct {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/int", "application/json", "5"},
      {"/plain", "application/json", R"({"Content":"abc"})"},
      {"/typed", "application/json", R"({"Content-Type":5,"Content":"x"})"},
      {"/pushed", "text/plain", "abcdef"},
      {"/early", "application/json",
       R"({"After":1,"Content-Length":6,"Content-Type":"text/plain","Content":"abcdef"})"},
      {"/array", "application/json", R"([1,"x"])"},
  };
  for (const auto& c : cases) {
    const response r = get(c.target);
    EXPECT_EQ(r.status(), 200) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// A name that is no UTF-8 (a file name in Latin-1) is shown with U+FFFD in its place, in a JSON
// reply and in an error page, so that a strict reader can read the rest.
TEST_F(HttpServerTest, RepliesAreValidUtf8) {
  const response named = get("/echo?name=%22caf%E9.jpg%22&other=%22Z%C3%BCrich%22");
  ASSERT_EQ(named.status(), 200) << named.body;
  EXPECT_TRUE(json::is_valid_utf8(named.body)) << named.body;
  const json::value body = json::decode_json(named.body);
  EXPECT_EQ(body["args"]["name"].get_string(), "caf\xef\xbf\xbd.jpg");
  EXPECT_EQ(body["args"]["other"].get_string(), "Z\xc3\xbcrich");

  const response missing = get("/nothing%E9");
  EXPECT_EQ(missing.status(), 405);
  EXPECT_TRUE(json::is_valid_utf8(missing.body)) << missing.body;
}

TEST_F(HttpServerTest, ErrorsAndUnansweredCallsGetStatusPages) {
  const response missing = get("/nothing");
  EXPECT_EQ(missing.status(), 405);
  EXPECT_EQ(missing.header("Content-Type"), "text/html");
  EXPECT_EQ(get("/drop").status(), 504);

  const response twice = get("/twice");
  EXPECT_EQ(twice.body, "1");
  // The second reply is refused on the server's thread, which may log it after the first reply
  // reached the client.
  EXPECT_TRUE(log_.wait_for("WARNING: http_context: protocol not available"));
}

TEST_F(HttpServerTest, CallLinesShowArgumentsButNoCredentials) {
  get("/echo?name=%22holiday%22");
  get("/userLogin?user=%22someone%22&password=%22hunter2%22");
  std::string calls;  // the "HTTP GET" lines
  for (const std::string& m : log_.messages(applog::DEBUG)) {
    if (m.find("HTTP GET: ") != std::string::npos) calls += m + "\n";
  }
  EXPECT_NE(calls.find("HTTP GET: echo "), std::string::npos) << calls;
  EXPECT_NE(calls.find("holiday"), std::string::npos);
  EXPECT_NE(calls.find("HTTP GET: userLogin <not logged>"), std::string::npos);
  EXPECT_EQ(calls.find("someone"), std::string::npos) << calls;
}

TEST_F(HttpServerTest, RequestLinesOfCredentialMethodsLeaveTheQueryOutOfEveryLog) {
  const struct {
    const char* target;
    const char* logged;  // the request line as the log shows it
  } credential[] = {
      {"/userLogin?user=%22ann%22&password=%22tok-1%22", "GET /userLogin?<not logged> HTTP/1.1"},
      {"/registerDevice/v2?pin=%22tok-2%22", "GET /registerDevice/v2?<not logged> HTTP/1.1"},
      {"/user%4cogin?password=%22tok-3%22", "GET /user%4cogin?<not logged> HTTP/1.1"},
      {"/Authenticate/?pin=%22tok-4%22&x=%zz", "GET /Authenticate/?<not logged> HTTP/1.1"},
  };
  for (const auto& c : credential) get(c.target);
  get("/echo?name=%22tok-echo%22&next=%22/login%22");
  const std::string logged = log_.all_messages();
  for (const auto& c : credential) EXPECT_NE(logged.find(c.logged), std::string::npos) << c.logged;
  EXPECT_EQ(logged.find("tok-"), logged.find("tok-echo")) << logged;
  // Other requests keep their whole line.
  EXPECT_NE(logged.find("GET /echo?name=%22tok-echo%22&next=%22/login%22 HTTP/1.1"),
            std::string::npos)
      << logged;
}

// Every method whose arguments hold a secret: the secret's value is found by the argument's name
// (as the JSON call lines find it), in the request line and in the call line, whatever its kind
// and however it is spelt; other arguments of the request stay in the log.
TEST_F(HttpServerTest, SecretArgumentsOfAnyMethodStayOutOfEveryLog) {
  const char* targets[] = {
      "/emailSetConfig?Server=%22mail.example%22&Password=%22sec-1%22",
      "/setRemoteAccessConfig?Enabled=true&Password=%22sec-2%22",
      "/setBackupConfig?Enabled=true&password=12345",  // a number, lower case
      "/setBackupConfig?Enabled=true&%50assword=%22sec-3%22",
      "/echo?AccountSecret=%22sec-4%22&name=%22seen%22",
      "/echo?Config=%7B%22SmtpPassword%22%3A%22sec-5%22%7D",  // inside an object
      "/echo?Header=1",
  };
  for (const char* target : targets) get(target, "Authorization: Basic c2VjLTY=\r\n");
  const std::string logged = log_.all_messages();
  for (const char* secret : {"sec-1", "sec-2", "12345", "sec-3", "sec-4", "sec-5", "c2VjLTY"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
  for (const char* kept :
       {"GET /emailSetConfig?Server=%22mail.example%22&Password=<not logged> HTTP/1.1",
        "GET /setBackupConfig?Enabled=true&%50assword=<not logged> HTTP/1.1",
        "GET /echo?Config=<not logged> HTTP/1.1", "HTTP GET: echo", "seen", "mail.example"})
    EXPECT_NE(logged.find(kept), std::string::npos) << kept << "\n" << logged;
}

// A configuration call of a secret key carries the key's value in "Data" (set) or "Default"
// (get): the request line hides it as the call line does, whatever the order of the arguments
// and however their names and the key are spelt; other keys' values stay in the log.
TEST_F(HttpServerTest, ValuesOfSecretConfigurationKeysStayOutOfTheRequestLine) {
  const std::string_view keys[] = {"reg/rsakey", "random/seed"};
  add_secret_key_names(keys);
  const struct {
    const char* target;
    const char* logged;  // the request line as the log shows it
  } cases[] = {
      {"/setConfig?Name=%22reg/rsakey%22&Data=%22sec-1%22",
       "GET /setConfig?Name=%22reg/rsakey%22&Data=<not logged> HTTP/1.1"},
      {"/setLibraryConfig?Data=%22sec-2%22&Name=%22reg%2Frsakey%22",
       "GET /setLibraryConfig?Data=<not logged>&Name=%22reg%2Frsakey%22 HTTP/1.1"},
      {"/setConfig?%4eame=%22reg%5C/rsakey%22&%44ata=1234567",
       "GET /setConfig?%4eame=%22reg%5C/rsakey%22&%44ata=<not logged> HTTP/1.1"},
      {"/getConfig?Name=%22random/seed%22&Default=%22sec-3%22",
       "GET /getConfig?Name=%22random/seed%22&Default=<not logged> HTTP/1.1"},
      {"/setConfig?Name=%22email/password%22&Data=%22sec-4%22",
       "GET /setConfig?Name=<not logged>&Data=<not logged> HTTP/1.1"},
      {"/setConfig?Name=%22ui/theme%22&Data=%22dark%22",
       "GET /setConfig?Name=%22ui/theme%22&Data=%22dark%22 HTTP/1.1"},
  };
  for (const auto& c : cases) get(c.target);
  const std::string logged = log_.all_messages();
  for (const auto& c : cases) EXPECT_NE(logged.find(c.logged), std::string::npos) << c.logged;
  for (const char* secret : {"sec-", "1234567"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
}

TEST_F(HttpServerTest, RequestsFromOtherSitesCallNothing) {
  const struct {
    const char* headers;
    int status;
  } cases[] = {
      {"Origin: http://evil.example\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://localhost:8000\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"Origin: http://localhost:8000\r\nSec-Fetch-Site: same-origin\r\n", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(get("/int", c.headers).status(), c.status) << c.headers;
  auto other = client();
  other.send("GET /int HTTP/1.1\r\nHost: evil.example:80\r\n\r\n");
  EXPECT_EQ(read_response(other).status(), 403);
  for (std::size_t i = 0; i < 5; ++i) {
    const std::vector<std::string> calls = conversation(i)->calls();
    EXPECT_EQ(calls.size(), i == 3 ? 1u : 0u) << i;
  }
}

TEST_F(HttpServerTest, MalformedRequestsCloseWithoutAnswer) {
  for (const char* bad : {"GET /int\r\n\r\n", "GET /int HTTP/2.0\r\n\r\n",
                          "GET /int HTTP/1.1\r\nNoColon\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n"}) {
    auto c = client();
    c.send(bad);
    EXPECT_EQ(c.read_to_end(), "") << bad;
  }
  // A body beyond the bound ends the connection too, and so does pipelined input piling up
  // behind a call that is not answered yet.
  const struct {
    const char* head;
    const char* answer;  // the response before the flood, if any
    const char* warning;
  } floods[] = {
      {"POST /int HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 99999999\r\n\r\n", "5",
       "http request body too large"},
      {"GET /later HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", nullptr,
       "too much pipelined http input"},
  };
  const std::string block(1 << 20, 'x');
  for (const auto& flood : floods) {
    auto c = client();
    c.send(flood.head);
    if (flood.answer) {
      EXPECT_EQ(read_response(c).body, flood.answer);
    }
    for (int i = 0; i < 18; ++i) {
      try {
        c.send(block);
      } catch (const std::exception&) {
        break;
      }
    }
    EXPECT_EQ(c.read_to_end(), "") << flood.warning;
    const auto warnings = log_.messages(applog::WARNING);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& m) {
      return m.find(flood.warning) != std::string::npos;
    })) << flood.warning;
  }
}

TEST_F(HttpServerTest, TheServerMakesNoCallsOfItsOwn) {
  auto c = client();
  c.send("GET /later HTTP/1.1\r\n\r\n");
  call_context held = conversation()->held();
  std::shared_ptr<protocol> p = conversation()->protocol();
  EXPECT_EQ(p->kind(), protocol::HTTP);
  EXPECT_FALSE(p->notify("x", json::value(1), applog::INFO, false));
  EXPECT_FALSE(p->ping(true));
  try {
    p->send_call("x", json::value(1), nullptr, applog::INFO);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot make call from http server");
  }
  EXPECT_FALSE(held.send_call_status(json::value(1)));
  EXPECT_EQ(held.id(), json::value("http"));
  held.send_reply(json::value_puller(json::value(1)));
  EXPECT_EQ(read_response(c).body, "1");
}

}  // namespace
}  // namespace comm
