// The version report of the registration connection.
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "applog/logger.hpp"
#include "platform/system_info.hpp"

namespace Logic {

// Tells the server which program version, platform and engine is connected. version_details only
// builds the arguments, from the build and user agent it is given plus the options and the local
// UI; send_version_details issues the call, and its reply is only checked for failure.
json::value RegConnection::version_details(const build_constants& build,
                                           const std::string& user_agent) {
  json::value args = json::value::make_object();
  args["TandorelleVersion"] = json::value(version_string(build));
  args["Platform"] = json::value(platform::platform_name());
  args["EngineIdString"] = json::value(user_agent);
  if (app_options.count("partner")) {
    args["PartnerId"] = json::value(app_options["partner"].as<std::string>());
  }
  // An empty text adds no member at all.
  if (const std::string ui = local_ui_string(); !ui.empty()) {
    args["LocalUIString"] = json::value(ui);
  }
  return args;
}

void RegConnection::send_version_details(hold_token hold) {
  try {
    call_bound("setVersionDetails", version_details(this_build(), user_agent_string()),
               [hold](RegConnection&, const json::value& reply) {
                 reg_call_failed("setVersionDetails", reply);
               });
    TD_LOG(applog::DEBUG) << "RegConnection: setVersionDetails call issued";
  } catch (const std::exception& e) {
    // Logged and not passed on, so a failed report does not stop the caller.
    TD_LOG(applog::WARNING) << "RegConnection: setVersionDetails call failed: " << e.what();
  }
}

}  // namespace Logic
