// Tests only: a program that stands in for one the engine starts (the opener, the companion's
// launcher) and tells what it received of the process that started it.  Before it opens
// anything it writes, to $FAKE_OUT/<the name it was started as> (a pipe its test reads):
//   pid N
//   ignored HEX   the signals it ignores (SigIgn of /proc/self/status)
//   blocked HEX   the signals it blocks (SigBlk)
//   fd N TARGET   one line per open descriptor, in increasing order
//   arg TEXT      one line per argument after its name
// Then it ends, or, when $FAKE_STAY is set, keeps running, holding all it was given, until
// it is killed: as a viewer that stays open after the engine quit.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Every descriptor but the listing's own, with what it points to.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> found;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    found[fd] = n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
  }
  ::closedir(listing);
  return found;
}

// The value of `field` ("SigIgn") in /proc/self/status.
std::string status_field(const std::string& field) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string key = "\n" + field + ":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "?";
  const std::size_t start = text.find_first_not_of(" \t", at + key.size());
  return text.substr(start, text.find('\n', start) - start);
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<int, std::string> descriptors = open_descriptors();
  std::string report = "pid " + std::to_string(::getpid()) + "\n";
  report += "ignored " + status_field("SigIgn") + "\n";
  report += "blocked " + status_field("SigBlk") + "\n";
  for (const auto& [fd, target] : descriptors) {
    report += "fd " + std::to_string(fd) + " " + target + "\n";
  }
  for (int i = 1; i < argc; ++i) report += std::string("arg ") + argv[i] + "\n";

  const char* folder = std::getenv("FAKE_OUT");
  if (folder == nullptr || argc < 1) return 2;
  const char* slash = std::strrchr(argv[0], '/');
  const std::string out = std::string(folder) + "/" + (slash ? slash + 1 : argv[0]);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || !write_all(fd, report)) return 3;
  ::close(fd);
  if (std::getenv("FAKE_STAY") == nullptr) return 0;
  for (;;) ::pause();
}
