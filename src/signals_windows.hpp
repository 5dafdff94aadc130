// What the Windows console needs of signals_windows.cpp.
#pragma once

namespace signals {

// Ends the program now, as Ctrl-C does.
[[noreturn]] void interrupted();

// A console read that Ctrl-C cut short: the control handler runs on a
// thread of its own and ends the program (a replacement file being built
// removed). It is waited for; should it never come, the program ends as it
// would have ended it.
[[noreturn]] void cutshort();

// The control handler removed, before the terminal's hooks are gone;
// atkill()'s function no longer runs.
void letgo();

}  // namespace signals
