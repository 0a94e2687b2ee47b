#include "comm/upnp_port_mapping.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "TDEngine/testing/fake_igd.hpp"
#include "cmake/test_tree.hpp"
#include "comm/http_client.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"

namespace comm {
namespace upnp_port_mapping_test {

using namespace std::chrono_literals;
using td_testing::fake_igd;
const auto external = boost::asio::ip::make_address("198.51.100.7");
const std::string soap = "SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#";

class UpnpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::tool_folder::has("python3 --version")) GTEST_SKIP() << "no python3";
  }
  // Ticks by hand unless a period is given.
  void use(const fake_igd& igd, std::optional<std::chrono::milliseconds> period = {}) {
    upnp_settings s;
    s.search_destination = {boost::asio::ip::address_v4::loopback(), igd.ssdp_port};
    if (period) {
      s.check_period = *period;
    } else {
      s.manual_ticks = ticks;
    }
    upnp_internal::set_settings(s);
  }
  // The application's stop order: the engine's deletions go out on a client that still runs.
  void TearDown() override {
    upnp_internal::stop_instance();
    http_client::stop_instance();
    upnp_internal::set_settings({});
  }
  static std::string mapped(int port) {
    return "upnp: mapping external port " + std::to_string(port) + " to internal port";
  }
  std::shared_ptr<upnp_manual_ticks> ticks = std::make_shared<upnp_manual_ticks>();
  testing::log_capture log;
};

TEST_F(UpnpEngineTest, MapsChecksEveryFourTicksAndNoticesADroppedEntry) {
  fake_igd igd(td_tree::source_dir());
  use(igd);
  auto mapping = upnp_internal::map_port(external, 4433);
  ASSERT_TRUE(log.wait_for(mapped(4433)));
  EXPECT_EQ(mapping->external_port(), 4433);
  // The fake reports each request before it answers it, in order: once the last one shows,
  // every earlier one has.
  ASSERT_TRUE(igd.wait_for(soap + "AddPortMapping"));

  const auto searches = igd.events("SEARCH ");
  ASSERT_EQ(searches.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(searches[i], "SEARCH " + std::string(upnp_internal::search_targets[i]));
  }
  EXPECT_EQ(igd.events("GET /desc.xml").size(), 1u);  // one fetch for six answers
  EXPECT_EQ(igd.events("GET /scpd.xml").size(), 1u);
  EXPECT_EQ(igd.events(soap + "GetExternalIPAddress").size(), 1u);
  const auto adds = igd.events(soap + "AddPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_NE(adds[0].find("AddPortMapping NewEnabled=1 NewExternalPort=4433 "
                         "NewInternalClient=127.0.0.1 NewInternalPort=4433 NewLeaseDuration=0 "
                         "NewPortMappingDescription=Tandorelle NewProtocol=TCP NewRemoteHost="),
            std::string::npos)
      << adds[0];

  // A second mapping on the known router: no new search.
  auto second = upnp_internal::map_port(external, 4434);
  ASSERT_TRUE(log.wait_for(mapped(4434)));
  EXPECT_EQ(second->external_port(), 4434);
  EXPECT_EQ(igd.events("SEARCH ").size(), 6u);

  // Both were mapped at tick 0: checked at tick 4, then 4 ticks after each confirmation.
  std::size_t checked = 0;
  for (std::size_t tick = 1; tick <= 12; ++tick) {
    if (tick == 9) igd.get("/drop");  // the router forgets both entries
    const std::size_t sent = ticks->tick();
    EXPECT_EQ(sent, tick % 4 == 0 ? 2u : 0u) << "tick " << tick;
    checked += sent;
    if (sent == 0) continue;
    ASSERT_TRUE(igd.wait_for(soap + "GetSpecificPortMappingEntry", checked));
    ASSERT_TRUE(log.wait_for(tick < 9 ? "still valid" : "dropped", tick < 9 ? checked : 2));
  }
  EXPECT_EQ(mapping->external_port(), 0);
  EXPECT_EQ(second->external_port(), 0);
  mapping.reset();  // dropped: nothing to delete
  second.reset();
  upnp_internal::stop_instance();
  EXPECT_TRUE(igd.events(soap + "DeletePortMapping").empty());
}

TEST_F(UpnpEngineTest, PeriodTimerRunsTheChecks) {
  fake_igd igd(td_tree::source_dir());
  use(igd, 5ms);
  auto mapping = upnp_internal::map_port(external, 5000);
  ASSERT_TRUE(log.wait_for(mapped(5000)));
  ASSERT_TRUE(log.wait_for("upnp: mapping 5000 -> 5000 still valid"));
}

TEST_F(UpnpEngineTest, ReleaseAndStopDelete) {
  fake_igd igd(td_tree::source_dir());
  use(igd);
  auto first = upnp_internal::map_port(external, 5001);
  auto second = upnp_internal::map_port(external, 5002);
  ASSERT_TRUE(log.wait_for(mapped(5001)));
  ASSERT_TRUE(log.wait_for(mapped(5002)));

  first.reset();
  ASSERT_TRUE(igd.wait_for(soap + "DeletePortMapping", 1));
  upnp_internal::stop_instance();
  EXPECT_EQ(second->external_port(), 0);
  ASSERT_TRUE(igd.wait_for(soap + "DeletePortMapping", 2));
  second.reset();  // stop already deleted it
  const auto deletes = igd.events(soap + "DeletePortMapping");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_NE(deletes[0].find("NewExternalPort=5001 NewProtocol=TCP NewRemoteHost="),
            std::string::npos);
  EXPECT_NE(deletes[1].find("NewExternalPort=5002"), std::string::npos);
}

