// The options of the command line: those before the command, which choose
// the data file or ask for help or the version, and those after it, which
// the command takes. The two share what makes an argument an option.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emp {

// The command line up to the command: the data file, named by -f PATH
// (-fPATH, --file PATH, --file=PATH), else by EMP_FILE, else EMP.DAT;
// --help (-h) or --version (-V) when one of them came first; and where the
// command starts, argc when there is none and the menu runs. Only options
// before the command are read here, and "--" ends them. `wrong` says what is
// wrong with them, empty when nothing is.
struct request {
    enum class asked { none, help, version };
    std::string file = "EMP.DAT";
    int at = 1;
    asked ask = asked::none;
    std::string wrong;
};
request programoptions(int argc, char** argv);

// A command's arguments taken apart. An argument that begins with '-' is
// an option, unless it is "-" alone, reads as a number (-5, -0.5) or
// follows "--", which ends the options. --help (-h) and --quiet are every
// command's; --format NAME (--format=NAME) is taken only where formats is
// set, --lf and --crlf only where lineends is. `unknown` is the first option
// that is none of these, empty when there is none; `wrong` what is wrong
// with one that is (a --format with no name).
struct arguments {
    std::vector<std::string_view> formats;  // each --format's name, in order
    std::vector<char*> operands;
    bool help = false;
    bool quiet = false;  // --quiet: no meter of a long pass
    std::optional<bool> crlf;  // the last of --crlf (true) and --lf (false)
    std::string_view unknown;
    std::string wrong;
};
arguments commandoptions(std::span<char* const> args, bool formats, bool lineends);

}  // namespace emp
