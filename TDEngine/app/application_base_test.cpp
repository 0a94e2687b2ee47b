/*
 * Drives the application's start, main loop and stop against fake services and checks the exact
 * order of the calls they receive. The fakes share one Recorder owned by the fixture, so calls to
 * different services land in a single list that is compared as a whole. The UI server arrives
 * separately, through the factory SetUp hands to tcp_server. Options and that server are
 * process-wide, so the fixture resets them around each test. To make a step fail, a test puts the
 * call's text into `fail` before mainLoop().
 */
#include "TDEngine/app/application_base.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/ui_core/tcp_server.hpp"
#include "applog/assert.hpp"
#include "comm/protocol.hpp"

namespace {

namespace fs = std::filesystem;
namespace po = boost::program_options;
using Calls = std::vector<std::string>;

// Every fake service appends what it was asked to do to one list; `fail` names a call that
// throws (a std::runtime_error, or an int when it starts with '!').
struct Recorder {
  Calls calls;
  std::string fail;
  // The call is stored before it can throw, so a failing call still appears in `calls`. The
  // comparison takes the whole text with its arguments: "main 7007" fails the main loop, plain
  // "main" matches nothing.
  void operator()(const std::string& call) {
    calls.push_back(call);
    if (fail == call) throw std::runtime_error(call + " failed");
    // An int is not a std::exception, so a handler for that class lets it through.
    if (fail == "!" + call) throw 42;
  }
};

struct FakeToolkit : Logic::ImageToolkit {
  Recorder& r;
  explicit FakeToolkit(Recorder& rec) : r(rec) {}
  void initialize() override { r("image.init"); }
  void set_codec_locking(bool j, bool t, bool p) override {
    r("image.locking " + std::to_string(j) + std::to_string(t) + std::to_string(p));
  }
  void shutdown() override { r("image.shutdown"); }
};
struct FakeEventLoop : Logic::EventLoop {
  Recorder& r;
  explicit FakeEventLoop(Recorder& rec) : r(rec) {}
  void start(unsigned n) override { r("event.start " + std::to_string(n)); }
  void release_work() override { r("event.release"); }
  void join() override { r("event.join"); }
};
struct FakeDatabase : Logic::UserDatabase {
  Recorder& r;
  explicit FakeDatabase(Recorder& rec) : r(rec) {}
  void open() override { r("db.open"); }
  void seed_random() override { r("db.seed"); }
  void save_random_seed() override { r("db.save"); }
  void close() override { r("db.close"); }
};
struct FakeFaces : Logic::FaceDetectionService {
  Recorder& r;
  explicit FakeFaces(Recorder& rec) : r(rec) {}
  std::shared_ptr<Logic::FaceDetection> start(unsigned n) override {
    r("faces.start " + std::to_string(n));
    // A non-null handle with no FaceDetection behind it: it owns an int, and the detour through
    // shared_ptr<void> is needed because the types are unrelated. It may be compared, tested for
    // null and passed on, but not used as an object.
    return std::static_pointer_cast<Logic::FaceDetection>(
        std::shared_ptr<void>(std::make_shared<int>(0)));
  }
  void stop(Logic::FaceDetection&) override { r("faces.stop"); }
};
struct FakeLibrary : Logic::LibraryService {
  Recorder& r;
  explicit FakeLibrary(Recorder& rec) : r(rec) {}
  void open(const std::string& path, const std::shared_ptr<Logic::FaceDetection>& f) override {
    r(std::string("library.open ") + path + (f ? " faces" : ""));
  }
  void start(const std::shared_ptr<Logic::FaceDetection>& f) override {
    r(std::string("library.start") + (f ? " faces" : ""));
  }
  void close() override { r("library.close"); }
};
struct FakeRegistration : Logic::RegistrationService {
  Recorder& r;
  explicit FakeRegistration(Recorder& rec) : r(rec) {}
  void start() override { r("reg.start"); }
  void stop() override { r("reg.stop"); }
  void stop_peer_manager() override { r("peers.stop"); }
};
struct FakeHttp : Logic::HttpService {
  Recorder& r;
  explicit FakeHttp(Recorder& rec) : r(rec) {}
  void stop_port_mapping() override { r("upnp.stop"); }
  void stop_http_client() override { r("http.stop"); }
};

class FakeServer : public Logic::UiServer {
 public:
  FakeServer(Recorder& r, std::uint16_t port) : r_(r), port_(port) {}
  std::uint16_t local_port() const override { return port_; }
  void set_factory(Logic::ConversationFactory) override { r_("ui.start " + std::to_string(port_)); }
  void stop(std::chrono::seconds) override { r_("ui.stop"); }

