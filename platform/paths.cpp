/*
 * Works out per-user folders from the environment, the account database and the user-dirs.dirs
 * file, and finds the running program through /proc. An empty path is the signal between the
 * helpers that a source gave nothing, and the caller then tries its next source or returns empty
 * itself. Nothing is cached, so a changed variable or file shows on the next call.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* pictures_key = "XDG_PICTURES_DIR";

// An environment variable holding an absolute path, else an empty path.
fs::path absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return fs::path(value);
}

fs::path home_path() {
  fs::path home = absolute_from_environment("HOME");
  if (!home.empty()) return home;
  // The strings that entry points at live in this buffer, so pw_dir must be copied into a path
  // before it goes. A record too large for the buffer makes the call fail, and the home is then
  // empty.
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return {};
}

// The value of XDG_PICTURES_DIR in a user-dirs.dirs file: a quoted "$HOME/…" or absolute path.
fs::path pictures_from_user_dirs(const fs::path& file, const fs::path& home) {
  std::istringstream in(read_file(file).value_or(""));
  std::string line;
  fs::path found;
  // Reading goes on after a match: the last usable assignment wins, and a later malformed one
  // leaves the earlier value in place.
  while (std::getline(in, line)) {
    std::string_view text(line);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.starts_with(pictures_key)) continue;
    text.remove_prefix(std::string_view(pictures_key).size());
    // The equals sign must follow the key directly, which also rules out longer names that merely
    // begin with the key.
    if (text.empty() || text.front() != '=') continue;
    text.remove_prefix(1);
    if (text.size() < 2 || text.front() != '"') continue;
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = text.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      if (home.empty()) continue;
      value.remove_prefix(5);
      // Joined as text because the rest begins with a slash, and operator/ would let such a path
      // replace home. With home /home/u, "$HOME/Bilder/" gives /home/u/Bilder/.
      found = fs::path(home.string() + std::string(value));
    } else if (value.starts_with("/")) {
      found = fs::path(std::string(value));
    }  // anything else is not a form the file may use
  }
  found = found.lexically_normal();
  // A trailing slash leaves an empty file name, so /home/u/Bilder/ becomes /home/u/Bilder. The
  // root has no file name either and stays as it is.
  if (!found.has_filename() && found != found.root_path()) found = found.parent_path();
  return found;
}

}  // namespace

fs::path executable_path() {
  std::error_code error;
  fs::path p = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return p;
}

std::string executable_path_text() { return executable_path().string(); }

fs::path app_data_path() {
  fs::path data = absolute_from_environment("XDG_DATA_HOME");
  if (!data.empty()) return data;
  const fs::path home = home_path();
  if (home.empty()) return {};
  return home / ".local" / "share";
}

fs::path my_pictures_path() {
  const fs::path home = home_path();
  fs::path config = absolute_from_environment("XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = home / ".config";
  if (!config.empty()) {
    fs::path pictures = pictures_from_user_dirs(config / "user-dirs.dirs", home);
    if (!pictures.empty()) return pictures;
  }
  if (home.empty()) return {};
  return home / "Pictures";
}

void unhide_file(const fs::path&) {}

}  // namespace platform