TEST_F(UpnpEngineTest, UntrustedRoutersAreNotUsed) {
  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"--location-host", "127.0.0.2"},
        std::vector<std::string>{"--control-host", "127.0.0.3"}}) {
    fake_igd igd(td_tree::source_dir(), option);
    use(igd);
    auto mapping = upnp_internal::map_port(external, 5003);
    const bool spoofed = option[0] == "--location-host";
    ASSERT_TRUE(igd.wait_for("SEARCH ", 6));
    if (spoofed) {
      // The description is fetched only when the LOCATION is the sender's.
      ASSERT_TRUE(log.wait_for("upnp: ignore answer from 127.0.0.1:", 6));
    } else {
      ASSERT_TRUE(log.wait_for("upnp: no suitable service found"));
      ASSERT_TRUE(igd.wait_for("GET /desc.xml"));
    }
    upnp_internal::stop_instance();
    EXPECT_TRUE(igd.events("GET /desc.xml").size() == (spoofed ? 0u : 1u)) << option[0];
    EXPECT_TRUE(igd.events("GET /scpd.xml").empty()) << option[0];
    EXPECT_TRUE(igd.events("SOAP").empty()) << option[0];
    EXPECT_EQ(mapping->external_port(), 0);
  }
}

TEST_F(UpnpEngineTest, AnswerAfterStopIsDroppedAndLongDatagramsIgnored) {
  fake_igd igd(td_tree::source_dir(), {"--hold-add"});
  use(igd);
  auto mapping = upnp_internal::map_port(external, 5004);
  ASSERT_TRUE(igd.wait_for(soap + "AddPortMapping"));
  igd.get("/send?size=1537");
  igd.get("/send?size=1536");
  ASSERT_TRUE(log.wait_for("upnp: received packet of size 1536 bytes"));
  EXPECT_TRUE(log.wait_for("upnp: ignore packet of size 1537 bytes from 127.0.0.1:"));

  upnp_internal::stop_instance();
  igd.get("/release");
  ASSERT_TRUE(log.wait_for("upnp_internal: object gone"));
  EXPECT_EQ(mapping->external_port(), 0);
  mapping.reset();
  EXPECT_TRUE(igd.events(soap + "DeletePortMapping").empty());
}

// A caller mapping a port while the engine stops returns (mapped, or refused) and never waits
// on a search that the stopped pool would not run.
TEST_F(UpnpEngineTest, MapPortRacingStopReturns) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sink(io, {boost::asio::ip::address_v4::loopback(), 0});
  upnp_settings s;
  s.search_destination = sink.local_endpoint();
  upnp_internal::set_settings(s);
  std::size_t refused = 0;
  for (int round = 0; round < 40; ++round) {
    upnp_internal::map_port(external, 5005);  // makes the engine that the race stops
    std::latch go(2);
    auto mapper = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      try {
        return upnp_internal::map_port(external, 5006) == nullptr;
      } catch (const boost::system::system_error& x) {
        EXPECT_EQ(x.code(), boost::asio::error::operation_aborted);
        return true;
      }
    });
    go.arrive_and_wait();
    upnp_internal::stop_instance();
    ASSERT_EQ(mapper.wait_for(fake_igd::guard), std::future_status::ready) << "round " << round;
    refused += mapper.get();
    upnp_internal::stop_instance();  // the engine a late map_port made
  }
  RecordProperty("refused", static_cast<int>(refused));
}

// Another client of the same router: the fake speaks what a real control point expects.
TEST_F(UpnpEngineTest, FakeRouterAnswersUpnpc) {
  if (!testing::tool_folder::has("upnpc -h 2>&1 | grep -q usage || command -v upnpc")) {
    GTEST_SKIP() << "no upnpc (miniupnpc)";
  }
  fake_igd igd(td_tree::source_dir());
  const std::string base =
      "upnpc -u http://127.0.0.1:" + std::to_string(igd.http_port) + "/desc.xml ";
  EXPECT_EQ(testing::tool_folder::run(base + "-s > /dev/null 2>&1"), 0);
  EXPECT_EQ(testing::tool_folder::run(base + "-a 127.0.0.1 6000 6000 TCP > /dev/null 2>&1"), 0);
  EXPECT_EQ(testing::tool_folder::run(base + "-l > /dev/null 2>&1"), 0);
  EXPECT_EQ(testing::tool_folder::run(base + "-d 6000 TCP > /dev/null 2>&1"), 0);
  // Each action the tool sent, with one of its arguments.
  const auto has = [](const std::string& action, const std::string& argument) {
    return [=](const std::vector<std::string>& events) {
      return std::any_of(events.begin(), events.end(), [&](const std::string& e) {
        return e.rfind("SOAP", 0) == 0 && e.find(action) != std::string::npos &&
               e.find(argument) != std::string::npos;
      });
    };
  };
  // The fake reports an action before it answers it; the report may still be on its way.
  EXPECT_TRUE(igd.wait_until(has("#GetExternalIPAddress", "")));
  EXPECT_TRUE(igd.wait_until(has("#AddPortMapping", "NewInternalClient=127.0.0.1")));
  EXPECT_TRUE(igd.wait_until(has("#DeletePortMapping", "NewExternalPort=6000")));
}

}  // namespace upnp_port_mapping_test
}  // namespace comm
