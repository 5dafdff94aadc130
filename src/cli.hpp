// The command line's subcommands: the same passes over the data file as the
// menu's, for scripts, with strict values and exit statuses.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace emp {

// Exit statuses of a subcommand.
namespace status {
inline constexpr int done = 0;
inline constexpr int failed = 1;   // the data file, an input file or the output failed
inline constexpr int usage = 2;    // a usage error or a bad value; nothing written
inline constexpr int missing = 3;  // no record has that name (modify, delete)
}  // namespace status

// Runs the subcommand args[0] with its arguments args[1...] on the data file
// at path. Reports go to standard error, one line each; results to standard
// output, which must be written in full or the status is failed.
int command(const std::string& path, std::span<char* const> args);

// A usage error's one line on standard error; gives status::usage.
int misuse(const std::string& what);

// text on standard output, in full: status::done, or status::failed, told
// ("cannot write the <what>: ..."), when it could not be written.
int show(std::string_view text, std::string_view what);

// The usage of the command `name` on standard output, as show() writes it;
// a usage error for a name that is no command.
int usageof(std::string_view name);

// Memory ran out: says so on standard error and gives status::failed.
int outofmemory();

}  // namespace emp
