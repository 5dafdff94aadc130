// The program's console control handling on Windows: Ctrl-C, Ctrl-Break,
// the console window closed, logoff or shutdown end the program as
// interrupted, with what atkill() was given run and the terminal put back
// first. A stop or a resize has nothing to put back here.
#include "signals.hpp"
#include "signals_windows.hpp"

#include <windows.h>

namespace signals {

namespace {

// Shared with the control handler, which runs on a thread of its own, so
// plain globals set before it is installed.
hook putbackhook = nullptr;
void (*volatile killhook)() = nullptr;

BOOL WINAPI oncontrol(DWORD) { interrupted(); }

}  // namespace

// A Temp.dat being built is removed and the code pages are put back first.
// The status says the program was interrupted, never that it ended well.
[[noreturn]] void interrupted() {
    if (killhook) killhook();
    if (putbackhook) putbackhook();
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    for (;;) ::Sleep(INFINITE);
}

void cutshort() {
    for (int i = 0; i < 100; ++i) ::Sleep(10);
    interrupted();
}

void catchall(const terminal& t) {
    putbackhook = t.putback;
    ::SetConsoleCtrlHandler(oncontrol, TRUE);
}

void letgo() { ::SetConsoleCtrlHandler(oncontrol, FALSE); }

void atkill(hook f) { killhook = f; }

}  // namespace signals
