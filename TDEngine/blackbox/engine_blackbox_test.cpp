// Black-box tests of the built engine: each test runs the program through pipes, with its
// home, data, config and runtime folders in a throw-away folder, and checks what it prints,
// its exit status and its log files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/data/libdb/library_db.hpp"
#include "cmake/test_tree.hpp"

// The test's own variables, which FakeUser::environment() copies so that the engine still gets
// PATH and the like.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The limit applies to one wait and starts afresh at the next, so it does not bound the time of a
// whole test.
constexpr int k_wait_ms = 30000;  // generous: the engine answers in milliseconds

// Reads the folder's flags, changes the one bit and writes them back, so its other attributes stay
// as they were. False when the folder cannot be opened, the file system lacks these calls or the
// process may not set the flag.
bool set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A throw-away user: home, XDG folders and runtime folder.
class FakeUser {
 public:
  FakeUser() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/tdengine_blackbox.XXXXXX";
    root_ = ::mkdtemp(templ);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    // The engine refuses a runtime folder that others may write, so the mode is set outright
    // instead of being left to the umask of whoever runs the tests.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~FakeUser() {
    // This must come first: an immutable folder refuses both the chmod below and the removal of
    // its entries.
    for (const auto& dir : immutable_) set_immutable(dir, false);
    // Tests may leave folders read-only.
    for (const auto& e :
         fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied))
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0700);
    fs::remove_all(root_);
  }

  const fs::path& root() const { return root_; }

  // Makes a folder one in which nothing can be created. Root ignores permission bits, so for root
  // the folder is marked immutable instead; false where the file system cannot do that.
  bool make_unwritable(const fs::path& dir) {
    // Mode 0500 leaves reading and entering allowed, so the engine can still find the folder and
    // fails when it tries to create something in it.
    if (::geteuid() != 0) return ::chmod(dir.c_str(), 0500) == 0;
    if (!set_immutable(dir, true)) return false;
    // Recorded only once the flag is set, so the destructor clears the flag on exactly these
    // folders.
    immutable_.push_back(dir);
    return true;
  }
  fs::path runtime_directory() const { return root_ / "run"; }
  fs::path data_home() const { return root_ / "home/.local/share"; }
  // Replaces one variable of environment().
  void set(const std::string& key, const std::string& value) { overrides_[key] = value; }

  // The inherited variables, then the fake user's five folders with the values from set() put over
  // them. Engine reads this once when it starts, so set() must be called before the Engine is
  // made.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // `rfind(prefix, 0) == 0` tests for a prefix. The real user's entries are dropped rather
      // than followed by a second one, since a name that occurs twice leaves it open which value a
      // program sees.
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
      env.push_back(entry);
    }
    const fs::path home = root_ / "home";
    std::map<std::string, std::string> vars = {{"HOME", home.string()},
                                               {"XDG_DATA_HOME", data_home().string()},
                                               {"XDG_CONFIG_HOME", (home / ".config").string()},
                                               {"XDG_CACHE_HOME", (home / ".cache").string()},
                                               {"XDG_RUNTIME_DIR", runtime_directory().string()}};
    // Replacing in the map keeps one entry a name: set("XDG_DATA_HOME", "/proc") takes the place
    // of the value under the home folder.
    for (const auto& [key, value] : overrides_) vars[key] = value;
    for (const auto& [key, value] : vars) env.push_back(key + "=" + value);
    return env;
  }

  // The folder named "Tandorelle" that the engine made under the home folder, if any.
  std::optional<fs::path> user_directory() const {
    // Just the home folder is searched. The tests of refused starts use an empty result as the
    // sign that start-up did not get as far as making its folders.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home"))
      if (e.is_directory() && e.path().filename() == "Tandorelle") return e.path();
    return std::nullopt;
  }

  // All log files' text, oldest first.
  std::string log_text() const {
    // The files are read anew at each call, also while the engine is still writing them, so a test
    // can call this repeatedly and watch the log grow. The result is a snapshot.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.rfind("tdq", 0) == 0 && e.path().extension() == ".log")
        files.push_back(e.path());
    }
    // The order rests on file names that sort by age; the files' times are not looked at.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) {
      std::ifstream in(f);
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> overrides_;
  // Folders marked immutable, which the destructor must free before it can delete the tree.
  std::vector<fs::path> immutable_;
};

// How the engine's standard streams are set up: by default three pipes.
struct Streams {
  const char* stdin_path = nullptr;  // standard input is this file (read-only) instead
  bool stdout_closed = false;        // started with descriptor 1 closed
};

