// The user-database configuration keys that more than one part of the engine reads or writes.
#pragma once

namespace Logic::config_keys {

inline constexpr const char* k_rsakey = "reg/rsakey";  // the engine's private key
inline constexpr const char* k_certificate = "remote/certificate";
inline constexpr const char* k_issuer_certificate = "remote/issuer_certificate";
inline constexpr const char* k_username = "remote/username";
inline constexpr const char* k_online = "remote/online";
inline constexpr const char* k_enabled = "remote/enabled";
inline constexpr const char* k_password = "remote/password";
inline constexpr const char* k_update_date = "remote/update_date";
// The user's account at the registration server and its primary address.
inline constexpr const char* k_account_id = "reg/user/AccountId";
inline constexpr const char* k_email = "reg/user/Email";

}  // namespace Logic::config_keys
