// Black-box tests of the built engine: each test runs the program through pipes, with its
// home, data, config and runtime folders in a throw-away folder, and checks what it prints,
// its exit status and its log files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int k_wait_ms = 30000;  // generous: the engine answers in milliseconds

// A throw-away user: home, XDG folders and runtime folder.
class FakeUser {
 public:
  FakeUser() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/tdengine_blackbox.XXXXXX";
    root_ = ::mkdtemp(templ);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    // The XDG rules ask for a runtime folder that only its owner can access; setting the mode
    // explicitly makes it independent of the umask.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  // Tests declare the user before the engine, so the engine's destructor has waited for the
  // process before its folders are deleted here.
  ~FakeUser() { fs::remove_all(root_); }

  // The test's own environment, with the home and XDG entries replaced by ones inside the
  // throw-away folder.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Old entries are left out rather than followed by new ones, so no name appears twice. rfind
      // with position 0 tests for a prefix.
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
      env.push_back(entry);
    }
    const fs::path home = root_ / "home";
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    return env;
  }

  // The folder named "Tandorelle" that the engine made under the home folder, if any.
  std::optional<fs::path> user_directory() const {
    // Searches the whole tree, so the tests need not know how deep below the home folder the
    // engine puts its folder.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home"))
      if (e.is_directory() && e.path().filename() == "Tandorelle") return e.path();
    return std::nullopt;
  }

  // All log files' text, oldest first.
  std::string log_text() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "home")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.rfind("tdq", 0) == 0 && e.path().extension() == ".log")
        files.push_back(e.path());
    }
    // The order comes from the paths, not from file times.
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
};

