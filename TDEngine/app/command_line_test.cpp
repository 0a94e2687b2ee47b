/*
 * Checks how command-line arguments are merged over the defaults, which inputs are refused, what
 * the help text looks like and how the `remote-ui` password is masked. The parsing tests go
 * through parse(), which adds the program name, and look at the global `app_options` afterwards.
 * The fixture sets fresh defaults before each test because that map would otherwise carry values
 * from one test to the next.
 */
#include "TDEngine/app/command_line.hpp"

#include <gtest/gtest.h>

#include <boost/program_options/errors.hpp>
#include <sstream>
#include <vector>

#include "TDEngine/base/app_options.hpp"

namespace {

namespace po = boost::program_options;

// Parses `args` (after the program name) on top of fresh defaults.
bool parse(std::vector<const char*> args, std::ostream& out) {
  // The parser skips the first argument as the program name, so without this the first real option
  // would be lost.
  args.insert(args.begin(), "TDEngine");
  return Logic::parse_command_line(static_cast<int>(args.size()), args.data(), out);
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logic::parse_default_options();
    Logic::set_directory_defaults("/home/u/.local/share");
  }
  std::ostringstream out_;
};

// Switches are present and false, so they can be read without asking first. Options with a value
// are absent until given, so a reader has to check count() before as<>().
TEST_F(CommandLineTest, DefaultsHoldAllSwitchesAndFoldersButNoValuedOptions) {
  ASSERT_TRUE(parse({}, out_));
  for (const char* flag :
       {"debug", "headless", "auto-accept-invite", "jpeg-locking", "tiff-locking", "png-locking",
        "reg-test", "proxy-test", "backup-test"}) {
    ASSERT_EQ(app_options.count(flag), 1u) << flag;
    EXPECT_FALSE(app_options[flag].as<bool>()) << flag;
  }
  for (const char* valued :
       {"help", "port", "remote-ui", "library", "event_threads", "detection_threads",
        "comm_threads", "reg", "proxy", "backup", "partner", "service-ca"})
    EXPECT_EQ(app_options.count(valued), 0u) << valued;
  EXPECT_EQ(app_options[Logic::k_user_directory].as<std::filesystem::path>(),
            "/home/u/.local/share/Corvantis Inc./Tandorelle");
  EXPECT_EQ(app_options[Logic::k_thumbnail_directory].as<std::filesystem::path>(),
            "/home/u/.local/share/Corvantis Inc./Tandorelle/ThumbNails");
  EXPECT_EQ(Logic::user_database_path(),
            "/home/u/.local/share/Corvantis Inc./Tandorelle/tandorelle.db");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CommandLineTest, GivenValuesReplaceDefaultsAndKeepTheirTypes) {
  // Mixes the accepted forms: short switch, separate value, value attached to a short letter, and
  // value after '='.
  ASSERT_TRUE(parse({"-d", "--port", "5000", "-ruser:pw", "--library=/photos", "--comm_threads",
                     "2", "--partner", "acme"},
                    out_));
  EXPECT_TRUE(app_options["debug"].as<bool>());
  // as<>() throws when the stored type differs, so these lines check the type as well as the
  // value.
  EXPECT_EQ(app_options["port"].as<unsigned short>(), 5000);
  EXPECT_EQ(app_options["remote-ui"].as<std::string>(), "user:pw");
  EXPECT_EQ(app_options["library"].as<std::string>(), "/photos");
  EXPECT_EQ(app_options["comm_threads"].as<unsigned short>(), 2);
  EXPECT_EQ(app_options["partner"].as<std::string>(), "acme");
  EXPECT_EQ(app_options.count(Logic::k_user_directory), 1u);  // kept through the merge
}

TEST_F(CommandLineTest, HelpWritesTheOptionTableAndAsksToEnd) {
  EXPECT_FALSE(parse({"--port", "5000", "--help"}, out_));
  const std::string text = out_.str();
  // The library adds the colon and line break after the caption.
  EXPECT_EQ(text.rfind("Allowed options:\n", 0), 0u) << text;
  EXPECT_NE(text.find("  --help "), std::string::npos);
  EXPECT_NE(text.find("-p [ --port ] arg"), std::string::npos);
  // Declaration order is the listing order.
  EXPECT_LT(text.find("--debug"), text.find("--headless"));
  // The blank after "--backup" keeps the search from stopping at "--backup-test".
  EXPECT_LT(text.find("--backup "), text.find("--partner"));
  // Measures each line without its line break; the limit is the 80 columns the description is
  // built with.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
}

TEST_F(CommandLineTest, ErrorsThrowAndLeaveTheOptionsAlone) {
  // 65536 is one more than an unsigned short holds. Signs, an empty value, a missing value, a
  // repeated option and a thread count of 0 are refused as well.
  const std::vector<std::vector<const char*>> bad = {
      {"--no-such-option"},
      {"--port", "65536"},
      {"--port=-1"},
      {"--port", "+5"},
      {"--port", ""},
      {"--port"},
      {"stray"},
      {"--comm_threads", "0"},
      {"--event_threads=0"},
      {"--detection_threads", "0"},
      {"--port", "1", "--port", "2"},
      {"--re", "x"}};  // ambiguous between --remote-ui, --reg and --reg-test
  for (const auto& args : bad) {
    EXPECT_THROW(parse(args, out_), po::error) << args[0];
    // Matters most for the repeated --port, where the first value is valid by itself: even that
    // one must not reach the global options.
    EXPECT_EQ(app_options.count("port"), 0u) << args[0];
    EXPECT_EQ(app_options.count(Logic::k_user_directory), 1u);
  }
  // The accepted edges: port 0 is allowed although a thread count of 0 is not, and 65535 is the
  // largest value of the type.
  EXPECT_TRUE(parse({"--port", "0", "--comm_threads", "65535"}, out_));
  EXPECT_EQ(app_options["port"].as<unsigned short>(), 0);
}

// Needs no fixture, as masking reads nothing but the arguments it is given.
TEST(MaskedCommandLineTest, HidesTheRemoteUiPasswordInEveryForm) {
  // The last rows guard against hiding too much: "reg" shares two letters with "remote-ui" but is
  // no prefix of it, so "host:80" stays readable, as do the colons in --partner and --library
  // values.
  const struct {
    std::vector<const char*> argv;
    const char* expected;
  } cases[] = {
      {{"TDEngine", "--remote-ui", "bob:pw"}, "TDEngine --remote-ui bob:<hidden>"},
      {{"TDEngine", "--remote-ui=bob:pw:x"}, "TDEngine --remote-ui=bob:<hidden>"},
      {{"TDEngine", "--remote", "bob:pw"}, "TDEngine --remote bob:<hidden>"},
      {{"TDEngine", "-r", "bob:pw"}, "TDEngine -r bob:<hidden>"},
      {{"TDEngine", "-rbob:pw"}, "TDEngine -rbob:<hidden>"},
      {{"TDEngine", "-dr", "bob:pw", "-p", "5"}, "TDEngine -dr bob:<hidden> -p 5"},
      {{"TDEngine", "-r", "bob"}, "TDEngine -r bob"},                    // no password given
      {{"TDEngine", "-pr", "-r", "a:b"}, "TDEngine -pr -r a:<hidden>"},  // "r" is -p's value
      {{"TDEngine", "--reg", "host:80", "--partner", "x:y"},
       "TDEngine --reg host:80 --partner x:y"},
      {{"TDEngine", "--library", "/a:b"}, "TDEngine --library /a:b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Logic::masked_command_line(static_cast<int>(c.argv.size()), c.argv.data()),
              c.expected);
}

}  // namespace
