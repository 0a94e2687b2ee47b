// Opening a path with the desktop and starting programs, without a shell.
//
// Both functions start a child process through posix_spawn with an argument vector: no text a
// caller passes is ever interpreted by a shell, and the child is reaped in the background.  The
// child inherits no descriptor of the engine (its standard input, output and error are
// /dev/null), starts with every signal at its default disposition and none blocked.
// Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Opens an existing file or folder with its associated program ("xdg-open PATH", found on PATH).
// Throws std::runtime_error "unable to open path" when the path is not absolute, does not exist,
// or xdg-open cannot be started.  Returns without waiting for the program.
void shell_open_path(const std::filesystem::path& p);

// Starts `program` with `parameters` when a program of that name is found on PATH; `program` is
// a bare name (no '/').  `parameters` is split into arguments at blanks, with double quotes
// grouping blanks into one argument.  Returns false, starting nothing, for an unknown program or
// a name with a '/', and when the start fails.  Raises nothing.
bool launch_registered_program(const std::string& program, const std::string& parameters);
// The same with the arguments given one by one: each reaches the program unchanged.
bool launch_registered_program(const std::string& program,
                               const std::vector<std::string>& arguments);

// The arguments launch_registered_program makes of a parameter text.
std::vector<std::string> split_parameters(const std::string& parameters);

// Marks `descriptor` close-on-exec, for the descriptors a library opens without the flag (the
// network library's sockets), so that no program the process starts holds one.  Errors are
// ignored: the functions above close every such descriptor in the child anyway.
void close_on_exec(int descriptor);

// The executable file `name` in the PATH folders, or an empty path.
std::filesystem::path find_on_path(const std::string& name);

}  // namespace platform