// One run of the engine with pipes on its three standard streams.
class Engine {
 public:
  // Starts the engine at once and keeps no reference to `user`. Declare the FakeUser before the
  // Engine: the engine is then destroyed, and has ended, before its folders are deleted.
  Engine(const FakeUser& user, const std::vector<std::string>& args, Streams streams = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the engine except for the copies made on
    // descriptors 0 to 2. If the engine inherited in[1], it would hold its own input open and
    // would not see the end when the test closes it.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The input pipe is made in this case too, so close_stdin() and wait() work the same way; the
    // engine just does not read from it.
    if (streams.stdin_path)
      posix_spawn_file_actions_addopen(&actions, 0, streams.stdin_path, O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // With descriptor 1 closed, the first file the engine opens may be given number 1, unless the
    // engine guards against it.
    if (streams.stdout_closed)
      posix_spawn_file_actions_addclose(&actions, 1);
    else
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    const std::string engine = td_tree::binary_dir() + "/" TD_ENGINE_BINARY;
    std::vector<std::string> argv_text{engine};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into the strings of `argv_text`, so that vector must be complete first:
    // growing it would move the strings. The same holds for the environment below.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = user.environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    EXPECT_EQ(::posix_spawn(&pid_, engine.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The test's copies of the engine's ends are closed by now. If a write end of an output pipe
    // stayed open here, reading that output would not come to an end when the engine exits.
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  // A test that returns early through a failed ASSERT still ends its engine here. The check of
  // `status_` keeps a process from being waited for twice, which would fail.
  ~Engine() {
    close_stdin();
    if (pid_ > 0 && !status_) wait();
    ::close(stdout_);
    ::close(stderr_);
  }

  // The next line on standard output (without its line end), or nothing at end of output.
  std::optional<std::string> read_line() {
    for (;;) {
      // `consumed_` marks where the next line starts. The text before it is kept, so stdout_text()
      // still gives the whole output, lines already returned included.
      const auto nl = out_text_.find('\n', consumed_);
      if (nl != std::string::npos) {
        std::string line = out_text_.substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        return line;
      }
      // A last piece without a line end is not returned as a line; it stays visible in
      // stdout_text().
      if (!read_some(stdout_, out_text_)) return std::nullopt;
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // The -1 makes a second call harmless; otherwise it could close an unrelated descriptor that
    // was given the same number meanwhile.
    stdin_ = -1;
  }

  // Closes standard input, reads both outputs to their end and returns the exit status.
  int wait() {
    // Closing the input is what tells the engine to stop, so a test that only calls wait() makes a
    // complete start and stop.
    close_stdin();
    // The outputs are emptied before waitpid, because an engine blocked on a full pipe would not
    // exit.
    while (read_some(stdout_, out_text_)) {
    }
    while (read_some(stderr_, err_text_)) {
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    // A normal exit gives 0 to 255. A signal gives 1000 plus its number, so a crash with signal 11
    // reads 1011 and cannot pass for an expected status.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return *status_;
  }

  pid_t pid() const { return pid_; }
  const std::string& stdout_text() const { return out_text_; }
  const std::string& stderr_text() const { return err_text_; }

 private:
  // Appends what one read gives. False means end of output, a read error or a timeout, and of
  // these the timeout is also recorded as a test failure.
  static bool read_some(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    // poll also reports a pipe whose writer is gone, so the end of output reaches the read below,
    // which returns 0, and is not taken for a timeout.
    if (::poll(&p, 1, k_wait_ms) <= 0) {
      ADD_FAILURE() << "engine output timed out";
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_text_, err_text_;
  std::size_t consumed_ = 0;
  // Empty until wait() has collected the process.
  std::optional<int> status_;
};

// A listening socket on 127.0.0.1 that holds a port for the test.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, which makes the kernel choose a free port; getsockname then
    // tells which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Connections are not accepted here. Listening is what keeps the port taken on Linux, even
    // from a socket that sets SO_REUSEADDR.
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  unsigned port() const { return port_; }

 private:
  int fd_;
  unsigned port_;
};

// True as soon as the kernel completes the connection for a listening socket; the server need not
// have accepted it yet.
bool can_connect(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

unsigned parse_port_line(const std::string& line) {
  // A function that returns a value cannot use ASSERT, so a wrong line is recorded as a failure
  // and parsing goes on. The number starts at index 5, after "port ": "port 8116" gives 8116.
  EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
  return static_cast<unsigned>(std::stoul(line.substr(5)));
}

// Checks that `lines` occur in `text` in this order; returns the first one missing.
std::string first_missing_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& l : lines) {
    const auto found = text.find(l, at);
    if (found == std::string::npos) return l;
    // The search goes on behind the match, so a line listed twice must occur twice. Other text may
    // lie between the matches, and an empty result means that all were found.
    at = found + l.size();
  }
  return {};
}

// Waits until `done()` holds, checking again whenever something in `dir` is created or
// written.  False when nothing changes for the guard time.
template <class Done>
bool wait_for_change_in(const fs::path& dir, Done done) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The watch covers the entries directly in `dir`, not those of its subfolders, so callers pass
  // the folder that holds the changing file.
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY), 0);
  // The first check comes after the watch is set. A change between this check and the poll is then
  // queued as an event and not missed.
  bool ok = done();
  while (!ok) {
    pollfd p{fd, POLLIN, 0};
    // The guard time starts again after each event, so a folder that keeps changing keeps the wait
    // alive.
    if (::poll(&p, 1, k_wait_ms) <= 0) break;
    char events[4096];
    // The events are only taken off the queue, not examined. One read may take several, which then
    // lead to a single check.
    if (::read(fd, events, sizeof events) <= 0) break;
    ok = done();
  }
  ::close(fd);
  return ok;
}

// Occurrences of `text` in `in`.
std::size_t count_of(const std::string& in, const std::string& text) {
  // Matches do not overlap: "aa" occurs twice in "aaaa". `text` must not be empty, as the search
  // could not advance.
  std::size_t n = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

// User and system CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The program name may itself contain spaces or a closing bracket, so parsing starts behind the
  // last ')', at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (name) "
  std::string skip;
  // Skips fields 3 to 13, which leaves the stream at field 14, the user time, followed by the
  // system time in field 15.
  for (int field = 3; field < 14; ++field) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// The lowest descriptor number the process has free.
int lowest_free_descriptor(pid_t pid) {
  std::vector<int> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.push_back(std::stoi(e.path().filename().string()));
  std::sort(used.begin(), used.end());
  // Walks the sorted numbers and moves on at each one that is taken: with 0, 1, 2 and 4 in use the
  // result is 3.
  int free = 0;
  for (int fd : used)
    if (fd == free) ++free;
  return free;
}

uid_t nobody_uid() {
  const passwd* entry = ::getpwnam("nobody");
  // 65534 is the usual number of "nobody" on Linux, for a machine without such an entry.
  return entry ? entry->pw_uid : 65534;
}

// "startLogging()" is logged before the file log it opens exists, so files start after it.
const std::vector<std::string> k_start_steps = {
    "INFO: startEventLoop()", "INFO: startApplicationDB()", "INFO: startLocalSocket()",
    "INFO: startMatrix()",    "INFO: startFaceDetection()", "INFO: startLibrary()",
    "INFO: startRegManager()"};
// This is the start order reversed, except that the local socket stops first and that stopHTTP()
// has no counterpart in the list above.
const std::vector<std::string> k_stop_steps = {
    "INFO: stopLocalSocket()",   "INFO: stopRegManager()",    "INFO: stopHTTP()",
    "INFO: stopLibrary()",       "INFO: stopFaceDetection()", "INFO: stopMatrix()",
    "INFO: stopApplicationDB()", "INFO: stopEventLoop()",     "INFO: stopLogging()"};

// The extra --port would show up as "port 5000" if the engine went on to start, so its absence and
// the missing user folder show that --help ends the run.
TEST(EngineBlackBox, HelpPrintsTheOptionTableAndStartsNothing) {
  FakeUser user;
  Engine engine(user, {"--help", "--port", "5000"});
  EXPECT_EQ(engine.wait(), 255);
  const std::string& out = engine.stdout_text();
  EXPECT_NE(out.find("Allowed options"), std::string::npos);
  for (const char* expected :
       {"--help", "produce help message", "-d [ --debug ]", "-p [ --port ] arg",
        "-r [ --remote-ui ] arg", "connect local UI to remote engine (username:password)",
        "--comm_threads arg", "-b [ --partner ] arg", "partner id for branding"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected;
  EXPECT_EQ(out.find("port 5000"), std::string::npos);
  EXPECT_FALSE(user.user_directory());
}

// The rows cover an unknown option, a port above 65535, a negative one, trailing letters, a stray
// word, thread counts of zero and an option without its value. The usage text goes to standard
// error, because a UI reads the port from standard output.
TEST(EngineBlackBox, CommandLineErrorsPrintUsageAndExitWithoutStarting) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option"},  {"--port", "70000"}, {"--port=-1"},
      {"--port", "12ab"},    {"stray"},           {"--comm_threads", "0"},
      {"--event_threads=0"}, {"--port"},          {"--detection_threads", "0"}};
  for (const auto& args : cases) {
    FakeUser user;
    Engine engine(user, args);
    EXPECT_EQ(engine.wait(), 255) << args[0];
    EXPECT_EQ(engine.stdout_text(), "") << args[0];
    EXPECT_NE(engine.stderr_text().find("Usage: TDEngine"), std::string::npos) << args[0];
    EXPECT_FALSE(user.user_directory()) << args[0];
  }
}

TEST(EngineBlackBox, NormalRunPrintsARealPortAndStopsInOrderWhenInputCloses) {
  FakeUser user;
  // A library folder that does not exist does not prevent the start: the run still goes through
  // all of its steps.
  Engine engine(user, {"--library", "/nonexistent"});
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  const unsigned port = parse_port_line(*line);
  EXPECT_GT(port, 0u);
  EXPECT_TRUE(can_connect(port));  // bound and accepting on loopback, owned by the engine

  // wait() closes standard input, and that ends the main loop.
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_EQ(engine.stdout_text(), *line + "\n");  // the port line, once, and nothing else
  EXPECT_EQ(engine.stderr_text(), "");

  const std::string log = user.log_text();
  // One list runs from the start steps through the main loop to the stop steps, so the search
  // below checks the order within each group and between the groups.
  std::vector<std::string> expected = k_start_steps;
  expected.push_back("INFO: mainLoop: enter");
  expected.push_back("INFO: mainLoop: UI processing begun in main loop");
  expected.push_back("INFO: mainLoop: graceful termination detected");
  expected.push_back("INFO: mainLoop: done");
  expected.insert(expected.end(), k_stop_steps.begin(), k_stop_steps.end());
  expected.push_back("INFO: active threads: ");
  expected.push_back("INFO: Exit TDEngine");
  EXPECT_EQ(first_missing_in_order(log, expected), "") << log;
  // The printed port and the one in the log come from different places and must agree.
  EXPECT_NE(log.find("INFO: tcp_server: started on port " + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(log.find("INFO: TDEngine/3.7 (Linux; "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: Build "), std::string::npos);
  // The machine report is written once the file log admits it, with its three parts.
  for (const char* part :
       {"SYSINFO  INFO: {", "\"SystemInfo\": {", "\"Processors\": ", "\"OperatingSystem\": {"})
    EXPECT_NE(log.find(part), std::string::npos) << part;
  EXPECT_NE(log.find(" MiB\n"), std::string::npos);

  const auto dir = user.user_directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->parent_path().filename(), "Corvantis Inc.");
  EXPECT_TRUE(fs::is_directory(*dir / "ThumbNails"));
  // The mode must be exactly 0700: group and others get nothing, whatever the umask was.
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(EngineBlackBox, SecondStartPrintsTheRunningEnginesPortAndExits) {
  FakeUser user;
  Engine first(user, {});
  const auto line = first.read_line();
  ASSERT_TRUE(line);

  // Both engines share one FakeUser and so one runtime folder, where the second finds the first.
  // Had it tried to start itself, port 1 would show in its output or its error.
  Engine second(user, {"--port", "1"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.stdout_text(), *line + "\n");
  EXPECT_EQ(second.stderr_text(), "");

  // The second engine has exited by now, so this also shows that its end did not take the first
  // one's socket along.
  EXPECT_TRUE(can_connect(parse_port_line(*line)));  // the first one is untouched
  EXPECT_EQ(first.wait(), 0);
}

TEST(EngineBlackBox, GivenPortIsUsedAsIs) {
  FakeUser user;
  unsigned port;
  {
    // The inner block closes the probe before the engine starts. While it was still listening, the
    // engine could not bind the port.
    HeldPort probe;  // find a free port, then let it go
    port = probe.port();
  }
  Engine engine(user, {"-p", std::to_string(port)});
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(parse_port_line(*line), port);
  EXPECT_EQ(engine.wait(), 0);
}

TEST(EngineBlackBox, FailedStepStopsWhatStartedAndPrintsNoPort) {
  FakeUser user;
  // Held until the end of the test, so the engine's bind fails in startLocalSocket(), after the
  // event loop and the database have started.
  HeldPort taken;
  Engine engine(user, {"--port", std::to_string(taken.port())});
  EXPECT_EQ(engine.wait(), 255);
  EXPECT_EQ(engine.stdout_text(), "");
  // The console log is off without --debug: only the failed step, which the user must see.
  EXPECT_EQ(engine.stderr_text(),
            "TDEngine: startLocalSocket: exception the UI server did not start\n");

  const std::string log = user.log_text();
  // The stop steps belong to what had started: database, event loop and logging.
  EXPECT_EQ(first_missing_in_order(
                log, {"INFO: startApplicationDB()", "INFO: startLocalSocket()",
                      "ERROR: tcp_server: while starting: ", "ERROR: startLocalSocket: exception ",
                      "INFO: stopApplicationDB()", "INFO: stopEventLoop()", "INFO: stopLogging()"}),
            "")
      << log;
  // The failed step is not stopped, and the steps behind it are neither started nor stopped.
  for (const char* absent : {"startMatrix()", "stopLocalSocket()", "stopHTTP()", "stopLibrary()",
                             "mainLoop: enter", "Exit TDEngine"})
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
}

TEST(EngineBlackBox, RemoteUiPasswordIsNeitherInTheProcessArgumentsNorInTheLog) {
  FakeUser user;
  // The relay's default host lies under ".invalid": it is never reached, the UI port still is.
  Engine engine(user, {"--debug", "--remote-ui", "alice:s3cret:x"});
  // Reading the port line first makes sure that the engine has dealt with its arguments before
  // they are inspected.
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  EXPECT_GT(parse_port_line(*line), 0u);
  // This file shows the argument memory as the process has it now, so overwritten arguments appear
  // overwritten. It must be read while the engine runs.
  std::ifstream cmdline("/proc/" + std::to_string(engine.pid()) + "/cmdline", std::ios::binary);
  const std::string arguments{std::istreambuf_iterator<char>(cmdline), {}};
  // Finding the user name proves that the arguments were really read; an empty text would pass the
  // next check without showing anything.
  EXPECT_NE(arguments.find("alice:"), std::string::npos) << arguments;
  EXPECT_EQ(arguments.find("s3cret"), std::string::npos) << arguments;

  EXPECT_EQ(engine.wait(), 0);
  // --debug turns the console log on, so standard error has to be searched as well as the log
  // file.
  EXPECT_EQ(engine.stderr_text().find("s3cret"), std::string::npos);
  const std::string log = user.log_text();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  // --debug logs at TRACE into the file.
  EXPECT_NE(log.find("DEBUG: \t\ttcp_server: port "), std::string::npos) << log;
}

TEST(EngineBlackBox, FailedFirstStepIsSeenOnStandardErrorWithDebug) {
  FakeUser user;
  // Files where the data folders should be: the user directory cannot be made.
  for (const auto& entry : user.environment())
    for (const char* key : {"XDG_DATA_HOME=", "XDG_CONFIG_HOME="})
      if (entry.rfind(key, 0) == 0) {
        // Cuts off the name together with its '=', which leaves the path the engine will be given.
        const fs::path file = entry.substr(std::string(key).size());
        // The parent folders must exist, or the file that blocks the path could not be created.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "not a folder";
      }
  // No log file can be opened here, so with -d the error record has to appear on the console.
  Engine engine(user, {"-d"});
  EXPECT_EQ(engine.wait(), 255);
  EXPECT_EQ(engine.stdout_text(), "");
  EXPECT_NE(engine.stderr_text().find("ERROR: startLogging: exception "), std::string::npos)
      << engine.stderr_text();
}

TEST(EngineBlackBox, ReadErrorOnStandardInputEndsTheRunLikeEndOfInput) {
  FakeUser user;
  // A folder can be opened for reading, but read() on it fails. The engine therefore meets an
  // error and not the end of input.
  Engine engine(user, {}, {.stdin_path = "/"});  // reading a folder fails
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("port ", 0), 0u);
  // The exit status is the same as after the end of input; the difference shows in the ERROR line
  // of the log.
  EXPECT_EQ(engine.wait(), 0);
  const std::string log = user.log_text();
  EXPECT_EQ(first_missing_in_order(log, {"ERROR: mainLoop: abnormal termination detected",
                                         "INFO: stopLocalSocket()", "INFO: Exit TDEngine"}),
            "")
      << log;
}

// Another local user must not be able to steer the UI through the runtime folder: a lock file
// that is not ours, or a folder others may write, is refused before anything is read from it.
// Each case changes the fake user's runtime folder after the other user's lock file is planted.
using Plant = void (*)(const fs::path& run);

// Runs each case with a fresh user and a lock file that looks like that of a running engine. The
// refusal must show in the exit status and in one message that names the folder, with no port
// printed, the lock file left at its two bytes and no user folder made.
void expect_runtime_folder_refused(const std::vector<std::pair<const char*, Plant>>& cases) {
  for (const auto& [name, plant] : cases) {
    FakeUser user;
    const fs::path lock = user.runtime_directory() / "TDEngine.lock";
    // The other user's lock file: it names their port, and they hold its lock.
    std::ofstream(lock) << std::string("\x92\x10", 2);
    ::chmod(lock.c_str(), 0600);
    // The flock belongs to this open file and lasts until `held` is closed, so to the engine it is
    // held by someone else. Close-on-exec keeps the descriptor from being passed on to the engine.
    const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The change comes last, because some cases alter the mode or the owner of the lock file,
    // which must exist by then.
    plant(user.runtime_directory());

    Engine engine(user, {});
    EXPECT_EQ(engine.wait(), 255) << name;
    EXPECT_EQ(engine.stdout_text(), "") << name;
    // The text must begin with this prefix, so no other output may come before it.
    EXPECT_EQ(engine.stderr_text().rfind("TDEngine: single instance guard: ", 0), 0u)
        << name << ": " << engine.stderr_text();
    EXPECT_NE(engine.stderr_text().find(user.runtime_directory().string()), std::string::npos);
    EXPECT_EQ(fs::file_size(lock), 2u) << name;  // not written
    EXPECT_FALSE(user.user_directory()) << name;
    ::close(held);
  }
}

TEST(EngineBlackBox, RuntimeFolderOrLockFileOthersMayWriteIsRefused) {
  // 01777 is the usual mode of /tmp: the sticky bit does not make a shared folder acceptable. Each
  // case changes one mode and leaves the rest as a normal start would find it.
  expect_runtime_folder_refused(
      {{"shared folder", [](const fs::path& run) { ::chmod(run.c_str(), 01777); }},
       {"group-writable folder", [](const fs::path& run) { ::chmod(run.c_str(), 0770); }},
       {"lock file others may write",
        [](const fs::path& run) { ::chmod((run / "TDEngine.lock").c_str(), 0666); }}});
}

TEST(EngineBlackBox, RuntimeFolderOrLockFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user (chown) needs root";
  // Group -1 leaves the group as it is, so the owner is the one thing that differs from a folder
  // or lock file the engine accepts.
  expect_runtime_folder_refused(
      {{"folder of another user",
        [](const fs::path& run) { EXPECT_EQ(::chown(run.c_str(), nobody_uid(), -1), 0); }},
       {"lock file of another user", [](const fs::path& run) {
          EXPECT_EQ(::chown((run / "TDEngine.lock").c_str(), nobody_uid(), -1), 0);
        }}});
}

TEST(EngineBlackBox, StartedWithStandardOutputClosedTheSecondStartPrintsTheRightPort) {
  FakeUser user;
  const fs::path lock = user.runtime_directory() / "TDEngine.lock";
  // An open file takes the lowest free number, so the lock file could become descriptor 1 and the
  // port line would then be written into it. The size check further down would notice that.
  Engine first(user, {}, {.stdout_closed = true});
  // The running engine's port, from its log once the cell is written.
  unsigned port = 0;
  ASSERT_TRUE(wait_for_change_in(user.runtime_directory(), [&] {
    std::error_code error;
    // On an error, such as a file that does not exist yet, file_size returns the largest value and
    // not 0, so the error needs its own test.
    if (fs::file_size(lock, error) == 0 || error) return false;
    const std::string log = user.log_text();
    const std::string started = "tcp_server: started on port ";
    const auto at = log.find(started);
    if (at == std::string::npos || log.find("mainLoop: UI processing begun") == std::string::npos)
      return false;
    // stoul stops at the first character that is no digit, so the rest of the log may follow the
    // number.
    port = static_cast<unsigned>(std::stoul(log.substr(at + started.size())));
    return true;
  }));

  Engine second(user, {});
  EXPECT_EQ(second.wait(), 0);
  // The second engine learns the port from the lock file, so this compares what the first one
  // stored there with what it logged.
  EXPECT_EQ(second.stdout_text(), "port " + std::to_string(port) + "\n");
  EXPECT_EQ(fs::file_size(lock), 2u);  // the cell and nothing else
  EXPECT_TRUE(can_connect(port));
  EXPECT_EQ(first.wait(), 0);
}

// A start-up failure before the file log exists: one line on standard error names the step and
// the error, also without --debug, and the engine does not run.
void expect_one_line_before_the_log(
    const std::vector<std::pair<const char*, void (*)(FakeUser&)>>& cases) {
  // Each case prepares a fresh user before the engine starts, since the folders are needed in the
  // very first step.
  for (const auto& [name, plant] : cases) {
    FakeUser user;
    plant(user);
    Engine engine(user, {});
    EXPECT_EQ(engine.wait(), 255) << name;
    EXPECT_EQ(engine.stdout_text(), "") << name;
    const std::string& err = engine.stderr_text();
    EXPECT_EQ(err.rfind("TDEngine: startLogging: ", 0), 0u) << name << ": " << err;
    // One line end, together with the prefix checked above, means exactly one line.
    EXPECT_EQ(count_of(err, "\n"), 1u) << name << ": " << err;
    EXPECT_EQ(user.log_text(), "") << name;
  }
}

TEST(EngineBlackBox, UnusableDataFolderIsOneLineOnStandardError) {
  expect_one_line_before_the_log({{"data folder is a file",
                                   [](FakeUser& user) {
                                     // Only the parent is created, because the data folder's own
                                     // name has to be free for the file.
                                     fs::create_directories(user.data_home().parent_path());
                                     std::ofstream(user.data_home()) << "not a folder";
                                   }},
                                  {"data folder nobody may write",
                                   [](FakeUser& user) { user.set("XDG_DATA_HOME", "/proc"); }}});
}

TEST(EngineBlackBox, ReadOnlyDataOrUserFolderIsOneLineOnStandardError) {
  {
    // Tries the method on a user of its own first, so that the whole test can be skipped before an
    // engine is started.
    FakeUser probe;
    if (!probe.make_unwritable(probe.root() / "home"))
      GTEST_SKIP() << "this file system cannot make a folder unwritable for root";
  }
  expect_one_line_before_the_log({{"read-only data folder",
                                   [](FakeUser& user) {
                                     fs::create_directories(user.data_home());
                                     ASSERT_TRUE(user.make_unwritable(user.data_home()));
                                   }},
                                  {"user folder where no log file can be made", [](FakeUser& user) {
                                     const fs::path dir =
                                         user.data_home() / "Corvantis Inc./Tandorelle";
                                     // With its folders already there, the engine gets past
                                     // creating them and fails where it opens the log file. They
                                     // must be made before the next line locks the folder.
                                     fs::create_directories(dir / "ThumbNails");
                                     ASSERT_TRUE(user.make_unwritable(dir));
                                   }}});
}

TEST(EngineBlackBox, MachineReportIsInsideTheLogOnARunThatStopsAtOnce) {
  FakeUser user;
  // /dev/null is at its end at once, so the main loop stops as soon as it begins and the report
  // has little time to be written.
  Engine engine(user, {}, {.stdin_path = "/dev/null"});
  EXPECT_EQ(engine.wait(), 0);
  const std::string log = user.log_text();
  // Written beside start-up, at whatever moment it is ready, but before the stop steps begin.
  const auto report = log.find("SYSINFO  INFO: {");
  ASSERT_NE(report, std::string::npos) << log;
  EXPECT_LT(report, log.find("INFO: stopLocalSocket()")) << log;
  EXPECT_NE(log.find("INFO: stopLogging()"), std::string::npos) << log;
}

// Out of descriptors, the UI server must neither spin on the connection it cannot take nor
// give up on it: it retries calmly and serves once a descriptor is free.
TEST(EngineBlackBox, UiServerOutOfDescriptorsWaitsCalmlyAndServesAgain) {
  FakeUser user;
  Engine engine(user, {});
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  const unsigned port = parse_port_line(*line);
  // The machine report's thread opens files of its own; let it finish first.
  ASSERT_TRUE(wait_for_change_in(*user.user_directory(), [&] {
    return user.log_text().find("SYSINFO  INFO: {") != std::string::npos;
  }));

  rlimit old{};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  // New descriptors must be below the limit, so with 0 to 11 in use a limit of 12 leaves none.
  // Only the soft limit changes; the hard one stays, so the old value can be set again without
  // privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(engine.pid()));
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection in the listening socket's queue, so this succeeds although
  // the engine cannot accept it.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // queued
  ASSERT_TRUE(wait_for_change_in(*user.user_directory(), [&] {
    return user.log_text().find("accept failed, retrying: ") != std::string::npos;
  }));

  // Not a wait for an event: the window over which the engine's CPU time is measured.
  const long before = cpu_ticks(engine.pid());
  // A server that tried again without pausing would use up about the whole two seconds.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = cpu_ticks(engine.pid()) - before;
  // Ticks divided by ticks a second are seconds. At the usual 100 ticks a second, 9 ticks pass and
  // 10 fail, against some 200 for a busy loop.
  EXPECT_LT(static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)), 0.1);

  // The limit is lifted before anything is sent, so a reply shows that the server came back to the
  // waiting connection by itself.
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  // Served: the queued connection is accepted and its call answered.
  const std::string call = R"({"type":1,"id":1,"method":"GetStatus","args":{"Name":"x"}})"
                           "\n";
  ASSERT_EQ(::write(client, call.data(), call.size()), static_cast<ssize_t>(call.size()));
  std::string reply;
  char byte;
  pollfd p{client, POLLIN, 0};
  // Reads one byte at a time up to the line end, each with its own guard time. On a timeout or a
  // closed connection the loop ends and the comparison shows what did arrive.
  while (reply.find('\n') == std::string::npos && ::poll(&p, 1, k_wait_ms) == 1 &&
         ::read(client, &byte, 1) == 1) {
    reply += byte;
  }
  EXPECT_EQ(reply, R"({"type":2,"id":1,"code":0,"data":0})"
                   "\n");
  ::close(client);
  // A new connection is taken as well, so the server recovered for more than the one that was
  // queued.
  EXPECT_TRUE(can_connect(port));

  EXPECT_EQ(engine.wait(), 0);
  // Read after the engine has ended, so the count covers the whole run, including all retries
  // within the two seconds.
  const std::string log = user.log_text();
  // Once per burst.
  EXPECT_EQ(count_of(log, "accept failed, retrying: Too many open files"), 1u) << log;
}

}  // namespace

// The random seed is stored at stop and fed back at the next start.
TEST(EngineBlackBox, RandomSeedIsKeptInTheUserDatabaseBetweenRuns) {
  FakeUser user;
  // One complete start and stop. Waiting for the exit matters, because the seed is stored in the
  // stop steps.
  const auto run = [&] {
    Engine engine(user, {"--library", "/nonexistent"});
    ASSERT_TRUE(engine.read_line());
    EXPECT_EQ(engine.wait(), 0);
  };
  run();
  std::string log = user.log_text();
  EXPECT_NE(log.find("INFO: User::Config: seeding from sqlite"), std::string::npos) << log;
  // The first run finds no stored seed. This has to be checked before the second run, as
  // log_text() joins the logs of both.
  EXPECT_EQ(log.find("adding to ssl rand entropy"), std::string::npos);
  const auto dir = user.user_directory();
  ASSERT_TRUE(dir);
  const std::string database = (*dir / "tandorelle.db").string();
  // Asks the sqlite3 program for the length alone, so the seed itself does not get into the test's
  // output.
  const std::string query =
      "sqlite3 '" + database + "' \"SELECT length(val) FROM config_vars WHERE name='random/seed'\"";
  std::string length;
  if (FILE* pipe = ::popen(query.c_str(), "r")) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, pipe)) length += buffer;
    ::pclose(pipe);
  }
  // The seed of 768 bytes becomes 768 / 3 * 4 = 1024 characters in base64, and the two quotes of
  // the JSON text make 1026.
  EXPECT_EQ(length, "1026\n");
  // The database holds the seed, so its owner alone may read and write it.
  EXPECT_EQ(fs::status(database).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  run();
  log = user.log_text();
  // 768 is the decoded size of the value measured above, so the whole seed came back.
  EXPECT_NE(log.find("INFO: User::Config: adding to ssl rand entropy 768"), std::string::npos)
      << log;
}

namespace {

// Runs a shell line; its standard output (and whatever it merges in), checked to exit 0.
std::string run_tool(const std::string& command) {
  std::string output;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
    // pclose returns 0 only if the shell exited normally with status 0. A failure is recorded with
    // the output, and the output is still returned for the caller's own checks.
    EXPECT_EQ(::pclose(p), 0) << command << "\n" << output;
  }
  return output;
}

}  // namespace

