/*
 * Declares the engine's command-line options and fills the process-wide option map with their
 * defaults. The registry is seeded from a table on first use and grows through add_option;
 * parse_default_options runs the parser on an empty command line against it, replaces the map with
 * the result and then stores the folder paths. An option therefore has to be added before that
 * parse for its default to appear. The folder and database functions read the stored paths, so
 * they need set_directory_defaults to have run first.
 */
#include "TDEngine/base/app_options.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <boost/make_shared.hpp>
#include <boost/program_options/parsers.hpp>

#include "TDEngine/base/number_option.hpp"
#include "platform/paths.hpp"

boost::program_options::variables_map app_options;

namespace po = boost::program_options;

namespace Logic {

namespace {

// The slash makes this two folder levels, and ensure_directory creates whichever of them is
// missing.
constexpr const char* k_company_folder = "Corvantis Inc./Tandorelle";
constexpr const char* k_thumbnail_folder = "ThumbNails";
constexpr const char* k_user_database = "tandorelle.db";

using option_list = std::vector<boost::shared_ptr<po::option_description>>;

void append_option(option_list& list, const std::string& name_spec, option_kind kind,
                   const std::string& description) {
  const po::value_semantic* semantic = nullptr;
  switch (kind) {
    case option_kind::flag:
      // A switch carries a default of false, which is why flags are in the map even after an empty
      // command line, while the other kinds stay absent.
      semantic = po::bool_switch();
      break;
    case option_kind::number:
      // The argument is the smallest value accepted: "0" parses for a number but is refused for a
      // count.
      semantic = new number_option(0);
      break;
    case option_kind::count:
      semantic = new number_option(1);
      break;
    case option_kind::text:
      semantic = po::value<std::string>();
      break;
  }
  // The description takes ownership of the semantic object allocated above.
  list.push_back(
      boost::make_shared<po::option_description>(name_spec.c_str(), semantic, description.c_str()));
}

// A function-local static is built on the first call, so add_option works even from another file's
// static initialiser, and the engine's own options still come first.
option_list& option_registry() {
  static option_list list = [] {
    option_list engine;
    const struct {
      const char* name;
      option_kind kind;
      const char* description;
    } table[] = {
        {"debug,d", option_kind::flag, "enable debug mode"},
        {"headless", option_kind::flag, "run headless (don't create tray icon)"},
        {"port,p", option_kind::number, "port for local UI connection"},
        {"remote-ui,r", option_kind::text, "connect local UI to remote engine (username:password)"},
        {"library", option_kind::text, "open library at specific location"},
        {"auto-accept-invite", option_kind::flag, "auto accept all invites after one minute delay"},
        {"event_threads", option_kind::count, "number of threads to service global event loop"},
        {"detection_threads", option_kind::count, "number of threads used for face detection"},
        {"comm_threads", option_kind::count, "number of threads used for UI communication"},
        {"jpeg-locking", option_kind::flag, "do extra locking when loading and saving jpeg data"},
        {"tiff-locking", option_kind::flag, "do extra locking when loading tiff data"},
        {"png-locking", option_kind::flag, "do extra locking when loading png data"},
        {"reg-test", option_kind::flag, "use development registration server"},
        {"reg", option_kind::text, "use alternate registration server (host:port)"},
        {"proxy-test", option_kind::flag, "use development proxy server"},
        {"proxy", option_kind::text, "use alternate proxy server (host:port)"},
        {"backup-test", option_kind::flag, "use development backup server"},
        {"backup", option_kind::text, "use alternate backup server (host:port)"},
        {"partner,b", option_kind::text, "partner id for branding"},
        {"service-ca", option_kind::text,
         "CA certificate file (PEM) the engine's service servers must chain to"},
    };
    // This must not go through add_option: that would call option_registry again while its static
    // list is still being initialised.
    for (const auto& o : table) append_option(engine, o.name, o.kind, o.description);
    return engine;
  }();
  return list;
}

// The true marks the value as defaulted, so defaulted() can tell it from one the user gave. The
// map's own operator[] is read-only, hence insert_or_assign.
void store_defaulted(const char* key, boost::any value) {
  app_options.insert_or_assign(key, po::variable_value(std::move(value), true));
}

// Creates `dir` and its missing parents.  The folders we make hold the user's databases and
// logs, so they are closed to other users; folders that already exist are left as they are.
void ensure_directory(const std::filesystem::path& dir) {
  if (std::filesystem::exists(dir)) return;
  std::filesystem::path partial;
  // Walks down from the root: for /a/b/c it tries /a, then /a/b, then /a/b/c. A folder that
  // another process makes between the check and mkdir gives EEXIST, which counts as success.
  for (const auto& part : dir) {
    partial /= part;
    if (std::filesystem::exists(partial)) continue;
    // Private from the start: never a moment open to others.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::filesystem::filesystem_error("create_directory", partial,
                                              std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

void add_option(const std::string& name_spec, option_kind kind, const std::string& description) {
  append_option(option_registry(), name_spec, kind, description);
}

// This refers to the live registry, so a later add_option shows through it and may invalidate
// iterators into it.
const option_list& declared_options() { return option_registry(); }

void parse_default_options() {
  po::options_description all;
  for (const auto& option : declared_options()) all.add(option);
  po::variables_map defaults;
  po::store(po::command_line_parser(std::vector<std::string>{}).options(all).run(), defaults);
  // The whole map is replaced, dropping anything stored before, so the folder defaults have to
  // come after this.
  app_options = std::move(defaults);
  set_directory_defaults();
}

void set_directory_defaults(const std::filesystem::path& app_data) {
  const std::filesystem::path user = app_data / k_company_folder;
  // Stored as a path, not a string, because as<std::filesystem::path>() needs exactly that type
  // and throws otherwise.
  store_defaulted(k_user_directory, user);
  store_defaulted(k_thumbnail_directory, user / k_thumbnail_folder);
}

void set_directory_defaults() { set_directory_defaults(platform::app_data_path()); }

void ensure_user_directories() {
  ensure_directory(app_options[k_user_directory].as<std::filesystem::path>());
  ensure_directory(app_options[k_thumbnail_directory].as<std::filesystem::path>());
}

std::filesystem::path user_database_path() {
  return app_options[k_user_directory].as<std::filesystem::path>() / k_user_database;
}

}  // namespace Logic
