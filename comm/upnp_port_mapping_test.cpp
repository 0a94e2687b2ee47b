#include "comm/upnp_port_mapping.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "comm/http_client.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"

namespace comm {
namespace {

using namespace std::chrono_literals;
const std::string fake_igd = std::string(TD_SOURCE_DIR) + "/TDEngine/testing/fake_igd.py";
const auto external = boost::asio::ip::make_address("198.51.100.7");

// The fake router in a process of its own; it ends when its stdin closes.
class igd_process {
 public:
  explicit igd_process(const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> args{"python3", fake_igd};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    if (std::fscanf(f, "%hu %hu", &ssdp_port, &http_port) != 2) ADD_FAILURE() << "no fake IGD";
    std::fclose(f);
  }
  ~igd_process() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string get(const std::string& path) const {
    boost::asio::ip::tcp::iostream s("127.0.0.1", std::to_string(http_port));
    s << "GET " << path << " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" << std::flush;
    std::string all((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    const auto body = all.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : all.substr(body + 4);
  }
  std::vector<std::string> events(const std::string& prefix) const {
    std::istringstream lines(get("/log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::uint16_t ssdp_port = 0;
  std::uint16_t http_port = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Waits (bounded) until `done` holds; the fake answers on its own schedule.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class UpnpEngineTest : public ::testing::Test {
 protected:
  void use(const igd_process& igd, std::chrono::milliseconds period = 3600s) {
    upnp_settings s;
    s.search_destination = {boost::asio::ip::address_v4::loopback(), igd.ssdp_port};
    s.check_period = period;
    upnp_internal::set_settings(s);
  }
  void TearDown() override {
    upnp_internal::stop_instance();
    upnp_internal::set_settings({});
  }
  testing::log_capture log;
};

TEST_F(UpnpEngineTest, MapsChecksAndDeletes) {
  if (!testing::tool_folder::has("python3 --version")) GTEST_SKIP() << "no python3";
  igd_process igd;
  use(igd, 20ms);
  auto mapping = upnp_internal::map_port(external, 4433);
  ASSERT_TRUE(eventually([&] { return mapping->external_port() == 4433; }));

  const auto searches = igd.events("SEARCH ");
  ASSERT_EQ(searches.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(searches[i], "SEARCH " + std::string(upnp_internal::search_targets[i]));
  }
  EXPECT_EQ(igd.events("GET /desc.xml").size(), 1u);  // one fetch for six answers
  EXPECT_EQ(igd.events("GET /scpd.xml").size(), 1u);
  const auto adds =
      igd.events("SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_NE(adds[0].find("AddPortMapping NewEnabled=1 NewExternalPort=4433 "
                         "NewInternalClient=127.0.0.1 NewInternalPort=4433 NewLeaseDuration=0 "
                         "NewPortMappingDescription=Tandorelle NewProtocol=TCP NewRemoteHost="),
            std::string::npos)
      << adds[0];

  // A second mapping on the known router: no new search.
  auto second = upnp_internal::map_port(external, 4434);
  ASSERT_TRUE(eventually([&] { return second->external_port() == 4434; }));
  EXPECT_EQ(igd.events("SEARCH ").size(), 6u);

  // Checks run while the router keeps the entries; one it forgets is dropped.
  ASSERT_TRUE(eventually([&] {
    return !igd.events(
                   "SOAP "
                   "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetSpecificPortMappingEntry\"")
                .empty();
  }));
  igd.get("/drop");
  ASSERT_TRUE(eventually([&] { return mapping->external_port() == 0; }));
  mapping.reset();  // dropped: nothing to delete
  ASSERT_TRUE(eventually([&] { return second->external_port() == 0; }));
  EXPECT_TRUE(
      igd.events("SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"")
          .empty());
}

TEST_F(UpnpEngineTest, ReleaseAndStopDeleteTheMapping) {
  if (!testing::tool_folder::has("python3 --version")) GTEST_SKIP() << "no python3";
  igd_process igd;
  use(igd);
  auto first = upnp_internal::map_port(external, 5001);
  auto second = upnp_internal::map_port(external, 5002);
  ASSERT_TRUE(eventually([&] { return first->external_port() && second->external_port(); }));
  first.reset();
  ASSERT_TRUE(eventually([&] {
    return igd.events("SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"")
               .size() == 1;
  }));
  upnp_internal::stop_instance();
  EXPECT_EQ(second->external_port(), 0);
  ASSERT_TRUE(eventually([&] {
    return igd.events("SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"")
               .size() == 2;
  }));
  second.reset();  // stop already deleted it
  const auto deletes =
      igd.events("SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_NE(deletes[0].find("NewExternalPort=5001 NewProtocol=TCP NewRemoteHost="),
            std::string::npos);
  EXPECT_NE(deletes[1].find("NewExternalPort=5002"), std::string::npos);
}

TEST_F(UpnpEngineTest, UntrustedRoutersAreNotUsed) {
  if (!testing::tool_folder::has("python3 --version")) GTEST_SKIP() << "no python3";
  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"--location-host", "127.0.0.2"},
        std::vector<std::string>{"--control-host", "127.0.0.3"}}) {
    igd_process igd(option);
    use(igd);
    auto mapping = upnp_internal::map_port(external, 5003);
    // The device description is fetched only when the LOCATION is the sender's.
    const bool spoofed = option[0] == "--location-host";
    ASSERT_TRUE(eventually([&] { return igd.events("SEARCH ").size() == 6; }));
    if (!spoofed) ASSERT_TRUE(eventually([&] { return igd.events("GET /desc.xml").size() == 1; }));
    upnp_internal::stop_instance();
    EXPECT_TRUE(igd.events("GET /scpd.xml").empty()) << option[0];
    EXPECT_TRUE(igd.events("SOAP").empty()) << option[0];
    EXPECT_EQ(mapping->external_port(), 0);
  }
}

TEST_F(UpnpEngineTest, AnswerAfterStopIsDroppedAndLongDatagramsIgnored) {
  if (!testing::tool_folder::has("python3 --version")) GTEST_SKIP() << "no python3";
  igd_process igd({"--hold-add"});
  use(igd);
  auto mapping = upnp_internal::map_port(external, 5004);
  ASSERT_TRUE(eventually([&] { return igd.events("SOAP").size() == 2; }));  // address, add
  igd.get("/send?size=1537");
  igd.get("/send?size=1536");
  const auto seen = [&](const std::string& text) {
    return log.all_messages().find(text) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return seen("upnp: received packet of size 1536 bytes"); }));
  EXPECT_TRUE(seen("upnp: ignore packet of size 1537 bytes from 127.0.0.1:"));

  upnp_internal::stop_instance();
  igd.get("/release");
  ASSERT_TRUE(eventually([&] { return seen("upnp_internal: object gone"); }));
  EXPECT_EQ(mapping->external_port(), 0);
  mapping.reset();
  EXPECT_TRUE(
      igd.events("SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"")
          .empty());
}

// Another client of the same router: the fake speaks what a real control point expects.
TEST_F(UpnpEngineTest, FakeRouterAnswersUpnpc) {
  if (!testing::tool_folder::has("upnpc -h 2>&1 | grep -q usage || command -v upnpc")) {
    GTEST_SKIP() << "no upnpc (miniupnpc)";
  }
  igd_process igd;
  const std::string base =
      "upnpc -u http://127.0.0.1:" + std::to_string(igd.http_port) + "/desc.xml ";
  EXPECT_EQ(testing::tool_folder::run(base + "-s > /dev/null 2>&1"), 0);
  EXPECT_EQ(testing::tool_folder::run(base + "-a 127.0.0.1 6000 6000 TCP > /dev/null 2>&1"), 0);
  EXPECT_EQ(testing::tool_folder::run(base + "-l > /dev/null 2>&1"), 0);
  EXPECT_EQ(testing::tool_folder::run(base + "-d 6000 TCP > /dev/null 2>&1"), 0);
  const auto soap = igd.events("SOAP");
  // Each action the tool sent, with one of its arguments.
  const auto has = [&](const std::string& action, const std::string& argument) {
    return std::any_of(soap.begin(), soap.end(), [&](const std::string& e) {
      return e.find(action) != std::string::npos && e.find(argument) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("#GetExternalIPAddress", ""));
  EXPECT_TRUE(has("#AddPortMapping", "NewInternalClient=127.0.0.1"));
  EXPECT_TRUE(has("#DeletePortMapping", "NewExternalPort=6000")) << igd.get("/log");
}

}  // namespace
}  // namespace comm