// A stored client certificate whose key is another one: the peer manager stays off (logged),
// and the engine still starts and prints its port, on this run and on every later one.
TEST(EngineBlackBox, AStoredCertificateOfAnotherKeyLeavesPeersOffAndTheEngineStarts) {
  if (std::system(
          "{ command -v openssl && command -v sqlite3 && command -v base64; } >/dev/null") != 0)
    GTEST_SKIP() << "openssl, sqlite3 or base64 missing";
  FakeUser user;
  {
    // This first run creates the database and its tables, which the INSERT below relies on.
    Engine engine(user, {"--library", "/nonexistent"});
    ASSERT_TRUE(engine.read_line());
    EXPECT_EQ(engine.wait(), 0);
  }
  const auto dir = user.user_directory();
  ASSERT_TRUE(dir);
  const std::string work = (*dir / "pair").string();
  fs::create_directories(work);
  // Makes a self-signed certificate for key one and a separate key two. Both are valid alone, so
  // each decodes and the mismatch shows only when they are used together.
  run_tool("cd '" + work + "' && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=engine " +
           "-days 2 -keyout one.key -outform DER -out one.der 2>/dev/null && " +
           "openssl genrsa -traditional -out two.key 2048 2>/dev/null && " +
           "openssl rsa -in two.key -traditional -outform DER -out two.der 2>/dev/null");
  const auto base64 = [&](const std::string& file) {
    // -w0 gives the text without any line break, so it can be put inside a JSON string as it is.
    return run_tool("base64 -w0 '" + work + "/" + file + "'");
  };
  // The stored values are JSON texts, so the base64 stands in double quotes, and these are escaped
  // once more because the shell argument is itself in double quotes.
  run_tool("sqlite3 '" + (*dir / "tandorelle.db").string() +
           "' \"INSERT OR REPLACE INTO config_vars(name, val) VALUES ('remote/certificate', " +
           "'\\\"" + base64("one.der") + "\\\"'), ('reg/rsakey', '\\\"" + base64("two.der") +
           "\\\"')\"");
  // The second pass shows that the first run did not leave behind anything that would prevent a
  // later start.
  for (int run = 0; run < 2; ++run) {
    Engine engine(user, {"--library", "/nonexistent"});
    const auto line = engine.read_line();
    ASSERT_TRUE(line);
    EXPECT_GT(parse_port_line(*line), 0u);
    EXPECT_EQ(engine.wait(), 0);
  }
  const std::string log = user.log_text();
  EXPECT_NE(log.find("ERROR: PeerManager: certificate not usable"), std::string::npos) << log;
}

