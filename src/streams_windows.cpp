// The standard streams on Windows: ReadFile and WriteFile on the standard
// handles, so that nothing is translated ("\n" stays "\n", as on POSIX);
// text typed at a console is read as UTF-16 (typed.hpp).
// A console shows the bytes in its output code page, UTF-8 while the
// program runs.

#include "streams.hpp"

#include "files.hpp"
#include "lineread.hpp"
#include "signals_windows.hpp"
#include "typed.hpp"

#include <string>

#include <windows.h>

#include <shellapi.h>

namespace streams {

namespace {

int last() {
    DWORD e = ::GetLastError();
    return e ? static_cast<int>(e) : ERROR_WRITE_FAULT;
}

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Reading: the end of a pipe is its writer gone, not a failure.
int readsome(HANDLE h, char* p, std::size_t n, std::size_t& got) {
    got = 0;
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), r = 0;
    if (::ReadFile(h, p, chunk, &r, nullptr)) {
        got = r;
        return 0;
    }
    DWORD e = ::GetLastError();
    return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF ? 0 : static_cast<int>(e);
}

}  // namespace

namespace {

// w, UTF-16, in UTF-8.
std::string narrow(const wchar_t* w) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? static_cast<std::size_t>(len) : 1, '\0');
    if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), len, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}

}  // namespace

// The environment itself is UTF-16; getenv() would give it in the ANSI code
// page, with letters that it lacks replaced by others ("best fit").
std::string variable(const char* name) {
    std::wstring n;
    for (const char* p = name; *p; ++p) n += static_cast<wchar_t>(*p);  // ASCII names only
    DWORD need = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (need == 0) return {};
    std::wstring v(need, L'\0');
    DWORD got = ::GetEnvironmentVariableW(n.c_str(), v.data(), need);
    if (got == 0 || got >= need) return {};
    v.resize(got);
    return narrow(v.c_str());
}

// main() is given the arguments in the ANSI code page, which cannot hold
// every name; the command line itself is UTF-16.
std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!w) return {argv, argv + argc};
    std::vector<std::string> a;
    for (int i = 0; i < n; ++i) a.push_back(narrow(w[i]));
    ::LocalFree(w);
    return a;
}

// A standard handle that was never given stays missing: put() tells it.
void startup() {}

// Windows has no signal for a closed pipe: the write fails.
void prepare() {}

// ERROR_NO_DATA where the reader closed its end, ERROR_BROKEN_PIPE where it
// is gone; Wine gives ERROR_PIPE_NOT_CONNECTED for a POSIX pipe closed.
bool readergone(int code) {
    return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
}

void endreadergone() {}

void widen() {}  // an anonymous pipe's size is fixed when it is made

bool terminal(which w) {
    HANDLE h = ::GetStdHandle(w == which::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return valid(h) && ::GetConsoleMode(h, &mode);
}

int put(which w, const char* p, std::size_t n) {
    HANDLE h = ::GetStdHandle(w == which::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (!valid(h)) return ERROR_INVALID_HANDLE;
    // Nothing to write: whether there is anywhere to write it. The caller
    // asks only where it wrote nothing else: a pipe's reader may take a
    // write of no bytes for the end.
    if (n == 0) {
        DWORD done = 0;
        bool gone = !::WriteFile(h, p, 0, &done, nullptr) && ::GetLastError() == ERROR_INVALID_HANDLE;
        return gone ? ERROR_INVALID_HANDLE : 0;
    }
    while (n > 0) {
        DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n), done = 0;
        if (!::WriteFile(h, p, chunk, &done, nullptr)) return last();
        if (done == 0) return ERROR_WRITE_FAULT;
        p += done;
        n -= done;
    }
    return 0;
}

// At a console, ReadFile gives the typed text in the input code page, where
// a character it lacks may come as a zero byte: the console is read as
// UTF-16 instead, and Ctrl-Z ends the input.
int get(char* p, std::size_t n, std::size_t& got) {
    got = 0;
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!valid(h)) return 0;  // no input: it has ended
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode)) return readsome(h, p, n, got);
    static typed console;
    constexpr std::size_t most = 4096;
    wchar_t w[most];
    char16_t u[most];
    std::size_t cap = n < 6 ? 0 : (n - 3) / 3 < most ? (n - 3) / 3 : most;
    // A read that gives only the first half of a pair gives no bytes yet,
    // which would be taken for the end: read on.
    while (got == 0 && !console.ended && cap > 0) {
        DWORD r = 0;
        ::SetLastError(0);
        BOOL ok = ::ReadConsoleW(h, w, static_cast<DWORD>(cap), &r, nullptr);
        DWORD error = ::GetLastError();
        // Ctrl-C cuts the read short, with no bytes: never the end of the
        // input, which would commit what was typed so far.
        if (con::outcome(ok != 0, r, 0, error, ERROR_OPERATION_ABORTED) == con::lineread::interrupted)
            signals::cutshort();
        if (!ok) return last();
        if (r == 0) return 0;
        for (DWORD i = 0; i < r; ++i) u[i] = static_cast<char16_t>(w[i]);
        got = console.utf8(u, r, p);
    }
    return 0;
}

input::~input() {
    if (h != -1) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

// Opened as the data file is (files::openread): the path made full, long
// ones prefixed, devices refused.
int input::open(const char* path) {
    files::handle fh = files::none;
    // Another program's handle that does not share reading, for a moment:
    // tried again for about 1.5 s, as the data file's other calls are.
    int e = 0;
    for (int waited = 0; (e = files::openread(path, fh)) && files::sharing(e) && waited < 1500; waited += 50)
        ::Sleep(50);
    if (e) return failed = e;
    h = fh;
    return 0;
}

int input::read(char* p, std::size_t n, std::size_t& got) {
    got = 0;
    if (failed) return failed;
    int e = h != -1 ? readsome(reinterpret_cast<HANDLE>(h), p, n, got) : get(p, n, got);
    taken += static_cast<std::int64_t>(got);
    return e;
}

// Only a disk file is read again: a pipe's or console's bytes are gone.
bool input::rewind() {
    HANDLE f = h != -1 ? reinterpret_cast<HANDLE>(h) : ::GetStdHandle(STD_INPUT_HANDLE);
    LARGE_INTEGER zero{};
    if (failed || !valid(f) || ::GetFileType(f) != FILE_TYPE_DISK || !::SetFilePointerEx(f, zero, nullptr, FILE_BEGIN))
        return false;
    taken = 0;
    return true;
}

std::int64_t input::size() const {
    HANDLE f = h != -1 ? reinterpret_cast<HANDLE>(h) : ::GetStdHandle(STD_INPUT_HANDLE);
    LARGE_INTEGER n{};
    if (failed || !valid(f) || ::GetFileType(f) != FILE_TYPE_DISK || !::GetFileSizeEx(f, &n)) return -1;
    return static_cast<std::int64_t>(n.QuadPart);
}

}  // namespace streams
