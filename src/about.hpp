// What the program says about itself when asked on the command line, and
// the options read before the command (-f, --help, --version).
#pragma once

#include <string>

namespace emp {

// The command line up to the command: the data file, named by -f PATH or
// --file=PATH, else by EMP_FILE, else EMP.DAT; --help or --version when one
// of them came first; and where the command starts, argc when there is none
// and the menu runs. Only options before the command are read here, and
// "--" ends them. `wrong` says what is wrong with them, empty when nothing is.
struct request {
    enum class asked { none, help, version };
    std::string file = "EMP.DAT";
    int at = 1;
    asked ask = asked::none;
    std::string wrong;
};
request parse(int argc, char** argv);

// The usage (of the command at r.at, if there is one) or the name and
// version, as r asks, on standard output; gives the exit status (0, or 1
// when that output could not be written), or -1 when neither is asked for,
// and the program runs as usual.
int about(const request& r, int argc, char** argv);

}  // namespace emp
