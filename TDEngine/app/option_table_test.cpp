// Every declared command-line option, parsed as the program parses it, shows its effect where
// the engine reads it.  A new option without a row here fails the walk.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TDEngine/app/application_base.hpp"
#include "TDEngine/app/command_line.hpp"
#include "TDEngine/app/event_loop.hpp"
#include "TDEngine/app/image_toolkit.hpp"
#include "TDEngine/backup/backup_manager.hpp"
#include "TDEngine/backup/proxy_manager.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/base/file_log.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "TDEngine/ui_core/tcp_server.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/tls_connection.hpp"
#include "dba/test_support.hpp"
#include "icache/codec_locks.hpp"

namespace option_table_test {

namespace fs = std::filesystem;
using namespace Logic;

// The steps of the application object, callable one by one.
class probe_application : public ApplicationBase {
 public:
  using ApplicationBase::ApplicationBase;
  using ApplicationBase::startEventLoop;
  using ApplicationBase::startFaceDetection;
  using ApplicationBase::startLibrary;
  using ApplicationBase::startLocalSocket;
  using ApplicationBase::startLogging;
  using ApplicationBase::stopEventLoop;
  using ApplicationBase::stopFaceDetection;
  using ApplicationBase::stopLocalSocket;

 protected:
  // start-up steps are called singly by the rows, so the loop has nothing to do.
  void mainLoop(std::uint16_t) override {}
};

// Writes down which of the two calls start-up made, and with which path, without touching a
// database.
class recording_library : public LibraryService {
 public:
  void open(const std::string& path, const std::shared_ptr<FaceDetection>&) override {
    opened.push_back("open " + path);
  }
  void start(const std::shared_ptr<FaceDetection>&) override { opened.push_back("start"); }
  void close() override {}
  std::vector<std::string> opened;
};

// Keeps the thread count that start-up worked out and hands back an idle detection object.
class counting_detection : public FaceDetectionService {
 public:
  std::shared_ptr<FaceDetection> start(unsigned n) override {
    threads = n;
    return idle_face_detection();
  }
  void stop(FaceDetection&) override {}
  unsigned threads = 0;
};

// The UI server as start-up makes it: what it was asked for.
struct server_request {
  unsigned threads = 0;
  std::optional<std::uint16_t> port;
  bool relayed = false;
  std::string relay_user;
};

class recording_server : public UiServer {
 public:
  explicit recording_server(server_request& r) : request_(r) {}
  // Without a requested port the answer is 40000, which stands for the port the system would pick.
  // The remote-ui row expects to find that number in the "port" option afterwards.
  std::uint16_t local_port() const override { return request_.port.value_or(40000); }
  void set_factory(ConversationFactory factory) override {
    // A relay in the factory is the sign that start-up chose the relayed way, as it is expected to
    // do for --remote-ui and not for a plain port.
    request_.relayed = factory.relay.has_value();
  }
  void stop(std::chrono::seconds) override {}

