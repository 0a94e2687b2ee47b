// The desktop UI's backup and restore methods: whether backup is on ("getBackupConfig",
// "setBackupConfig"), the library copies the backup server keeps ("getBackupInstances"), marking
// missing photos for restore and withdrawing the marks ("restorePhotos", "unrestorePhotos"), and
// rebuilding the open library from a copy ("restoreLibraryAndMerge": downloaded, checked, merged,
// its photos restored).
//
// The backup conversation comes from the open library's backup manager with a hold that keeps
// it open; every handler drops its hold before it returns.  No database transaction is open
// during a server call.
//
// Thread-safety: the handlers keep no state; they run on the UI connection's thread (or a
// background call's).
#pragma once

#include <filesystem>
#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Backup {
  static json::value getBackupConfig(LocalUI& ui, const json::value& args);
  static json::value setBackupConfig(LocalUI& ui, const json::value& args);
  static json::value getBackupInstances(LocalUI& ui, const json::value& args);
  static json::value restorePhotos(LocalUI& ui, const json::value& args);
  static json::value unrestorePhotos(LocalUI& ui, const json::value& args);
  static json::value restoreLibraryAndMerge(LocalUI& ui, const json::value& args);

  // The time-out of "getBackupInstances" in seconds.
  static constexpr int call_timeout_seconds = 30;
  // The temporary file of a downloaded copy in `folder`: "lib-" + 16 hex digits + ".db".
  static std::filesystem::path temporary_library_name(const std::filesystem::path& folder);
};

}  // namespace Logic
