/*
 * Turns argv into `app_options` and keeps the `remote-ui` password out of the log and the
 * process's argument memory. One scanner, remote_ui_values, finds where such values start; masking
 * and scrubbing both build on it, so they agree on what is secret. Parsing works on a local map
 * and replaces the global one only at the end, so a throw on the way leaves the options as they
 * were.
 */
#include "TDEngine/app/command_line.hpp"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "TDEngine/base/app_options.hpp"
#include "applog/logger.hpp"

namespace po = boost::program_options;

namespace Logic {

namespace {

constexpr std::string_view k_remote_ui = "remote-ui";
constexpr char k_remote_ui_short = 'r';
constexpr std::string_view k_hidden = "<hidden>";
// Short letters of options that take a value: the rest of a grouped token is their value.
constexpr std::string_view k_valued_short_letters = "pbr";

constexpr unsigned k_line_length = 80;
constexpr unsigned k_min_description_width = 40;

// Cuts at the first colon, so "bob:pw:x" becomes "bob:<hidden>". A value without a colon holds no
// password and is returned unchanged.
std::string hide_password(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, colon + 1)) + std::string(k_hidden);
}

// True when `name` (without dashes) is one the parser may take for "remote-ui".
bool names_remote_ui(std::string_view name) {
  // Any non-empty prefix counts, even "re", which the parser rejects as ambiguous; a longer name
  // such as "remote-uix" does not match.
  return !name.empty() && k_remote_ui.substr(0, name.size()) == name;
}

// Serves both as the parser's grammar and as the help text, so the two cannot drift apart.
po::options_description help_description() {
  po::options_description description("Allowed options", k_line_length, k_min_description_width);
  description.add_options()("help", "produce help message");
  for (const auto& option : declared_options()) description.add(option);
  return description;
}

}  // namespace

namespace {

// Where the value of `remote-ui` starts in each argument that holds one: (index, offset).
std::vector<std::pair<int, std::size_t>> remote_ui_values(int argc, const char* const argv[]) {
  // Holds at most one entry per argument, in rising index order; masked_command_line relies on
  // this to walk it with a single iterator. For "--remote-ui=bob:pw" the '=' is at 9 in the body,
  // so the offset is 2 + 9 + 1 = 12, the 'b'.
  std::vector<std::pair<int, std::size_t>> found;
  bool value_next = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (value_next) {
      found.emplace_back(i, 0);
      value_next = false;
    } else if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      const std::string_view body = arg.substr(2);
      const auto eq = body.find('=');
      if (names_remote_ui(body.substr(0, eq))) {
        if (eq == std::string_view::npos)
          value_next = true;
        else
          found.emplace_back(i, 2 + eq + 1);
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      // Walks a group such as "-dr": 'd' is a switch and is passed over, 'r' is last, so its value
      // is the next argument. The first valued letter ends the walk, so in "-pr" the 'r' is the
      // value of 'p'.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        if (k_valued_short_letters.find(arg[k]) == std::string_view::npos) continue;
        if (arg[k] == k_remote_ui_short) {
          if (k + 1 == arg.size())
            value_next = true;
          else
            found.emplace_back(i, k + 1);
        }
        break;
      }
    }
  }
  return found;
}

}  // namespace

std::string masked_command_line(int argc, const char* const argv[]) {
  const auto values = remote_ui_values(argc, argv);
  std::string text;
  auto next = values.begin();
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    std::string shown(arg);
    if (next != values.end() && next->first == i) {
      shown = std::string(arg.substr(0, next->second)) + hide_password(arg.substr(next->second));
      ++next;
    }
    if (i > 0) text += ' ';
    text += shown;
  }
  return text;
}

void scrub_remote_ui_password(int argc, char* argv[]) {
  for (const auto& [index, offset] : remote_ui_values(argc, argv)) {
    char* value = argv[index] + offset;
    char* colon = std::strchr(value, ':');
    if (!colon) continue;
    // Overwrites in place up to the terminator, so the length stays the same: "bob:pw" becomes
    // "bob:**".
    for (char* c = colon + 1; *c; ++c) *c = '*';
  }
}

bool parse_command_line(int argc, const char* const argv[], std::ostream& out) {
  // Logged before parsing, so a line that is then rejected is in the log too.
  TD_LOG(applog::INFO) << "command line: " << masked_command_line(argc, argv);

  const po::options_description description = help_description();
  po::variables_map given;
  const po::parsed_options parsed = po::command_line_parser(argc, argv).options(description).run();
  // The engine takes no positional arguments; the parser would silently drop them.
  for (const std::string& stray : po::collect_unrecognized(parsed.options, po::include_positional))
    throw po::error("unexpected argument '" + stray + "'");
  po::store(parsed, given);

  TD_LOG(applog::DEBUG) << "command line notify";
  // Has to come before `app_options` is touched, since a notifier may throw.
  po::notify(given);

  // Defaults fill only the keys the command line left out, so a given value wins and entries such
  // as the directories survive the replacement.
  for (const auto& [key, value] : app_options)
    if (given.count(key) == 0) given.insert({key, value});
  app_options = std::move(given);
  TD_LOG(applog::DEBUG) << "command line parse done";

  // Checked last, so a bad option next to --help throws instead of printing the table.
  if (app_options.count("help")) {
    out << description << std::endl;
    return false;
  }
  return true;
}

}  // namespace Logic