namespace {

// A UI client in Python (standard library only) speaking JSON text lines; exits 0 when every
// check holds, else prints the failed check on standard error.
constexpr const char* k_python_ui_client = R"PY(
import json, socket, sys

sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
stream = sock.makefile("rwb")
pending = []
last_id = 0

def read():
    line = stream.readline()
    if not line:
        fail("connection closed")
    return json.loads(line)

def call(method, args=None):
    global last_id
    last_id += 1
    message = {"type": 1, "id": last_id, "method": method, "args": args or {}}
    stream.write((json.dumps(message) + "\n").encode())
    stream.flush()
    while True:
        m = read()
        if m.get("type") == 2 and m.get("id") == last_id:
            return m
        pending.append(m)

def notification(kind):
    while True:
        for i, m in enumerate(pending):
            if m.get("type") == 3 and m.get("kind") == kind:
                return pending.pop(i)["data"]
        pending.append(read())

def fail(what):
    print("FAILED:", what, file=sys.stderr)
    sys.exit(1)

def check(condition, what):
    if not condition:
        fail(what)

r = call("version", {"protocolVersion": 1, "idString": "python client"})
check(r["code"] == 0 and r["data"]["protocolVersion"] == 1, r)
r = call("ProcessingStatus")
# RemoteStatus set by the registration start, the queue's by the face detection start
check(r["code"] == 0 and r["data"] == {"ImagesInQueue": 0, "RemoteStatus": 0, "TimeInQueue": 0}, r)
r = call("Get.status", {"Name": "EngineStatus"})
check(r["code"] == 0 and r["data"] == 0, r)
r = call("no.such.method")
check(r["code"] == 2 and "was not found" in r["error"], r)
r = call("albums")
check(r["code"] == 8 and "library not open" in r["error"], r)

r = call("bgAsync", {"method": "ProcessingStatus", "args": {}})
check(r["code"] == 0 and r["data"] == {"bg": 0}, r)
u = notification("CallUpdate")
check(u == {"id": {"bg": 0}, "code": 0,
           "data": {"ImagesInQueue": 0, "RemoteStatus": 0, "TimeInQueue": 0}}, u)

r = call("bgCall", {"method": "GetStatus", "args": {"Name": "TimeInQueue"}, "extra": [1]})
check(r["code"] == 0, r)
call_id = r["data"]
r = call("arrayOpen", {"method": "bgGet", "args": {}, "start": 0})
check(r["code"] == 0 and r["data"]["length"] == 1, r)
check(r["data"]["data"][0]["method"] == "GetStatus", r)
handle = r["data"]["handle"]
r = call("arraySlice", {"handle": handle, "start": -1})
check(r["code"] == 0 and r["data"][0]["extra"] == [1], r)
r = call("bgEnd", {"id": call_id})
check(r["code"] == 0 and r["data"]["code"] == 0 and r["data"]["data"] == 0, r)
r = call("arrayCompare", {"handle": handle})
check(r["code"] == 0 and r["data"]["length"] == 0 and r["data"]["delta"] == [], r)
r = call("arrayClose", {"handle": handle})
check(r["code"] == 0 and r["data"] is None, r)
print("ok")
)PY";

