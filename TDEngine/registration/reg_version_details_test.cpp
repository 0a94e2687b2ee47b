/*
 * Checks that the JSON record of RegConnection::version_details follows the partner option and the
 * local UI string, both shared state that each case sets before the call and the test clears at
 * its end, and the version numbers in the build_constants.
 */
#include <gtest/gtest.h>

#include <boost/program_options/variables_map.hpp>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "json/encode_json.hpp"

namespace Logic {
namespace reg_version_details_test {
namespace {

std::string text(const json::value& v) {
  return json::encode_json(v);
}

TEST(RegVersionDetails, MembersFollowTheOptionsTheUiAndTheBuild) {
  build_constants build = this_build();
  build.version_major = "3";
  build.version_minor = "7";
  build.version_patch = "7";
  struct Case {
    const char* partner;  // nullptr: option not given
    const char* ui;
    const char* build_number;
    const char* expected;
  };
  // An empty partner still gives a PartnerId member, while an empty UI string gives no
  // LocalUIString. Build number "10859" makes the version 3.7.7.10859, but "INTERNAL" adds nothing
  // to 3.7.7.
  const Case cases[] = {
      {nullptr, "", "INTERNAL",
       R"({"EngineIdString":"agent","Platform":"Linux","TandorelleVersion":"3.7.7"})"},
      {"", "", "10859",
       R"({"EngineIdString":"agent","PartnerId":"","Platform":"Linux",)"
       R"("TandorelleVersion":"3.7.7.10859"})"},
      {"acme", "Desk/2.0", "INTERNAL",
       R"({"EngineIdString":"agent","LocalUIString":"Desk/2.0","PartnerId":"acme",)"
       R"("Platform":"Linux","TandorelleVersion":"3.7.7"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Erased first, or a case without a partner would keep the one before it.
    app_options.erase("partner");
    if (c.partner) {
      app_options.insert_or_assign(
          "partner", boost::program_options::variable_value(std::string(c.partner), false));
    }
    set_local_ui_string(c.ui);
    build.build_number = c.build_number;
    EXPECT_EQ(text(RegConnection::version_details(build, "agent")), c.expected);
  }
  app_options.erase("partner");
  set_local_ui_string("");
}

}  // namespace
}  // namespace reg_version_details_test
}  // namespace Logic