 private:
  // Refers to the caller's object, which must outlive the server. local_socket() sees to this by
  // stopping the server before it returns.
  server_request& request_;
};

struct idle_relay : RelayManager {
  void start() override {}
  void stop() override {}
};

// Counts the places where `part` begins. The search resumes one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives each test a temporary folder and an open user database in it, installed as the
// process-wide one. The options are process-wide as well, so they are put back to their defaults
// at the end.
class OptionTableTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // The registration manager keeps its accounts in the user database.
    users_ = Data::UserDB::create();
    users_->open(path("tandorelle.db"));
    Data::UserDB::install(users_);
  }
  void TearDown() override {
    parse_default_options();
    // Undoes SetUp() in reverse: the global reference goes first, then the fixture's own, and the
    // base class ends the folder last.
    Data::UserDB::release();
    users_.reset();
    temp_dir_test::TearDown();
  }

  // Parses `args` (after the program name) as the program does, on fresh defaults.
  static void parse(const std::vector<const char*>& args) {
    // The parser expects the program name in front, as main() gets it: {"-p", "5000"} becomes
    // three arguments.
    std::vector<const char*> argv{"TDEngine"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::ostringstream out;
    parse_default_options();
    // ASSERT_TRUE leaves only this helper, which has to return void for it; the calling test goes
    // on.
    ASSERT_TRUE(parse_command_line(static_cast<int>(argv.size()), argv.data(), out));
  }

  // The UI server step: what the server was asked for.
  static server_request local_socket() {
    server_request request;
    // The makers write into the local `request` by reference. The relay maker notes the user name
    // alone, so for "ann:pw" the row can compare "ann".
    tcp_server::set_dependencies({[&](unsigned threads, std::optional<std::uint16_t> port) {
                                    request.threads = threads;
                                    request.port = port;
                                    return std::make_shared<recording_server>(request);
                                  },
                                  [&](const std::string& user, const std::string&) {
                                    request.relay_user = user;
                                    return std::make_shared<idle_relay>();
                                  },
                                  [] {}});
    {
      // The application object and the server are gone before the makers are reset, and the makers
      // before `request` leaves scope.
      probe_application app;
      app.startLocalSocket();
      tcp_server::stop();
    }
    tcp_server::set_dependencies({});
    return request;
  }

  // Runs only the library step and returns the calls it made: "open <path>" when --library names a
  // folder, "start" when it does not.
  static std::vector<std::string> library_step() {
    auto library = std::make_shared<recording_library>();
    ApplicationServices services;
    services.library = library;
    probe_application app(services);
    app.startLibrary();
    return library->opened;
  }

  // The codec locking switches (jpeg, tiff, png) once the application object is made with
  // the engine's image service.
  static std::string switches_after_construction() {
    using icache::detail::codec;
    using icache::detail::locking_enabled;
    ApplicationServices services;
    services.image_toolkit = std::make_shared<EngineImageToolkit>();
    probe_application app(services);
    std::string text;
    // One digit for each codec in this order: "110" means that jpeg and tiff lock and png does
    // not.
    for (const codec c : {codec::jpeg, codec::tiff, codec::png})
      text += locking_enabled(c) ? '1' : '0';
    return text;
  }

  // Shows what the options make of a known default, registration.test:443. With --reg-test the
  // host stays and the port becomes 8211; --reg alpha:9000 replaces both; with neither the default
  // comes through unchanged.
  static Endpoint registration_endpoint() {
    RegManagerSettings s;
    s.default_endpoint = {"registration.test", "443"};
    s.tls_context = comm::make_tls_context(false);
    RegManager::configure(s, {});
    Endpoint endpoint;
    {
      // The inner block lets go of this reference before the manager is stopped below.
      auto manager = RegManager::instance();
      endpoint = manager->endpoint();
    }
    RegManager::instance()->stop();  // ends this manager: the next one reads the options again
    RegManager::configure(std::nullopt, {});
    return endpoint;
  }

  // The fixture's own reference to the database that SetUp() installs globally.
  std::shared_ptr<Data::UserDB> users_;
};