// The library methods, run by the same client's helpers (the part before its checks).
std::string python_library_client(const std::string& checks) {
  // Cuts the script where its own checks begin, which keeps the connection and the helper
  // functions. The marker must stay the first line of those checks and must not occur earlier.
  const std::string client = k_python_ui_client;
  return client.substr(0, client.find("r = call(\"version\"")) + checks;
}

// Expects a user without any library, because handles count from 0: `photos` gets 0 and `other`
// gets 1. The order matters beyond this script too: `other` is opened last, and the account checks
// expect it to be open at the next start. Without a registered account, sharing_enable stays false
// even when it is set.
constexpr const char* k_library_checks = R"PY(
import re
photos, other, empty = sys.argv[2], sys.argv[3], sys.argv[4]
r = call("getLibraries")
check(r["code"] == 0 and r["data"] == [], r)
r = call("createLibrary", {"BasePath": ""})
check(r["code"] == 5 and "invalid base path" in r["error"], r)
r = call("createLibrary", {"BasePath": photos})
check(r["code"] == 0 and r["data"] == 0, r)
r = call("getLibraries")
check(r["data"] == [{"Handle": 0, "BasePath": photos}], r)
first = call("librarySetState")["data"]
second = call("librarySetState", {"description": None})["data"]
check(re.fullmatch(r"[A-Za-z0-9+/]{24}", first["guid"]) and second["guid"] == first["guid"], second)
check(first["description"] is None and second["description"] is None, second)
r = call("librarySetState", {"description": {"a": 1}, "sharing_enable": True})["data"]
check(r["description"] == {"a": 1} and r["sharing_enable"] is False, r)
r = call("librarySetState")["data"]
check(r["description"] == {"a": 1} and r["backup_enable"] is False, r)
r = call("openLibrary", {"BasePath": empty})
check(r["code"] == 0 and r["data"] is None, r)
r = call("createLibrary", {"BasePath": other})
check(r["code"] == 0 and r["data"] == 1, r)
r = call("createLibrary", {"BasePath": other})
check(r["code"] == 0 and r["data"] is None, r)
r = call("openLibrary", {"BasePath": other})
check(r["code"] == 0 and r["data"] == 1, r)
r = call("albumTypes", {"IncludeEmpty": True})
check(r["code"] == 0 and [t["Type"] for t in r["data"]] == ["event", "place", "keyword", "fixed"], r)
r = call("newAlbum", {"Name": "Trip"})
check(r["code"] == 0 and r["data"] % 16 == 3, r)
r = call("albums")
check(r["code"] == 0 and [a["Name"] for a in r["data"]] == ["Trip"], r)
print("ok")
)PY";

