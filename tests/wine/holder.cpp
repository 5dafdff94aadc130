// Holds a file open for a moment, as a virus scanner, the search indexer or
// a backup agent does, with the sharing it is given; run under Wine by the
// Windows build's tests.
//
//   holder PATH SHARE MS     SHARE: any of r, w, d (read, write, delete
//                            sharing), or - for none
//
// Prints "held" once the file is open, then closes it after MS
// milliseconds. Exit status 2 when it cannot open the file.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: holder PATH SHARE MS\n", stderr);
        return 2;
    }
    DWORD share = 0;
    if (std::strchr(argv[2], 'r')) share |= FILE_SHARE_READ;
    if (std::strchr(argv[2], 'w')) share |= FILE_SHARE_WRITE;
    if (std::strchr(argv[2], 'd')) share |= FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "holder: cannot open %s: error %lu\n", argv[1], ::GetLastError());
        return 2;
    }
    std::puts("held");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(std::atoi(argv[3])));
    ::CloseHandle(h);
    return 0;
}