// Each row names an option, the arguments that set it and a check at the place where the engine
// reads it. The names are first compared with the declared options, then each row is parsed on
// fresh defaults and checked, and at last the same readers are asked without options. The order of
// the rows matters, because some effects, such as the codec switches, last for the whole process.
TEST_F(OptionTableTest, EveryOptionReachesItsReader) {
  const std::string photos = path("photos");
  fs::create_directories(photos);
  const std::string home = path("home");
  // Kept for comparison: the proxy-test row expects this host with another port, and the run
  // without options expects it unchanged.
  const Endpoint relay = default_relay_endpoint();

  // `option` is the long name even where `args` uses a short form such as -d or -b. The arguments
  // are bare pointers, so a string behind one, like `photos`, must live until the last row has
  // run.
  struct row {
    const char* option;
    std::vector<const char*> args;
    std::function<void()> check;
  };
  const std::vector<row> rows = {
      {"debug",
       {"-d"},
       [&] {
         // Both folders are set inside the temporary folder before logging starts, which keeps the
         // test out of the user's own directories. The final `true` marks the values as defaults,
         // not as given on the command line. This has to come after parse(), which resets the
         // options.
         app_options.insert_or_assign(k_user_directory, boost::program_options::variable_value(
                                                            boost::any(fs::path(home)), true));
         app_options.insert_or_assign(
             k_thumbnail_directory,
             boost::program_options::variable_value(boost::any(fs::path(home) / "t"), true));
         probe_application app;
         app.startLogging();
         ASSERT_TRUE(file_logger());
         EXPECT_EQ(file_logger()->threshold(), applog::TRACE);
         // The sink would otherwise stay registered and take the log lines of the later rows.
         applog::remove_sink(file_logger());
       }},
      // Read by nothing in the engine: accepted and kept.
      {"headless", {"--headless"}, [] { EXPECT_TRUE(app_options["headless"].as<bool>()); }},
      {"port",
       {"-p", "5000"},
       [] {
         const server_request r = local_socket();
         EXPECT_EQ(r.port, std::optional<std::uint16_t>(5000));
         EXPECT_FALSE(r.relayed);
       }},
      {"remote-ui",
       {"--remote-ui", "ann:pw"},
       [] {
         const server_request r = local_socket();
         EXPECT_TRUE(r.relayed);
         EXPECT_EQ(r.relay_user, "ann");
         EXPECT_EQ(r.port, std::nullopt);  // the system picks it, and it is stored
         EXPECT_EQ(app_options["port"].as<unsigned short>(), 40000);
       }},
      {"library",
       {"--library", photos.c_str()},
       [&] { EXPECT_EQ(library_step(), std::vector<std::string>{"open " + photos}); }},
      {"auto-accept-invite",
       {"--auto-accept-invite"},
       [] {
         // Starts from default options, so a true flag can only come from the hooks. The run
         // without options at the end checks the opposite case.
         PeerMonitorOptions options;
         RegManager::install_peer_monitor_hooks(options);
         EXPECT_TRUE(options.auto_accept_invite);
       }},
      {"event_threads",
       {"--event_threads", "3"},
       [] {
         // The process-wide pool runs once per process: this is its only start here.
         ApplicationServices services;
         services.event_loop = std::make_shared<EngineEventLoop>();
         probe_application app(services);
         app.startEventLoop();
         // Proves that three threads run at once: each task counts down and then blocks, so one
         // thread cannot serve two of them. With fewer than three threads the wait below would not
         // end.
         std::latch all_running(3);
         std::latch release(1);
         for (int i = 0; i < 3; ++i)
           boost::asio::post(comm::global_event_pool().pool().get_io_service(), [&] {
             all_running.count_down();
             release.wait();
           });
         all_running.wait();
         // Counted while the tasks are still held. The space put in front of the text lets a name
         // at its very start match " EVENT" like the others, and the space in the pattern keeps
         // out names that merely end in EVENT.
         EXPECT_EQ(count_of(" " + applog::active_threads_text(), " EVENT"), 3u)
             << applog::active_threads_text();
         // Frees the tasks before the loop is stopped, so that no pool thread is still blocked on
         // a latch at that point.
         release.count_down();
         // Starting the event loop must also have given the library's idle analysis a pool.
         EXPECT_TRUE(Data::LibDB::idle_analysis().pool.has_value());
         app.stopEventLoop();
       }},
      {"detection_threads",
       {"--detection_threads", "3"},
       [] {
         auto detection = std::make_shared<counting_detection>();
         ApplicationServices services;
         services.face_detection = detection;
         // A fixed processor count makes the result independent of the machine that runs the test.
         services.hardware_threads = [] { return 16u; };
         probe_application app(services);
         app.startFaceDetection();
         EXPECT_EQ(detection->threads, 3u);
         app.stopFaceDetection();
       }},
      {"comm_threads", {"--comm_threads", "2"}, [] { EXPECT_EQ(local_socket().threads, 2u); }},
      // A switch once on stays on: each row sees the switches of the rows before it.
      {"jpeg-locking",
       {"--jpeg-locking"},
       [&] { EXPECT_EQ(switches_after_construction(), "100"); }},
      {"tiff-locking",
       {"--tiff-locking"},
       [&] { EXPECT_EQ(switches_after_construction(), "110"); }},
      {"png-locking", {"--png-locking"}, [&] { EXPECT_EQ(switches_after_construction(), "111"); }},
      {"reg-test",
       {"--reg-test"},
       [] {
         EXPECT_EQ(registration_endpoint(), (Endpoint{"registration.test", "8211"}));
       }},
      {"reg",
       {"--reg", "alpha:9000"},
       [] {
         EXPECT_EQ(registration_endpoint(), (Endpoint{"alpha", "9000"}));
       }},
      {"proxy-test",
       {"--proxy-test"},
       [&] {
         // This option changes the port alone: the host is still the default relay's. The proxy
         // manager and the peer manager each read the option for themselves, so both are asked.
         EXPECT_EQ(ProxyManagerSettings::from_options().endpoint, (Endpoint{relay.host, "8116"}));
         EXPECT_EQ(PeerManagerSettings::from_options().port, "8116");
       }},
      {"proxy",
       {"--proxy", "relay.example:7000"},
       [] {
         // One option serves two readers here too; the proxy manager is checked for host and port,
         // the peer manager for the host.
         EXPECT_EQ(ProxyManagerSettings::from_options().endpoint,
                   (Endpoint{"relay.example", "7000"}));
         EXPECT_EQ(PeerManagerSettings::from_options().host, "relay.example");
       }},
      // Read by nothing in the engine: accepted and kept.
      {"backup-test",
       {"--backup-test"},
       [] { EXPECT_TRUE(app_options["backup-test"].as<bool>()); }},
      {"backup",
       {"--backup", "vault.example:9443"},
       [] {
         EXPECT_EQ(BackupManagerSettings::from_options().endpoint,
                   (Endpoint{"vault.example", "9443"}));
       }},
      {"partner",
       {"-b", "acme"},
       [] {
         const json::value details = RegConnection::version_details(this_build(), "agent");
         EXPECT_EQ(details["PartnerId"], json::value("acme"));
       }},
      {"service-ca",
       {"--service-ca", "/nonexistent/ca.pem"},
       [] {
         // The error text carries the path, which shows that the option reached the reader without
         // needing a real certificate. A return without an exception counts as a failure.
         try {
           service_ca_pem();
           ADD_FAILURE() << "the named file was not read";
         } catch (const std::runtime_error& e) {
           EXPECT_STREQ(e.what(), "cannot read service CA file: /nonexistent/ca.pem");
         }
       }},
  };

  // Comparing whole sets catches both directions: a declared option that has no row, and a row
  // whose option is no longer declared.
  std::set<std::string> declared, covered;
  for (const auto& option : declared_options()) declared.insert(option->long_name());
  for (const row& r : rows) covered.insert(r.option);
  EXPECT_EQ(covered, declared);

  // Rows run in table order, which the locking rows rely on: they expect "100", then "110", then
  // "111".
  for (const row& r : rows) {
    SCOPED_TRACE(r.option);
    parse(r.args);
    // An exception fails only the row it came from, and the rows after it still run. An ASSERT
    // inside a check likewise leaves just that check.
    try {
      r.check();
    } catch (const std::exception& e) {
      ADD_FAILURE() << r.option << ": " << e.what();
    }
  }

  // Without the options, the same readers show the defaults.
  parse({});
  // With no --library the step calls start() and opens no path. The locking switches are not asked
  // again, since the rows above have left them on.
  EXPECT_EQ(library_step(), std::vector<std::string>{"start"});
  EXPECT_EQ(local_socket().threads, tcp_server::k_default_threads);
  PeerMonitorOptions options;
  RegManager::install_peer_monitor_hooks(options);
  EXPECT_FALSE(options.auto_accept_invite);
  EXPECT_EQ(ProxyManagerSettings::from_options().endpoint, relay);
  EXPECT_EQ(registration_endpoint(), (Endpoint{"registration.test", "443"}));
  // Without a partner the key is absent altogether, not present with an empty value.
  EXPECT_EQ(RegConnection::version_details(this_build(), "agent").count("PartnerId"), 0u);
}

// --help prints the table and ends the program before anything starts.
TEST_F(OptionTableTest, HelpPrintsTheTableAndStopsTheProgram) {
  // The port option stands after --help to show that help wins even when other valid options
  // follow.
  const char* argv[] = {"TDEngine", "--help", "-p", "5000"};
  std::ostringstream out;
  parse_default_options();
  EXPECT_FALSE(parse_command_line(4, argv, out));
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the heading.
  EXPECT_EQ(out.str().rfind("Allowed options", 0), 0u) << out.str();
  // Walks the declared options themselves, so a new one is checked here without any change to the
  // test.
  for (const auto& option : declared_options())
    EXPECT_NE(out.str().find("--" + option->long_name()), std::string::npos) << option->long_name();
}

}  // namespace option_table_test
