// What the POSIX terminal's waits need of signals_posix.cpp.
#pragma once

#include <csignal>

namespace signals {

// The screen was lost (the program continued, the window resized) since
// this was last asked.
bool lost();

// mask, with the signals that tell of a lost screen let in: a wait for
// input under it ends (EINTR) when one of them comes, even just before.
// Outside such waits catchall() keeps them blocked.
void letinlost(sigset_t& mask);

}  // namespace signals
