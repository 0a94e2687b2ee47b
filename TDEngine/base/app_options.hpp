// The engine's settings from its command line: the process-wide option map `app_options`,
// the declared options and the user folders derived from them.
//
// Every component reads its command-line settings from `app_options`; there is no
// configuration file for them.  The map is filled on the main thread before any other thread
// exists (parse_default_options, parse_command_line) and afterwards written only on the main
// thread during start-up (`file_logger`, `port`); other threads only read it.
//
// Valued options are present only when given (test with count() before as<>()); switches are
// always present.  Numbers are `unsigned short`, texts `std::string`, the two folders
// `std::filesystem::path`.
#pragma once

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/shared_ptr.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern boost::program_options::variables_map app_options;

namespace Logic {

// Keys the engine stores itself (beside the long option names).
inline constexpr const char* k_user_directory = "user_directory";
inline constexpr const char* k_thumbnail_directory = "thumbnail_directory";
inline constexpr const char* k_file_logger = "file_logger";

enum class option_kind {
  flag,    // takes no value; default false; always present
  number,  // unsigned 16-bit; present only when given
  count,   // unsigned 16-bit thread count, at least 1; present only when given
  text,    // present only when given
};

// Declares one option.  `name_spec` is the long name, optionally ",x" for a short letter.
// Options are listed by `help` in the order of declaration; the engine's own come first.
void add_option(const std::string& name_spec, option_kind kind, const std::string& description);

// The declared options (without `help`), in order of declaration.
const std::vector<boost::shared_ptr<boost::program_options::option_description>>&
declared_options();

// Fills `app_options` with the defaults of every declared option, then the folder defaults.
void parse_default_options();

// Stores `user_directory` and `thumbnail_directory` as defaulted values, under
// `app_data` (the user's application-data folder).  Creates nothing on disk.
void set_directory_defaults(const std::filesystem::path& app_data);
void set_directory_defaults();  // under platform::app_data_path()

// Creates `user_directory` and `thumbnail_directory` (and missing parents, mode 0700) when
// they do not exist; an existing path is left alone.  Throws std::filesystem::filesystem_error.
void ensure_user_directories();

// `user_directory` / "tandorelle.db".
std::filesystem::path user_database_path();

}  // namespace Logic
