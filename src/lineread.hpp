// What a read of a typed line from the Windows console came back with, told
// apart in one place (console_windows.cpp reads, this decides).
//
// Kept free of the platform's headers, so that it is tested on every build.
#pragma once

namespace con {

enum class lineread {
    text,         // units to hand over
    ended,        // the end of input: a failed read, or Ctrl-Z opening a line
    interrupted,  // Ctrl-C: the read was cut short, the control handler is on its way
};

// ok is what the read returned, got the UTF-16 units it read, first the
// first of them, error the thread's last error after the read (cleared
// before it), and aborted the code of an operation cut short
// (ERROR_OPERATION_ABORTED). A read that Ctrl-C cuts short may come back
// successful and empty, or failed, with that code either way: it is never
// the end of input.
inline lineread outcome(bool ok, unsigned long got, unsigned first, unsigned long error,
                        unsigned long aborted) {
    if (ok && got > 0) return first == 0x1A ? lineread::ended : lineread::text;
    return error == aborted ? lineread::interrupted : lineread::ended;
}

}  // namespace con
