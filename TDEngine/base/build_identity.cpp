/*
 * Composes the engine's version, user-agent and build texts from constants compiled into this
 * file. The composing functions take the constants as a parameter, so tests can pass their own,
 * while the user_agent_string without parameters supplies this build and the platform's names.
 */
#include "TDEngine/base/build_identity.hpp"

#include "platform/system_info.hpp"

namespace Logic {

std::string engine_identity;

const build_constants& this_build() {
  // Built on the first call, so static initialisers in other files can use it whatever their
  // order.
  static const build_constants build{TD_VERSION_MAJOR, TD_VERSION_MINOR, TD_VERSION_PATCH,
                                     TD_BUILD_NUMBER,  TD_BUILD_DATE,    TD_BUILD_MACHINE};
  return build;
}

std::string version_string(const build_constants& build) {
  std::string text = build.version_major + "." + build.version_minor + "." + build.version_patch;
  if (build.build_number != k_internal_build) text += "." + build.build_number;
  return text;
}

std::string user_agent_string(const build_constants& build, const std::string& platform_name,
                              const std::string& os_version) {
  std::string text =
      "TDEngine/" + build.version_major + "." + build.version_minor + " (" + platform_name;
  // An empty OS version drops its separator as well, giving "(Linux; rv:" and not "(Linux; ; rv:".
  if (!os_version.empty()) text += "; " + os_version;
  return text + "; rv:" + version_string(build) + ")";
}

std::string user_agent_string() {
  return user_agent_string(this_build(), platform::platform_name(), platform::os_version_name());
}

std::string build_string(const build_constants& build) {
  return build.build_number + "@" + build.build_date + "/" + build.build_machine;
}

const char* build_reg_host() { return TD_REG_HOST; }
const char* build_notify_url() { return TD_NOTIFY_URL; }
const char* build_relay_host() { return TD_RELAY_HOST; }
const char* build_parcelyn_engine() { return TD_PARCELYN_ENGINE; }
const char* build_upload_engine() { return TD_UPLOAD_ENGINE; }
const char* build_upload_link_prefix() { return TD_UPLOAD_LINK_PREFIX; }

}  // namespace Logic