// Reopened at the next start, with a registered account whose flags are stored per account.
constexpr const char* k_account_checks = R"PY(
r = call("getLibraries")
check(r["data"] == [{"Handle": 0, "BasePath": sys.argv[3]}], r)
r = call("librarySetState", {"sharing_enable": True, "backup_enable": False})["data"]
check(r["sharing_enable"] is True and r["backup_enable"] is False, r)
r = call("libraryGetState")["data"]
check(r["sharing_enable"] is True, r)
print("ok")
)PY";

}  // namespace

TEST(EngineBlackBox, APythonUiClientIsServedOnThePort) {
  if (std::system("python3 -c 1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  FakeUser user;
  Engine engine(user, {"--library", "/nonexistent"});
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  const unsigned port = parse_port_line(*line);
  // The process number in the name keeps test programs that run at the same time from overwriting
  // each other's script.
  const fs::path script =
      fs::temp_directory_path() / ("tdengine_ui_client_" + std::to_string(::getpid()) + ".py");
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before Python reads it.
  std::ofstream(script) << k_python_ui_client;
  // 2>&1 brings the client's "FAILED" line into the output, so the comparison below shows which
  // check failed.
  const std::string command = "python3 " + script.string() + " " + std::to_string(port) + " 2>&1";
  const std::string output = run_tool(command);
  fs::remove(script);
  EXPECT_EQ(output, "ok\n");
  EXPECT_EQ(engine.wait(), 0);
  const std::string log = user.log_text();
  EXPECT_NE(log.find("tcp_server: background tasks..."), std::string::npos) << log;
}

// The desktop UI creates, describes, checks and records libraries; the next start opens the
// recorded one; per-account flags are stored under the account's key.
TEST(EngineBlackBox, LibraryMethodsCreateDescribeAndRecordLibraries) {
  if (std::system("python3 -c 1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  FakeUser user;
  const fs::path photos = user.root() / "home" / "photos";
  const fs::path other = user.root() / "home" / "other";
  const fs::path empty = user.root() / "home" / "empty";
  // All three folders must exist. `empty` does not become a library, which makes openLibrary on it
  // answer null and log the warning checked further down.
  for (const fs::path& dir : {photos, other, empty}) fs::create_directories(dir);
  const fs::path script =
      fs::temp_directory_path() / ("tdengine_library_client_" + std::to_string(::getpid()) + ".py");
  // Writes the script for the given checks, runs it with the port and the three folders as
  // arguments 1 to 4, and removes it again.
  const auto run_client = [&](unsigned port, const char* checks) {
    std::ofstream(script) << python_library_client(checks);
    const std::string output =
        run_tool("python3 " + script.string() + " " + std::to_string(port) + " '" +
                 photos.string() + "' '" + other.string() + "' '" + empty.string() + "' 2>&1");
    fs::remove(script);
    return output;
  };
  {
    Engine engine(user, {});
    const auto line = engine.read_line();
    ASSERT_TRUE(line);
    const unsigned port = parse_port_line(*line);
    EXPECT_EQ(run_client(port, k_library_checks), "ok\n");
    // Without curl just this check is left out and the rest of the test still runs.
    if (std::system("curl --version >/dev/null 2>&1") == 0) {
      const std::string types =
          run_tool("curl -sS --max-time 30 'http://127.0.0.1:" + std::to_string(port) +
                   "/albumTypes?IncludeEmpty=true'");
      // The four album types that the Python client saw, now over HTTP on the same port.
      EXPECT_EQ(count_of(types, "\"Type\":"), 4u) << types;
    }
    EXPECT_EQ(engine.wait(), 0);
    const std::string log = user.log_text();
    EXPECT_NE(log.find("WARNING: openLibrary: library not found"), std::string::npos) << log;
  }
  const fs::path user_db = *user.user_directory() / "tandorelle.db";
  // Registers an account by hand between the two runs, while no engine has the database open. The
  // value is JSON text, hence the escaped quotes.
  run_tool(
      "sqlite3 '" + user_db.string() +
      "' \"INSERT INTO config_vars(name, val) VALUES ('reg/user/AccountId', '\\\"Ab/C\\\"');\"");
  {
    Engine engine(user, {});
    const auto line = engine.read_line();
    ASSERT_TRUE(line);
    // sharing_enable was refused in the first run and is accepted now; the account row is what
    // changed.
    EXPECT_EQ(run_client(parse_port_line(*line), k_account_checks), "ok\n");
    EXPECT_EQ(engine.wait(), 0);
  }
  const std::string keys =
      run_tool("sqlite3 '" + (other / "Tandorelle Data" / "library.db").string() +
               "' \"SELECT name || '=' || val FROM config_vars WHERE name LIKE 'account/%' "
               "ORDER BY name;\"");
  // The '/' in the account id "Ab/C" is stored as '$', since '/' separates the parts of the key.
  // There is one row only: setting backup_enable to false does not leave one.
  EXPECT_EQ(keys, "account/Ab$C/sharing/enable=true\n");
}

// A library opened with --library reports what happens in its folder, stops in order, is
// reopened at the next start without the option, and stops itself when its folder is removed.
TEST(EngineBlackBox, LibraryFolderChangesReachTheLibraryThread) {
  FakeUser user;
  const fs::path photos = user.root() / "home" / "photos";
  fs::create_directories(photos);
  {
    // The library is created by the test itself and closed again, so that the engine is the only
    // one to have it open.
    auto library = Data::LibDB::make(photos.string());
    library->create();
    library->close();
  }
  // This file is there before the engine starts, so it can only be reported by the comparison made
  // at start-up, not by a change that was watched.
  std::ofstream(photos / "before.jpg") << "x";
  const std::string prefix = "Lib[" + photos.string() + "] ";
  // Waits until the log holds `text` at least `times` times. The user folder must exist, so call
  // it after the port line has been read.
  const auto logged = [&](const std::string& text, std::size_t times = 1) {
    return wait_for_change_in(*user.user_directory(),
                              [&] { return count_of(user.log_text(), text) >= times; });
  };
  {
    Engine engine(user, {"--library", photos.string()});
    ASSERT_TRUE(engine.read_line());
    ASSERT_TRUE(logged(prefix + "CREATE_FILE 'before.jpg'")) << user.log_text();
    // Each step waits for the line of the step before, so the engine does not see several changes
    // at once and merge or reorder them.
    std::ofstream(photos / "a.jpg") << "x";
    ASSERT_TRUE(logged(prefix + "MODIFY_FILE 'a.jpg'")) << user.log_text();
    fs::rename(photos / "a.jpg", photos / "b.jpg");
    // The line names the new file first and the old one after the arrow.
    ASSERT_TRUE(logged(prefix + "RENAME_FILE 'b.jpg' -> 'a.jpg'")) << user.log_text();
    EXPECT_EQ(engine.wait(), 0);
    const std::string log = user.log_text();
    // The library's own lines come after the application's stop step, and the database is closed
    // once monitor, consumer and recognition have been told to stop.
    EXPECT_EQ(
        first_missing_in_order(
            log, {"INFO: stopLibrary()", prefix + "stop requested", prefix + "stopping monitor",
                  prefix + "stopping consumer", prefix + "stopping recognition",
                  prefix + "close db", prefix + "stop done", prefix + "closed"}),
        "")
        << log;
  }
  {
    // No --library this time: the folder has to come from what the first run recorded.
    Engine engine(user, {});
    ASSERT_TRUE(engine.read_line());
    // Reopened from "library_basepath": the start-up comparison finds the renamed file.
    ASSERT_TRUE(logged(prefix + "CREATE_FILE 'b.jpg'")) << user.log_text();
    // Deletes the library while it is open. It has to stop by itself, and the engine must still
    // exit normally afterwards.
    fs::remove_all(photos);
    ASSERT_TRUE(logged(prefix + "library base directory removed")) << user.log_text();
    EXPECT_EQ(engine.wait(), 0);
  }
}

// The same port serves a plain HTTP client and an AMF3 client (its own writer and reader).
TEST(EngineBlackBox, HttpAndAmf3ClientsAreServedOnThePort) {
  FakeUser user;
  Engine engine(user, {"--library", "/nonexistent"});
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  const std::string port = std::to_string(parse_port_line(*line));
  if (std::system("curl --version >/dev/null 2>&1") == 0) {
    // An HTTP reply is the bare result, without the type, id and code that surround it in the line
    // protocol.
    EXPECT_EQ(run_tool("curl -sS --max-time 30 http://127.0.0.1:" + port + "/ProcessingStatus"),
              R"({"ImagesInQueue":0,"RemoteStatus":0,"TimeInQueue":0})");
  }
  if (std::system("node --version >/dev/null 2>&1") == 0) {
    // A list of method and argument pairs; the client numbers them from 1, which is where the ids
    // in the replies come from.
    const std::string calls =
        R"([["version",{"protocolVersion":1,"idString":"node client"}],["ProcessingStatus",{}]])";
    const std::string replies = run_tool("node " + td_tree::source_dir() +
                                         "/comm/amf3_test_client.js " + port + " '" + calls + "'");
    EXPECT_EQ(replies.rfind(R"([{"type":2,"id":1,"code":0,"data":{)", 0), 0u) << replies;
    // The closing brackets and the comma tie protocolVersion to the end of the first reply, ahead
    // of the second.
    EXPECT_NE(replies.find(R"("protocolVersion":1}},)"), std::string::npos) << replies;
    EXPECT_NE(replies.find(R"({"type":2,"id":2,"code":0,"data":{"ImagesInQueue":0,)"
                           R"("RemoteStatus":0,"TimeInQueue":0}})"),
              std::string::npos)
        << replies;
  }
  EXPECT_EQ(engine.wait(), 0);
}

// A connected desktop UI is told "ShutdownNow" when the engine stops; the engine then waits for
// it to leave, closes and exits normally.
TEST(EngineBlackBox, AConnectedUiIsToldShutdownNowWhenInputCloses) {
  FakeUser user;
  Engine engine(user, {"--library", "/nonexistent"});
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(parse_port_line(*line)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // recv gives up after 30000 / 1000 = 30 s, so an engine that stays silent fails the test and
  // does not hang it.
  const timeval guard{k_wait_ms / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  // Everything received so far. read_until searches all of it, so a text that arrived together
  // with an earlier one is still found.
  std::string received;
  // Reads until `text` has arrived; false at the end of input or the guard's time.
  const auto read_until = [&](const std::string& text) {
    char buffer[4096];
    while (received.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  const std::string call = R"({"type":1,"id":1,"method":"getEngineStatus","args":{}})"
                           "\n";
  // MSG_NOSIGNAL turns a connection the engine has closed into an error here; the signal would
  // otherwise end the whole test program.
  ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  // The reply proves that the engine has taken the connection. If the input were closed earlier,
  // the engine might stop before it knew of this client.
  ASSERT_TRUE(read_until(R"("id":1)")) << received;  // the conversation is ready
  // wait() would be wrong here: it reads until the engine has ended, while the engine waits for
  // this client to leave.
  engine.close_stdin();
  EXPECT_TRUE(read_until(R"("kind":"ShutdownNow")")) << received;
  ::close(fd);
  // The client has left by now, so the engine can finish its stop steps and exit with 0.
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_EQ(engine.stderr_text(), "");
}
