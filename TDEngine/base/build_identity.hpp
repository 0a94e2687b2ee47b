// How the engine names itself: its version, the identity text it sends to its servers and
// peers, and the build it comes from.
//
// The build constants are fixed when the engine is built (CMake cache variables
// TD_VERSION_MAJOR … TD_UPLOAD_LINK_PREFIX), in the compile of build_identity.cpp only.
// `engine_identity` is written once, on the main thread, by the application object's
// constructor, before any network service runs; after that it is only read.
#pragma once

#include <string>

namespace Logic {

// A build number of this text marks a build without a number.
inline constexpr const char* k_internal_build = "INTERNAL";

struct build_constants {
  std::string version_major;
  std::string version_minor;
  std::string version_patch;
  std::string build_number;
  std::string build_date;
  std::string build_machine;
};

// The constants of this build.
const build_constants& this_build();

// "3.7.7", followed by "." and the build number unless it is "INTERNAL".
std::string version_string(const build_constants& build = this_build());

// "TDEngine/<major>.<minor> (<platform>[; <os version>]; rv:<version_string>)".
std::string user_agent_string(const build_constants& build, const std::string& platform_name,
                              const std::string& os_version);
std::string user_agent_string();  // this build on this machine

// "<build number>@<build date>/<build machine>".
std::string build_string(const build_constants& build = this_build());

// The maker's service endpoints of this build (CMake cache variables TD_REG_HOST, TD_NOTIFY_URL,
// TD_RELAY_HOST, TD_PARCELYN_ENGINE, TD_UPLOAD_ENGINE, TD_UPLOAD_LINK_PREFIX): the registration
// server's host, the first-run notify page, the relay server's host, the mail service's engine
// id, the sharing service's upload engine id and the start of an uploaded set's link.
const char* build_reg_host();
const char* build_notify_url();
const char* build_relay_host();
const char* build_parcelyn_engine();
const char* build_upload_engine();
const char* build_upload_link_prefix();

// The text sent as the engine's identity; empty until the application object is made.
extern std::string engine_identity;

}  // namespace Logic
