#include "TDEngine/app/engine_services.hpp"

#include <gtest/gtest.h>

#include "TDEngine/app/event_loop.hpp"
#include "TDEngine/app/image_toolkit.hpp"
#include "comm/protocol_rpc.hpp"
#include "json/decode_json.hpp"

namespace engine_services_test {

// The program runs on what engine_services() returns: every service is there, the image and
// event services being the engine's own (a fake left in would pass every other test).
TEST(EngineServices, NoServiceIsLeftEmpty) {
  const Logic::ApplicationServices services = Logic::engine_services();
  EXPECT_TRUE(dynamic_cast<Logic::EngineImageToolkit*>(services.image_toolkit.get()));
  EXPECT_TRUE(dynamic_cast<Logic::EngineEventLoop*>(services.event_loop.get()));
  EXPECT_TRUE(services.user_database);
  EXPECT_TRUE(services.face_detection);
  EXPECT_TRUE(services.library);
  EXPECT_TRUE(services.registration);
  EXPECT_TRUE(services.http);
  ASSERT_TRUE(services.hardware_threads);
  // A second assembly wires nothing twice and gives services of its own.
  const Logic::ApplicationServices again = Logic::engine_services();
  EXPECT_NE(again.image_toolkit, services.image_toolkit);
}

// The log hides the value of a secret configuration key from the first call on, before the
// UI's method table is first looked into.
TEST(EngineServices, SecretConfigurationKeysAreNamedBeforeAnyCall) {
  Logic::engine_services();
  const json::value call = json::decode_json(R"({"Name":"reg/rsakey","Data":"key bytes"})");
  EXPECT_EQ(comm::without_secrets(call)["Data"], json::value("<not logged>"));
}

}  // namespace engine_services_test
