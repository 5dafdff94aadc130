// What the program says about itself when asked on the command line.
#pragma once

#include <string>

namespace emp {

// --help and --version, as the first argument that is either: prints the
// usage or the name and version to standard output and gives the exit
// status (0, or 1 when that output could not be written). Gives -1 when
// neither is asked for, and the program runs as usual.
int about(int argc, char** argv);

// The rest of the command line: the data file, named by -f PATH or
// --file=PATH before the command, else by EMP_FILE, else EMP.DAT; and where
// the command starts, argc when there is none and the menu runs. `wrong`
// says what is wrong with the options, empty when nothing is.
struct request {
    std::string file = "EMP.DAT";
    int at = 1;
    std::string wrong;
};
request parse(int argc, char** argv);

}  // namespace emp