 private:
  Recorder& r_;
  std::uint16_t port_;
};

// The using-declaration is needed because the override of mainLoop(port) would otherwise hide the
// mainLoop() without arguments that the tests call. The override returns right after recording, so
// a run goes straight on to its stop steps.
class TestApplication : public Logic::ApplicationBase {
 public:
  TestApplication(Logic::ApplicationServices services, Recorder& r)
      : Logic::ApplicationBase(std::move(services)), r_(r) {}
  using Logic::ApplicationBase::mainLoop;
  Calls failures;  // what startFailed was told

 protected:
  void mainLoop(std::uint16_t port) override { r_("main " + std::to_string(port)); }
  void startFailed(const std::string& error) override { failures.push_back(error); }

 private:
  Recorder& r_;
};

class ApplicationBaseTest : public ::testing::Test {
 protected:
  // mkdtemp writes the unique name into `templ`, so that must be a writable array. The server
  // factory falls back to port 7007, the number seen in the expected lists.
  void SetUp() override {
    char templ[] = "/tmp/application_base_test.XXXXXX";
    dir_ = ::mkdtemp(templ);
    Logic::parse_default_options();
    Logic::set_directory_defaults(dir_);
    tcp_server::set_dependencies({[this](unsigned, std::optional<std::uint16_t> port) {
                                    rec_("ui.make");
                                    return std::make_shared<FakeServer>(rec_, port.value_or(7007));
                                  },
                                  nullptr, nullptr});
  }
  // Order matters: the installed application and a running server refer to `rec_`, so both go
  // before the fixture's members are destroyed. The factory that captured `this` is replaced after
  // that.
  void TearDown() override {
    Logic::reset_application();
    if (tcp_server::running()) tcp_server::stop();
    tcp_server::set_dependencies({});
    fs::remove_all(dir_);
  }

  Logic::ApplicationServices services(unsigned hardware_threads = 2) {
    Logic::ApplicationServices s;
    s.image_toolkit = std::make_shared<FakeToolkit>(rec_);
    s.event_loop = std::make_shared<FakeEventLoop>(rec_);
    s.user_database = std::make_shared<FakeDatabase>(rec_);
    s.face_detection = std::make_shared<FakeFaces>(rec_);
    s.library = std::make_shared<FakeLibrary>(rec_);
    s.registration = std::make_shared<FakeRegistration>(rec_);
    s.http = std::make_shared<FakeHttp>(rec_);
    s.hardware_threads = [hardware_threads] { return hardware_threads; };
    return s;
  }

  static void set(const char* key, boost::any value) {
    // insert_or_assign replaces a default that is already there, which insert would not do;
    // `false` marks the value as not defaulted.
    app_options.insert_or_assign(key, po::variable_value(std::move(value), false));
  }

  fs::path user_directory() const { return dir_ / "Corvantis Inc./Tandorelle"; }

