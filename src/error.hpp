// What a failed call of the records layer is about, and the one line of
// words every front end shows for it. Owns the message's making; makes no
// call on a file.
#pragma once

#include <string>
#include <utility>

namespace records {

// A failure: its kind, chosen where it is made, the file it is about and
// what it tells. Empty means success. The file is named as the caller gave
// the data file, or as its link led to, or as the replacement file was made
// beside it: the one the user can go and look at. Every message about a file
// is made from these, by text(), and nowhere else; the front ends decide
// what they do and tell of a failure by its kind, never by its words.
struct error {
    enum kind {
        none,     // no failure
        failed,   // a call failed: the call, the file, the platform's code
        changed,  // another program changed the file (or the input) under
                  // the pass, or held it, and the pass cannot go on
        refused,  // a step this program does not take on this file or input
        fault,    // a fault in this program
    };
    kind is = none;
    const char* what = nullptr;  // the call, "read"; "" where the path leads
    std::string path;            // the file; empty where none is concerned
    int code = 0;                // the platform's code, where a call failed
    const char* then = "";       // words after the path, " for writing"
    std::string to;              // the other file of a copy or a rename
    error() = default;
    // A failed call.
    error(const char* what, std::string path, int code, const char* then = "", std::string to = {})
        : is(failed), what(what), path(std::move(path)), code(code), then(then), to(std::move(to)) {}
    // Any other kind: the file and the words after it, after those of the
    // step, where one is named.
    error(kind is, std::string path, const char* then, const char* what = "")
        : is(is), what(what), path(std::move(path)), then(then) {}
    explicit operator bool() const { return is != none; }
    // "write EMP.DAT: No space left on device", "rename Temp.dat to EMP.DAT: ...",
    // "EMP.DAT was rewritten by another program"
    std::string text() const;
};

}  // namespace records
