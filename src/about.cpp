#include "about.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef EMP_VERSION
#error "EMP_VERSION is set by the build"
#endif

namespace emp {

namespace {

constexpr const char* usage =
    "Usage: emp [--help | --version]\n"
    "Keep employee records (a one-word name, an age, a basic salary) in the\n"
    "file EMP.DAT in the current directory, through a full-screen menu:\n"
    "1 add, 2 list, 3 modify by name, 4 delete by name, 5 exit.\n"
    "When standard input is not a terminal, a key is read as a whole line and\n"
    "stands for its first character, so a session can be scripted.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the name and version and exit\n"
    "\n"
    "The manual: man emp\n";

// A write that did not reach its file (a full disk, a closed pipe) is a
// failure, as for any other output, and is told on standard error.
int put(const char* text, const char* what) {
    errno = 0;
    bool ok = std::fputs(text, stdout) >= 0;
    int e = errno;
    if (std::fflush(stdout) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) return 0;
    std::fprintf(stderr, "emp: cannot write the %s: %s\n", what,
                 e ? std::strerror(e) : "write error");
    return 1;
}

}  // namespace

int about(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) return put(usage, "help");
        if (std::strcmp(argv[i], "--version") == 0) return put("emp " EMP_VERSION "\n", "version");
    }
    return -1;
}

}  // namespace emp
