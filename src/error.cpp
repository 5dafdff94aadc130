// The one line an error is told in (error.hpp).
#include "error.hpp"

#include <string>

#include "files.hpp"

namespace records {

std::string error::text() const {
    std::string s = what ? what : "?";
    if (!path.empty()) {
        if (!s.empty()) s += ' ';
        s += path;
    }
    s += then;
    if (!to.empty()) s += " to " + to;
    // Only a failed call has the platform's words for what went wrong.
    return is == failed ? s + ": " + files::text(code) : s;
}

}  // namespace records
