// Where the executable and the user's standard folders are.
//
// Paths are UTF-8 in generic form.  The user's folders follow the XDG conventions:
//   app_data_path():    $XDG_DATA_HOME when it is an absolute path, else ~/.local/share;
//   my_pictures_path(): XDG_PICTURES_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
//                       ~/.config/user-dirs.dirs), else ~/Pictures;
// where ~ is $HOME, or the account's home folder when HOME is unset.  A folder that cannot be
// determined gives an empty path; nothing is raised.  The folders need not exist.
//
// All functions may run on any thread (they read the environment; do not change it meanwhile).
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The running executable (/proc/self/exe).
std::filesystem::path executable_path();
std::string executable_path_text();

std::filesystem::path app_data_path();
std::filesystem::path my_pictures_path();

// On Linux a file is hidden by its leading dot, not by an attribute: nothing to do.
void unhide_file(const std::filesystem::path& p);

}  // namespace platform
