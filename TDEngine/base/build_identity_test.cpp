/*
 * Checks the identity texts against fixed build constants, then the real build's user agent, and
 * finally the string-sharing report from the startup reports.
 */
#include "TDEngine/base/build_identity.hpp"

#include <gtest/gtest.h>

#include "TDEngine/base/startup_reports.hpp"

namespace {

TEST(BuildIdentityTest, TextsFollowTheBuildConstants) {
  Logic::build_constants build{"3", "7", "7", "10859", "Sun Jan 20 13:20:54 EST 2013", "builder"};
  EXPECT_EQ(Logic::version_string(build), "3.7.7.10859");
  EXPECT_EQ(Logic::user_agent_string(build, "Linux", "Linux 6.1.0"),
            "TDEngine/3.7 (Linux; Linux 6.1.0; rv:3.7.7.10859)");
  EXPECT_EQ(Logic::user_agent_string(build, "Linux", ""), "TDEngine/3.7 (Linux; rv:3.7.7.10859)");
  EXPECT_EQ(Logic::build_string(build), "10859@Sun Jan 20 13:20:54 EST 2013/builder");

  // Only the build number changes, so the missing fourth part in both texts comes from this marker
  // alone.
  build.build_number = "INTERNAL";
  EXPECT_EQ(Logic::version_string(build), "3.7.7");
  EXPECT_EQ(Logic::user_agent_string(build, "Linux", "x"), "TDEngine/3.7 (Linux; x; rv:3.7.7)");
}

// The version and OS release vary by build and machine, so only the start is compared: rfind with
// position 0 returns 0 for a matching prefix and npos otherwise.
TEST(BuildIdentityTest, ThisBuildNamesLinux) {
  EXPECT_EQ(Logic::user_agent_string().rfind("TDEngine/" + Logic::this_build().version_major + "." +
                                                 Logic::this_build().version_minor + " (Linux",
                                             0),
            0u);
}

TEST(StartupReportsTest, StringSharingVerdicts) {
  // A string whose copies share storage, as the value library's string does.
  struct shared_string {
    // Copying the struct copies this pointer, so both copies return the same data() address,
    // whereas each std::string has storage of its own.
    std::shared_ptr<const std::string> p = std::make_shared<const std::string>();
    shared_string() = default;
    explicit shared_string(const char* s) : p(std::make_shared<const std::string>(s)) {}
    const char* data() const { return p->data(); }
  };
  EXPECT_EQ(Logic::string_sharing_report<std::string>("std::string"),
            "std::string (" + std::to_string(sizeof(std::string)) + ") has no optimization");
  EXPECT_EQ(
      Logic::string_sharing_report<shared_string>("json::string"),
      "json::string (" + std::to_string(sizeof(shared_string)) + ") has copy/assign optimization");
}

}  // namespace