  fs::path dir_;
  Recorder rec_;
};

// The list is compared after the application's scope has closed, so calls from its destructor
// would show up too. The UI server stops first, although detection and library started after it,
// and the event loop is joined only once the database is closed.
TEST_F(ApplicationBaseTest, RunStartsEverythingInOrderAndStopsInReverseGroups) {
  set("jpeg-locking", true);
  set("png-locking", true);
  {
    TestApplication app(services(), rec_);
    fs::create_directories(user_directory());
    std::ofstream(user_directory() / "ui_port.tmp") << "stale";
    EXPECT_TRUE(app.mainLoop());
  }
  EXPECT_EQ(rec_.calls, (Calls{"image.init",    "image.locking 101", "event.start 4",
                               "db.open",       "db.seed",           "ui.make",
                               "ui.start 7007", "faces.start 2",     "library.start faces",
                               "reg.start",     "main 7007",         "ui.stop",
                               "reg.stop",      "peers.stop",        "upnp.stop",
                               "http.stop",     "library.close",     "faces.stop",
                               "db.save",       "db.close",          "event.release",
                               "event.join",    "image.shutdown"}));
  // The picked port is stored for whoever reads the options later.
  EXPECT_EQ(app_options["port"].as<unsigned short>(), 7007);
  EXPECT_TRUE(fs::is_directory(user_directory() / "ThumbNails"));
  EXPECT_FALSE(fs::exists(user_directory() / "ui_port.tmp"));
  // The identity the network links send, stored once by the constructor.
  EXPECT_EQ(comm::engine_id_string(), Logic::user_agent_string());
  EXPECT_EQ(comm::engine_id_string().rfind("TDEngine/", 0), 0u);
}

TEST_F(ApplicationBaseTest, WithoutServicesEveryStepOnlyLogsAndTheRunStillWorks) {
  TestApplication app({}, rec_);
  EXPECT_TRUE(app.mainLoop());
  EXPECT_EQ(rec_.calls, (Calls{"ui.make", "ui.start 7007", "main 7007", "ui.stop"}));
}

TEST_F(ApplicationBaseTest, FailedStepStopsWhatStartedAndSkipsTheRest) {
  // A failed db.open is followed by neither db.save nor db.close, unlike the library, which is
  // closed after a failed start. When ui.make fails there is no server, hence no ui.stop. In the
  // last row registration had not started, so reg.stop and peers.stop are absent.
  const struct {
    const char* fail;
    Calls expected;
    const char* told;  // the failure as logged, handed to startFailed
  } cases[] = {
      {"db.open",
       {"event.start 4", "db.open", "event.release", "event.join"},
       "startApplicationDB: exception db.open failed"},
      {"ui.make",
       {"event.start 4", "db.open", "db.seed", "ui.make", "db.save", "db.close", "event.release",
        "event.join"},
       "startLocalSocket: exception the UI server did not start"},
      // The library step counts as started before it runs, so a half-open library is closed.
      {"library.start faces",
       {"event.start 4", "db.open", "db.seed", "ui.make", "ui.start 7007", "faces.start 2",
        "library.start faces", "ui.stop", "upnp.stop", "http.stop", "library.close", "faces.stop",
        "db.save", "db.close", "event.release", "event.join"},
       "startLibrary: exception library.start faces failed"},
  };
  for (const auto& c : cases) {
    rec_.calls.clear();
    rec_.fail = c.fail;
    auto s = services();
    s.image_toolkit.reset();
    TestApplication app(std::move(s), rec_);
    EXPECT_FALSE(app.mainLoop()) << c.fail;
    EXPECT_EQ(rec_.calls, c.expected) << c.fail;
    // Comparing with a one-element list also checks that startFailed was called exactly once.
    EXPECT_EQ(app.failures, Calls{c.told}) << c.fail;
    EXPECT_FALSE(tcp_server::running());
  }
}

// mainLoop() still returns true when only a stop step fails. The throw from reg.stop loses the
// peers.stop that follows in its step, while the next step, which begins with upnp.stop, still
// runs.
TEST_F(ApplicationBaseTest, FailingStopStepDoesNotKeepTheOthersFromRunning) {
  rec_.fail = "reg.stop";
  auto s = services();
  s.image_toolkit.reset();
  TestApplication app(std::move(s), rec_);
  EXPECT_TRUE(app.mainLoop());
  EXPECT_EQ(rec_.calls.back(), "event.join");
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "peers.stop"), 0);  // same step
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "upnp.stop"), 1);
}

