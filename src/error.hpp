// What a failed call of the records layer is about, and the one line of
// words every front end shows for it. Owns the message's making; makes no
// call on a file.
#pragma once

#include <string>
#include <utility>

namespace records {

// A failed I/O call: the call, the file it was made on and the platform's
// code for what went wrong. Empty means success. Without a code it is a step
// refused, not a call that failed, and the words tell it all. The file is
// named as the caller gave the data file, or as its link led to, or as the
// replacement file was made beside it: the one the user can go and look at.
// Every message about a file is made from these, by text(), and nowhere else.
struct error {
    const char* what = nullptr;  // the call, "read"; "" where the path leads
    std::string path;            // the file; empty where none is concerned
    int code = 0;
    const char* then = "";       // words after the path, " for writing"
    std::string to;              // the other file of a copy or a rename
    error() = default;
    error(const char* what, std::string path = {}, int code = 0, const char* then = "",
          std::string to = {})
        : what(what), path(std::move(path)), code(code), then(then), to(std::move(to)) {}
    explicit operator bool() const { return what != nullptr; }
    // "write EMP.DAT: No space left on device", "rename Temp.dat to EMP.DAT: ..."
    std::string text() const;
};

}  // namespace records
