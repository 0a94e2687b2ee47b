// Reading the engine's command line into `app_options`.
//
// Runs on the main thread before anything else is started.
#pragma once

#include <ostream>
#include <string>

namespace Logic {

// The line printed to standard error after a command-line error.
inline constexpr const char* k_usage_line = "Usage: TDEngine [options]  (--help lists them)";

// Logs "command line: " and the arguments (the password of `remote-ui` hidden), parses them
// into `app_options` on top of what it holds (parse_default_options first), and with `help`
// writes the option table captioned "Allowed options" to `out`.
// Returns false when the help text was written and the process is to end.
// Throws boost::program_options::error for an unknown option, a missing or bad value, a
// thread count of 0 or a stray argument; `app_options` is then unchanged.
bool parse_command_line(int argc, const char* const argv[], std::ostream& out);

// argv joined with blanks, with every `remote-ui` value's text after its first ":" replaced
// by "<hidden>".  Errs on the side of hiding: it recognises the option in every form the
// parser accepts (long, abbreviated, "=value", short, short with attached value or grouped
// after other switches), whether or not the rest of the line parses.
std::string masked_command_line(int argc, const char* const argv[]);
// Overwrites the password of `remote-ui` (what follows the value's first ':') with '*' in the
// process's own argument memory, so that other processes of the machine (/proc/PID/cmdline)
// no longer see it.  Call it once the arguments are parsed.
void scrub_remote_ui_password(int argc, char* argv[]);

}  // namespace Logic
