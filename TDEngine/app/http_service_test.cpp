/*
 * Runs the two stop steps against a fake router on loopback and follows their effect through the
 * router's record and the captured log. The mapping has to be live before the first stop, or there
 * would be nothing to delete.
 */
#include "TDEngine/app/http_service.hpp"

#include <gtest/gtest.h>

#include "TDEngine/testing/fake_igd.hpp"
#include "cmake/test_tree.hpp"
#include "comm/test_log.hpp"
#include "comm/tool_runner.hpp"
#include "comm/upnp_port_mapping.hpp"

namespace Logic {
namespace http_service_test {

// The deletion of a live mapping reaches the router: the client still ran when the engine
// stopped.
TEST(CommHttpService, StopsThePortMappingBeforeTheClient) {
  if (!comm::testing::tool_folder::has("python3 --version")) GTEST_SKIP() << "no python3";
  comm::testing::log_capture log;
  td_testing::fake_igd igd(td_tree::source_dir());
  comm::upnp_settings s;
  s.search_destination = {boost::asio::ip::address_v4::loopback(), igd.ssdp_port};
  s.manual_ticks = std::make_shared<comm::upnp_manual_ticks>();
  comm::upnp_internal::set_settings(s);
  auto mapping = comm::upnp_internal::map_port(boost::asio::ip::make_address("198.51.100.7"), 7001);
  ASSERT_TRUE(log.wait_for("upnp: mapping external port 7001"));

  CommHttpService service;
  service.stop_port_mapping();
  // The handle gives port 0 as soon as the stop returns, whether or not the router has answered.
  EXPECT_EQ(mapping->external_port(), 0);
  ASSERT_TRUE(
      igd.wait_for("SOAP \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\" "
                   "DeletePortMapping NewExternalPort=7001"));
  service.stop_http_client();
  EXPECT_TRUE(log.wait_for("http_client: stop instance done"));
  // Drops the settings that point at this test's router.
  comm::upnp_internal::set_settings({});
}

}  // namespace http_service_test
}  // namespace Logic
