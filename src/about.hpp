// What the program says about itself when asked on the command line.
#pragma once

namespace emp {

// --help and --version, as the first argument that is either: prints the
// usage or the name and version to standard output and gives the exit
// status (0, or 1 when that output could not be written). Gives -1 when
// neither is asked for, and the program runs as usual: every other argument
// is ignored.
int about(int argc, char** argv);

}  // namespace emp
