// What the Windows console needs of signals_windows.cpp.
#pragma once

namespace signals {

// Ends the program now, as Ctrl-C does.
[[noreturn]] void interrupted();

// The control handler removed, before the terminal's hooks are gone;
// atkill()'s function no longer runs.
void letgo();

}  // namespace signals