// One run of the engine with pipes on its three standard streams.
class Engine {
 public:
  // With `stdin_path`, standard input is that file (opened read-only) instead of a pipe.
  Engine(const FakeUser& user, const std::vector<std::string>& args,
         const char* stdin_path = nullptr) {
    int in[2], out[2], err[2];
    // Close-on-exec matters here: the child keeps only the ends duplicated onto 0, 1 and 2. If it
    // inherited in[1] as well, it would hold its own input open and never see it end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The input pipe is made in either case, so close_stdin() works the same; with a file the
    // child just does not read from it.
    if (stdin_path)
      posix_spawn_file_actions_addopen(&actions, 0, stdin_path, O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv_text{TD_ENGINE_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn wants mutable char pointers. They point into argv_text, which must therefore be
    // complete before this loop and stay unchanged until the spawn; env_text follows the same
    // rule.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = user.environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    EXPECT_EQ(::posix_spawn(&pid_, TD_ENGINE_BINARY, &actions, nullptr, argv.data(), envp.data()),
              0);
    // The child has its own copies by now. The parent must close its three child-side ends next:
    // while it held a write end of an output pipe, reading that pipe would never reach the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  // A failed ASSERT can leave a test before it calls wait(), so the process is ended and reaped
  // here. A set status_ means that this has been done; a second waitpid would fail.
  ~Engine() {
    close_stdin();
    if (pid_ > 0 && !status_) wait();
    ::close(stdout_);
    ::close(stderr_);
  }

  // The next line on standard output (without its line end), or nothing at end of output.
  std::optional<std::string> read_line() {
    for (;;) {
      // Text already returned stays in out_text_ and is skipped by way of consumed_, so
      // stdout_text() still shows the whole output. A last line without a line end is not
      // returned.
      const auto nl = out_text_.find('\n', consumed_);
      if (nl != std::string::npos) {
        std::string line = out_text_.substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        return line;
      }
      if (!read_some(stdout_, out_text_)) return std::nullopt;
    }
  }

  // May be called repeatedly: -1 marks the descriptor as closed, so a number the system has since
  // reused is not closed by mistake.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Closes standard input, reads both outputs to their end and returns the exit status.
  int wait() {
    close_stdin();
    // The outputs are drained before waitpid, because a process blocked on a full pipe would never
    // exit.
    while (read_some(stdout_, out_text_)) {
    }
    while (read_some(stderr_, err_text_)) {
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    // Exit statuses lie in 0 to 255, so death by a signal cannot be mistaken for one: signal 9
    // gives 1009.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return *status_;
  }

  const std::string& stdout_text() const { return out_text_; }
  const std::string& stderr_text() const { return err_text_; }

 private:
  static bool read_some(int fd, std::string& into) {
    // The time limit applies to each read, not to the whole run. poll also wakes when the other
    // side closes, and read then returns 0.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, k_wait_ms) <= 0) {
      ADD_FAILURE() << "engine output timed out";
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // 0 is the end of the output and a negative value an error; both end the reading.
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_text_, err_text_;
  // Index in out_text_ just past the last line returned by read_line().
  std::size_t consumed_ = 0;
  // Empty until wait() has reaped the process.
  std::optional<int> status_;
};

// A listening socket on 127.0.0.1 that holds a port for the test.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the system choose a free one; getsockname below reads back the
    // choice.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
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

// The connection is completed by the system once the port is listening, so success shows a
// listener there, not that a program has answered.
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
  EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
  // "port 5000" gives 5000. The check above does not stop the function, so a line without a number
  // ends the test through the exception from stoul.
  return static_cast<unsigned>(std::stoul(line.substr(5)));
}

// Checks that `lines` occur in `text` in this order; returns the first one missing.
std::string first_missing_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& l : lines) {
    const auto found = text.find(l, at);
    if (found == std::string::npos) return l;
    // The search goes on behind the match, so a line listed twice must occur twice. Other log
    // lines may stand between the expected ones.
    at = found + l.size();
  }
  return {};
}

// "startLogging()" is logged before the file log it opens exists, so files start after it.
const std::vector<std::string> k_start_steps = {
    "INFO: startEventLoop()", "INFO: startApplicationDB()", "INFO: startLocalSocket()",
    "INFO: startMatrix()",    "INFO: startFaceDetection()", "INFO: startLibrary()",
    "INFO: startRegManager()"};
// The reverse of the start order with one exception: the local socket stops first although it
// started third. The HTTP stop has no counterpart among the start steps above.
const std::vector<std::string> k_stop_steps = {
    "INFO: stopLocalSocket()",   "INFO: stopRegManager()",    "INFO: stopHTTP()",
    "INFO: stopLibrary()",       "INFO: stopFaceDetection()", "INFO: stopMatrix()",
    "INFO: stopApplicationDB()", "INFO: stopEventLoop()",     "INFO: stopLogging()"};

// The given port must have no effect beside --help: no port line is printed and no user folder is
// made.
TEST(EngineBlackBox, HelpPrintsTheOptionTableAndStartsNothing) {
  FakeUser user;
  Engine engine(user, {"--help", "--port", "5000"});
  // An exit status keeps only eight bits, so 255 is also how -1 arrives.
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

TEST(EngineBlackBox, CommandLineErrorsPrintUsageAndExitWithoutStarting) {
  // Covers an unknown option, a port above 65535, a negative one, one with trailing letters, a
  // stray argument, thread counts of zero and a missing value.
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option"},  {"--port", "70000"}, {"--port=-1"},
      {"--port", "12ab"},    {"stray"},           {"--comm_threads", "0"},
      {"--event_threads=0"}, {"--port"},          {"--detection_threads", "0"}};
  for (const auto& args : cases) {
    // A fresh user for each case, so a folder made by one case cannot fail the next.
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
  Engine engine(user, {"--library", "/nonexistent"});
  // Waits for the port line while standard input is still open, since closing it tells the engine
  // to stop.
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  const unsigned port = parse_port_line(*line);
  EXPECT_GT(port, 0u);
  EXPECT_TRUE(can_connect(port));  // bound and accepting on loopback, owned by the engine

  EXPECT_EQ(engine.wait(), 0);
  EXPECT_EQ(engine.stdout_text(), *line + "\n");  // the port line, once, and nothing else
  EXPECT_EQ(engine.stderr_text(), "");

  const std::string log = user.log_text();
  // Start, main loop and stop steps are joined into one list, so their order is checked across the
  // phases as well.
  std::vector<std::string> expected = k_start_steps;
  expected.push_back("INFO: mainLoop: enter");
  expected.push_back("INFO: mainLoop: UI processing begun in main loop");
  expected.push_back("INFO: mainLoop: graceful termination detected");
  expected.push_back("INFO: mainLoop: done");
  expected.insert(expected.end(), k_stop_steps.begin(), k_stop_steps.end());
  expected.push_back("INFO: active threads: ");
  expected.push_back("INFO: Exit TDEngine");
  EXPECT_EQ(first_missing_in_order(log, expected), "") << log;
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
  // Masking with all permission bits and comparing for equality means exactly 0700: group and
  // others must have no access.
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(EngineBlackBox, SecondStartPrintsTheRunningEnginesPortAndExits) {
  FakeUser user;
  Engine first(user, {});
  const auto line = first.read_line();
  ASSERT_TRUE(line);

  // Shares the first engine's user, and with it the home and runtime folders. Its own port request
  // is ignored: the output must be the first engine's line.
  Engine second(user, {"--port", "1"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.stdout_text(), *line + "\n");
  EXPECT_EQ(second.stderr_text(), "");

  EXPECT_TRUE(can_connect(parse_port_line(*line)));  // the first one is untouched
  EXPECT_EQ(first.wait(), 0);
}

TEST(EngineBlackBox, GivenPortIsUsedAsIs) {
  FakeUser user;
  // Declared outside the block because the block's end closes the probe, which frees the number
  // for the engine.
  unsigned port;
  {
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
  // Holds the port for the whole test, so the engine cannot bind it.
  HeldPort taken;
  Engine engine(user, {"--port", std::to_string(taken.port())});
  EXPECT_EQ(engine.wait(), 255);
  EXPECT_EQ(engine.stdout_text(), "");
  EXPECT_EQ(engine.stderr_text(), "");  // the console log is off without --debug

  const std::string log = user.log_text();
  // Steps that had started are stopped again, the latest first. The names checked as absent below
  // include the later steps and the failed step's own stop.
  EXPECT_EQ(first_missing_in_order(
                log, {"INFO: startApplicationDB()", "INFO: startLocalSocket()",
                      "ERROR: tcp_server: while starting: ", "ERROR: startLocalSocket: exception ",
                      "INFO: stopApplicationDB()", "INFO: stopEventLoop()", "INFO: stopLogging()"}),
            "")
      << log;
  for (const char* absent : {"startMatrix()", "stopLocalSocket()", "stopHTTP()", "stopLibrary()",
                             "mainLoop: enter", "Exit TDEngine"})
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
}

TEST(EngineBlackBox, RemoteUiWithoutRelayFailsAndDebugCopiesErrorsToStandardError) {
  FakeUser user;
  // The relay to a remote engine is not part of this build: start-up fails at the UI socket.
  Engine engine(user, {"--debug", "--remote-ui", "alice:s3cret:x"});
  EXPECT_EQ(engine.wait(), 255);
  EXPECT_EQ(engine.stdout_text(), "");
  EXPECT_NE(engine.stderr_text().find("ERROR: startLocalSocket: exception "), std::string::npos)
      << engine.stderr_text();

  // The password from the command line must reach neither standard error nor the log file, even
  // though --debug logs in the finest detail.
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
        // Cutting off the key leaves the path from the entry. Its parent is created so that a
        // plain file can take the folder's place.
        const fs::path file = entry.substr(std::string(key).size());
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "not a folder";
      }
  Engine engine(user, {"-d"});
  EXPECT_EQ(engine.wait(), 255);
  EXPECT_EQ(engine.stdout_text(), "");
  // Logging itself fails to start, so the error is looked for on standard error and not in a log
  // file.
  EXPECT_NE(engine.stderr_text().find("ERROR: startLogging: exception "), std::string::npos)
      << engine.stderr_text();
}

TEST(EngineBlackBox, ReadErrorOnStandardInputEndsTheRunLikeEndOfInput) {
  FakeUser user;
  // A folder can be opened for reading, so the engine starts as usual; only its first read fails,
  // with an error instead of an end of input.
  Engine engine(user, {}, "/");  // reading a folder fails
  const auto line = engine.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("port ", 0), 0u);
  // The exit status is that of a normal stop; only the log tells the two endings apart.
  EXPECT_EQ(engine.wait(), 0);
  const std::string log = user.log_text();
  EXPECT_EQ(first_missing_in_order(log, {"ERROR: mainLoop: abnormal termination detected",
                                         "INFO: stopLocalSocket()", "INFO: Exit TDEngine"}),
            "")
      << log;
}

}  // namespace
