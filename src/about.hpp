// What the program says about itself when asked on the command line: its
// usage and its version.
#pragma once

#include "options.hpp"

namespace emp {

// The usage (of the command at r.at, if there is one) or the name and
// version, as r asks, on standard output; gives the exit status (0, or 1
// when that output could not be written), or -1 when neither is asked for,
// and the program runs as usual.
int about(const request& r, int argc, char** argv);

}  // namespace emp