// An exception from the main loop is absorbed and the stop steps follow. An int thrown by a start
// step instead leaves mainLoop() with no stop step run, so TearDown has to stop a server that is
// still up.
TEST_F(ApplicationBaseTest, MainLoopErrorsStillStopAndUnknownStartErrorsPassOn) {
  {
    rec_.fail = "main 7007";
    TestApplication app({}, rec_);
    EXPECT_TRUE(app.mainLoop());
    EXPECT_EQ(rec_.calls.back(), "ui.stop");
    EXPECT_THROW(app.mainLoop(), applog::assertion_failure);  // runs once only
  }
  tcp_server::stop();
  rec_.calls.clear();
  rec_.fail = "!reg.start";
  auto s = services();
  s.image_toolkit.reset();
  TestApplication app(std::move(s), rec_);
  EXPECT_THROW(app.mainLoop(), int);
  EXPECT_EQ(rec_.calls.back(), "reg.start");  // no stop step ran
}

// Asking for the handle starts detection ahead of mainLoop(); the run then reuses it and stops it
// once. The 16 hardware threads give 4 detection threads.
TEST_F(ApplicationBaseTest, FaceDetectionStartsOnFirstUseOnceOnly) {
  auto s = services(16);
  s.image_toolkit.reset();
  auto app = std::make_shared<TestApplication>(std::move(s), rec_);
  Logic::install_application(app);
  EXPECT_THROW(Logic::install_application(app), applog::assertion_failure);

  const auto faces = Logic::ApplicationBase::face_detection();
  EXPECT_TRUE(faces);
  EXPECT_EQ(Logic::ApplicationBase::face_detection(), faces);
  EXPECT_TRUE(app->mainLoop());
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "faces.start 4"), 1);
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "faces.stop"), 1);
  EXPECT_EQ(rec_.calls.front(), "faces.start 4");  // before any start step
}

TEST_F(ApplicationBaseTest, DetectionThreadsAndLibraryChoice) {
  fs::create_directories(dir_ / "photos");
  std::ofstream(dir_ / "file.txt") << "x";
  // Without the option the thread count follows the hardware between 1 and 4: 16 gives 4, 0 gives
  // 1, 2 gives 2. A given 8 is used as it is, even with 3 hardware threads. A library path that is
  // a plain file or missing leads to neither library.open nor library.start, yet detection still
  // starts.
  const struct {
    unsigned hardware;
    std::optional<unsigned short> given;
    std::optional<std::string> library;
    Calls expected;
  } cases[] = {
      {16, std::nullopt, std::nullopt, {"faces.start 4", "library.start faces"}},
      {0, std::nullopt, std::nullopt, {"faces.start 1", "library.start faces"}},
      {3,
       8,
       (dir_ / "photos").string(),
       {"faces.start 8", "library.open " + (dir_ / "photos").string() + " faces"}},
      {2, std::nullopt, (dir_ / "file.txt").string(), {"faces.start 2"}},
      {2, std::nullopt, (dir_ / "missing").string(), {"faces.start 2"}},
  };
  for (const auto& c : cases) {
    // Options outlive a row: without fresh defaults the third row's 8 threads would still apply in
    // the fourth.
    Logic::parse_default_options();
    Logic::set_directory_defaults(dir_);
    if (c.given) set("detection_threads", *c.given);
    if (c.library) set("library", *c.library);
    rec_.calls.clear();
    Logic::ApplicationServices s;
    s.face_detection = std::make_shared<FakeFaces>(rec_);
    s.library = std::make_shared<FakeLibrary>(rec_);
    s.hardware_threads = [h = c.hardware] { return h; };
    TestApplication app(std::move(s), rec_);
    EXPECT_TRUE(app.mainLoop());
    // The filter lets faces.stop fall out, so library.close is the last entry kept. It is recorded
    // even in rows where no library was opened.
    Calls started;
    for (const auto& call : rec_.calls)
      if (call.rfind("faces.start", 0) == 0 || call.rfind("library.", 0) == 0)
        started.push_back(call);
    started.pop_back();  // library.close
    EXPECT_EQ(started, c.expected) << c.hardware;
  }
}

}  // namespace
