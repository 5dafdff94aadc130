// What the program does when it is ended, stopped or continued from
// outside: by a signal on POSIX (signals_posix.cpp), by a console control
// event on Windows (signals_windows.cpp). Whatever ends it, the terminal is
// put back as it was found, and what atkill() was given runs.
//
// The console's backend owns the terminal's state and hands over here the
// functions that put it back and take it again; the handlers are installed
// once, by catchall(), before any of them may run. What a platform's
// terminal needs beyond this is in signals_posix.hpp or signals_windows.hpp.
#pragma once

namespace signals {

// Each runs inside a handler: it may do only what is safe there.
using hook = void (*)();

struct terminal {
    hook putback = nullptr;   // as found: before the program ends or stops
    hook takeback = nullptr;  // in the program's mode again: after it is continued
    bool stops = false;       // a keyboard, from which the program may be stopped
    bool screen = false;      // a screen, lost when the program is continued or resized
};

// Handlers for all that ends, stops or continues the program, for the
// terminal t.
void catchall(const terminal& t);

// Runs f when the program is ended from outside, after the terminal has
// been put back.
void atkill(hook f);

}  // namespace signals
